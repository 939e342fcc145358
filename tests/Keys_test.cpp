// The optional keys at work in the relaunch loop, on real processes: restart
// pacing and its reset, giving up, the stop timeout, process groups, stop
// signals, the restarts log and the number of reports kept.
#include "CrashReports.h"
#include "Supervisor.h"

#include "supervision.h"

#include <algorithm>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using test::CapturedStderr;
using test::Supervision;
using test::TempDir;
namespace fs = std::filesystem;

namespace {

// When run N started: the time its argv record was written.
std::chrono::nanoseconds startOf(const Supervision& run, int n) {
    // The mtime is read with its nanoseconds because the pacing checks compare gaps of 100 ms and
    // less apart; whole seconds would hide them. A record that cannot be read yields zero, the
    // epoch, not an error.
    struct stat st;
    if (::stat((run.records / ("argv." + std::to_string(n))).c_str(), &st) != 0) return {};
#ifdef __APPLE__
    return std::chrono::seconds(st.st_mtimespec.tv_sec) + std::chrono::nanoseconds(st.st_mtimespec.tv_nsec);
#else
    return std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
#endif
}

// The gaps between successive starts, in milliseconds.
std::vector<long> gapsBetweenStarts(const Supervision& run) {
    // Entry i is the gap before run i + 2 and spans the earlier run's whole life plus the pause
    // after it. With fewer than two runs the result is empty.
    std::vector<long> gaps;
    for (int n = 2; n <= run.runs(); ++n)
        gaps.push_back(
            static_cast<long>(std::chrono::duration_cast<milliseconds>(startOf(run, n) - startOf(run, n - 1)).count()));
    return gaps;
}

// True while process `pid` exists and is not a zombie.
bool alive(long long pid) {
    // Signal 0 sends nothing and only asks whether the process exists. Zero and negative ids are
    // turned away first, because kill() would take them as process groups; zero is also what
    // recordedPid gives for a record without a number.
    if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) != 0) return false;
    std::string stat = test::readFile("/proc/" + std::to_string(pid) + "/stat");
    // The stat text reads like "123 (name) S ...", and the name may itself hold a parenthesis, so
    // the state letter is looked up after the last one. Text without any, as on a platform that
    // has no /proc, leaves the answer from kill() standing.
    std::size_t close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close, 3, ") Z") != 0;
}

long long recordedPid(const Supervision& run, const std::string& name) {
    return std::atoll(test::readFile(run.records / name).c_str());
}

// Sends `signal` to this process (the supervisor) once `condition` holds.
std::thread signalWhen(std::function<bool()> condition, int signal) {
    // The condition is copied into the thread, but the callers' lambdas refer to their local
    // Supervision, so each caller must join the thread before that object goes away. The signal
    // goes to the whole process, since superviseApp runs inside the test itself.
    return std::thread([condition, signal] {
        test::waitUntil(condition);
        ::kill(::getpid(), signal);
    });
}

}  // namespace

TEST(Keys, RestartDelayDoublesUpToItsCapAndAfterALongRunStartsOver) {
    // Runs 1-4 fail at once; run 4 lasts past restart_reset_after, so the pause after it is the first again.
    Supervision run("exit=3,exit=3,exit=3,sleep=400+exit=3,exit=3,exit=0");
    run.settings.restartDelay = 100ms;
    // Doubling gives 100, 200, then 400, which this cap cuts to 250. Only run 4, at 400 ms,
    // outlasts the reset threshold of 300 ms.
    run.settings.restartDelayMax = 250ms;
    run.settings.restartResetAfter = 300ms;
    run.settings.logRestarts = true;  // each pause chosen is logged
    // Held in an optional so that the capture can be ended by reset() before the checks that
    // follow, not only at the end of the test.
    std::optional<test::TimedLines> log(std::in_place);
    EXPECT_EQ(wendrel::superviseApp(run.settings), 0);
    ASSERT_EQ(run.runs(), 6);
    // Pauses of 100, 200, 250 (capped), then run 4's 400 ms and a pause of 100, then 200: as chosen, in order ...
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> chosen;
    // The unit is part of the searched text: "0.2 s" does not match inside "0.25 s", so no pause
    // is counted twice.
    for (const char* pause : {"0.1 s", "0.2 s", "0.25 s"})
        for (auto when : log->timesOf(std::string("; next start in ") + pause)) chosen.emplace_back(when, pause);
    log.reset();
    // The times were gathered pause by pause; sorting the pairs, which compare by time first,
    // brings them back into the order in which they were chosen.
    std::sort(chosen.begin(), chosen.end());
    std::vector<std::string> order;
    for (const auto& pause : chosen) order.push_back(pause.second);
    EXPECT_EQ(order, (std::vector<std::string>{"0.1 s", "0.2 s", "0.25 s", "0.1 s", "0.2 s"}));
    // ... and kept: no start before its pause is over. How much later it comes depends on the machine's load.
    std::vector<long> gaps = gapsBetweenStarts(run);
    // Each bound is the expected gap less 5 ms of tolerance. The fourth is 400 ms of run 4 plus
    // the pause of 100, so 495.
    const long least[] = {95, 195, 245, 495, 195};
    for (std::size_t i = 0; i < gaps.size(); ++i) {
        EXPECT_GE(gaps[i], least[i]) << "before run " << i + 2;
        EXPECT_LE(gaps[i], least[i] + 2000) << "before run " << i + 2;
    }
}

TEST(Keys, MaxRestartsGivesUpWithAReportAndTheLastStatus) {
    // Both ways of failing must give up alike; only the status differs. A signal death becomes 128
    // plus its number, so 9 gives 137.
    struct Case {
        std::string plan;
        int status;
        std::string howItEnded;
    } cases[] = {
        {"exit=3", 3, "exit status 3"},
        {"kill=9", 128 + 9, "killed by signal 9"},
    };
    for (const Case& c : cases) {
        Supervision run(c.plan);
        // The limit counts restarts, not runs: one first run plus two restarts makes the three
        // runs expected below.
        run.settings.maxRestarts = 2;
        EXPECT_EQ(wendrel::superviseApp(run.settings), c.status) << c.plan;
        EXPECT_EQ(run.runs(), 3) << "the first run and two restarts";
        std::string reports;
        for (std::size_t i = 0; i < run.reports().size(); ++i) reports += run.report(i);
        EXPECT_NE(reports.find("gave up after 2 restarts in a row"), std::string::npos) << reports;
        EXPECT_NE(reports.rfind(c.howItEnded), std::string::npos) << reports;
    }
}

TEST(Keys, StopTimeoutKillsAnAppThatIgnoresTheStop) {
    // The plan puts "catch" ahead of "ready", and the stop is sent only once ready.1 exists, so
    // SIGTERM finds the app prepared to take it and stay alive.
    Supervision run("catch=" + std::to_string(SIGTERM) + "+ready+wait");
    run.settings.stopTimeout = 300ms;
    std::thread stopper = signalWhen([&] { return run.exists("ready.1"); }, SIGTERM);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(wendrel::superviseApp(run.settings), 128 + SIGKILL);
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // The record proves that the app was given SIGTERM before the kill; the status alone would
    // look the same had SIGKILL come first.
    EXPECT_EQ(test::readFile(run.records / "caught.1"), std::to_string(SIGTERM) + "\n");
    EXPECT_TRUE(run.reports().empty()) << "a kill after the timeout is no crash";
}

TEST(Keys, ProcessGroupEndsARunsLeftoversBeforeTheNextStart) {
    Supervision run("worker+exit=3,ready+exit=0");
    run.settings.processGroup = true;
    EXPECT_EQ(wendrel::superviseApp(run.settings), 0);
    ASSERT_EQ(run.runs(), 2);
    const long long worker = recordedPid(run, "worker.1");
    // Without this check a missing record would give pid 0, which alive() calls dead, and the wait
    // below would pass without having tested anything.
    ASSERT_GT(worker, 0);
    EXPECT_TRUE(test::waitUntil([&] { return !alive(worker); }, 3s)) << "run 1's worker outlived it";
    // Without process groups, what a run leaves behind is left alone.
    Supervision loose("worker+exit=3,exit=0");
    EXPECT_EQ(wendrel::superviseApp(loose.settings), 0);
    const long long looseWorker = recordedPid(loose, "worker.1");
    // This worker has to be alive for the comparison to mean anything, and it is then killed here
    // because supervision will not do it.
    EXPECT_TRUE(alive(looseWorker));
    ::kill(static_cast<pid_t>(looseWorker), SIGKILL);
}

TEST(Keys, ProcessGroupPassesAStopToTheWholeGroup) {
    Supervision run("worker+trap=7+ready+wait");
    run.settings.processGroup = true;
    std::thread stopper = signalWhen([&] { return run.exists("ready.1"); }, SIGTERM);
    // The 7 comes from the app's own trap, so a stopped app that ends by itself passes on its own
    // status and not 128 + SIGTERM. The worker is not named in any signal sent here; it can only
    // get the stop through the group.
    EXPECT_EQ(wendrel::superviseApp(run.settings), 7);
    stopper.join();
    const long long worker = recordedPid(run, "worker.1");
    EXPECT_TRUE(test::waitUntil([&] { return !alive(worker); }, 3s)) << "the worker did not get the stop";
}

TEST(Keys, StopSignalsNotListedArePassedOnAndSupervisionGoesOn) {
    // With stop_signals=TERM, a QUIT (a stop signal by default) only reaches the app.
    Supervision run("catch=" + std::to_string(SIGQUIT) + "+ready+until=go+exit=3,trap=9+ready+wait");
    run.settings.stopSignals = {SIGTERM};
    // Each step waits for evidence of the one before. In particular "go" is created only after
    // caught.1 shows the QUIT, or run 1 could end with 3 before the signal reached it.
    std::thread sender([&] {
        test::waitUntil([&] { return run.exists("ready.1"); });
        ::kill(::getpid(), SIGQUIT);
        test::waitUntil([&] { return test::readFile(run.records / "caught.1") == std::to_string(SIGQUIT) + "\n"; });
        run.create("go");
        test::waitUntil([&] { return run.exists("ready.2"); });
        ::kill(::getpid(), SIGTERM);
    });
    EXPECT_EQ(wendrel::superviseApp(run.settings), 9);
    sender.join();
    // Had QUIT counted as a stop, supervision would have ended with run 1; a second run shows that
    // its exit status 3 was handled as an ordinary failure.
    EXPECT_EQ(run.runs(), 2);
}

TEST(Keys, LogRestartsSaysHowEachRunEndedAndWhatComesNext) {
    TempDir out;
    Supervision run("exit=3,kill=9,exit=3");
    run.settings.logRestarts = true;
    run.settings.restartDelay = 50ms;
    run.settings.maxRestarts = 2;
    {
        // The inner block ends the capture before the file is read, and keeps failure messages of
        // the later checks out of it.
        CapturedStderr capture(out / "stderr");
        EXPECT_EQ(wendrel::superviseApp(run.settings), 3);
    }
    std::string log = test::readFile(out / "stderr");
    const std::string prefix = "Wendrel[" + std::to_string(::getpid()) + "]: ";
    // The run's length varies, so the first expected text stops at "ended after " and the others
    // begin at the colon that follows the length. Together they cover a plain exit, a signal and
    // giving up.
    for (const std::string& expected :
         std::vector<std::string>{prefix + "run 1 (pid " + test::readFile(run.records / "pid.1") + ") ended after ",
                                  ": exit status 3; next start in 0.05 s\n",
                                  ": killed by signal 9 (" + std::string(::strsignal(9)) + "); next start in 0.05 s\n",
                                  ": exit status 3; giving up after 2 restarts in a row\n"})
        EXPECT_NE(log.find(expected), std::string::npos) << expected << "\nin:\n" << log;
}

TEST(Keys, MaxReportsKeepsTheNewestReports) {
    Supervision run("exit=3,sleep=1100+exit=4,sleep=1100+exit=5,exit=0");
    run.settings.maxReports = 2;
    EXPECT_EQ(wendrel::superviseApp(run.settings), 0);
    // Three runs crash, with 3, 4 and 5, and two reports may stay, so the one for 3 has to go. The
    // index order below is oldest first.
    ASSERT_EQ(run.reports().size(), 2u);
    EXPECT_NE(run.report(0).find("exit status 4"), std::string::npos);
    EXPECT_NE(run.report(1).find("exit status 5"), std::string::npos);
}

// In a crash directory of more reports than one write lists, the listing goes on in steps of the loop while the
// next run runs: the excess goes without another report written, and before the exit when supervision ends.
TEST(Keys, MaxReportsInALargeDirectoryIsKeptWithoutAnotherReport) {
    Supervision run("exit=3,sleep=1500+exit=0");
    constexpr std::size_t kPresent = wendrel::CrashReports::kNamesPerWrite + 2000;
    test::plantOldReports(run.crashes.path(), kPresent);
    run.settings.maxReports = static_cast<unsigned>(kPresent - 100);
    EXPECT_EQ(wendrel::superviseApp(run.settings), 0);
    EXPECT_EQ(test::filesIn(run.crashes.path()).size(), kPresent - 100);

    // Supervision that ends at its first report takes the listing to its end before it exits.
    Supervision once("exit=3");
    test::plantOldReports(once.crashes.path(), kPresent);
    once.settings.maxReports = static_cast<unsigned>(kPresent - 100);
    once.settings.restart = wendrel::RestartPolicy::Never;
    EXPECT_EQ(wendrel::superviseApp(once.settings), 3);
    EXPECT_EQ(test::filesIn(once.crashes.path()).size(), kPresent - 100);
}

TEST(Keys, CrashDuringTheStopTimeoutIsReportedAndItsGroupKilledAtTheStopsDeadline) {
    // The app takes the stop and goes on; a worker of its ignores SIGTERM. The app then dies of a signal nobody
    // sent it, well before the stop's timeout of 800 ms has run out.
    for (bool processGroup : {false, true}) {
        SCOPED_TRACE(processGroup ? "with process_group" : "without process_group");
        // The worker ignores SIGTERM so that only a kill can end it. The app itself waits for
        // "go", which lets the test place the crash after the stop was taken but long before its
        // deadline.
        Supervision run("stubbornworker+catch=" + std::to_string(SIGTERM) +
                        "+ready+until=go+kill=" + std::to_string(SIGSEGV));
        run.settings.processGroup = processGroup;
        run.settings.stopTimeout = 800ms;
        std::chrono::steady_clock::time_point stopped;
        std::thread stopper([&] {
            test::waitUntil([&] { return run.exists("ready.1"); });
            stopped = std::chrono::steady_clock::now();
            ::kill(::getpid(), SIGTERM);
            test::waitUntil([&] { return test::readFile(run.records / "caught.1") == std::to_string(SIGTERM) + "\n"; });
            run.create("go");
        });
        // The crash decides the status: 128 + SIGSEGV, neither the stop's SIGTERM nor the SIGKILL
        // that ends the group.
        EXPECT_EQ(wendrel::superviseApp(run.settings), 128 + SIGSEGV);
        const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - stopped);
        stopper.join();
        ASSERT_EQ(run.reports().size(), 1u);
        EXPECT_NE(run.report().find("killed by signal " + std::to_string(SIGSEGV)), std::string::npos) << run.report();
        const long long worker = recordedPid(run, "worker.1");
        if (processGroup) {
            // Killed when the stop's timeout ran out, not a grace period after the crash.
            EXPECT_GE(took, 750ms);
            // A full second of slack above the 800 ms deadline allows for a busy machine.
            EXPECT_LT(took, 1800ms);
            EXPECT_TRUE(test::waitUntil([&] { return !alive(worker); }, 1s));
        } else {
            EXPECT_LT(took, 750ms) << "nothing is left to wait for";
            EXPECT_TRUE(alive(worker)) << "without process groups, what a run leaves behind is left alone";
            ::kill(static_cast<pid_t>(worker), SIGKILL);
        }
    }
}

TEST(Keys, SecondStopSignalWhileDrainingKillsTheGroupAtOnceAndKeepsTheExitStatus) {
    // The app ends with 7 on the stop; its worker ignores SIGTERM, so draining it would take 2 s.
    Supervision run("stubbornworker+trap=7+ready+wait");
    run.settings.processGroup = true;
    std::chrono::steady_clock::time_point stopped;
    std::thread stopper([&] {
        test::waitUntil([&] { return run.exists("ready.1"); });
        const long long app = recordedPid(run, "pid.1");
        stopped = std::chrono::steady_clock::now();
        ::kill(::getpid(), SIGTERM);
        // Ended (it stays uncollected while its group is being ended, or was collected).
        test::waitUntil([&] {
            // With WNOHANG, waitid returns 0 even when the app is still running and then leaves
            // si_pid at zero, hence the cleared struct and the comparison. WNOWAIT leaves the
            // ended app uncollected, so the supervisor can still fetch its status. A nonzero
            // result means it was already collected.
            siginfo_t info{};
            const int rc = ::waitid(P_PID, static_cast<id_t>(app), &info, WEXITED | WNOHANG | WNOWAIT);
            return rc != 0 || info.si_pid == static_cast<pid_t>(app);
        });
        ::kill(::getpid(), SIGINT);
    });
    EXPECT_EQ(wendrel::superviseApp(run.settings), 7);
    const auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - stopped);
    stopper.join();
    // Below the 2 s that draining would take, so the second signal must have cut it short.
    EXPECT_LT(took, 1500ms);
    const long long worker = recordedPid(run, "worker.1");
    EXPECT_TRUE(test::waitUntil([&] { return !alive(worker); }, 1s));
    EXPECT_TRUE(run.reports().empty());
}

TEST(Keys, CleanExitCodesEndSupervisionWithTheirCodeAndNeverMatchASignal) {
    // The first row exits with 130 by itself and is clean because it is listed. The last row dies
    // of signal 9; its shell-style status of 137 is listed too, yet the run is reported and
    // restarted.
    struct Case {
        std::string plan;
        std::vector<int> codes;
        int status, runs;
        std::string reported;  // the ends in the reports
    } cases[] = {
        {"exit=130,exit=0", {0, 130}, 130, 1, ""},
        {"exit=0,exit=5", {5}, 5, 2, "exit status 0\n"},  // the list replaces the default
        {"kill=9,exit=0", {0, 137}, 0, 2, "killed by signal 9 (" + std::string(::strsignal(9)) + ")\n"},
    };
    for (const Case& c : cases) {
        Supervision run(c.plan);
        run.settings.cleanExitCodes = c.codes;
        EXPECT_EQ(wendrel::superviseApp(run.settings), c.status) << c.plan;
        EXPECT_EQ(run.runs(), c.runs) << c.plan;
        std::string reported;
        for (std::size_t i = 0; i < run.reports().size(); ++i) reported += test::withoutTrailers(run.report(i));
        EXPECT_EQ(reported, c.reported) << c.plan;
    }
}

TEST(Keys, RestartAlwaysRestartsAfterACleanEndWithItsPacingAndNoReport) {
    // The third run waits instead of ending, since under this policy a clean end would start yet
    // another run; the stop is what ends the test.
    Supervision run("exit=0,exit=0,ready+wait");
    run.settings.restart = wendrel::RestartPolicy::Always;
    run.settings.restartDelay = 100ms;
    run.settings.restartDelayMax = 400ms;
    std::thread stopper = signalWhen([&] { return run.exists("ready.3"); }, SIGTERM);
    EXPECT_EQ(wendrel::superviseApp(run.settings), 128 + SIGTERM);
    stopper.join();
    ASSERT_EQ(run.runs(), 3);
    std::vector<long> gaps = gapsBetweenStarts(run);
    // The runs exit at once, so the gaps are nearly all pause: 100 and then 200 ms, each less 5 ms
    // of tolerance.
    EXPECT_GE(gaps.at(0), 95);
    EXPECT_GE(gaps.at(1), 195) << "doubled as after a failure";
    EXPECT_TRUE(run.reports().empty());
}

TEST(Keys, RestartAlwaysCountsCleanEndsTowardMaxRestarts) {
    TempDir out;
    Supervision run("exit=0");
    run.settings.restart = wendrel::RestartPolicy::Always;
    run.settings.maxRestarts = 1;
    run.settings.logRestarts = true;
    {
        CapturedStderr capture(out / "stderr");
        // Giving up returns the last run's status, and that run ended cleanly, so the result is 0
        // even though the limit was reached.
        EXPECT_EQ(wendrel::superviseApp(run.settings), 0);
    }
    EXPECT_EQ(run.runs(), 2);
    // The clean ends themselves are not reported; giving up is.
    ASSERT_EQ(run.reports().size(), 1u);
    EXPECT_EQ(run.report(), "Wendrel gave up after 1 restart in a row; the last run's end: exit status 0\n");
    EXPECT_NE(test::readFile(out / "stderr").find(": exit status 0; giving up after 1 restart in a row\n"),
              std::string::npos)
        << test::readFile(out / "stderr");
}

TEST(Keys, RestartNeverRunsOnceAndExitsAsAShellWould) {
    TempDir files;
    const std::string missing = files / "missing";
    const std::string notRunnable = files / "data";
    test::writeFile(notRunnable, "not a program\n");
    ::chmod(notRunnable.c_str(), 0644);
    // As in a shell, 127 stands for a program that is not found and 126 for one that is found but
    // cannot be run. Those rows expect no runs, because the app never started, but still one
    // report.
    struct Case {
        std::string plan, appPath;
        int status, runs;
        std::string reported;
    } cases[] = {
        {"exit=0,exit=3", "", 0, 1, ""},
        {"exit=3,exit=0", "", 3, 1, "exit status 3\n"},
        {"kill=11,exit=0", "", 128 + 11, 1, "killed by signal 11 (" + std::string(::strsignal(11)) + ")\n"},
        {"exit=0", missing, 127, 0, "cannot start " + missing + ": No such file or directory\n"},
        {"exit=0", notRunnable, 126, 0, "cannot start " + notRunnable + ": Permission denied\n"},
        {"exit=0", files.path().string(), 126, 0, "cannot start " + files.path().string() + ": is a directory\n"},
    };
    for (const Case& c : cases) {
        Supervision run(c.plan);
        run.settings.restart = wendrel::RestartPolicy::Never;
        // An empty path in a row keeps the app that Supervision set up.
        if (!c.appPath.empty()) run.settings.appPath = c.appPath;
        EXPECT_EQ(wendrel::superviseApp(run.settings), c.status) << c.plan << " " << c.appPath;
        EXPECT_EQ(run.runs(), c.runs) << c.plan;
        std::string reported;
        for (std::size_t i = 0; i < run.reports().size(); ++i) reported += test::withoutTrailers(run.report(i));
        EXPECT_EQ(reported, c.reported) << c.plan;
    }
}

TEST(Keys, RestartResetAfterZeroNeverResetsSoMaxRestartsStillHolds) {
    // Every run lasts 20 ms, longer than zero. Were zero taken as an ordinary threshold, each run
    // would clear the count, the limit of 3 would never be reached and run 5 would end with 0.
    Supervision run("sleep=20+exit=3,sleep=20+exit=3,sleep=20+exit=3,sleep=20+exit=3,exit=0");
    run.settings.restartResetAfter = 0ms;
    run.settings.maxRestarts = 3;
    EXPECT_EQ(wendrel::superviseApp(run.settings), 3);
    EXPECT_EQ(run.runs(), 4);
}

TEST(Keys, LogSaysAKillAtTheEndOfTheStopTimeoutAsWendrelsOwn) {
    TempDir out;
    Supervision run("catch=" + std::to_string(SIGTERM) + "+ready+wait");
    run.settings.stopTimeout = 300ms;
    run.settings.logRestarts = true;
    std::thread stopper = signalWhen([&] { return run.exists("ready.1"); }, SIGTERM);
    {
        CapturedStderr capture(out / "stderr");
        EXPECT_EQ(wendrel::superviseApp(run.settings), 128 + SIGKILL);
    }
    stopper.join();
    const std::string log = test::readFile(out / "stderr");
    EXPECT_NE(log.find("stopped by TERM: run 1 (pid " + test::readFile(run.records / "pid.1") + ") ended after "),
              std::string::npos)
        << log;
    // The status of 128 + SIGKILL cannot tell who sent the kill; this wording can, and it gives
    // the 300 ms setting as 0.3 s.
    EXPECT_NE(log.find(": killed with SIGKILL after stop_timeout 0.3 s\n"), std::string::npos) << log;
}
