// The relaunch loop, driven in this process against the fixture app, with a
// temporary crash directory.
#include "Supervisor.h"

#include "posix/shared_spawn.h"
#include "supervision.h"

#include <csignal>
#include <regex>
#include <set>
#include <sstream>

using namespace std::chrono_literals;
using test::CapturedStderr;
using test::kFixture;
using test::Supervision;
using test::TempDir;

namespace {

// Gives the digits expected at a place in the app's large error output. The count starts again at
// 0 after 65536 bytes, so a piece can be computed from its offset alone: pattern(65534, 4) is
// "4501", since 65535 gives 5 and 65536 gives 0.
std::string pattern(std::size_t offset, std::size_t length) {
    std::string bytes;
    for (std::size_t i = 0; i < length; ++i) bytes += static_cast<char>('0' + (offset + i) % 65536 % 10);
    return bytes;
}

}  // namespace

TEST(Supervisor, CleanEndAtOnceStartsOnceAndWritesNoReport) {
    Supervision run("exit=0");
    EXPECT_EQ(wendrel::superviseApp(run.settings), 0);
    EXPECT_EQ(run.runs(), 1);
    EXPECT_TRUE(run.reports().empty());
}

TEST(Supervisor, ForwardsArgumentsByteForByte) {
    // Each value shows a different kind of damage: splitting at a space, dropping an empty string,
    // re-encoding bytes that are not UTF-8, or expanding a wildcard.
    std::vector<std::string> arguments = {"a", "b c", "", "\xff\xfe not UTF-8", "--flag=x y", "*"};
    Supervision run("exit=0", arguments);
    ASSERT_EQ(wendrel::superviseApp(run.settings), 0);
    // The recorded argv starts with the path of the app itself, so the forwarded arguments are
    // compared from the second entry on.
    std::vector<std::string> expected = {kFixture};
    expected.insert(expected.end(), arguments.begin(), arguments.end());
    EXPECT_EQ(test::recordedArgv(run.records / "argv.1"), expected);
}

TEST(Supervisor, RestartsAfterEveryNonZeroEndUntilClean) {
    // Commas in a plan separate the runs, and a plus joins the steps of one run. This plan fails
    // twice and then ends cleanly, which is what stops the loop.
    Supervision run("exit=3,exit=3,exit=0", {"x"});
    EXPECT_EQ(wendrel::superviseApp(run.settings), 0);
    EXPECT_EQ(run.runs(), 3);
    // Every run gets the same arguments.
    EXPECT_EQ(test::recordedArgv(run.records / "argv.3"), test::recordedArgv(run.records / "argv.1"));
    // Reports of one second are merged: both ends are there, in one or two files.
    std::string ends;
    for (std::size_t i = 0; i < run.reports().size(); ++i) ends += test::withoutTrailers(run.report(i));
    EXPECT_EQ(ends, "exit status 3\nexit status 3\n");
}

TEST(Supervisor, RestartsAfterDeathBySignal) {
    Supervision run("kill=9,exit=0");
    EXPECT_EQ(wendrel::superviseApp(run.settings), 0);
    EXPECT_EQ(run.runs(), 2);
    ASSERT_EQ(run.reports().size(), 1u);
    // The signal's name is asked of the C library, because its wording differs between systems.
    EXPECT_EQ(test::withoutTrailers(run.report()), "killed by signal 9 (" + std::string(::strsignal(9)) + ")\n");
}

TEST(Supervisor, EachEndSaysWhoseRunItWasAndHowLongItLasted) {
    Supervision run("sleep=300+exit=3,kill=9,exit=0");
    ASSERT_EQ(wendrel::superviseApp(run.settings), 0);
    std::string reports;
    // The two failing runs may share a report file or have one each, so the texts are joined and
    // each end is searched for in the whole.
    for (std::size_t i = 0; i < run.reports().size(); ++i) reports += run.report(i);
    const std::string date = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [+-]\d{4})";
    // The third run ends cleanly and leaves no report, so there are two ends to look for.
    for (int n : {1, 2}) {
        std::smatch m;
        // The parentheses around the signal's name are escaped, or the expression would take them
        // for a group and shift the numbers of the two groups read below.
        const std::string how =
            n == 1 ? "exit status 3" : "killed by signal 9 \\(" + std::string(::strsignal(9)) + "\\)";
        const std::regex end(
            how + "\napp: " + kFixture + "\napp pid: " + test::readFile(run.records / ("pid." + std::to_string(n))) +
            "\nrun: " + std::to_string(n) + "\nstarted: " + date +
            "\nran: (\\d+)\\.(\\d{3}) s\nsupervisor pid: " + std::to_string(::getpid()) + "\nsupervisor started: " +
            date + "\nerror output: 0 bytes\n");
        ASSERT_TRUE(std::regex_search(reports, m, end)) << "run " << n << " in:\n" << reports;
        // The milliseconds have three digits, so the parts add up directly: "0.312 s" gives 0 *
        // 1000 + 312 = 312. A leading zero is harmless, as stol reads decimal here.
        const long ms = std::stol(m[1]) * 1000 + std::stol(m[2]);
        if (n == 1) {
            // The first run sleeps 300 ms. The lower bound leaves 10 ms for rounding, the upper
            // one allows for a slow machine. The second run has no sleep, so its duration is not
            // checked.
            EXPECT_GE(ms, 290);
            EXPECT_LT(ms, 3000);
        }
    }
}

TEST(Supervisor, ReportIsWrittenWhileTheNextRunIsStillGoing) {
    // A report may be held back while the next run starts, but not until that run ends.
    Supervision run("exit=3,sleep=3000+exit=0");
    bool writtenDuringTheRun = false;
    // The watcher gives up after 2000 ms while the second run sleeps for 3000 ms, so a report
    // written at the end of that run would come too late to count. The flag is read after the
    // join, which makes the thread's write visible here.
    std::thread watcher(
        [&] { writtenDuringTheRun = test::waitUntil([&] { return run.reports().size() == 1; }, 2000ms); });
    EXPECT_EQ(wendrel::superviseApp(run.settings), 0);
    watcher.join();
    EXPECT_TRUE(writtenDuringTheRun);
    ASSERT_EQ(run.reports().size(), 1u);
    EXPECT_EQ(test::withoutTrailers(run.report()), "exit status 3\n");
}

TEST(Supervisor, ErrorOutputIsCopiedThroughAndKeptInTheReport) {
    Supervision run("err=first line\nno newline at end+exit=3,err=clean run output+exit=0");
    TempDir out;
    {
        CapturedStderr capture(out / "stderr");
        ASSERT_EQ(wendrel::superviseApp(run.settings), 0);
    }
    // The copy is byte for byte: nothing is put between the output of the two runs, although the
    // first did not end its line. The report does get a newline there, so that the end has a line
    // of its own, and it holds nothing of the clean run.
    EXPECT_EQ(test::readFile(out / "stderr"), "first line\nno newline at endclean run output");
    ASSERT_EQ(run.reports().size(), 1u);
    EXPECT_EQ(test::withoutTrailers(run.report()), "first line\nno newline at end\nexit status 3\n");
}

TEST(Supervisor, ReportKeepsTheLast64KiBOfLargeErrorOutput) {
    // About fifteen times what a report keeps, and not a multiple of 64 KiB, so the kept tail
    // begins in the middle of the output.
    const std::size_t total = 1000 * 1000 + 7;
    Supervision run("errbytes=" + std::to_string(total) + "+exit=5,exit=0");
    TempDir out;
    {
        CapturedStderr capture(out / "stderr");
        ASSERT_EQ(wendrel::superviseApp(run.settings), 0);
    }
    std::string copied = test::readFile(out / "stderr");
    // The limit applies to the report alone; what is passed through arrives whole.
    ASSERT_EQ(copied.size(), total);
    EXPECT_EQ(copied.substr(0, 100), pattern(0, 100));
    ASSERT_EQ(run.reports().size(), 1u);
    // The bound counts the newline added after output that did not end with one.
    std::string expectedTail = copied.substr(total - wendrel::kCrashReportTailBytes + 1);
    EXPECT_EQ(test::withoutTrailers(run.report()), expectedTail + "\nexit status 5\n");
}

TEST(Supervisor, GrandchildHoldingTheErrorPipeDoesNotDelayTheRestart) {
    Supervision run("orphan=5000+exit=3,exit=0");
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(wendrel::superviseApp(run.settings), 0);
    // Waiting for end of file on the pipe would take the 5000 ms for which the grandchild holds
    // it, so less than 4 s shows that the app's own end was enough.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    EXPECT_EQ(run.runs(), 2);
}

TEST(Supervisor, FailedStartsAreReportedAndRetriedUntilTheAppAppears) {
    Supervision run("exit=0");
    TempDir appDir;
    run.settings.appPath = appDir / "app";
    run.settings.firstRetryDelay = 20ms;
    run.settings.maxRetryDelay = 40ms;
    // Until this thread puts the app in place each start fails. With waits of 20 ms and then 40 ms
    // there is time for about eight attempts in the 300 ms.
    std::thread installer([&] {
        std::this_thread::sleep_for(300ms);
        // Copied beside it and renamed into place: run while still open for writing, the copy would fail to
        // start with "Text file busy", another failed start than the one looked for here.
        std::filesystem::copy_file(kFixture, run.settings.appPath + ".new");
        std::filesystem::rename(run.settings.appPath + ".new", run.settings.appPath);
    });
    EXPECT_EQ(wendrel::superviseApp(run.settings), 0);
    installer.join();
    // A failed start never reaches the fixture, so it leaves no record and is not counted as a
    // run.
    EXPECT_EQ(run.runs(), 1);
    ASSERT_FALSE(run.reports().empty());
    // The comparison is exact: the first report holds this line once, however many attempts failed
    // before the app appeared.
    EXPECT_EQ(test::withoutTrailers(run.report()), "cannot start " + run.settings.appPath + ": No such file or directory\n");
}

TEST(Supervisor, FailedStartIsNotAShellCommand) {
    // A path with shell syntax is a file name like any other.
    Supervision run("exit=0");
    TempDir marker;
    // A shell would run "true", then create the marker file, and take the rest for a comment.
    run.settings.appPath = "true; touch " + (marker / "ran") + " #";
    run.settings.firstRetryDelay = 10ms;
    // This app never appears, so the retries would go on without end; the signal to our own
    // process is what makes superviseApp return. It comes after 200 ms, when the supervisor should
    // already be handling it.
    std::thread stopper([] {
        std::this_thread::sleep_for(200ms);
        ::kill(::getpid(), SIGTERM);
    });
    EXPECT_EQ(wendrel::superviseApp(run.settings), 128 + SIGTERM);
    stopper.join();
    EXPECT_FALSE(std::filesystem::exists(marker / "ran"));
    EXPECT_EQ(test::withoutTrailers(run.report()), "cannot start " + run.settings.appPath + ": No such file or directory\n");
}

TEST(Supervisor, RetryPacingDoublesUpToTheCapAndResetsAfterAStart) {
    Supervision run("exit=0");
    TempDir appDir;
    run.settings.appPath = appDir / "app";
    run.settings.firstRetryDelay = 100ms;
    run.settings.maxRetryDelay = 400ms;
    run.settings.logRestarts = true;  // each failed start is logged
    // Attempts at about 0, 100, 300, 700, 1100, 1500 ms: six in 1.6 s, not hundreds.
    std::vector<std::chrono::steady_clock::time_point> attempts;
    {
        test::TimedLines log;
        std::thread stopper([&] {
            // Falls between the sixth attempt, due at 1500 ms, and the seventh, due at 1900 ms.
            std::this_thread::sleep_for(1600ms);
            ::kill(::getpid(), SIGTERM);
        });
        EXPECT_EQ(wendrel::superviseApp(run.settings), 128 + SIGTERM);
        stopper.join();
        attempts = log.timesOf("cannot start ");
    }
    // An assertion that ends the test, because the three gaps read below need four attempts.
    ASSERT_GE(attempts.size(), 4u);
    EXPECT_LE(attempts.size(), 7u);
    std::vector<long> gaps;
    for (std::size_t i = 1; i < attempts.size(); ++i)
        gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(attempts[i] - attempts[i - 1]).count());
    EXPECT_GE(gaps[0], 80);   // about 100
    EXPECT_GE(gaps[1], 170);  // about 200
    EXPECT_GE(gaps[2], 350);  // capped at 400
    EXPECT_LE(gaps[2], 700);
}

TEST(Supervisor, ReportsGoOnlyIntoARealDirectoryOfOurOwn) {
    Supervision run("exit=3,exit=0");
    TempDir target;
    std::string link = run.crashes / "link";
    std::filesystem::create_directory_symlink(target.path(), link);
    std::string file = run.crashes / "file";
    test::writeFile(file, "keep");
    // Removing the record of runs makes the fixture begin its plan again, so that each directory
    // sees one failure and one clean end. A refused directory costs the report but not the
    // restart: the result is still 0 after two runs.
    for (const std::string& directory : {link, file}) {
        ::unlink((run.records / "runs").c_str());
        run.settings.crashDirectory = directory;
        EXPECT_EQ(wendrel::superviseApp(run.settings), 0) << directory;
        EXPECT_EQ(run.runs(), 2) << directory;
    }
    EXPECT_TRUE(test::filesIn(target.path()).empty());
    EXPECT_EQ(test::readFile(file), "keep");
    EXPECT_EQ(test::filesIn(run.crashes.path()), (std::vector<std::string>{"file", "link"}));
}

// Started in our memory (where the system allows it) or by posix_spawn, the app gets the same.
TEST(Supervisor, AppInheritsOurSignalMaskAndIgnoredSignalsOnly) {
    for (const bool refused : {false, true}) {
        SCOPED_TRACE(refused ? "by posix_spawn" : "in our memory where the system allows it");
        kt::posix::sharedSpawnRefusedForTesting = refused ? +[] { return true; } : nullptr;
        Supervision run("sigs+exit=0");
        sigset_t block, saved;
        sigemptyset(&block);
        sigaddset(&block, SIGUSR1);
        ::sigprocmask(SIG_BLOCK, &block, &saved);
        struct sigaction ignore {
        }, savedInt{};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGINT, &ignore, &savedInt);

        // What the app should see: exactly our own mask and ignored signals.
        std::string expected;
        sigset_t mask;
        ::sigprocmask(SIG_BLOCK, nullptr, &mask);
        for (int sig = 1; sig < 32; ++sig) {
            struct sigaction action {};
            ::sigaction(sig, nullptr, &action);
            if (sigismember(&mask, sig)) expected += "blocked " + std::to_string(sig) + "\n";
            if (action.sa_handler == SIG_IGN) expected += "ignored " + std::to_string(sig) + "\n";
        }
        int status = wendrel::superviseApp(run.settings);

        ::sigaction(SIGINT, &savedInt, nullptr);
        ::sigprocmask(SIG_SETMASK, &saved, nullptr);
        ASSERT_EQ(status, 0);
        // The watcher's own handling of SIGPIPE, SIGCHLD and the stop signals does not leak.
        EXPECT_NE(expected.find("blocked " + std::to_string(SIGUSR1)), std::string::npos);
        EXPECT_EQ(test::readFile(run.records / "sigs.1"), expected);
    }
    kt::posix::sharedSpawnRefusedForTesting = nullptr;
}

TEST(Supervisor, AppInheritsNoDescriptorOfTheSupervisor) {
    // Taken before supervision begins: the descriptors that are open and not marked close-on-exec,
    // which any child would get. The app must see exactly these, so both a leaked descriptor and a
    // lost one fail the test.
    std::set<int> inheritable;
    for (int fd = 0; fd < 1024; ++fd) {
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) inheritable.insert(fd);
    }
    Supervision run("fds+exit=0");
    ASSERT_EQ(wendrel::superviseApp(run.settings), 0);
    std::set<int> seen;
    std::istringstream lines(test::readFile(run.records / "fds.1"));
    for (int fd; lines >> fd;) seen.insert(fd);
    EXPECT_EQ(seen, inheritable);
}

TEST(Supervisor, MakesAMissingCrashDirectoryButNeverItsParents) {
    Supervision run("exit=3,exit=0");
    run.settings.crashDirectory = run.crashes / "Wendrel";
    EXPECT_EQ(wendrel::superviseApp(run.settings), 0);
    EXPECT_EQ(test::filesIn(run.settings.crashDirectory).size(), 1u);

    // A missing parent (the system's temporary directory, say) is not made: that is said once.
    TempDir out;
    ::unlink((run.records / "runs").c_str());
    // Two levels are missing here, where the first half of the test lacked just the last one.
    run.settings.crashDirectory = run.crashes / "missing/Wendrel";
    {
        CapturedStderr capture(out / "stderr");
        EXPECT_EQ(wendrel::superviseApp(run.settings), 0);
    }
    // Having nowhere to write the report does not stop the restart after the first run's failure.
    EXPECT_EQ(run.runs(), 2);
    EXPECT_FALSE(std::filesystem::exists(run.crashes / "missing"));
    EXPECT_NE(test::readFile(out / "stderr").find(run.settings.crashDirectory), std::string::npos);
}
