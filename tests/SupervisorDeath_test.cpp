// supervisor_death: an app whose Wendrel was killed does not run on
// unwatched (stop, the default), or does (keep).
#include "namespaces.h"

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
    // Wendrel tells its watch of the run once the spawn has returned, which the app may outrun: the app is ready
    // before that on a loaded machine. A kill in between is the one the watch can not answer (DeathWatch.h).
    std::this_thread::sleep_for(100ms);
    wendrel->signal(SIGKILL);
    wendrel->wait();
    return wendrel;
}

}  // namespace

// The watch holds nothing open but its pipe from Wendrel: no standard stream, no file of Wendrel's, so that whoever
// waits for the end of Wendrel's output, or holds a lock by a descriptor, is not kept waiting by it.
TEST(SupervisorDeath, TheWatchHoldsOnlyItsPipe) {
    Installation install(kBase);
    auto wendrel = install.start("ready+wait");
    ASSERT_TRUE(test::waitUntil([&] { return install.appReady(1); })) << install.errors();
    const std::string proc = "/proc/" + std::to_string(wendrel->pid());
    const std::string childrenFile = proc + "/task/" + std::to_string(wendrel->pid()) + "/children";
    if (!fs::exists(childrenFile)) {
        wendrel->signal(SIGTERM);
        GTEST_SKIP() << "this system does not list a process's children in /proc";
    }
    const fs::path program = fs::read_symlink(proc + "/exe");
    std::vector<std::string> watches;
    std::ifstream children(childrenFile);
    for (std::string child; children >> child;) {
        std::error_code error;
        if (fs::read_symlink("/proc/" + child + "/exe", error) == program) watches.push_back(child);
    }
    ASSERT_EQ(watches.size(), 1u);
    // The watch closes what it inherited as it starts, which it may not have done yet.
    std::vector<std::string> held;
    test::waitUntil([&] {
        held.clear();
        std::error_code error;
        for (const auto& entry : fs::directory_iterator("/proc/" + watches[0] + "/fd", error))
            held.push_back(fs::read_symlink(entry.path(), error).string());
        return held.size() == 1;
    });
    ASSERT_EQ(held.size(), 1u) << ::testing::PrintToString(held);
    EXPECT_EQ(held[0].rfind("pipe:", 0), 0u) << held[0];
    wendrel->signal(SIGTERM);
    EXPECT_EQ(wendrel->exitCode(), 128 + SIGTERM);
}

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

// A run that ended before Wendrel was killed is not signalled, nor is whatever took its id since: in a PID
// namespace, run 1 exits, Wendrel waits to restart it, another process takes run 1's id as its own and its group's
// (ns_last_pid), and Wendrel is killed. The watch was told that run 1 ended: it signals nothing, neither at once
// nor once the grace is over. Without a process group, the id is the process's; with one, the group's.
TEST(SupervisorDeath, ARunThatEndedBeforeWendrelWasKilledIsNotSignalled) {
    SKIP_WITHOUT_NAMESPACES();
    for (const char* processGroup : {"no", "yes"}) {
        SCOPED_TRACE(std::string("process_group=") + processGroup);
        Installation in(kBase + "process_group=" + processGroup + "\nrestart_delay=60\nstop_timeout=0.5\n");
        const fs::path control = in.dir.path() / "control";
        auto wendrel = test::startInNamespace(in, control, "20", "exit=3");
        ASSERT_TRUE(test::waitUntil([&] { return fs::exists(in.records / "pid.1"); })) << in.errors();
        // Taken only once Wendrel has let run 1 go, while it waits for the next start.
        test::writeFile(control / "group", test::readFile(in.records / "pid.1"));
        ASSERT_TRUE(test::waitUntil([&] { return fs::exists(control / "taken"); })) << in.errors();
        test::writeFile(control / "linger", "1500");  // three times the grace
        test::writeFile(control / "kill", "");
        EXPECT_EQ(wendrel->exitCode(), 128 + SIGKILL) << in.errors();
        EXPECT_EQ(test::readFile(control / "taken.end"), "lived");
        EXPECT_EQ(in.runs(), 1);
    }
}
