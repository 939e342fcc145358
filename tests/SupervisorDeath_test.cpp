// supervisor_death: an app whose Wendrel was killed does not run on
// unwatched (stop, the default), or does (keep).
#include "installation.h"

#include <csignal>
#include <fstream>

using namespace std::chrono_literals;
using test::Installation;
namespace fs = std::filesystem;

namespace {

const std::string kBase = "[CONFIG]\napp_path=bin/app\ncrash_directory=crashes\n";

// The process id recorded in `name`.N of the fixture's records.
pid_t recordedPid(const Installation& install, const std::string& name, int run = 1) {
    return std::atoi(test::readFile(install.records / (name + "." + std::to_string(run))).c_str());
}

// True once `pid` has ended: no such process, or one that has only to be collected.
bool ended(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Starts Wendrel on `plan`, waits for the app's ready.1, and kills Wendrel with SIGKILL.
std::unique_ptr<test::Process> startAndKill(Installation& install, const std::string& plan) {
    auto wendrel = install.start(plan);
    EXPECT_TRUE(test::waitUntil([&] { return install.appReady(1); })) << install.errors();
    wendrel->signal(SIGKILL);
    wendrel->wait();
    return wendrel;
}

}  // namespace

TEST(SupervisorDeath, AnAppThatEndsOnSigtermGetsItWhenWendrelIsKilled) {
    Installation install(kBase);
    startAndKill(install, "countstops=0");
    const pid_t app = recordedPid(install, "pid");
    EXPECT_TRUE(test::waitUntil([&] { return ended(app); }, 10s));
    EXPECT_EQ(test::readFile(install.records / "sig.1"), std::to_string(SIGTERM) + "\n");
}

TEST(SupervisorDeath, AnAppThatIgnoresSigtermIsKilledAfterStopTimeout) {
    Installation install(kBase + "stop_timeout=0.5\n");
    startAndKill(install, "catch=15+ready+sleep=60000+sleep=60000");
    const pid_t app = recordedPid(install, "pid");
    EXPECT_TRUE(test::waitUntil([&] { return ended(app); }, 20s));
    EXPECT_EQ(test::readFile(install.records / "caught.1"), std::to_string(SIGTERM) + "\n");
}

TEST(SupervisorDeath, WithProcessGroupTheRunsChildrenEndToo) {
    Installation install(kBase + "process_group=yes\n");
    startAndKill(install, "worker+countstops=0");
    const pid_t app = recordedPid(install, "pid");
    const pid_t worker = recordedPid(install, "worker");
    EXPECT_TRUE(test::waitUntil([&] { return ended(app) && ended(worker); }, 10s));
    EXPECT_EQ(test::readFile(install.records / "sig.1"), std::to_string(SIGTERM) + "\n");
}

TEST(SupervisorDeath, WithKeepTheAppRunsOn) {
    Installation install(kBase + "supervisor_death=keep\n");
    startAndKill(install, "countstops=0");
    const pid_t app = recordedPid(install, "pid");
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(ended(app));
    EXPECT_FALSE(fs::exists(install.records / "sig.1"));
    ::kill(app, SIGKILL);
}
