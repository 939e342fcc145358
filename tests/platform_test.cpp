// The platform layer: path rules, file reads and writes, dates, signal names,
// the decoding of how a child ended, the child watcher's end of a run's
// process group, and its hand-over of a terminal.
#include "Date.h"
#include "DeathWatch.h"
#include "File.h"
#include "FileIdentity.h"
#include "Log.h"
#include "Path.h"
#include "Process.h"
#include "Signal.h"
#include "posix/death_watch.h"
#include "posix/shared_spawn.h"
#include "posix/system.h"

#include "test_support.h"

#include <cstring>
#include <functional>
#include <regex>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>

using test::TempDir;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// The name our own lines begin with, as a program gives it (Log.h).
const char kProgramName[] = "Tester";

const std::string kFixture = std::string(HELPER_DIR) + "/fixture_app";

// Whether the watcher can be made the parent of a run's orphans here (Linux);
// elsewhere, and in the portable build, they go to process 1.
#if defined(__linux__) && !defined(WENDREL_PORTABLE)
constexpr bool kAdoptsOrphans = true;
#else
constexpr bool kAdoptsOrphans = false;
#endif

// Waits for the first event of `kind`, passing over others; TimedOut after `limit`.
kt::WatchEvent waitForEvent(kt::ChildWatcher& watcher, kt::WatchEvent::Kind kind,
                            milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        kt::WatchEvent event = watcher.wait(deadline);
        if (event.kind == kind || event.kind == kt::WatchEvent::Kind::TimedOut) return event;
    }
}

// Starts the fixture app with `plan` (tests/helpers/fixture_app.c), recording into `dir`.
long long startFixture(kt::ChildWatcher& watcher, const TempDir& dir, const char* plan) {
    ::setenv("FIXTURE_DIR", dir.path().c_str(), 1);
    ::setenv("FIXTURE_PLAN", plan, 1);
    return watcher.start(kFixture, {});
}

// True while `pid` is our child, ended and not yet reaped.
bool isUnreapedChild(long long pid) {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Runs `body` in a child process whose standard error appends to the file
// `path`; returns its wait status and process id.
std::pair<int, pid_t> runWithStandardErrorTo(const std::string& path, const std::function<void()>& body) {
    kt::setProgramName(kProgramName);
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0 || ::dup2(fd, 2) < 0) ::_exit(120);
        body();
        kt::flushStandardError(5000);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {status, pid};
}

// Waits for the child's end; a child process exits with 2 if it does not come.
void awaitChildEnd(kt::ChildWatcher& watcher) {
    if (waitForEvent(watcher, kt::WatchEvent::Kind::ChildEnded, std::chrono::seconds(20)).kind !=
        kt::WatchEvent::Kind::ChildEnded)
        ::_exit(2);
}

bool groupGone(long long group) {
    return ::kill(static_cast<pid_t>(-group), 0) != 0 && errno == ESRCH;
}

// A child process of the test that leads a new session whose controlling
// terminal is a fresh pseudo-terminal, on the standard descriptors
// `onTerminal` (the others stay the test's); it runs `body` and exits with
// what `body` returns.
class SessionOnATerminal {
public:
    SessionOnATerminal(const std::vector<int>& onTerminal, const std::function<int()>& body) {
        if (!terminal_.opened()) return;
        pid_ = ::fork();
        if (pid_ != 0) return;
        int slave = -1;
        if (::setsid() < 0 || (slave = ::open(terminal_.slaveName().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0 ||
            ::ioctl(slave, TIOCSCTTY, 0) != 0)
            ::_exit(100);
        for (int fd : onTerminal)
            if (::dup2(slave, fd) != fd) ::_exit(100);
        int code = 101;
        try {
            code = body();
        } catch (...) {
        }
        ::_exit(code);
    }
    ~SessionOnATerminal() {
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);  // what it started gets the terminal's hang-up
            ::waitpid(pid_, nullptr, 0);
        }
    }
    SessionOnATerminal(const SessionOnATerminal&) = delete;
    SessionOnATerminal& operator=(const SessionOnATerminal&) = delete;

    bool ready() const { return pid_ > 0; }
    void type(const std::string& keys) { terminal_.type(keys); }
    // Its exit code, or -1.
    int exitCode() {
        int status = 0;
        ended_ = terminal_.waitFor(pid_, status, std::chrono::seconds(30));
        return ended_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    test::PseudoTerminal terminal_;
    pid_t pid_ = -1;
    bool ended_ = false;
};

// What the fixture's "tty" step records for a run that led the terminal's foreground: "PID PID".
std::string inTheForeground(const TempDir& dir, int run) {
    const std::string pid = test::readFile(dir / ("pid." + std::to_string(run)));
    return pid + " " + pid;
}

}  // namespace

extern "C" void (*afterAppStartForTesting)(long long);

TEST(Path, DirectoryOfPath) {
    struct Case {
        const char* path;
        const char* directory;
    } cases[] = {
        {"/opt/tools/Wendrel", "/opt/tools"},
        {"/x", "/"},
        {"/tmp/lock/", "/tmp"},
        {"Wendrel", ""},
        {"", ""},
        {"/", "/"},
        {"a/b", "a"},
        {"./Wendrel", "."},
        {"a//b", "a"},
        {"//x", "/"},
        {"/tmp/lock//", "/tmp"},
    };
    for (const Case& c : cases) EXPECT_EQ(kt::directoryOfPath(c.path), c.directory) << c.path;
}

TEST(Path, JoinPathWithComponent) {
    struct Case {
        const char* directory;
        const char* component;
        const char* joined;
    } cases[] = {
        {"/opt/tools", "bin/app", "/opt/tools/bin/app"},
        {"/", "x", "/x"},
        {"", "x", "x"},
        {"/opt/tools", "/bin/app", "/opt/tools/bin/app"},
        {"/opt/tools/", "x", "/opt/tools/x"},
        {"", "/bin/app", "bin/app"},
        {"/a", "", "/a"},
        {".", "Wendrel.cfg", "./Wendrel.cfg"},
        {"/tmp", "2026-12-13 10:00:00 +0000", "/tmp/2026-12-13 10:00:00 +0000"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kt::joinPathWithComponent(c.directory, c.component), c.joined) << c.directory << " + " << c.component;
}

TEST(File, ReadTextDropsAByteOrderMark) {
    TempDir dir;
    test::writeFile(dir / "bom", "\xEF\xBB\xBF[CONFIG]");
    EXPECT_EQ(kt::readTextFromFile(dir / "bom"), "[CONFIG]");
}

TEST(File, ReadTextFailuresGiveNoValueAndAReason) {
    TempDir dir;
    test::writeFile(dir / "latin1", "caf\xE9");
    struct Case {
        std::string path;
        std::string reason;
    } cases[] = {
        {dir / "missing", "No such file or directory"},
        {dir.path().string(), "Is a directory"},
        {dir / "latin1", "not valid UTF-8"},
    };
    for (const Case& c : cases) {
        std::string reason;
        EXPECT_EQ(kt::readTextFromFile(c.path, &reason), std::nullopt) << c.path;
        EXPECT_EQ(reason, c.reason);
    }
}

// A rule of trust that refuses nothing, and one that refuses what it is asked about first.
std::string trustAnyone(const kt::Ownership&) {
    return "";
}
std::string trustNobody(const kt::Ownership& o) {
    return o.kind == kt::Ownership::Kind::Directory ? "not trusted" : "asked about a file before its directory";
}

TEST(File, TrustedFileReadKeepsToItsBound) {
    TempDir dir;
    test::writeFile(dir / "exact", "\xEF\xBB\xBF" + std::string(1021, 'x'));
    test::writeFile(dir / "over", std::string(1025, 'x'));
    test::writeFile(dir / "odd", std::string(101, 'x'));
    std::string reason;
    EXPECT_EQ(kt::readTextFromTrustedFile(dir / "exact", 1024, trustAnyone), std::string(1021, 'x'));
    EXPECT_EQ(kt::readTextFromTrustedFile(dir / "over", 1024, trustAnyone, &reason), std::nullopt);
    EXPECT_EQ(reason, "larger than 1 KiB");
    EXPECT_EQ(kt::readTextFromTrustedFile(dir / "odd", 100, trustAnyone, &reason), std::nullopt);
    EXPECT_EQ(reason, "larger than 100 bytes");
    EXPECT_EQ(kt::readTextFromTrustedFile(dir / "over", 0, trustAnyone, &reason), std::nullopt);
    EXPECT_EQ(reason, "larger than 0 bytes");
}

// The rule decides: its reason is given after what it was asked about, and the read is refused.
TEST(File, TrustedFileReadAsksTheRuleAboutTheDirectoryFirst) {
    TempDir dir;
    test::writeFile(dir / "file", "text");
    std::string reason;
    kt::ReadProblem problem = kt::ReadProblem::Unreadable;
    EXPECT_EQ(kt::readTextFromTrustedFile(dir / "file", 1024, trustNobody, &reason, &problem), std::nullopt);
    EXPECT_EQ(reason, "its directory " + dir.path().string() + " is not trusted");
    EXPECT_EQ(problem, kt::ReadProblem::Refused);
}

TEST(File, WriteTextReplacesTheFileDirectly) {
    TempDir dir;
    test::writeFile(dir / "f", "a much longer old content");
    EXPECT_TRUE(kt::writeTextToFile(dir / "f", "new\rtext"));
    EXPECT_EQ(test::readFile(dir / "f"), "new\rtext");
    EXPECT_FALSE(kt::writeTextToFile(dir / "no/such/dir", "x"));
}

TEST(File, TemporaryDirectoryHasNoTrailingSlash) {
    std::string directory = kt::systemTemporaryDirectory();
    ASSERT_FALSE(directory.empty());
    EXPECT_TRUE(directory == "/" || directory.back() != '/');
}

// Where the system does not tell its running executable, the file argv[0]
// named at start-up stands for it: a path, or a bare name found in PATH.
TEST(File, RunningExecutableIsKnownFromTheInvocation) {
    const std::string self = PLATFORM_TEST_BINARY;
    const std::string directory = kt::directoryOfPath(self);
    const std::string name = self.substr(directory.size() + 1);
    const char* savedPath = std::getenv("PATH");
    const std::string previous = savedPath ? savedPath : "";
    ::setenv("PATH", ("/nonexistent:" + directory).c_str(), 1);
    for (const std::string& argv0 : {self, name}) {
        kt::rememberInvocation(argv0.c_str());
        EXPECT_TRUE(kt::isRunningExecutable(self)) << argv0;
        EXPECT_FALSE(kt::isRunningExecutable(kFixture)) << argv0;
    }
    if (savedPath)
        ::setenv("PATH", previous.c_str(), 1);
    else
        ::unsetenv("PATH");
}

TEST(Signal, NamesAndNumbersGoBothWays) {
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGKILL, SIGUSR1, SIGUSR2, SIGWINCH, SIGCHLD, SIGCONT})
        EXPECT_EQ(kt::signalFromName(kt::signalName(sig)), sig) << sig;
    EXPECT_EQ(kt::signalName(SIGTERM), "TERM");
    EXPECT_EQ(kt::signalFromName("USR1"), SIGUSR1);
    // Only the upper-case name without "SIG".
    for (const char* name : {"term", "SIGTERM", "15", "", "TERM ", "NOSUCH"})
        EXPECT_EQ(kt::signalFromName(name), std::nullopt) << name;
    EXPECT_EQ(kt::signalName(0), "0");
    EXPECT_EQ(kt::signalName(-3), "-3");
}

TEST(Signal, RequestSignalsAreTheCatchableOnesSentFromOutside) {
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGWINCH, SIGALRM, SIGCONT, SIGURG})
        EXPECT_TRUE(kt::isRequestSignal(sig)) << sig;
    for (int sig : {SIGKILL, SIGSTOP, SIGCHLD, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT, SIGPIPE,
                    SIGXCPU, SIGXFSZ, SIGTSTP, SIGTTIN, SIGTTOU, 0, -1, 100000})
        EXPECT_FALSE(kt::isRequestSignal(sig)) << sig;
}

TEST(Date, LocalDateTextHasTheStandardForm) {
    EXPECT_TRUE(std::regex_match(kt::currentLocalDateText(),
                                 std::regex(R"(\d{4}-\d\d-\d\d [0-2]\d:[0-5]\d:[0-6]\d [+-]\d{4})")))
        << kt::currentLocalDateText();
}

TEST(Date, LocalDateTextAtAnInstantUsesTheOffsetInForceThen) {
    // The time zone is the process's: set one for the cases and restore it after.
    const char* saved = std::getenv("TZ");
    std::string previous = saved ? saved : "";
    struct Case {
        const char* zone;
        long long secondsSinceEpoch;
        const char* text;
    } cases[] = {
        {"UTC0", 0, "1970-01-01 00:00:00 +0000"},
        {"UTC0", 1781352000, "2026-06-13 12:00:00 +0000"},
        {"IST-5:30", 1781352000, "2026-06-13 17:30:00 +0530"},
        {"EST5EDT,M3.2.0,M11.1.0", 1781352000, "2026-06-13 08:00:00 -0400"},  // summer time
        {"EST5EDT,M3.2.0,M11.1.0", 1765627199, "2025-12-13 06:59:59 -0500"},
    };
    for (const Case& c : cases) {
        ::setenv("TZ", c.zone, 1);
        ::tzset();
        std::chrono::system_clock::time_point when{std::chrono::seconds(c.secondsSinceEpoch)};
        EXPECT_EQ(kt::localDateTextAt(when), c.text) << c.zone;
        // Parts of a second are dropped, not rounded up.
        EXPECT_EQ(kt::localDateTextAt(when + std::chrono::milliseconds(999)), c.text) << c.zone;
    }
    if (saved)
        ::setenv("TZ", previous.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

TEST(Date, InstantOfLocalDateTextTakesOnlyThatFormAndSubtractsTheOffset) {
    struct Case {
        const char* text;
        long long secondsSinceEpoch;  // -1: not of the form
    } cases[] = {
        {"1970-01-01 00:00:00 +0000", 0},
        {"2026-06-13 17:30:00 +0530", 1781352000},
        {"2026-06-13 08:00:00 -0400", 1781352000},
        {"2024-02-29 23:59:60 +0000", 1709251200},  // a leap day, and a leap second
        {"1969-12-31 23:00:00 -0100", 0},
        {"2026-06-13 12:00:00 +0000 ", -1},
        {"2026-06-13 12:00:00", -1},
        {"2026-06-13T12:00:00 +0000", -1},
        {"2026-6-13 12:00:00 +00000", -1},
        {"2026-06-13 12:00:00 0000 ", -1},
        {"2026-13-01 12:00:00 +0000", -1},
        {"2025-02-29 12:00:00 +0000", -1},
        {"2026-04-31 12:00:00 +0000", -1},
        {"2026-06-00 12:00:00 +0000", -1},
        {"2026-06-13 24:00:00 +0000", -1},
        {"2026-06-13 12:60:00 +0000", -1},
        {"2026-06-13 12:00:61 +0000", -1},
        {"2026-06-13 12:00:00 +0060", -1},
        {"2026-06-13 12:00:00 +2400", 1781265600},  // a zone rule's widest offsets: TZ=ABC-24 ...
        {"2026-06-13 12:00:00 -2459", 1781441940},  // ... and TZ=ABC+24:59
        {"2026-06-13 12:00:00 +2500", -1},
        {"9999-12-31 23:59:59 +0000", -1},  // further than the clock can count
        {".2026-06-13 12:00:00 +000", -1},
        {"", -1},
    };
    for (const Case& c : cases) {
        auto instant = kt::instantOfLocalDateText(c.text);
        if (c.secondsSinceEpoch < 0) {
            EXPECT_EQ(instant, std::nullopt) << c.text;
        } else {
            ASSERT_TRUE(instant.has_value()) << c.text;
            EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(instant->time_since_epoch()).count(),
                      c.secondsSinceEpoch)
                << c.text;
        }
    }
    // The text of any instant denotes that instant, in any zone a rule can give.
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    EXPECT_EQ(kt::instantOfLocalDateText(kt::localDateTextAt(now)), now);
    const char* zone = std::getenv("TZ");
    const std::string saved = zone ? zone : "";
    for (const char* rule : {"ABC+24", "ABC-24", "ABC+24:59", "ABC-24:59:59", "ABC+0:00:30"}) {
        ::setenv("TZ", rule, 1);
        ::tzset();
        const std::string text = kt::localDateTextAt(now);
        auto instant = kt::instantOfLocalDateText(text);
        ASSERT_TRUE(instant.has_value()) << rule << ": " << text;
        // %z has no seconds: an offset with seconds reads to within a minute.
        EXPECT_LT(std::chrono::abs(*instant - now), std::chrono::minutes(1)) << rule << ": " << text;
    }
    if (zone)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

// The death watch ends the live run of a process killed without ending it, whether it runs in that process's
// memory (where the system allows it) or, when that is refused, as a fork: a child of this test starts the watch,
// tells it of a run (a sleeping child of the test's, so that the test sees how it ended) and is killed.
TEST(DeathWatch, EndsTheLiveRunOfAKilledProcessInOurMemoryOrForked) {
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "forked" : "in our memory where the system allows it");
        const pid_t app = ::fork();
        ASSERT_GE(app, 0);
        if (app == 0) {
            for (;;) ::pause();
        }
        const pid_t watched = ::fork();
        ASSERT_GE(watched, 0);
        if (watched == 0) {
            if (refused) kt::posix::deathWatchCloneErrorForTesting = [] { return EINVAL; };
            std::string error;
            if (!kt::startDeathWatch(milliseconds(5000), false, error)) ::_exit(3);
            kt::posix::tellDeathWatch(app);
            ::kill(::getpid(), SIGKILL);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(watched, &status, 0), watched);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the watch could not start: " << status;
        bool ended = test::waitUntil([&] { return ::waitpid(app, &status, WNOHANG) == app; }, milliseconds(10000));
        if (!ended) {
            ::kill(app, SIGKILL);
            ::waitpid(app, &status, 0);
        }
        EXPECT_TRUE(ended);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    }
}

// A start in our memory puts each handler of ours back to its default before the child's mask lets a signal in:
// a signal that reaches the child in the last moment before its execve (forced: the child sends it to itself
// there) ends the child by its default action, and never runs our handler in the child, where it would tell
// this process of a signal it never got.
TEST(SharedSpawn, ASignalJustBeforeExecEndsTheChildAndIsNeverTakenForOurs) {
#ifndef KT_HAVE_CLONE_VM
    GTEST_SKIP() << "no start in our memory on this build";
#else
    TempDir dir;
    kt::ChildWatcher watcher({});
    for (const int signal : {SIGTERM, SIGHUP, SIGCHLD}) {
        SCOPED_TRACE(signal);
        kt::posix::sharedSpawnSignalBeforeExecForTesting = signal;
        const long long pid = startFixture(watcher, dir, "exit=0");
        kt::posix::sharedSpawnSignalBeforeExecForTesting = 0;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        kt::WatchEvent event;
        do {
            event = watcher.wait(deadline);
            EXPECT_NE(event.kind, kt::WatchEvent::Kind::Signal) << "our handler ran in the child: " << event.signal;
        } while (event.kind != kt::WatchEvent::Kind::ChildEnded && event.kind != kt::WatchEvent::Kind::TimedOut);
        ASSERT_EQ(event.kind, kt::WatchEvent::Kind::ChildEnded);
        // SIGCHLD's default is to be ignored: that child goes on to its execve and exits 0.
        EXPECT_EQ(event.termination.description(),
                  signal == SIGCHLD ? std::string("exit status 0")
                                    : "killed by signal " + std::to_string(signal) + " (" + ::strsignal(signal) + ")");
        watcher.endGroup(pid, Clock::now());
    }
#endif
}

TEST(Termination, DecodesExitsAndSignalsNeverAsZero) {
    TempDir dir;
    kt::ChildWatcher watcher({});
    // No core file for the SIGSEGV below: the fixture inherits the limit.
    struct rlimit core;
    ::getrlimit(RLIMIT_CORE, &core);
    struct rlimit noCore = {0, core.rlim_max};
    ::setrlimit(RLIMIT_CORE, &noCore);
    auto endOf = [&](const std::string& plan) {
        long long pid = startFixture(watcher, dir, plan.c_str());
        kt::WatchEvent end = waitForEvent(watcher, kt::WatchEvent::Kind::ChildEnded);
        watcher.endGroup(pid, Clock::now());
        EXPECT_EQ(end.kind, kt::WatchEvent::Kind::ChildEnded) << plan;
        return end.termination;
    };
    for (int code : {0, 1, 3, 127, 255}) {
        kt::Termination t = endOf("exit=" + std::to_string(code));
        EXPECT_FALSE(t.bySignal);
        EXPECT_EQ(t.status(), code);
        EXPECT_EQ(t.shellStatus(), code);
        EXPECT_EQ(t.description(), "exit status " + std::to_string(code));
    }
    for (int sig : {SIGKILL, SIGTERM, SIGSEGV}) {
        kt::Termination t = endOf("kill=" + std::to_string(sig));
        EXPECT_TRUE(t.bySignal);
        EXPECT_EQ(t.status(), sig);
        EXPECT_EQ(t.shellStatus(), 128 + sig);
        EXPECT_EQ(t.description(), "killed by signal " + std::to_string(sig) + " (" + ::strsignal(sig) + ")");
    }
    ::setrlimit(RLIMIT_CORE, &core);
}

// A caller whose deadlines have all passed (work of its own due at once, again and again) still hears of the
// child's end and output, and a passed deadline is never held back by output that keeps coming: a wait with a
// passed deadline takes a child's end first, then says TimedOut before it reads a pipe.
TEST(ChildWatcher, AWaitWhoseDeadlineHasPassedStillReportsTheEnd) {
    TempDir dir;
    {
        kt::ChildWatcher watcher({});
        const long long pid = startFixture(watcher, dir, "err=said+exit=4");
        std::this_thread::sleep_for(milliseconds(200));  // ended, and its SIGCHLD come, before the first wait
        std::string said;
        kt::WatchEvent event;
        for (int waits = 0; waits < 100 && event.kind != kt::WatchEvent::Kind::ChildEnded; ++waits) {
            event = watcher.wait(Clock::now() - std::chrono::seconds(1));
            if (event.kind == kt::WatchEvent::Kind::ErrorOutput) said += std::string(event.bytes);
        }
        ASSERT_EQ(event.kind, kt::WatchEvent::Kind::ChildEnded);
        EXPECT_EQ(event.termination.description(), "exit status 4");
        EXPECT_NE(said.find("said"), std::string::npos);
        watcher.endGroup(pid, Clock::now());
    }
    // A child that keeps its pipe full (what it wrote goes to a file of the test's, not to its log): the passed
    // deadline comes before any of it is read.
    const int saved = ::dup(2);
    const int sink = ::open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(sink, 0);
    ::dup2(sink, 2);
    {
        kt::ChildWatcher watcher({});
        const long long writer = startFixture(watcher, dir, "errbytes=1000000+exit=0");
        std::this_thread::sleep_for(milliseconds(200));
        kt::WatchEvent event;
        int waits = 0;
        do {
            event = watcher.wait(Clock::now() - std::chrono::seconds(1));
            EXPECT_NE(event.kind, kt::WatchEvent::Kind::ErrorOutput) << "output read before the passed deadline";
        } while (event.kind != kt::WatchEvent::Kind::TimedOut && ++waits < 10);
        EXPECT_EQ(event.kind, kt::WatchEvent::Kind::TimedOut);
        ::kill(static_cast<pid_t>(writer), SIGKILL);
        EXPECT_EQ(waitForEvent(watcher, kt::WatchEvent::Kind::ChildEnded).kind, kt::WatchEvent::Kind::ChildEnded);
        watcher.endGroup(writer, Clock::now());
    }
    ::dup2(saved, 2);
    ::close(saved);
    ::close(sink);
}

// An ended app stays unreaped, so that its id (its group's) can not be taken
// by another process before its group has had its signals; it is reaped once
// its group is ended, or at the next wait when nobody asks for that.
TEST(ChildWatcher, HoldsAnEndedAppUnreapedUntilItsGroupIsEnded) {
    TempDir dir;
    kt::ChildWatcher watcher({});
    for (bool endGroup : {true, false}) {
        long long pid = startFixture(watcher, dir, "exit=3");
        kt::WatchEvent end = waitForEvent(watcher, kt::WatchEvent::Kind::ChildEnded);
        ASSERT_EQ(end.kind, kt::WatchEvent::Kind::ChildEnded);
        EXPECT_EQ(end.termination.description(), "exit status 3");
        EXPECT_TRUE(isUnreapedChild(pid)) << "ended app reaped before its group was ended";
        if (endGroup) {
            watcher.endGroup(pid, Clock::now() + std::chrono::seconds(10));
            EXPECT_FALSE(isUnreapedChild(pid));
            kt::WatchEvent ended = waitForEvent(watcher, kt::WatchEvent::Kind::GroupEnded, milliseconds(500));
            ASSERT_EQ(ended.kind, kt::WatchEvent::Kind::GroupEnded) << "an empty group was not seen to end at once";
            EXPECT_EQ(ended.group, pid);
        } else {
            EXPECT_EQ(watcher.wait(Clock::now()).kind, kt::WatchEvent::Kind::TimedOut);
            EXPECT_FALSE(isUnreapedChild(pid));
        }
        EXPECT_TRUE(groupGone(pid));
    }
}

// What a run left in its group: SIGTERM at once, SIGKILL at the given time if
// anything remains, and the group's end reported as soon as nothing does.
TEST(ChildWatcher, EndGroupEndsWhatTheRunLeftAndSaysWhenItIsGone) {
    struct Case {
        const char* what;
        const char* plan;
        bool adoptOrphans;
        milliseconds killAfter;
        milliseconds soonest, latest;  // when the group's end may be reported
    } cases[] = {
        // Not adopted, the ended worker lingers as a zombie until process 1 collects it.
        {"a worker that ends on SIGTERM", "trap=5+worker+exit=3", false, milliseconds(30000), milliseconds(0),
         milliseconds(10000)},
        {"the same, its end seen as an adopted orphan's", "trap=5+worker+exit=3", true, milliseconds(10000),
         milliseconds(0), milliseconds(1500)},
        {"a worker that ignores SIGTERM", "catch=15+worker+exit=3", false, milliseconds(300), milliseconds(300),
         milliseconds(2000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.adoptOrphans && !kAdoptsOrphans) {
            std::printf("skipped \"%s\": this build adopts no orphans\n", c.what);
            continue;
        }
        TempDir dir;
        kt::ChildWatcher::Options options;
        options.adoptOrphans = c.adoptOrphans;
        kt::ChildWatcher watcher(options);
        long long pid = startFixture(watcher, dir, c.plan);
        ASSERT_EQ(waitForEvent(watcher, kt::WatchEvent::Kind::ChildEnded).kind, kt::WatchEvent::Kind::ChildEnded);
        pid_t worker = std::stoi(test::readFile(dir / "worker.1"));
        const auto asked = Clock::now();
        watcher.endGroup(pid, asked + c.killAfter);
        kt::WatchEvent ended = waitForEvent(watcher, kt::WatchEvent::Kind::GroupEnded);
        const auto took = Clock::now() - asked;
        ASSERT_EQ(ended.kind, kt::WatchEvent::Kind::GroupEnded);
        EXPECT_EQ(ended.group, pid);
        EXPECT_GE(took, c.soonest);
        EXPECT_LE(took, c.latest);
        EXPECT_TRUE(test::waitUntil([&] { return ::kill(worker, 0) != 0; })) << "the worker still runs";
    }
}

// A second request for the same group with an earlier kill time (a second
// stop while it drains) moves the SIGKILL earlier.
TEST(ChildWatcher, EndGroupAgainMovesTheKillEarlier) {
    TempDir dir;
    kt::ChildWatcher::Options options;
    options.adoptOrphans = kAdoptsOrphans;
    kt::ChildWatcher watcher(options);
    long long pid = startFixture(watcher, dir, "catch=15+worker+exit=3");
    ASSERT_EQ(waitForEvent(watcher, kt::WatchEvent::Kind::ChildEnded).kind, kt::WatchEvent::Kind::ChildEnded);
    pid_t worker = std::stoi(test::readFile(dir / "worker.1"));
    watcher.endGroup(pid, Clock::now() + std::chrono::seconds(30));
    EXPECT_EQ(waitForEvent(watcher, kt::WatchEvent::Kind::GroupEnded, milliseconds(200)).kind,
              kt::WatchEvent::Kind::TimedOut);
    watcher.endGroup(pid, Clock::now());
    kt::WatchEvent ended = waitForEvent(watcher, kt::WatchEvent::Kind::GroupEnded, milliseconds(2000));
    EXPECT_EQ(ended.kind, kt::WatchEvent::Kind::GroupEnded);
    EXPECT_TRUE(test::waitUntil([&] { return ::kill(worker, 0) != 0; })) << "the worker still runs";
}

// Standard error a socket (a log collector's): the child's output reaches it,
// and a collector that went away ends nothing but the copy, neither by
// SIGPIPE nor by a blocked write.
TEST(ChildWatcher, CopiesOutputToAStandardErrorSocketAndOutlivesItsReader) {
    for (bool readerStays : {true, false}) {
        SCOPED_TRACE(readerStays ? "reader stays" : "reader gone");
        TempDir dir;
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        if (!readerStays) ::close(ends[1]);
        kt::setProgramName(kProgramName);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(ends[0], 2);
            ::close(ends[0]);
            {
                kt::ChildWatcher watcher({});
                startFixture(watcher, dir, "errbytes=300000+exit=0");
                while (watcher.wait(std::nullopt).kind != kt::WatchEvent::Kind::ChildEnded) {
                }
                kt::logLine("done");
            }
            kt::flushStandardError(5000);
            ::_exit(0);
        }
        ::close(ends[0]);
        std::string received;
        if (readerStays) {
            char buffer[65536];
            for (ssize_t n; (n = ::read(ends[1], buffer, sizeof buffer)) > 0;) received.append(buffer, n);
            ::close(ends[1]);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
        if (readerStays) {
            // (The app's output ends without a newline: our line starts on a line of its own.)
            const std::string line = "\n" + std::string(kProgramName) + "[" + std::to_string(pid) + "]: done\n";
            EXPECT_EQ(received.size(), 300000 + line.size());
            EXPECT_EQ(received.substr(300000), line);
        }
    }
}

// Standard error a file at the file-size limit: writes past it fail (EFBIG)
// instead of killing us by SIGXFSZ; the app's output is drained and dropped,
// so that it never blocks; once the file takes writes again (rotated by
// truncation), what was dropped is said once.
TEST(ChildWatcher, AFileSizeLimitOnStandardErrorDropsOutputAndSaysSoOnce) {
    for (bool rotated : {false, true}) {
        SCOPED_TRACE(rotated ? "rotated" : "at the limit");
        TempDir dir;
        const std::string log = dir / "log";
        auto [status, pid] = runWithStandardErrorTo(log, [&] {
            struct rlimit limit = {4096, 4096};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            kt::ChildWatcher watcher({});
            startFixture(watcher, dir, "errbytes=200000+exit=0");
            awaitChildEnd(watcher);
            if (rotated) {
                if (::ftruncate(2, 0) != 0) ::_exit(3);
                kt::logLine("after");
            }
        });
        ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status;
        ASSERT_EQ(WEXITSTATUS(status), 0) << "the app's end was not seen: its output was not drained";
        const std::string prefix = kProgramName + ("[" + std::to_string(pid) + "]: ");
        if (rotated)
            EXPECT_EQ(test::readFile(log), "\n" + prefix + "195904 bytes to standard error were dropped: " +
                                               std::strerror(EFBIG) + "\n" + prefix + "after\n");
        else
            EXPECT_EQ(test::readFile(log).size(), 4096u);
    }
}

// Our own line never continues the app's last line, which had no newline.
TEST(ChildWatcher, OurLineAfterTheAppsUnfinishedLineStartsOnANewLine) {
    for (const char* plan : {"err=EEEE+exit=3", "err=EEEE\n+exit=3"}) {
        TempDir dir;
        const std::string log = dir / "log";
        auto [status, pid] = runWithStandardErrorTo(log, [&] {
            kt::ChildWatcher watcher({});
            startFixture(watcher, dir, plan);
            awaitChildEnd(watcher);
            kt::logLine("next");
        });
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << plan;
        EXPECT_EQ(test::readFile(log), "EEEE\n" + std::string(kProgramName) + "[" + std::to_string(pid) + "]: next\n")
            << plan;
    }
}

// On a terminal, the app's group holds the foreground from the app's first
// instruction: the hook makes our own hand-over late, and the app looks at
// once. Also when our terminal is only our standard error, which the app does
// not get; and after starts that failed, whose children may have taken the
// foreground for a moment. Once the app has ended, the foreground is ours again.
TEST(ChildWatcher, OnATerminalTheAppLeadsTheForegroundFromItsFirstInstruction) {
    struct Case {
        const char* what;
        std::vector<int> onTerminal;
        bool failedStartsFirst;
    } cases[] = {
        {"the terminal on standard input", {0}, false},
        {"the terminal on standard error alone", {2}, false},
        {"after starts that failed", {0, 1, 2}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        SessionOnATerminal session(c.onTerminal, [&] {
            kt::ChildWatcher watcher({});
            afterAppStartForTesting = [](long long) { std::this_thread::sleep_for(milliseconds(200)); };
            if (c.failedStartsFirst) {
                try {
                    watcher.start(dir / "missing", {});
                    return 3;
                } catch (const kt::StartError& e) {
                    if (!e.fileNotFound()) return 4;
                }
                try {
                    watcher.start(dir.path().string(), {});
                    return 3;
                } catch (const kt::StartError& e) {
                    if (std::string(e.what()).find("is a directory") == std::string::npos) return 5;
                }
            }
            startFixture(watcher, dir, "tty+exit=0");
            awaitChildEnd(watcher);
            return ::tcgetpgrp(c.onTerminal.front()) == ::getpgrp() ? 0 : 6;
        });
        if (!session.ready()) GTEST_SKIP() << "no pseudo-terminal here";
        EXPECT_EQ(session.exitCode(), 0);
        EXPECT_EQ(test::readFile(dir / "tty.1"), inTheForeground(dir, 1));
    }
}

// Ctrl-Z stops the app and us as one job of the shell that started us; the
// shell's "fg" continues both, the app in the foreground again.
TEST(ChildWatcher, OnATerminalCtrlZStopsTheAppAndUsAsOneJob) {
    TempDir dir;
    const std::string stopped = dir / "stopped";
    SessionOnATerminal session({0}, [&] {
        // This process is the shell; SIGTTOU blocked, it gives the foreground from the background.
        sigset_t ttou;
        sigemptyset(&ttou);
        sigaddset(&ttou, SIGTTOU);
        ::sigprocmask(SIG_BLOCK, &ttou, nullptr);
        const pid_t job = ::fork();
        if (job == 0) {
            ::setpgid(0, 0);
            ::tcsetpgrp(0, ::getpid());
            ::sigprocmask(SIG_UNBLOCK, &ttou, nullptr);
            kt::ChildWatcher watcher({});
            startFixture(watcher, dir, "ready+until=go+tty+exit=0");
            awaitChildEnd(watcher);
            ::_exit(::tcgetpgrp(0) == ::getpgrp() ? 0 : 6);
        }
        ::setpgid(job, job);
        int status = 0;
        if (::waitpid(job, &status, WUNTRACED) != job || !WIFSTOPPED(status)) return 3;
        test::writeFile(stopped, "");
        ::tcsetpgrp(0, job);  // "fg"
        ::kill(-job, SIGCONT);
        if (::waitpid(job, &status, 0) != job) return 4;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 5;
    });
    if (!session.ready()) GTEST_SKIP() << "no pseudo-terminal here";
    ASSERT_TRUE(test::waitUntil([&] { return test::fs::exists(dir / "ready.1"); }));
    session.type("\x1a");
    EXPECT_TRUE(test::waitUntil([&] { return test::fs::exists(stopped); })) << "the job did not stop";
    test::writeFile(dir / "go", "");
    EXPECT_EQ(session.exitCode(), 0);
    EXPECT_EQ(test::readFile(dir / "tty.1"), inTheForeground(dir, 1));
}
