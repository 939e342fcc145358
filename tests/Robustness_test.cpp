// The whole program against surroundings that get in its way: a standard
// error nobody reads, signals of every kind, a terminal, requests sent to its
// whole process group, an app that crashes while it shuts down. Each runs a
// copy of the real binary with its reports in a directory of the test's own.
#include "installation.h"

#include <csignal>
#include <cstring>
#include <sys/stat.h>

using namespace std::chrono_literals;
using test::Installation;
namespace fs = std::filesystem;

namespace {

const std::string kConfig = "[CONFIG]\napp_path=bin/app\ncrash_directory=crashes\n";

// A pipe for the supervisor's standard error. The test keeps the read end and
// reads it only when it chooses to; the write end goes to the supervisor.
class ErrorPipe {
public:
    ErrorPipe() {
        int ends[2];
        if (::pipe(ends) != 0) throw std::runtime_error("pipe");
        read_ = ends[0];
        write_ = ends[1];
        ::fcntl(read_, F_SETFD, FD_CLOEXEC);
        ::fcntl(write_, F_SETFD, FD_CLOEXEC);
        ::fcntl(read_, F_SETFL, O_NONBLOCK);
    }
    ~ErrorPipe() {
        ::close(read_);
        closeWriteEnd();
    }
    ErrorPipe(const ErrorPipe&) = delete;
    ErrorPipe& operator=(const ErrorPipe&) = delete;

    int writeEnd() const { return write_; }
    // After the supervisor has started: only its copies keep the pipe open then.
    void closeWriteEnd() {
        if (write_ >= 0) ::close(write_);
        write_ = -1;
    }
    // Fills the pipe until nothing more fits. The write end is non-blocking
    // only meanwhile: the supervisor gets it blocking, as a shared one would be.
    std::size_t fill() {
        ::fcntl(write_, F_SETFL, O_NONBLOCK);
        std::string chunk(4096, '.');
        std::size_t total = 0;
        for (ssize_t n; (n = ::write(write_, chunk.data(), chunk.size())) > 0;) total += static_cast<std::size_t>(n);
        while (::write(write_, ".", 1) == 1) ++total;  // the last bytes a whole chunk did not fit in
        ::fcntl(write_, F_SETFL, 0);
        return total;
    }
    // What the pipe holds now.
    std::string drain() {
        std::string bytes;
        char buffer[65536];
        for (ssize_t n; (n = ::read(read_, buffer, sizeof buffer)) > 0;)
            bytes.append(buffer, static_cast<std::size_t>(n));
        return bytes;
    }
    // Everything until every writer has closed the pipe, or `timeout` passes.
    std::string readToEnd(std::chrono::milliseconds timeout = 20s) {
        std::string bytes;
        char buffer[65536];
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            ssize_t n = ::read(read_, buffer, sizeof buffer);
            if (n == 0) break;
            if (n > 0)
                bytes.append(buffer, static_cast<std::size_t>(n));
            else
                std::this_thread::sleep_for(1ms);
        }
        return bytes;
    }

private:
    int read_ = -1, write_ = -1;
};

std::string fixturePattern(std::size_t length) {
    std::string bytes;
    bytes.reserve(length);
    for (std::size_t i = 0; i < length; ++i) bytes += static_cast<char>('0' + i % 65536 % 10);
    return bytes;
}

std::string recordOf(const Installation& install, const std::string& name) {
    return test::readFile(install.records / name);
}

long long appPid(const Installation& install, int run) {
    return std::atoll(recordOf(install, "pid." + std::to_string(run)).c_str());
}

// The text of every report in `directory`, one after another.
std::string allReports(const fs::path& directory) {
    std::string text;
    for (const std::string& name : test::filesIn(directory))
        if (name.front() != '.') text += test::readFile(directory / name);
    return text;
}

}  // namespace

TEST(StandardError, ANeverReadErrorPipeStopsNeitherStartsNorStops) {
    ErrorPipe pipe;
    ASSERT_GT(pipe.fill(), 0u) << "cannot fill a pipe here";
    Installation install(kConfig);
    auto wendrel = install.start("err=first run output+exit=3,trap=7+ready+wait", {}, "", pipe.writeEnd());
    pipe.closeWriteEnd();
    // The start-up line, which can not be written, does not hold back the first
    // start, nor the copy of run 1's output the restart after its crash.
    ASSERT_TRUE(test::waitUntil([&] { return install.appReady(2); }));
    auto sent = std::chrono::steady_clock::now();
    wendrel->signal(SIGTERM);
    ASSERT_TRUE(test::waitUntil([&] { return fs::exists(install.records / "sig.2"); }, 10s));
    // Loose on purpose: the fault is a stop that never arrives, not a slow one.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
    std::string output = pipe.readToEnd();
    EXPECT_EQ(wendrel->exitCode(), 7);
    // Nothing was lost: once read, the pipe gives the log line and the output in order.
    std::size_t logLine = output.find("]: " + (install.dir / "bin/app") + "\n");
    std::size_t firstRun = output.find("first run output");
    EXPECT_NE(logLine, std::string::npos) << output.substr(output.find_first_not_of('.'));
    EXPECT_NE(firstRun, std::string::npos);
    EXPECT_LT(logLine, firstRun);
}

TEST(StandardError, ASlowReaderSlowsTheAppDownAndGetsEveryByte) {
    constexpr std::size_t kBytes = 3000000;
    ErrorPipe pipe;
    Installation install(kConfig);
    auto wendrel = install.start("errbytes=" + std::to_string(kBytes) + "+ready+exit=0", {}, "", pipe.writeEnd());
    pipe.closeWriteEnd();
    std::this_thread::sleep_for(700ms);
    // Far more than the pipes and the supervisor's backlog hold: the app waits in its writes.
    EXPECT_FALSE(install.appReady(1)) << "the app's output was not held back";
    std::string output = pipe.readToEnd();
    EXPECT_EQ(wendrel->exitCode(), 0);
    std::size_t lineEnd = output.find('\n');
    ASSERT_NE(lineEnd, std::string::npos);
    EXPECT_EQ(output.substr(0, lineEnd),
              "Wendrel[" + std::to_string(wendrel->pid()) + "]: " + (install.dir / "bin/app"));
    EXPECT_TRUE(output.compare(lineEnd + 1, std::string::npos, fixturePattern(kBytes)) == 0)
        << "copied " << output.size() - lineEnd - 1 << " of " << kBytes << " bytes";
}

TEST(StandardError, OutputOfWhatARunLeftBehindIsCopiedAndNeverWaitedFor) {
    {
        // Run 1 leaves a process that writes after run 1 has ended; run 2 ends once it has written.
        Installation install(kConfig);
        auto wendrel = install.start("orphanwrite=300:late words\n+exit=3,until=orphan.1+sleep=200+exit=0");
        EXPECT_EQ(wendrel->exitCode(), 0);
        EXPECT_NE(install.errors().find("late words\n"), std::string::npos) << install.errors();
        EXPECT_TRUE(fs::exists(install.records / "orphan.1")) << "the writer was killed by its write";
    }
    {
        // A process left behind that holds the pipe for long delays neither the restart nor the end.
        Installation install(kConfig);
        auto started = std::chrono::steady_clock::now();
        auto wendrel = install.start("orphanwrite=5000:x+exit=3,exit=0");
        EXPECT_EQ(wendrel->exitCode(), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
        EXPECT_EQ(install.runs(), 2);
    }
}

TEST(Signals, OtherSignalsArePassedOnAndSupervisionGoesOn) {
    const std::vector<int> signals = {SIGUSR1, SIGUSR2, SIGWINCH, SIGALRM, SIGCONT, SIGURG};
    std::string caught = "catch=";
    for (int sig : signals) caught += std::to_string(sig) + ":";
    Installation install(kConfig);
    auto wendrel = install.start(caught + "+ready+until=go+exit=3,exit=0");
    ASSERT_TRUE(test::waitUntil([&] { return install.appReady(1); }));
    std::string expected;
    for (int sig : signals) {
        wendrel->signal(sig);
        expected += std::to_string(sig) + "\n";
        EXPECT_TRUE(test::waitUntil([&] { return recordOf(install, "caught.1") == expected; }))
            << ::strsignal(sig) << ": " << recordOf(install, "caught.1");
    }
    test::writeFile(install.records / "go", "");
    EXPECT_EQ(wendrel->exitCode(), 0) << install.errors();
    EXPECT_EQ(install.runs(), 2) << "supervision went on after every signal";
}

TEST(Signals, HangUpEndsSupervisionOnlyWhenTheAppDiesOfIt) {
    struct Case {
        const char* name;
        std::string config, plan;
        int status, runs;
    } cases[] = {
        {"an app that reloads on it stays supervised", kConfig,
         "catch=" + std::to_string(SIGHUP) + "+ready+until=go+kill=11,exit=0", 0, 2},
        {"an app that dies of it ends supervision", kConfig, "ready+wait", 128 + SIGHUP, 1},
        {"no app running ends at once", "[CONFIG]\napp_path=bin/missing\ncrash_directory=crashes\n", "exit=0",
         128 + SIGHUP, 0},
    };
    for (const Case& c : cases) {
        Installation install(c.config);
        auto wendrel = install.start(c.plan);
        if (c.runs > 0) {
            ASSERT_TRUE(test::waitUntil([&] { return install.appReady(1); })) << c.name;
        } else {
            ASSERT_TRUE(test::waitUntil([&] { return !test::filesIn(install.ownCrashes()).empty(); })) << c.name;
        }
        wendrel->signal(SIGHUP);
        if (c.runs == 2) {
            EXPECT_TRUE(test::waitUntil([&] { return recordOf(install, "caught.1") == "1\n"; })) << c.name;
            test::writeFile(install.records / "go", "");
        }
        EXPECT_EQ(wendrel->exitCode(), c.status) << c.name << "\n" << install.errors();
        if (c.runs > 0) {
            EXPECT_EQ(install.runs(), c.runs) << c.name;
        }
    }
}

TEST(Signals, AStopReachesAStoppedAppThroughAContinue) {
    Installation install(kConfig);
    auto wendrel = install.start("trap=7+ready+wait");
    ASSERT_TRUE(test::waitUntil([&] { return install.appReady(1); }));
    ::kill(static_cast<pid_t>(appPid(install, 1)), SIGSTOP);
    std::this_thread::sleep_for(50ms);
    wendrel->signal(SIGTERM);
    EXPECT_EQ(wendrel->exitCode(10s), 7);
    EXPECT_EQ(recordOf(install, "sig.1"), std::to_string(SIGTERM));
}

TEST(Signals, ARequestToTheSupervisorsWholeGroupReachesTheAppOnce) {
    for (int sig : {SIGINT, SIGTERM}) {
        Installation install(kConfig);
        auto wendrel = install.start("countstops=5", {}, "", -1, true);
        ASSERT_TRUE(test::waitUntil([&] { return install.appReady(1); }));
        ::kill(-wendrel->pid(), sig);  // what a shell's job control does
        EXPECT_EQ(wendrel->exitCode(), 5) << ::strsignal(sig);
        EXPECT_EQ(recordOf(install, "sig.1"), std::to_string(sig) + "\n") << ::strsignal(sig);
    }
}

TEST(Signals, AnAppThatCrashesWhileShuttingDownGetsAReport) {
    Installation install(kConfig);
    auto wendrel = install.start("trapkill=" + std::to_string(SIGSEGV) + "+ready+wait");
    ASSERT_TRUE(test::waitUntil([&] { return install.appReady(1); }));
    wendrel->signal(SIGTERM);
    EXPECT_EQ(wendrel->exitCode(), 128 + SIGSEGV);
    EXPECT_EQ(install.runs(), 1);
    EXPECT_NE(allReports(install.ownCrashes()).find("killed by signal " + std::to_string(SIGSEGV)), std::string::npos);
}

namespace {

// The supervisor started as the leader of a new session whose controlling
// terminal is a fresh pseudo-terminal, as a login shell's job would be.
class OnATerminal {
public:
    explicit OnATerminal(Installation& install, const std::string& plan) {
        if (!terminal_.opened() || ::access("/usr/bin/setsid", X_OK) != 0) return;
        int slave = ::open(terminal_.slaveName().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave < 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_adddup2(&actions, slave, fd);
        std::vector<std::string> env = {"FIXTURE_DIR=" + install.records.path().string(), "FIXTURE_PLAN=" + plan};
        std::vector<char*> envp;
        for (char** e = environ; *e; ++e) envp.push_back(*e);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = "/usr/bin/setsid", ctty = "--ctty", wendrel = install.wendrel(), argv0 = "setsid";
        char* argv[] = {argv0.data(), ctty.data(), wendrel.data(), nullptr};
        ready_ = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) == 0;
        posix_spawn_file_actions_destroy(&actions);
        ::close(slave);
    }
    ~OnATerminal() {
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    OnATerminal(const OnATerminal&) = delete;
    OnATerminal& operator=(const OnATerminal&) = delete;

    bool ready() const { return ready_; }
    void type(const std::string& keys) { terminal_.type(keys); }
    // The exit code, or -1.
    int exitCode(std::chrono::milliseconds timeout = 20s) {
        int status = 0;
        ended_ = terminal_.waitFor(pid_, status, timeout);
        return ended_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    test::PseudoTerminal terminal_;
    pid_t pid_ = -1;
    bool ready_ = false, ended_ = false;
};

}  // namespace

TEST(Terminal, CtrlCReachesTheAppOnceAndItsDeathByItIsAStop) {
    struct Case {
        const char* name;
        std::string plan;
        int status;
        std::string recorded;
    } cases[] = {
        {"an app that handles it and ends cleanly", "tty+countstops=0", 0, std::to_string(SIGINT) + "\n"},
        {"an app that dies of it is not restarted", "ready+wait", 128 + SIGINT, ""},
    };
    for (const Case& c : cases) {
        Installation install(kConfig);
        OnATerminal terminal(install, c.plan);
        if (!terminal.ready()) GTEST_SKIP() << "no pseudo-terminal or setsid(1) here";
        ASSERT_TRUE(test::waitUntil([&] { return install.appReady(1); })) << c.name;
        terminal.type("\x03");
        EXPECT_EQ(terminal.exitCode(), c.status) << c.name;
        EXPECT_EQ(install.runs(), 1) << c.name;
        EXPECT_EQ(recordOf(install, "sig.1"), c.recorded) << c.name;
    }
}

TEST(Terminal, TheAppLeadsItsOwnGroupInTheForegroundWhileItRuns) {
    // So that keys typed at the terminal reach the app alone, once, and not
    // also the supervisor, which would pass them on a second time.
    Installation install(kConfig);
    OnATerminal terminal(install, "tty+exit=3,tty+exit=0");
    if (!terminal.ready()) GTEST_SKIP() << "no pseudo-terminal or setsid(1) here";
    EXPECT_EQ(terminal.exitCode(), 0);
    for (int run : {1, 2}) {
        const std::string pid = std::to_string(appPid(install, run));
        EXPECT_EQ(recordOf(install, "tty." + std::to_string(run)), pid + " " + pid) << "run " << run;
    }
}

TEST(Terminal, AnAppReadsItsTerminal) {
    Installation install(kConfig);
    OnATerminal terminal(install, "ready+readline+exit=0");
    if (!terminal.ready()) GTEST_SKIP() << "no pseudo-terminal or setsid(1) here";
    ASSERT_TRUE(test::waitUntil([&] { return install.appReady(1); }));
    terminal.type("typed at the terminal\n");
    EXPECT_EQ(terminal.exitCode(), 0);
    EXPECT_EQ(recordOf(install, "line.1"), "typed at the terminal");
}

TEST(CrashReports, AnUnsafeCrashDirectoryIsSaidOnceAndSupervisionGoesOn) {
    Installation install(kConfig);
    fs::create_directory(install.ownCrashes());
    ::chmod(install.ownCrashes().c_str(), 0777);  // anyone could remove or replace reports there
    auto wendrel = install.start("exit=3,sleep=1100+exit=3,exit=0");
    EXPECT_EQ(wendrel->exitCode(), 0);
    EXPECT_EQ(install.runs(), 3);
    EXPECT_TRUE(test::filesIn(install.ownCrashes()).empty());
    std::string errors = install.errors();
    std::size_t first = errors.find(install.ownCrashes().string());
    ASSERT_NE(first, std::string::npos) << errors;
    EXPECT_EQ(errors.find(install.ownCrashes().string(), first + 1), std::string::npos) << "said once:\n" << errors;
}

TEST(CrashReports, TheBundledExampleLeavesBothOfItsFailures) {
    Installation install(kConfig);
    fs::copy_file(EXAMPLE_APP, install.dir / "bin/app", fs::copy_options::overwrite_existing);
    auto wendrel = install.start("");
    EXPECT_EQ(wendrel->exitCode(), 0);
    // Whether they fell in one second (one merged report) or two, both ends are there, in order.
    std::string reports = allReports(install.ownCrashes());
    std::size_t exit3 = reports.find("example app: failing with exit status 3\nexit status 3\n");
    std::size_t segv = reports.find("example app: crashing with SIGSEGV\nkilled by signal " + std::to_string(SIGSEGV));
    EXPECT_NE(exit3, std::string::npos) << reports;
    EXPECT_NE(segv, std::string::npos) << reports;
    EXPECT_LT(exit3, segv);
}
