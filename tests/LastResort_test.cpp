// The whole program when it must give up on a fatal error while the app runs:
// memory runs out (an address-space limit set on the running supervisor,
// just above what it holds), or the system refuses its wait (a descriptor
// limit below what one poll needs). It stops the app as a stop signal would,
// says so in one line and exits 71; nothing is left running that nobody
// watches. And under any address-space limit, its end is an exit status.
#include "installation.h"

#include <csignal>
#include <set>
#include <sys/resource.h>

using namespace std::chrono_literals;
using test::Installation;
namespace fs = std::filesystem;

#ifndef __linux__
// prlimit(2) is Linux's own: the tests that need it skip elsewhere, and this
// stand-in keeps them compiling there.
static int prlimit(pid_t, int, const rlimit*, rlimit*) {
    errno = ENOSYS;
    return -1;
}
#endif

namespace {

// The most address space process `pid` holds now, in bytes; 0 if unknown.
long long addressSpaceOf(pid_t pid) {
    const std::string status = test::readFile("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = status.find("VmSize:");
    return at == std::string::npos ? 0 : std::atoll(status.c_str() + at + 7) * 1024;
}

// True while process `pid` exists and is not a zombie.
bool alive(pid_t pid) {
    if (pid <= 0 || ::kill(pid, 0) != 0) return false;
    const std::string stat = test::readFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close, 3, ") Z") != 0;
}

}  // namespace

TEST(LastResort, OutOfMemoryWhileTheAppRunsStopsItAndExits71) {
    if (test::kSanitized) GTEST_SKIP() << "the sanitizers' runtime needs far more address space than any limit here";
#ifndef __linux__
    GTEST_SKIP() << "needs prlimit(2) and /proc";
#endif
    struct Case {
        std::string what, keys, plan;
        std::chrono::milliseconds leastTime;  // from the app's output to Wendrel's exit
    } cases[] = {
        {"an app that ends on SIGTERM", "", "ready+until=go+errbytes=300000+wait", 0ms},
        {"an app that ignores SIGTERM, with a worker that ignores it too", "stop_timeout=0.5\nprocess_group=yes\n",
         "stubbornworker+catch=" + std::to_string(SIGTERM) + "+ready+until=go+errbytes=300000+wait", 450ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Installation install("[CONFIG]\napp_path=bin/app\ncrash_directory=crashes\n" + c.keys);
        auto wendrel = install.start(c.plan);
        ASSERT_TRUE(test::waitUntil([&] { return install.appReady(1); })) << install.errors();
        // Once the app runs, the supervisor gets hardly more address space than it holds: not enough for the
        // buffer of the app's first output. The app, started before, keeps its own limit.
        const long long holds = addressSpaceOf(wendrel->pid());
        ASSERT_GT(holds, 0);
        rlimit limit{};
        ASSERT_EQ(::prlimit(wendrel->pid(), RLIMIT_AS, nullptr, &limit), 0);
        limit.rlim_cur = static_cast<rlim_t>(holds + 64 * 1024);
        ASSERT_EQ(::prlimit(wendrel->pid(), RLIMIT_AS, &limit, nullptr), 0);

        const pid_t app = std::atoi(test::readFile(install.records / "pid.1").c_str());
        const auto go = std::chrono::steady_clock::now();
        test::writeFile(install.records / "go", "");
        const int status = wendrel->wait();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - go);
        ASSERT_TRUE(status != -1 && WIFEXITED(status)) << "wait status " << status << "; it said:\n"
                                                       << install.errors();
        EXPECT_EQ(WEXITSTATUS(status), 71) << install.errors();
        EXPECT_NE(install.errors().find("Wendrel[" + std::to_string(wendrel->pid()) + "]: fatal: out of memory\n"),
                  std::string::npos)
            << install.errors();
        EXPECT_GE(took, c.leastTime);
        EXPECT_TRUE(test::waitUntil([&] { return !alive(app); }, 1s)) << "the app was left running";
        if (fs::exists(install.records / "worker.1")) {
            const pid_t worker = std::atoi(test::readFile(install.records / "worker.1").c_str());
            EXPECT_TRUE(test::waitUntil([&] { return !alive(worker); }, 1s)) << "its worker was left running";
        }
    }
}

TEST(LastResort, SystemErrorWhileTheAppRunsStopsItAndExits71) {
    if (test::kSanitized) GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own to report";
#ifndef __linux__
    GTEST_SKIP() << "needs prlimit(2)";
#endif
    // Once the app runs, the supervisor's descriptor limit drops to 1: its next poll() of more descriptors than
    // that is refused. The app ignores SIGTERM, so it is killed when the stop timeout has passed.
    Installation install("[CONFIG]\napp_path=bin/app\ncrash_directory=crashes\nstop_timeout=0.5\n");
    auto wendrel = install.start("catch=" + std::to_string(SIGTERM) + "+ready+until=go+err=x+wait");
    ASSERT_TRUE(test::waitUntil([&] { return install.appReady(1); })) << install.errors();
    rlimit limit{};
    ASSERT_EQ(::prlimit(wendrel->pid(), RLIMIT_NOFILE, nullptr, &limit), 0);
    limit.rlim_cur = 1;
    ASSERT_EQ(::prlimit(wendrel->pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
    const pid_t app = std::atoi(test::readFile(install.records / "pid.1").c_str());
    const auto go = std::chrono::steady_clock::now();
    test::writeFile(install.records / "go", "");
    EXPECT_EQ(wendrel->exitCode(), 71) << install.errors();
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - go), 450ms);
    EXPECT_NE(install.errors().find("]: fatal: poll: "), std::string::npos) << install.errors();
    EXPECT_TRUE(test::waitUntil([&] { return !alive(app); }, 1s)) << "the app was left running";
    EXPECT_EQ(test::readFile(install.records / "caught.1"), std::to_string(SIGTERM) + "\n") << "it got the stop";
}

TEST(LastResort, UnderAnyAddressSpaceLimitItEndsWithAStatusNeverASignal) {
    if (test::kSanitized) GTEST_SKIP() << "the sanitizers' runtime needs far more address space than any limit here";
    // From limits too low to load the program up to one that runs the app: wherever memory runs out, the end
    // is an exit status (71 for Wendrel's own failure), never a death by a signal or a recursion of handlers.
    Installation install("[CONFIG]\napp_path=bin/app\ncrash_directory=crashes\nrestart=never\n");
    const std::string program = install.wendrel();
    const std::string stderrPath = install.records / "stderr";
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) environment.emplace_back(*e);
    environment.push_back("FIXTURE_DIR=" + install.records.path().string());
    environment.push_back("FIXTURE_PLAN=exit=0");
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};

    std::set<int> statuses;
    for (rlim_t limit = 512 * 1024; limit <= 8 * 1024 * 1024 && !statuses.count(0); limit += 32 * 1024) {
        const rlimit limits{limit, limit};
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int err = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err < 0 || ::dup2(err, 2) < 0 || ::setpgid(0, 0) != 0 || ::setrlimit(RLIMIT_AS, &limits) != 0)
                ::_exit(125);
            ::execve(program.c_str(), argv, envp.data());
            ::_exit(127);
        }
        int status = 0;
        const bool ended = test::waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10s);
        if (!ended) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        ASSERT_TRUE(ended) << "still running after 10 s under a limit of " << limit << " bytes; it said:\n"
                           << install.errors();
        // Below the lowest limit that loads the program, the system kills it before its first instruction.
        if (statuses.empty() && WIFSIGNALED(status) && install.errors().empty()) continue;
        ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status << " under a limit of " << limit
                                       << " bytes; it said:\n"
                                       << install.errors();
        statuses.insert(WEXITSTATUS(status));
        if (WEXITSTATUS(status) == 71) {
            EXPECT_NE(install.errors().find("]: fatal: "), std::string::npos) << install.errors();
        }
    }
    EXPECT_TRUE(statuses.count(0)) << "no limit up to 8 MiB let the app run";
    EXPECT_TRUE(statuses.count(71)) << "no limit made Wendrel itself run out of memory";
}
