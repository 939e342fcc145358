// The status file and on_crash on real processes: what the file says in each
// state and how often it is written, what on_crash is told, and that it never
// holds supervision back.
#include "Date.h"
#include "ReportFormat.h"
#include "installation.h"
#include "supervision.h"

#include <cerrno>
#include <csignal>
#include <optional>
#include <set>
#include <sstream>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/inotify.h>
#endif

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using test::Installation;
namespace fs = std::filesystem;

namespace {

// The value of metric `name` (with its state label when given) in a status text; "" when it is not there.
std::string metric(const std::string& text, const std::string& name, const std::string& state = "") {
    std::size_t at = 0;
    while ((at = text.find("\n" + name + "{", at)) != std::string::npos) {
        std::size_t end = text.find('\n', at + 1);
        std::string line = text.substr(at + 1, end - at - 1);
        at = end;
        if (!state.empty() && line.find(",state=\"" + state + "\"}") == std::string::npos) continue;
        return line.substr(line.rfind(' ') + 1);
    }
    return "";
}

// How many times `part` occurs in `text`.
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// The state that is 1.
std::string stateOf(const std::string& text) {
    for (const char* state : {"starting", "running", "stopped", "pausing", "stopping", "gave_up", "ended"})
        if (metric(text, "wendrel_state", state) == "1") return state;
    return "";
}

// Polls the status file until `condition` holds of its text; the last text read.
std::string statusWhen(const Installation& in, const std::function<bool(const std::string&)>& condition,
                       milliseconds timeout = 10s) {
    std::string text;
    test::waitUntil([&] { return condition(text = test::readFile(in.dir / "status.prom")); }, timeout);
    return text;
}

double seconds(const std::string& value) {
    return std::atof(value.c_str());
}

// Runs started so far, by their records (the app's own count may be read while it is rewritten).
int runsStarted(const Installation& in) {
    int n = 0;
    while (fs::exists(in.records / ("pid." + std::to_string(n + 1)))) ++n;
    return n;
}

std::string recorded(const Installation& in, const std::string& name) {
    return test::readFile(in.records / name);
}

TEST(StatusFile, SaysRunningPausingStoppingAndEndedAsTheyCome) {
    Installation in(
        "[CONFIG]\napp_path=bin/app\ncrash_directory=crashes\nstatus_file=status.prom\n"
        "restart_delay=1\n");
    // Run 1 crashes; run 2 is ready once its stop handlers are in place, and ends 300 ms after the stop, with 0.
    auto wendrel = in.start("exit=3,countstops=0");
    const std::string pausing = statusWhen(in, [](const std::string& t) { return stateOf(t) == "pausing"; });
    EXPECT_EQ(metric(pausing, "wendrel_up"), "0");
    EXPECT_EQ(metric(pausing, "wendrel_app_pid"), "");
    EXPECT_EQ(metric(pausing, "wendrel_runs_total"), "1");
    EXPECT_EQ(metric(pausing, "wendrel_last_exit_code"), "3");
    EXPECT_EQ(metric(pausing, "wendrel_last_signal"), "0");
    EXPECT_EQ(metric(pausing, "wendrel_supervisor_pid"), std::to_string(wendrel->pid()));
    EXPECT_NEAR(seconds(metric(pausing, "wendrel_next_start_time_seconds")) -
                    seconds(metric(pausing, "wendrel_last_end_time_seconds")),
                1.0, 0.2);

    const std::string running = statusWhen(in, [](const std::string& t) { return stateOf(t) == "running"; });
    ASSERT_TRUE(test::waitUntil([&] { return in.appReady(2); }));
    EXPECT_EQ(metric(running, "wendrel_up"), "1");
    EXPECT_EQ(metric(running, "wendrel_runs_total"), "2");
    EXPECT_EQ(metric(running, "wendrel_restarts_total"), "1");
    EXPECT_EQ(metric(running, "wendrel_app_pid"), recorded(in, "pid.2"));
    EXPECT_EQ(metric(running, "wendrel_next_start_time_seconds"), "");
    EXPECT_EQ(metric(running, "wendrel_crash_reports_total"), "1");

    wendrel->signal(SIGTERM);
    const std::string stopping = statusWhen(in, [](const std::string& t) { return stateOf(t) == "stopping"; });
    EXPECT_EQ(stateOf(stopping), "stopping");
    EXPECT_EQ(metric(stopping, "wendrel_up"), "1");
    EXPECT_EQ(wendrel->exitCode(), 0);

    // The final state stays.
    const std::string ended = test::readFile(in.dir / "status.prom");
    EXPECT_EQ(stateOf(ended), "ended");
    EXPECT_EQ(metric(ended, "wendrel_up"), "0");
    EXPECT_EQ(metric(ended, "wendrel_exit_status"), "0");
    EXPECT_EQ(metric(ended, "wendrel_last_exit_code"), "0");
    struct stat st;
    ASSERT_EQ(::stat((in.dir / "status.prom").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(test::filesIn(in.dir.path()),
              (std::vector<std::string>{"Wendrel", "Wendrel.cfg", "bin", "crashes", "status.prom"}));
}

TEST(StatusFile, TheHeartbeatRewritesTheFileWhileNothingChanges) {
    Installation in(
        "[CONFIG]\napp_path=bin/app\ncrash_directory=crashes\nstatus_file=status.prom\nstatus_interval=1\n");
    auto wendrel = in.start("wait");
    const std::string first = statusWhen(in, [](const std::string& t) { return stateOf(t) == "running"; });
    const std::string written = metric(first, "wendrel_status_time_seconds");
    ASSERT_NE(written, "");
    // Nothing happens, and the file is written again: only its time is new.
    const std::string later = statusWhen(
        in, [&](const std::string& t) { return !t.empty() && metric(t, "wendrel_status_time_seconds") != written; });
    EXPECT_GT(seconds(metric(later, "wendrel_status_time_seconds")), seconds(written));
    EXPECT_EQ(stateOf(later), "running");
    EXPECT_EQ(metric(later, "wendrel_runs_total"), "1");
    EXPECT_EQ(metric(later, "wendrel_failed_ends_total"), "0");
    wendrel->signal(SIGTERM);
    wendrel->wait();
    // The final write says when it was made, and the exit status.
    const std::string ended = test::readFile(in.dir / "status.prom");
    EXPECT_GE(seconds(metric(ended, "wendrel_status_time_seconds")),
              seconds(metric(later, "wendrel_status_time_seconds")));
    EXPECT_NE(metric(ended, "wendrel_exit_status"), "");
}

TEST(StatusFile, CleanRestartsAndFailedEndsAreCountedApart) {
    Installation in("[CONFIG]\napp_path=bin/app\ncrash_directory=crashes\nstatus_file=status.prom\nrestart=always\n");
    // Two clean ends, a death by signal, a failing exit code, then a run that waits for the stop.
    auto wendrel = in.start("exit=0,exit=0,kill=11,exit=3,wait");
    const std::string running = statusWhen(
        in, [](const std::string& t) { return stateOf(t) == "running" && metric(t, "wendrel_runs_total") == "5"; });
    EXPECT_EQ(metric(running, "wendrel_restarts_total"), "4");
    EXPECT_EQ(metric(running, "wendrel_failed_ends_total"), "2");
    wendrel->signal(SIGTERM);
    wendrel->wait();
    // The end by the stop passed on is no failure.
    const std::string ended = test::readFile(in.dir / "status.prom");
    EXPECT_EQ(stateOf(ended), "ended");
    EXPECT_EQ(metric(ended, "wendrel_failed_ends_total"), "2");
    EXPECT_EQ(metric(ended, "wendrel_restarts_total"), "4");
}

TEST(StatusFile, AnAppStoppedFromOutsideIsStoppedUntilItContinues) {
    Installation in("[CONFIG]\napp_path=bin/app\ncrash_directory=crashes\nstatus_file=status.prom\n");
    auto wendrel = in.start("wait");
    const std::string running = statusWhen(in, [](const std::string& t) { return stateOf(t) == "running"; });
    const pid_t app = std::atoi(metric(running, "wendrel_app_pid").c_str());
    ASSERT_GT(app, 1);
    ::kill(app, SIGSTOP);
    const std::string stopped = statusWhen(in, [](const std::string& t) { return stateOf(t) == "stopped"; });
    EXPECT_EQ(stateOf(stopped), "stopped");
    EXPECT_EQ(metric(stopped, "wendrel_up"), "0");
    EXPECT_EQ(metric(stopped, "wendrel_app_pid"), std::to_string(app));
    ::kill(app, SIGCONT);
    const std::string again = statusWhen(in, [](const std::string& t) { return stateOf(t) == "running"; });
    EXPECT_EQ(stateOf(again), "running");
    // A stop is not an end: the same run goes on.
    EXPECT_EQ(metric(again, "wendrel_runs_total"), "1");
    EXPECT_EQ(metric(again, "wendrel_failed_ends_total"), "0");
    EXPECT_EQ(metric(again, "wendrel_app_pid"), std::to_string(app));
    wendrel->signal(SIGTERM);
    wendrel->wait();
    const std::string errors = in.errors();
    const std::string run = "run 1 (pid " + std::to_string(app) + ")";
    EXPECT_EQ(occurrences(errors, run + " stopped by SIGSTOP"), 1u) << errors;
    EXPECT_EQ(occurrences(errors, run + " continued"), 1u) << errors;
}

TEST(FailedStarts, TheFirstOfAStreakAndEachNewReasonAreLoggedWhateverTheLogSays) {
    // The default log; the app is missing at first, then a directory.
    Installation in("[CONFIG]\napp_path=bin/app\ncrash_directory=crashes\nstatus_file=status.prom\n");
    fs::remove(in.dir / "bin/app");
    auto wendrel = in.start("wait");
    const auto failedStarts = [](const std::string& t) {
        return std::atoi(metric(t, "wendrel_failed_starts_total").c_str());
    };
    statusWhen(in, [&](const std::string& t) { return failedStarts(t) >= 2; });
    fs::create_directory(in.dir / "bin/app");
    ASSERT_TRUE(test::waitUntil([&] { return in.errors().find("is a directory") != std::string::npos; }, 10s));
    const int seen = failedStarts(test::readFile(in.dir / "status.prom"));
    statusWhen(
        in, [&](const std::string& t) { return failedStarts(t) >= seen + 2; }, 20s);
    wendrel->signal(SIGTERM);
    wendrel->wait();
    const std::string errors = in.errors();
    const std::string app = in.dir / "bin/app";
    EXPECT_EQ(occurrences(errors, "cannot start " + app + ": No such file or directory; next try in"), 1u) << errors;
    EXPECT_EQ(occurrences(errors, "cannot start " + app + ": is a directory; next try in"), 1u) << errors;
    EXPECT_EQ(occurrences(errors, "Permission denied"), 0u) << errors;
}

TEST(FailedStarts, AStreakThatGoesOnIsToldAgainAtItsPaceWithItsTries) {
    test::Supervision run("exit=0");
    test::TempDir directory;
    run.settings.appPath = directory.path().string();
    run.settings.firstRetryDelay = 10ms;
    run.settings.maxRetryDelay = 20ms;
    run.settings.failedStartReminder = 200ms;
    std::optional<test::TimedLines> log(std::in_place);
    const std::string still = "still cannot start " + run.settings.appPath + ": is a directory; ";
    std::thread stopper([&] {
        EXPECT_TRUE(test::waitUntil([&] { return log->timesOf(still).size() >= 2; }, 10s));
        ::kill(::getpid(), SIGTERM);
    });
    EXPECT_EQ(wendrel::superviseApp(run.settings), 128 + SIGTERM);
    stopper.join();
    EXPECT_EQ(log->timesOf(": is a directory; next try in").size(), 1u);
    const auto reminders = log->timesOf(still);
    EXPECT_EQ(log->timesOf(" tries").size(), reminders.size());
    EXPECT_GE(reminders.size(), 2u);
    log.reset();
}

TEST(StatusFile, SaysGaveUpAtTheExitWithTheLastEnd) {
    Installation in(
        "[CONFIG]\napp_path=bin/app\ncrash_directory=crashes\nstatus_file=status.prom\n"
        "max_restarts=1\n");
    auto wendrel = in.start("kill=11");
    EXPECT_EQ(wendrel->exitCode(), 128 + 11);
    const std::string text = test::readFile(in.dir / "status.prom");
    EXPECT_EQ(stateOf(text), "gave_up");
    EXPECT_EQ(metric(text, "wendrel_restarts_in_row"), "1");
    EXPECT_EQ(metric(text, "wendrel_last_signal"), "11");
    EXPECT_EQ(metric(text, "wendrel_last_exit_code"), "-1");
    EXPECT_EQ(metric(text, "wendrel_exit_status"), "139");
}

#ifdef __linux__
TEST(StatusFile, ACrashLoopWritesItAtMostTenTimesASecond) {
    Installation in("[CONFIG]\napp_path=bin/app\ncrash_directory=crashes\nstatus_file=status.prom\n");
    // Every write is a temporary file of a name of its own, closed and then renamed onto the status file (renames
    // onto one name may be told as one event).
    int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, in.dir.path().c_str(), IN_CLOSE_WRITE), 0);
    const auto started = std::chrono::steady_clock::now();
    auto wendrel = in.start("exit=1");
    // Some 40 runs: each changes the state several times (running, pausing), faster than ten times a second.
    const bool looped = test::waitUntil(
        [&] { return std::atoi(metric(test::readFile(in.dir / "status.prom"), "wendrel_runs_total").c_str()) >= 40; },
        30s);
    wendrel->signal(SIGTERM);
    wendrel->wait();
    const double lasted = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    int writes = 0;
    alignas(inotify_event) char buffer[64 * 1024];
    for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;)
        for (char* p = buffer; p < buffer + n;) {
            auto* event = reinterpret_cast<inotify_event*>(p);
            if (event->len > 0 && std::string(event->name).rfind(".status.prom.tmp.", 0) == 0) ++writes;
            p += sizeof(inotify_event) + event->len;
        }
    ::close(watch);
    ASSERT_TRUE(looped) << "not a crash loop";
    EXPECT_LE(writes, static_cast<int>(lasted * 10) + 2) << "over " << lasted << " s";
    // ... and written all along, not only when the loop pauses.
    EXPECT_GE(writes, static_cast<int>(lasted * 2)) << "over " << lasted << " s";
}
#endif

TEST(StatusFile, AFailingWriteWarnsOnceAndSupervisionGoesOn) {
    Installation in("[CONFIG]\napp_path=bin/app\ncrash_directory=crashes\nstatus_file=missing/status.prom\n");
    auto wendrel = in.start("exit=3,exit=3,exit=0");
    EXPECT_EQ(wendrel->exitCode(), 0);
    EXPECT_EQ(in.runs(), 3);
    const std::string errors = in.errors();
    const std::string warning = "cannot write the status file " + in.dir / "missing/status.prom";
    EXPECT_NE(errors.find(warning + ": No such file or directory"), std::string::npos) << errors;
    EXPECT_EQ(errors.find(warning), errors.rfind(warning)) << errors;
}

// --- on_crash ------------------------------------------------------------------

// An on_crash program that records each call N in calls/N.args (its arguments, one per line), calls/N.env (the
// WENDREL_ variables) and calls/N.done, after `body` (run first).
void installNotifier(const Installation& in, const std::string& body = "") {
    fs::create_directory(in.dir / "calls");
    test::writeFile(in.dir / "on-crash",
                    "#!/bin/sh\n"
                    "calls=\"$(dirname \"$0\")/calls\"\n"
                    "n=$(ls \"$calls\" | grep -c '\\.args$')\n"
                    "n=$((n + 1))\n"
                    "printf '%s\\n' \"$@\" > \"$calls/$n.args\"\n"
                    "env | grep '^WENDREL_' | sort > \"$calls/$n.env\"\n" +
                        body + "\ntouch \"$calls/$n.done\"\n");
    fs::permissions(in.dir / "on-crash", fs::perms::owner_all);
}

int callsMade(const Installation& in) {
    int n = 0;
    while (fs::exists(in.dir / ("calls/" + std::to_string(n + 1) + ".args"))) ++n;
    return n;
}

std::vector<std::string> callArguments(const Installation& in, int call) {
    std::vector<std::string> lines;
    std::string text = test::readFile(in.dir / ("calls/" + std::to_string(call) + ".args"));
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

std::string callEnvironment(const Installation& in, int call, const std::string& name) {
    std::string text = "\n" + test::readFile(in.dir / ("calls/" + std::to_string(call) + ".env"));
    std::size_t at = text.find("\n" + name + "=");
    if (at == std::string::npos) return "<unset>";
    at += name.size() + 2;
    return text.substr(at, text.find('\n', at) - at);
}

const std::string kNotifierConfig = "[CONFIG]\napp_path=bin/app\ncrash_directory=crashes\non_crash=on-crash\n";

TEST(OnCrash, ToldOfACrashWithItsReportAndNeverOfACleanEnd) {
    Installation in(kNotifierConfig);
    installNotifier(in);
    auto wendrel = in.start("exit=3,sleep=300+exit=0");
    EXPECT_EQ(wendrel->exitCode(), 0);
    ASSERT_EQ(callsMade(in), 1);
    const std::vector<std::string> args = callArguments(in, 1);
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(args[0], "crash");
    EXPECT_EQ(fs::path(args[1]).parent_path(), in.ownCrashes());
    EXPECT_NE(test::readFile(args[1]).find("exit status 3\n"), std::string::npos);
    EXPECT_EQ(args[2], "exit status 3");
    EXPECT_EQ(args[3], "1");
    EXPECT_EQ(callEnvironment(in, 1, "WENDREL_EVENT"), "crash");
    EXPECT_EQ(callEnvironment(in, 1, "WENDREL_REPORT"), args[1]);
    EXPECT_EQ(callEnvironment(in, 1, "WENDREL_END"), "exit status 3");
    EXPECT_EQ(callEnvironment(in, 1, "WENDREL_RUN"), "1");
    EXPECT_EQ(callEnvironment(in, 1, "WENDREL_APP"), in.dir / "bin/app");
    EXPECT_EQ(callEnvironment(in, 1, "WENDREL_APP_PID"), recorded(in, "pid.1"));
    EXPECT_EQ(callEnvironment(in, 1, "WENDREL_EVENTS_FOLDED"), "0");
}

TEST(OnCrash, ToldOfAFailedStart) {
    Installation in("[CONFIG]\napp_path=bin/missing\ncrash_directory=crashes\non_crash=on-crash\n");
    installNotifier(in);
    auto wendrel = in.start("exit=0");
    ASSERT_TRUE(test::waitUntil([&] { return fs::exists(in.dir / "calls/1.done"); }));
    wendrel->signal(SIGTERM);
    EXPECT_EQ(wendrel->exitCode(), 128 + SIGTERM);
    const std::vector<std::string> args = callArguments(in, 1);
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(args[0], "failed-start");
    EXPECT_EQ(fs::path(args[1]).parent_path(), in.ownCrashes());
    EXPECT_EQ(args[2], "cannot start " + in.dir / "bin/missing" + ": No such file or directory");
    EXPECT_EQ(args[3], "1");
    EXPECT_EQ(callEnvironment(in, 1, "WENDREL_APP_PID"), "");
}

TEST(OnCrash, ToldOfGivingUpAndTheExitWaitsForThatLastCall) {
    Installation in(kNotifierConfig + "max_restarts=1\n");
    installNotifier(in, "sleep 1");
    // Run 1's second is over while run 2 runs, so that it has a call of its own.
    auto wendrel = in.start("sleep=1100+exit=3");
    EXPECT_EQ(wendrel->exitCode(), 3);
    // Waited for: done before Wendrel exited.
    EXPECT_TRUE(fs::exists(in.dir / "calls/2.done"));
    ASSERT_EQ(callsMade(in), 2);
    EXPECT_EQ(callArguments(in, 1).at(0), "crash");
    EXPECT_EQ(callArguments(in, 1).at(3), "1");
    const std::vector<std::string> last = callArguments(in, 2);
    ASSERT_EQ(last.size(), 4u);
    EXPECT_EQ(last[0], "gave-up");
    EXPECT_EQ(last[2], "exit status 3");
    EXPECT_EQ(last[3], "2");
    // Run 2's crash is in the same report, told of by this call.
    EXPECT_EQ(callEnvironment(in, 2, "WENDREL_EVENTS_FOLDED"), "1");
    EXPECT_NE(test::readFile(last[1]).find("gave up"), std::string::npos);
}

TEST(OnCrash, EventsWhileACallRunsAreFoldedAndNoRestartWaitsForIt) {
    Installation in(kNotifierConfig + "restart_delay=0.05\n");
    // One call at a time: a second one running at once would find the marker.
    installNotifier(in,
                    "mkdir \"$calls/running\" 2>/dev/null || touch \"$calls/overlap\"\n"
                    "sleep 3\nrmdir \"$calls/running\"");
    auto wendrel = in.start("exit=3");
    ASSERT_TRUE(test::waitUntil([&] { return fs::exists(in.dir / "calls/1.args"); }));
    const int runsAtFirstCall = runsStarted(in);
    // While the first call sleeps, the app goes on being restarted.
    test::waitUntil([&] { return runsStarted(in) >= runsAtFirstCall + 3 || fs::exists(in.dir / "calls/1.done"); });
    EXPECT_GE(runsStarted(in), runsAtFirstCall + 3);
    EXPECT_FALSE(fs::exists(in.dir / "calls/1.done"));
    ASSERT_TRUE(test::waitUntil([&] { return fs::exists(in.dir / "calls/2.args"); }));
    wendrel->signal(SIGTERM);
    wendrel->wait();
    EXPECT_FALSE(fs::exists(in.dir / "calls/overlap"));
    // Call 2 tells of the latest crash before it started, and of every one since call 1's.
    const long run1 = std::atol(callArguments(in, 1).at(3).c_str());
    const long run2 = std::atol(callArguments(in, 2).at(3).c_str());
    EXPECT_GT(run2, run1 + 1);
    EXPECT_EQ(callEnvironment(in, 1, "WENDREL_EVENTS_FOLDED"), std::to_string(run1 - 1));
    EXPECT_EQ(callEnvironment(in, 2, "WENDREL_EVENTS_FOLDED"), std::to_string(run2 - run1 - 1));
}

// A fast crash loop (runs of 0.1 s) makes at most one call a report second, once that second is over; each call
// tells of all ends of its second and of none told before: from its offset on, its report holds exactly the ends
// after the last call's.
TEST(OnCrash, AFastCrashLoopMakesOneCallAReportSecondOfWhatIsNew) {
    Installation in(kNotifierConfig + "restart_delay=0\n");
    installNotifier(in, "tail -c +$((WENDREL_REPORT_OFFSET + 1)) \"$WENDREL_REPORT\" > \"$calls/$n.new\"");
    // A planted report of each second to come: what is new is merged after it.
    const std::string planted = "not Wendrel's: a line of another program\n";
    const auto start = std::chrono::system_clock::now();
    fs::create_directories(in.ownCrashes());
    for (int second = 0; second < 8; ++second)
        test::writeFile(in.ownCrashes() / kt::localDateTextAt(start + std::chrono::seconds(second)), planted);
    auto wendrel = in.start("sleep=100+exit=3");
    ASSERT_TRUE(test::waitUntil([&] { return callsMade(in) >= 4; }, 20s));
    wendrel->signal(SIGTERM);
    wendrel->wait();
    ASSERT_TRUE(test::waitUntil([&] { return fs::exists(in.dir / ("calls/" + std::to_string(callsMade(in)) + ".done")); }));

    std::set<std::string> reports;
    unsigned long long told = 0;
    std::string sent;
    for (int call = 1; call <= callsMade(in); ++call) {
        SCOPED_TRACE("call " + std::to_string(call));
        const std::string report = callEnvironment(in, call, "WENDREL_REPORT");
        EXPECT_TRUE(reports.insert(report).second) << "a second call for " << report;
        told += 1 + std::stoull(callEnvironment(in, call, "WENDREL_EVENTS_FOLDED"));
        const std::string fresh = test::readFile(in.dir / ("calls/" + std::to_string(call) + ".new"));
        const std::size_t offset = std::stoull(callEnvironment(in, call, "WENDREL_REPORT_OFFSET"));
        const std::string whole = test::readFile(report);
        if (whole.compare(0, planted.size(), planted) == 0) {
            EXPECT_EQ(offset, planted.size());
        }
        EXPECT_EQ(fresh, whole.substr(offset));
        EXPECT_EQ(fresh.find(planted), std::string::npos);
        // Exactly the ends of this second, the last one being the run the call names.
        const auto pieces = wendrel::report_format::parse(fresh);
        ASSERT_FALSE(pieces.empty());
        EXPECT_EQ(pieces.size(), 1 + std::stoull(callEnvironment(in, call, "WENDREL_EVENTS_FOLDED")));
        EXPECT_NE(fresh.find("\nrun: " + callEnvironment(in, call, "WENDREL_RUN") + "\n"), std::string::npos);
        sent += fresh;
    }
    // Told of every crash once: the ends sent, in order, are runs 1, 2, 3, ...
    unsigned long long run = 0;
    for (const auto& piece : wendrel::report_format::parse(sent)) {
        if (piece.kind != wendrel::report_format::Piece::Kind::End) continue;
        ++run;
        EXPECT_NE(std::string(piece.body).find("\nrun: " + std::to_string(run) + "\n"), std::string::npos) << run;
    }
    EXPECT_EQ(run, told);
    EXPECT_GE(run, 8u) << "several ends a second";
}

TEST(OnCrash, AfterAStopACallIsWaitedForOnlyUntilTheStopTimeoutThenKilled) {
    Installation in(kNotifierConfig + "stop_timeout=0.5\n");
    installNotifier(in, "sleep 20");
    auto wendrel = in.start("exit=3,ready+wait");
    ASSERT_TRUE(test::waitUntil([&] { return fs::exists(in.dir / "calls/1.args") && in.appReady(2); }));
    const auto stopped = std::chrono::steady_clock::now();
    wendrel->signal(SIGTERM);
    EXPECT_EQ(wendrel->exitCode(), 128 + SIGTERM);
    const auto waited = std::chrono::steady_clock::now() - stopped;
    EXPECT_GE(waited, 400ms);
    EXPECT_LT(waited, 3s);
    EXPECT_FALSE(fs::exists(in.dir / "calls/1.done"));
    EXPECT_NE(in.errors().find("on_crash " + in.dir / "on-crash" + " still ran as supervision ended: killed"),
              std::string::npos)
        << in.errors();
}

TEST(OnCrash, AFailingProgramIsOneLineWhateverTheLogSays) {
    Installation in("[CONFIG]\napp_path=bin/app\ncrash_directory=crashes\non_crash=no-such-program\n");
    auto wendrel = in.start("exit=3,sleep=300+exit=0");
    EXPECT_EQ(wendrel->exitCode(), 0);
    const std::string errors = in.errors();
    const std::string line = "on_crash: cannot start " + in.dir / "no-such-program" + ": No such file or directory";
    EXPECT_NE(errors.find(line), std::string::npos) << errors;
    EXPECT_EQ(errors.find(line), errors.rfind(line)) << errors;
}

// In-process, with a short timeout in place of 30 s.
TEST(OnCrash, ACallThatRunsTooLongIsKilledWithALogLine) {
    test::TempDir dir;
    const std::string program = dir / "on-crash";
    test::writeFile(program, "#!/bin/sh\nexec sleep 20\n");
    fs::permissions(program, fs::perms::owner_all);
    test::Supervision run("exit=3,sleep=1500+exit=0");
    run.settings.onCrash = program;
    run.settings.onCrashTimeout = 300ms;
    int status;
    {
        test::CapturedStderr captured(dir / "stderr");
        status = wendrel::superviseApp(run.settings);
    }
    EXPECT_EQ(status, 0);
    const std::string errors = test::readFile(dir / "stderr");
    EXPECT_NE(errors.find("on_crash " + program + " ran 0.3 s: killed"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("ended: killed by signal"), std::string::npos) << errors;
}

}  // namespace

namespace {

// The first directory of PATH that holds an executable `name`, joined with it; "" when none does.
std::string programOnPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

// Runs `argv` as Wendrel runs on_crash: standard input from /dev/null, both outputs into `output`, and this
// process's environment with `extra` (NAME=value) put over it. Its exit code, or -1.
int runAsOnCrash(const std::vector<std::string>& argv, const std::vector<std::string>& extra,
                 const std::string& output) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('=') + 1);
        if (std::none_of(extra.begin(), extra.end(), [&](const std::string& x) { return x.rfind(name, 0) == 0; }))
            env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<std::string> store(argv);
    std::vector<char*> args, envp;
    for (auto& a : store) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The bundled example, with a URL set at its top, posts the report's new part (from WENDREL_REPORT_OFFSET on) with
// curl, or mails it when the URL is empty, and says in one line that it sent nothing when there is no mail program
// either. The stand-ins for curl and mail record what they were given; curl's stand-in answers as a receiver does,
// into the file of its --output, or else onto the output that would be Wendrel's standard error.
TEST(OnCrash, TheExampleScriptSendsTheReportsNewPartOn) {
    test::TempDir dir;
    const std::string earlier = "2026-12-14 10:00:01 run 6: exit status 3\npanic: nil map\n";
    const std::string fresh = "2026-12-14 10:00:01 run 7: exit status 3\npanic: nil map\n";
    test::writeFile(dir / "report", earlier + fresh);
    const std::string offset = "WENDREL_REPORT_OFFSET=" + std::to_string(earlier.size());

    // Tools the script uses, linked into one directory, so that PATH holds no mail program but the stand-in.
    fs::create_directory(dir / "system");
    for (const char* tool : {"uname", "tr", "tail", "wc", "cat"}) {
        const std::string found = programOnPath(tool);
        ASSERT_FALSE(found.empty()) << tool;
        fs::create_symlink(found, dir / (std::string("system/") + tool));
    }
    const std::string recordArguments = "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\ncat > \"$0.input\"\n";
    for (const char* tools : {"with-mail", "without-mail"}) {
        const std::string bin = dir / tools;
        fs::create_directory(bin);
        test::writeFile(bin + "/curl", recordArguments +
                                           "out=\nwhile [ $# -gt 0 ]; do [ \"$1\" = --output ] && out=$2; shift; done\n"
                                           "if [ -n \"$out\" ]; then echo 'HTTP 201: report 42' > \"$out\"; "
                                           "else echo 'HTTP 201: report 42'; fi\n");
        fs::permissions(bin + "/curl", fs::perms::owner_all);
        if (std::string(tools) == "with-mail") {
            test::writeFile(bin + "/mail", recordArguments);
            fs::permissions(bin + "/mail", fs::perms::owner_all);
        }
    }
    const std::string script = test::readFile(std::string(EXAMPLES_DIR) + "/on-crash");
    ASSERT_NE(script.find("\nURL=\n"), std::string::npos);

    struct Case {
        const char* what;
        std::string url;
        std::string offset;  // the environment entry, or "" for none
        const char* tools;
        const char* tool;  // the one sent to, or "" for none
        std::string sent;
    };
    const std::string url = "http://127.0.0.1:9/reports";
    const Case cases[] = {
        {"by curl, the new part", url, offset, "with-mail", "curl", fresh},
        {"by mail, the new part", "", offset, "with-mail", "mail", fresh},
        {"no offset: the whole report", url, "", "with-mail", "curl", earlier + fresh},
        {"an offset past the end: the whole report", url, "WENDREL_REPORT_OFFSET=100000", "with-mail", "curl",
         earlier + fresh},
        {"an offset of 0: the whole report", "", "WENDREL_REPORT_OFFSET=0", "with-mail", "mail", earlier + fresh},
        {"no URL, no mail: nothing sent", "", offset, "without-mail", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* record : {"curl.args", "curl.input", "mail.args", "mail.input"}) {
            fs::remove(dir / (std::string("with-mail/") + record));
            fs::remove(dir / (std::string("without-mail/") + record));
        }
        std::string copy = script;
        copy.replace(copy.find("\nURL=\n"), 6, "\nURL=" + c.url + "\n");
        test::writeFile(dir / "on-crash", copy);
        fs::permissions(dir / "on-crash", fs::perms::owner_all);
        std::vector<std::string> env = {"PATH=" + (dir / c.tools) + ":" + (dir / "system"),
                                        "WENDREL_APP=/opt/acme/bin/worker", "WENDREL_EVENTS_FOLDED=0"};
        if (!c.offset.empty()) env.push_back(c.offset);
        EXPECT_EQ(runAsOnCrash({dir / "on-crash", "crash", dir / "report", "exit status 3", "7"}, env, dir / "output"),
                  0);
        const std::string output = test::readFile(dir / "output");
        if (*c.tool == '\0') {
            EXPECT_EQ(output, "on-crash: no URL set and no mail program: " + (dir / "report") + " not sent\n");
            EXPECT_FALSE(fs::exists(dir / (std::string(c.tools) + "/curl.input")));
            continue;
        }
        EXPECT_EQ(output, "");  // the receiver's answer is not in Wendrel's log
        const std::string tool = dir / (std::string(c.tools) + "/" + c.tool);
        EXPECT_EQ(test::readFile(tool + ".input"), c.sent);
        const std::string args = test::readFile(tool + ".args");
        EXPECT_NE(args.find(c.url.empty() ? "root" : c.url), std::string::npos) << args;
        EXPECT_NE(args.find("crash of /opt/acme/bin/worker on "), std::string::npos) << args;
        EXPECT_NE(args.find("run 7: exit status 3"), std::string::npos) << args;
    }
}

}  // namespace
