// The platform layer: path rules, file reads and writes, dates,
// signal names, and the decoding of how a child ended.
#include "Date.h"
#include "File.h"
#include "Path.h"
#include "Process.h"
#include "Signal.h"

#include "test_support.h"

#include <regex>
#include <sys/resource.h>
#include <sys/stat.h>

using test::TempDir;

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

TEST(File, RegularFileReadKeepsToItsBound) {
    TempDir dir;
    test::writeFile(dir / "exact", "\xEF\xBB\xBF" + std::string(1021, 'x'));
    test::writeFile(dir / "over", std::string(1025, 'x'));
    test::writeFile(dir / "odd", std::string(101, 'x'));
    std::string reason;
    EXPECT_EQ(kt::readTextFromRegularFile(dir / "exact", 1024), std::string(1021, 'x'));
    EXPECT_EQ(kt::readTextFromRegularFile(dir / "over", 1024, &reason), std::nullopt);
    EXPECT_EQ(reason, "larger than 1 KiB");
    EXPECT_EQ(kt::readTextFromRegularFile(dir / "odd", 100, &reason), std::nullopt);
    EXPECT_EQ(reason, "larger than 100 bytes");
    EXPECT_EQ(kt::readTextFromRegularFile(dir / "over", 0, &reason), std::nullopt);
    EXPECT_EQ(reason, "larger than 0 bytes");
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
        {"2026-06-13 12:00:00 +2400", -1},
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
    // The text of any instant denotes that instant.
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    EXPECT_EQ(kt::instantOfLocalDateText(kt::localDateTextAt(now)), now);
}

TEST(Termination, DecodesExitsAndSignalsNeverAsZero) {
    for (int code : {0, 1, 3, 127, 255}) {
        pid_t pid = ::fork();
        if (pid == 0) ::_exit(code);
        int status;
        ::waitpid(pid, &status, 0);
        kt::Termination t = kt::decodeWaitStatus(status);
        EXPECT_FALSE(t.bySignal);
        EXPECT_EQ(t.status(), code);
        EXPECT_EQ(t.shellStatus(), code);
        EXPECT_EQ(t.description(), "exit status " + std::to_string(code));
    }
    for (int sig : {SIGKILL, SIGTERM, SIGSEGV}) {
        pid_t pid = ::fork();
        if (pid == 0) {
            struct rlimit noCore = {0, 0};
            ::setrlimit(RLIMIT_CORE, &noCore);
            ::signal(sig, SIG_DFL);
            ::raise(sig);
            ::_exit(99);
        }
        int status;
        ::waitpid(pid, &status, 0);
        kt::Termination t = kt::decodeWaitStatus(status);
        EXPECT_TRUE(t.bySignal);
        EXPECT_EQ(t.status(), sig);
        EXPECT_EQ(t.shellStatus(), 128 + sig);
        EXPECT_EQ(t.description(), "killed by signal " + std::to_string(sig) + " (" + ::strsignal(sig) + ")");
    }
}
