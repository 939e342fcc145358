// The status file: its text in each state, label values that are made valid,
// the spacing of writes, the atomic replacement of the file, and the checks of
// the tools that read it (promtool, the node exporter's textfile collector).
#include "AtomicFile.h"
#include "StatusFile.h"
#include "installation.h"
#include "test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

namespace {

using namespace wendrel;
using test::TempDir;
namespace fs = test::fs;
using Time = Status::Time;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The count is milliseconds since the epoch of Status::Time, and the file prints seconds with
// three decimals, so at(1000500) is expected as 1000.500.
Time at(long long ms) {
    return Time(milliseconds(ms));
}

// A supervisor that started at 1000.5, with its app run 3 crashed and paused before run 4.
Status pausingAfterACrash() {
    // Most tests start from this one status and many expected values are worked out from it, so a
    // changed number here also changes the full text below, the table of states and the
    // named-changes test. The app's pid and the exit status stay at their defaults, and the full
    // text accordingly has no wendrel_app_pid and no wendrel_exit_status.
    Status s;
    s.appPath = "/opt/acme/bin/worker";
    s.configPath = "/opt/acme/Wendrel.cfg";
    s.version = "1.0.0";
    s.supervisorPid = 4200;
    s.supervisorStarted = at(1000500);
    s.state = SupervisionState::Pausing;
    s.runs = 3;
    s.restarts = 2;
    s.failedStarts = 1;
    s.restartsInRow = 2;
    s.crashReports = 3;
    s.crashReportFailures = 1;
    s.lastEnd = at(1002250);
    // Whether the number that follows is a signal or an exit code depends on this flag: with true,
    // 11 appears as wendrel_last_signal and wendrel_last_exit_code is -1.
    s.lastEndBySignal = true;
    s.lastEndNumber = 11;
    s.nextStart = at(1004250);
    s.failedEnds = 3;
    s.written = at(1003000);
    return s;
}

// The value of the sample that starts with `series` (name and labels), or "" when there is none.
std::string sampleValue(const std::string& text, const std::string& series) {
    // The leading newline ties the match to the start of a line, and the trailing space makes the
    // series match to its end, so a HELP line or a longer name is not taken for the sample. A
    // sample on the very first line would not be found, but the text begins with a HELP line.
    std::size_t at = text.find("\n" + series + " ");
    if (at == std::string::npos) return "";
    // The 2 covers the newline before the series and the space after it, which leaves `at` on the
    // first character of the value.
    at += series.size() + 2;
    return text.substr(at, text.find('\n', at) - at);
}

// These are the two paths of pausingAfterACrash() in the order the file prints them. A test that
// changes either path can not look samples up with this constant.
const std::string kLabels = "app=\"/opt/acme/bin/worker\",config=\"/opt/acme/Wendrel.cfg\"";

// The whole text is compared, so the order of the metrics, the wording of HELP and the final
// newline are all fixed here. A new or reworded metric needs its lines changed in this literal
// too.
TEST(StatusText, PausingAfterACrashInFull) {
    EXPECT_EQ(statusText(pausingAfterACrash()),
              R"(# HELP wendrel_info Always 1: the supervisor's version, with the app and configuration of every series.
# TYPE wendrel_info gauge
wendrel_info{app="/opt/acme/bin/worker",config="/opt/acme/Wendrel.cfg",version="1.0.0"} 1
# HELP wendrel_supervisor_pid Process id of the supervisor.
# TYPE wendrel_supervisor_pid gauge
wendrel_supervisor_pid{app="/opt/acme/bin/worker",config="/opt/acme/Wendrel.cfg"} 4200
# HELP wendrel_supervisor_start_time_seconds When the supervisor started, in seconds since the Unix epoch.
# TYPE wendrel_supervisor_start_time_seconds gauge
wendrel_supervisor_start_time_seconds{app="/opt/acme/bin/worker",config="/opt/acme/Wendrel.cfg"} 1000.500
# HELP wendrel_status_time_seconds When the supervisor wrote this file, in seconds since the Unix epoch.
# TYPE wendrel_status_time_seconds gauge
wendrel_status_time_seconds{app="/opt/acme/bin/worker",config="/opt/acme/Wendrel.cfg"} 1003.000
# HELP wendrel_up 1 while the app runs and is not stopped, else 0.
# TYPE wendrel_up gauge
wendrel_up{app="/opt/acme/bin/worker",config="/opt/acme/Wendrel.cfg"} 0
# HELP wendrel_state Where supervision stands: 1 for the current state, 0 for the others.
# TYPE wendrel_state gauge
wendrel_state{app="/opt/acme/bin/worker",config="/opt/acme/Wendrel.cfg",state="starting"} 0
wendrel_state{app="/opt/acme/bin/worker",config="/opt/acme/Wendrel.cfg",state="running"} 0
wendrel_state{app="/opt/acme/bin/worker",config="/opt/acme/Wendrel.cfg",state="stopped"} 0
wendrel_state{app="/opt/acme/bin/worker",config="/opt/acme/Wendrel.cfg",state="pausing"} 1
wendrel_state{app="/opt/acme/bin/worker",config="/opt/acme/Wendrel.cfg",state="stopping"} 0
wendrel_state{app="/opt/acme/bin/worker",config="/opt/acme/Wendrel.cfg",state="gave_up"} 0
wendrel_state{app="/opt/acme/bin/worker",config="/opt/acme/Wendrel.cfg",state="ended"} 0
# HELP wendrel_runs_total Starts of the app that succeeded, counted by the supervisor of wendrel_supervisor_pid and wendrel_supervisor_start_time_seconds.
# TYPE wendrel_runs_total counter
wendrel_runs_total{app="/opt/acme/bin/worker",config="/opt/acme/Wendrel.cfg"} 3
# HELP wendrel_restarts_total Starts of the app after an end, clean or not: every start after the first.
# TYPE wendrel_restarts_total counter
wendrel_restarts_total{app="/opt/acme/bin/worker",config="/opt/acme/Wendrel.cfg"} 2
# HELP wendrel_failed_ends_total Ends of the app that were not clean: exit codes outside clean_exit_codes, killing signals, hangs.
# TYPE wendrel_failed_ends_total counter
wendrel_failed_ends_total{app="/opt/acme/bin/worker",config="/opt/acme/Wendrel.cfg"} 3
# HELP wendrel_failed_starts_total Starts of the app that failed.
# TYPE wendrel_failed_starts_total counter
wendrel_failed_starts_total{app="/opt/acme/bin/worker",config="/opt/acme/Wendrel.cfg"} 1
# HELP wendrel_restarts_in_row Restarts since the last run that lasted restart_reset_after, as max_restarts counts them.
# TYPE wendrel_restarts_in_row gauge
wendrel_restarts_in_row{app="/opt/acme/bin/worker",config="/opt/acme/Wendrel.cfg"} 2
# HELP wendrel_last_end_time_seconds When the last run ended, in seconds since the Unix epoch.
# TYPE wendrel_last_end_time_seconds gauge
wendrel_last_end_time_seconds{app="/opt/acme/bin/worker",config="/opt/acme/Wendrel.cfg"} 1002.250
# HELP wendrel_last_exit_code Exit code of the last run; -1 when a signal ended it, or no run has ended.
# TYPE wendrel_last_exit_code gauge
wendrel_last_exit_code{app="/opt/acme/bin/worker",config="/opt/acme/Wendrel.cfg"} -1
# HELP wendrel_last_signal Number of the signal that ended the last run; 0 when it exited, or no run has ended.
# TYPE wendrel_last_signal gauge
wendrel_last_signal{app="/opt/acme/bin/worker",config="/opt/acme/Wendrel.cfg"} 11
# HELP wendrel_next_start_time_seconds When the app is due to start again, in seconds since the Unix epoch.
# TYPE wendrel_next_start_time_seconds gauge
wendrel_next_start_time_seconds{app="/opt/acme/bin/worker",config="/opt/acme/Wendrel.cfg"} 1004.250
# HELP wendrel_crash_reports_total Crash reports written.
# TYPE wendrel_crash_reports_total counter
wendrel_crash_reports_total{app="/opt/acme/bin/worker",config="/opt/acme/Wendrel.cfg"} 3
# HELP wendrel_crash_report_failures_total Crash reports that could not be written.
# TYPE wendrel_crash_report_failures_total counter
wendrel_crash_report_failures_total{app="/opt/acme/bin/worker",config="/opt/acme/Wendrel.cfg"} 1
)");
}

// Each state: which metrics appear, and their values.
struct StateCase {
    // Serves both as the expected value of the state label and as the name in the failure trace.
    const char* name;
    SupervisionState state;
    // 0 stands for no app process; the pid and the start time of the app are then expected to be
    // missing, not to be 0.
    long long appPid;
    bool lastEndByExit;  // else: no run has ended yet
    // Whether the next start is expected in the text. statusIn() sets a next start for every row,
    // so the state alone must decide.
    bool pausing;
    // Empty means that no wendrel_exit_status is expected, which differs from an exit status of 0.
    std::optional<int> exitStatus;
    // Kept as text, since sampleValue() returns the characters of the file.
    const char* up;
    const char* lastExitCode;
};

// One row for each of the seven state labels. Having a pid is not the same as being up: a stopped
// app still has pid 4242 but shows 0, while one that is being stopped still shows 1. A further
// state needs a row here, or its label goes unchecked.
const StateCase kStateCases[] = {
    {"starting", SupervisionState::Starting, 0, false, false, std::nullopt, "0", "-1"},
    {"running", SupervisionState::Running, 4242, false, false, std::nullopt, "1", "-1"},
    {"stopped", SupervisionState::Stopped, 4242, false, false, std::nullopt, "0", "-1"},
    {"pausing", SupervisionState::Pausing, 0, true, true, std::nullopt, "0", "3"},
    {"stopping", SupervisionState::Stopping, 4242, true, false, std::nullopt, "1", "3"},
    {"gave_up", SupervisionState::GaveUp, 0, true, false, 3, "0", "3"},
    {"ended", SupervisionState::Ended, 0, true, false, 0, "0", "3"},
};

Status statusIn(const StateCase& c) {
    Status s = pausingAfterACrash();
    s.state = c.state;
    s.appPid = c.appPid;
    // Set even in rows without a pid, to prove that a leftover start time is not shown once there
    // is no app.
    s.appStarted = at(1003000);
    if (c.lastEndByExit) {
        // Replaces the fixture's signal 11 with exit code 3, so these rows expect an exit code of
        // 3 and a signal of 0.
        s.lastEndBySignal = false;
        s.lastEndNumber = 3;
    } else {
        // The flag and number of the crash stay behind on purpose: without a time of the last end,
        // the text must still say exit code -1 and signal 0.
        s.lastEnd.reset();
    }
    // A next start left over from a pause says nothing once the pause is over.
    s.nextStart = at(1004250);
    s.exitStatus = c.exitStatus;
    return s;
}

TEST(StatusText, EachStateShowsWhatAppliesToIt) {
    for (const StateCase& c : kStateCases) {
        SCOPED_TRACE(c.name);
        std::string text = statusText(statusIn(c));
        // Looks for every state's label in each text, so exactly the current state must be 1 and
        // the six others must be present with 0. A missing sample would come back as \"\" and fail
        // as well.
        for (const StateCase& other : kStateCases)
            EXPECT_EQ(sampleValue(text, "wendrel_state{" + kLabels + ",state=\"" + other.name + "\"}"),
                      &c == &other ? "1" : "0");
        EXPECT_EQ(sampleValue(text, "wendrel_up{" + kLabels + "}"), c.up);
        // sampleValue() gives \"\" for a missing sample, so a row with pid 0 passes only if the
        // sample is left out; a printed 0 would fail.
        EXPECT_EQ(sampleValue(text, "wendrel_app_pid{" + kLabels + "}"), c.appPid ? "4242" : "");
        EXPECT_EQ(sampleValue(text, "wendrel_app_start_time_seconds{" + kLabels + "}"), c.appPid ? "1003.000" : "");
        EXPECT_EQ(sampleValue(text, "wendrel_last_exit_code{" + kLabels + "}"), c.lastExitCode);
        // Holds in every row, because here a run has either ended by exit or not ended at all.
        EXPECT_EQ(sampleValue(text, "wendrel_last_signal{" + kLabels + "}"), "0");
        EXPECT_EQ(sampleValue(text, "wendrel_last_end_time_seconds{" + kLabels + "}"),
                  c.lastEndByExit ? "1002.250" : "");
        EXPECT_EQ(sampleValue(text, "wendrel_next_start_time_seconds{" + kLabels + "}"), c.pausing ? "1004.250" : "");
        // The state ended has exit status 0 and must show \"0\"; the states that leave it empty
        // must show no sample.
        EXPECT_EQ(sampleValue(text, "wendrel_exit_status{" + kLabels + "}"),
                  c.exitStatus ? std::to_string(*c.exitStatus) : "");
        // A metric's HELP and TYPE come only with its samples.
        EXPECT_EQ(text.find("# TYPE wendrel_app_pid ") != std::string::npos, c.appPid != 0);
        EXPECT_EQ(text.find("# HELP wendrel_next_start_time_seconds ") != std::string::npos, c.pausing);
    }
}

// Each maximal part of a broken sequence becomes one replacement character. In E2 28 A1, the byte
// 28 can not continue E2, so E2 is replaced alone, 28 stays as \"(\" and A1 is replaced as a lone
// continuation byte. For the surrogate ED A0 80, A0 is not allowed after ED, so the three bytes
// are three parts.
TEST(StatusText, RepairsInvalidUtf8AsMaximalParts) {
    // U+FFFD, the replacement character, in UTF-8.
    const std::string r = "\xEF\xBF\xBD";
    const struct {
        std::string in, out;
    } cases[] = {
        {"plain /opt/\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80", "plain /opt/\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80"},
        {"a\x80+", "a" + r + "+"},            // a lone continuation byte
        {"\xC0\x80", r + r},                  // an overlong form: two bytes that start nothing
        {"\xE2\x82+", r + "+"},               // a truncated sequence is one part
        {"x\xF0\x9F\x98", "x" + r},           // ... also at the very end
        {"\xED\xA0\x80", r + r + r},          // a surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
        {"\xFF\xFE", r + r},
        {"\xE2\x28\xA1", r + "(" + r},
    };
    for (const auto& c : cases) EXPECT_EQ(repairedUtf8(c.in), c.out) << c.in;
}

TEST(StatusText, LabelValuesAreEscapedAndValid) {
    Status s = pausingAfterACrash();
    // Holds the three characters that the text format escapes in a label value (quote, backslash
    // and newline) and FF, a byte that occurs nowhere in valid UTF-8.
    s.appPath = "/opt/a\"b\\c\nd\xFF";
    // A backslash at the very end would escape the closing quote of the label if it were not
    // doubled.
    s.configPath = "/etc/x\\";
    const std::string text = statusText(s);
    EXPECT_NE(text.find("wendrel_up{app=\"/opt/a\\\"b\\\\c\\nd\xEF\xBF\xBD\",config=\"/etc/x\\\\\"} 0\n"),
              std::string::npos)
        << text;
    // One line per HELP, TYPE or sample: nothing a label holds breaks a line.
    const std::string plain = statusText(pausingAfterACrash());
    // A raw newline from appPath would add a line for every sample, since each of them carries the
    // label.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), std::count(plain.begin(), plain.end(), '\n'));
}

// --- The spacing of writes -----------------------------------------------------

struct Recorder {
    // The texts of the writes that succeeded, in order; a write refused through `fail` is not
    // recorded.
    std::vector<std::string> written;
    // Can be switched at any time: the writer reads it afresh on each call.
    bool fail = false;
    std::vector<std::string> warnings;
};

std::unique_ptr<StatusFile> fileRecordedBy(Recorder& r, const std::string& path = "/run/status.prom",
                                           milliseconds heartbeat = milliseconds(0)) {
    // Both callbacks hold the recorder by reference, so it must outlive the StatusFile; the tests
    // declare it first for that reason. The writer only stores the text, so the path matters for
    // the warning's wording and for whether it is empty, not as a place on disk.
    return std::make_unique<StatusFile>(
        path, pausingAfterACrash(), [&r](const std::string& line) { r.warnings.push_back(line); },
        [&r](const std::string& text, std::string& failure) {
            if (r.fail) {
                // This text has to reappear at the end of the warning, as
                // AFailureWarnsOnceUntilAWriteSucceeds checks.
                failure = "No space left on device";
                return false;
            }
            r.written.push_back(text);
            return true;
        },
        heartbeat);
}

TEST(StatusFileWrites, AreSpacedAndTheLatestStateFollowsWithinTheSpacing) {
    using Clock = StatusFile::Clock;
    Recorder r;
    auto file = fileRecordedBy(r);
    // An arbitrary start. The tests pass the time in as an argument, so they check the spacing
    // exactly and without sleeping.
    const Clock::time_point t0{seconds(100)};

    ASSERT_TRUE(file->due());  // the initial state is written first, at once
    file->deadlineReached(t0);
    ASSERT_EQ(r.written.size(), 1u);
    EXPECT_FALSE(file->due());

    // Comes just after the write at t0, so this change and the next one are held back.
    file->runStarted(7, Status::Time());
    file->deadlineReached(t0 + milliseconds(10));
    file->runStarted(8, Status::Time());
    file->deadlineReached(t0 + milliseconds(60));
    EXPECT_EQ(r.written.size(), 1u);
    ASSERT_TRUE(file->due());
    // The write at t0 sets the earliest next time. If each change restarted the wait, a steady
    // stream of changes could put the write off for ever.
    EXPECT_EQ(*file->due(), t0 + kStatusWriteSpacing);  // held from the first held change, not pushed back

    // 99 ms is one short of the spacing and writes nothing; the call at 100 ms writes.
    file->deadlineReached(t0 + milliseconds(99));
    EXPECT_EQ(r.written.size(), 1u);
    file->deadlineReached(t0 + milliseconds(100));
    ASSERT_EQ(r.written.size(), 2u);
    // The count passed to runStarted() replaces the one before it, and the held state is written
    // as it stands at the time of the write, so 8 appears and 7 never reaches the file.
    EXPECT_EQ(sampleValue(r.written[1], "wendrel_runs_total{" + kLabels + "}"), "8");
    EXPECT_FALSE(file->due());

    // Long after the last write: at once again.
    file->startFailed();
    // The last write was at 100 ms, so 150 ms have passed and the change need not wait.
    file->deadlineReached(t0 + milliseconds(250));
    EXPECT_EQ(r.written.size(), 3u);
    // A phase that stands as the file says already is no change.
    Standing standing;
    // Copying the state, next start and restart count from the file's own status gives a phase
    // without any difference, which must not make a write due.
    standing.state = file->status().state;
    standing.nextStart = file->status().nextStart;
    standing.restartsInRow = file->status().restartsInRow;
    file->phaseChanged(standing);
    EXPECT_FALSE(file->due());
    // At exit, a held change is written whatever the spacing; nothing held, nothing written.
    standing.state = SupervisionState::Ended;
    standing.exitStatus = 3;
    file->phaseChanged(standing);
    // Only 11 ms after the write at 250 ms, so deadlineReached() would still hold this change
    // back.
    file->flush(t0 + milliseconds(261));
    ASSERT_EQ(r.written.size(), 4u);
    EXPECT_EQ(sampleValue(r.written[3], "wendrel_state{" + kLabels + ",state=\"ended\"}"), "1");
    EXPECT_EQ(sampleValue(r.written[3], "wendrel_exit_status{" + kLabels + "}"), "3");
    file->flush(t0 + milliseconds(262));
    EXPECT_EQ(r.written.size(), 4u);
}

TEST(StatusFileWrites, TheNamedChangesAreWhatTheFileSays) {
    Recorder r;
    auto file = fileRecordedBy(r);
    const Status::Time at{seconds(1765684800)};
    // The fixture has had 3 runs and 2 restarts, so the fourth start gives 4 runs and 3 restarts.
    file->runStarted(4, at);
    file->runEnded(at + seconds(2), true, 11, true, true);
    // Only the first of the two ends counts as failed, so failed ends go from 3 to 4. This one
    // comes later and therefore supplies the time, the exit code 3 and the signal 0.
    file->runEnded(at + seconds(3), false, 3, false, false);
    // Two reports are written and one fails: the totals go from 3 to 5 and from 1 to 2.
    file->reportWritten(true);
    file->reportWritten(false);
    file->reportWritten(true);
    file->startFailed();
    Standing standing;
    standing.state = SupervisionState::Pausing;
    standing.nextStart = at + seconds(5);
    standing.restartsInRow = 2;
    file->phaseChanged(standing);
    // Nothing has been written before this, so the initial state and all the changes above go out
    // as a single text.
    file->flush(StatusFile::Clock::now());
    ASSERT_EQ(r.written.size(), 1u);
    const std::string& text = r.written[0];
    const Status before = pausingAfterACrash();
    EXPECT_EQ(sampleValue(text, "wendrel_runs_total{" + kLabels + "}"), "4");
    EXPECT_EQ(sampleValue(text, "wendrel_restarts_total{" + kLabels + "}"), std::to_string(before.restarts + 1));
    EXPECT_EQ(sampleValue(text, "wendrel_failed_ends_total{" + kLabels + "}"), std::to_string(before.failedEnds + 1));
    EXPECT_EQ(sampleValue(text, "wendrel_failed_starts_total{" + kLabels + "}"),
              std::to_string(before.failedStarts + 1));
    EXPECT_EQ(sampleValue(text, "wendrel_crash_reports_total{" + kLabels + "}"),
              std::to_string(before.crashReports + 2));
    EXPECT_EQ(sampleValue(text, "wendrel_crash_report_failures_total{" + kLabels + "}"),
              std::to_string(before.crashReportFailures + 1));
    EXPECT_EQ(sampleValue(text, "wendrel_last_exit_code{" + kLabels + "}"), "3");  // the later end
    EXPECT_EQ(sampleValue(text, "wendrel_last_signal{" + kLabels + "}"), "0");
    // The second end came 3 s after `at`, and the next start is due 5 s after it: 1765684800
    // becomes 1765684803.000 here and 1765684805.000 below.
    EXPECT_EQ(sampleValue(text, "wendrel_last_end_time_seconds{" + kLabels + "}"), "1765684803.000");
    EXPECT_EQ(sampleValue(text, "wendrel_next_start_time_seconds{" + kLabels + "}"), "1765684805.000");
    EXPECT_EQ(sampleValue(text, "wendrel_restarts_in_row{" + kLabels + "}"), "2");
    EXPECT_EQ(sampleValue(text, "wendrel_up{" + kLabels + "}"), "0");
}

TEST(StatusFileWrites, ACrashLoopWritesAtMostTenASecond) {
    using Clock = StatusFile::Clock;
    Recorder r;
    auto file = fileRecordedBy(r);
    const Clock::time_point t0{seconds(100)};
    // A change every millisecond for 5 s, with the loop writing what is due as it goes.
    for (int ms = 0; ms < 5000; ++ms) {
        const auto now = t0 + milliseconds(ms);
        // Changes the status in every round, so something is waiting to be written whenever the
        // spacing allows it.
        file->runStarted(static_cast<unsigned long long>(ms), Status::Time());
        file->deadlineReached(now);
    }
    // Writes fall at 0, 100, 200 and so on up to 4900 ms, which makes 50; the bounds leave room
    // for one more or one less.
    EXPECT_GE(r.written.size(), 49u);
    EXPECT_LE(r.written.size(), 51u);
}

TEST(StatusFileWrites, AFailureWarnsOnceUntilAWriteSucceeds) {
    using Clock = StatusFile::Clock;
    Recorder r;
    auto file = fileRecordedBy(r);
    Clock::time_point now{seconds(100)};
    // A failed start raises a counter and is thus a real change, and the step of one second is
    // longer than the spacing, so every call leads to an attempt to write.
    const auto change = [&] {
        file->startFailed();
        file->deadlineReached(now += seconds(1));
    };
    r.fail = true;
    // Five attempts fail but give one warning, so a full disk does not flood the log.
    for (int i = 0; i < 5; ++i) change();
    ASSERT_EQ(r.written.size(), 0u);
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_EQ(r.warnings[0], "cannot write the status file /run/status.prom: No space left on device");
    r.fail = false;
    // The successful write arms the warning again, which is why the next failure brings the count
    // to two.
    change();
    r.fail = true;
    change();
    EXPECT_EQ(r.warnings.size(), 2u);
}

TEST(StatusFileWrites, TheHeartbeatRewritesAnUnchangedFileAtItsInterval) {
    using Clock = StatusFile::Clock;
    Recorder r;
    // The 15 s stand for the heartbeat: even without a change, a reader sees a fresh
    // wendrel_status_time_seconds.
    auto file = fileRecordedBy(r, "/run/status.prom", seconds(15));
    const Clock::time_point t0{seconds(100)};
    file->deadlineReached(t0);
    ASSERT_EQ(r.written.size(), 1u);
    ASSERT_TRUE(file->due());
    EXPECT_EQ(*file->due(), t0 + seconds(15));
    // One millisecond before the interval is over nothing may be written, although nothing else
    // holds the write back.
    file->deadlineReached(t0 + milliseconds(14999));
    EXPECT_EQ(r.written.size(), 1u);
    file->deadlineReached(t0 + seconds(15));
    ASSERT_EQ(r.written.size(), 2u);
    // A change restarts the interval from its write.
    file->startFailed();
    // 5 s after the heartbeat's write the change goes out at once, and the next heartbeat counts
    // from here: 20 + 15 = 35 s, not the 30 s of the earlier schedule.
    file->deadlineReached(t0 + seconds(20));
    ASSERT_EQ(r.written.size(), 3u);
    EXPECT_EQ(*file->due(), t0 + seconds(35));

    // With 0, only changes are written: nothing is due while nothing changes.
    Recorder quiet;
    auto onChange = fileRecordedBy(quiet, "/run/status.prom", seconds(0));
    onChange->deadlineReached(t0);
    EXPECT_FALSE(onChange->due());
}

TEST(StatusFileWrites, NoPathNoWrite) {
    Recorder r;
    auto file = fileRecordedBy(r, "");
    // With a path the initial state is due at once, as the first test of the spacing shows; an
    // empty path switches that off too, so a loop that waits on due() is never woken for the file.
    EXPECT_FALSE(file->due());
    file->startFailed();
    file->deadlineReached(StatusFile::Clock::now());
    file->flush(StatusFile::Clock::now());
    EXPECT_TRUE(r.written.empty());
    EXPECT_FALSE(file->due());
}

// --- What the tools that read the file say -------------------------------------

// The first of `names` found in the directories of PATH; "" when none is.
std::string findProgram(std::initializer_list<const char*> names) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    // Each name is searched through all directories before the next one is tried, so the order of
    // the names counts for more than the order of PATH.
    for (const char* name : names) {
        std::size_t start = 0;
        for (;;) {
            std::size_t colon = dirs.find(':', start);
            // For the last directory `colon` is npos; the length is then far too large, and
            // substr() cuts it to the rest of the string.
            std::string candidate = dirs.substr(start, colon - start) + "/" + name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
    }
    return "";
}

// Runs `argv` with standard input from `input` and both outputs into `output`; its exit code, or -1.
int runWithInput(const std::vector<std::string>& argv, const std::string& input, const std::string& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The actions run in the child in the order they were added, so this must follow the open of
    // descriptor 1. Sharing one open file also gives both outputs a common offset, so neither
    // overwrites the other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // posix_spawn() wants pointers to writable characters. `args` points into this copy, which
    // must therefore stay unchanged until the call returns.
    std::vector<std::string> store(argv);
    std::vector<char*> args;
    for (auto& a : store) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid;
    // Does not search PATH, so argv[0] must be a path, such as findProgram() returns.
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The error comes as the return value, and there is no child to wait for.
    if (rc != 0) return -1;
    int status = 0;
    // A signal handler can interrupt the wait; without the retry the child would be left unreaped
    // and its status unread.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StatusTools, PromtoolAcceptsEveryStateAndAnyByteInThePaths) {
    const std::string promtool = findProgram({"promtool"});
    // Skips instead of failing, so the tests also run on machines without the tool.
    if (promtool.empty()) GTEST_SKIP() << "promtool is not installed (Debian package prometheus): not checked";
    TempDir dir;
    std::vector<Status> statuses;
    for (const StateCase& c : kStateCases) statuses.push_back(statusIn(c));
    Status anyByte = pausingAfterACrash();
    anyByte.appPath.clear();
    // Every byte value but 0, which can not occur in a path. It covers the characters to escape,
    // control characters and invalid UTF-8 in one label.
    for (int b = 1; b < 256; ++b) anyByte.appPath += static_cast<char>(b);
    anyByte.configPath = "/etc/\xC3\xA9t\xC3\xA9\xFF\"\\\n\r\t.cfg";
    statuses.push_back(anyByte);
    for (const Status& s : statuses) {
        SCOPED_TRACE(stateName(s.state));
        test::writeFile(dir / "status.prom", statusText(s));
        EXPECT_EQ(runWithInput({promtool, "check", "metrics"}, dir / "status.prom", dir / "out"), 0)
            << test::readFile(dir / "out");
        // promtool must also stay silent, so a remark printed with exit code 0 fails the test too.
        EXPECT_EQ(test::readFile(dir / "out"), "");
    }
}

// A TCP port on 127.0.0.1 that was free a moment ago.
int freeLocalPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    // The zeroed address leaves the port at 0, which makes bind() pick a free one; getsockname()
    // then tells which.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Returned when either call fails; the callers stop on a port that is not above 0.
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// The body of GET `target` from 127.0.0.1:`port`, or "" when it can not be had.
std::string httpGet(int port, const std::string& target) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    std::string response;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        // With HTTP/1.0 and no request to keep the connection, the server closes it after the
        // response, and that end of file is what finishes the read loop below.
        std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char buffer[65536];
            for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
                response.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    // The first empty line ends the headers, and the 4 skips its two line ends. While nothing
    // listens yet, the response is empty and so is the result, which lets the callers poll.
    std::size_t body = response.find("\r\n\r\n");
    return body == std::string::npos ? "" : response.substr(body + 4);
}

TEST(StatusTools, TheNodeExportersTextfileCollectorPublishesTheFile) {
    const std::string exporter = findProgram({"prometheus-node-exporter", "node_exporter"});
    if (exporter.empty())
        GTEST_SKIP() << "the node exporter is not installed (Debian package prometheus-node-exporter): not checked";
    TempDir dir;
    Status s = pausingAfterACrash();
    // A letter outside ASCII must pass through unchanged, while the quotes must arrive escaped.
    s.appPath = "/opt/acme/bin/wörker \"x\"";
    std::string failure;
    ASSERT_TRUE(kt::replaceFileAtPath(dir / "wendrel.prom", statusText(s), 0644, failure)) << failure;

    const int port = freeLocalPort();
    ASSERT_GT(port, 0);
    // With the default collectors off, the page is built from little more than the textfile
    // directory. The log lies in that directory as well, but the collector reads only names ending
    // in .prom.
    test::Process node(
        exporter,
        {exporter, "--web.listen-address=127.0.0.1:" + std::to_string(port), "--collector.disable-defaults",
         "--collector.textfile", "--collector.textfile.directory=" + dir.path().string()},
        {}, dir / "exporter.log");
    std::string metrics;
    test::waitUntil([&] { return !(metrics = httpGet(port, "/metrics")).empty(); }, seconds(20));
    // The exporter is ended before the checks, because a failing ASSERT leaves the test at once
    // and its message reads the log.
    node.signal(SIGTERM);
    node.wait();
    ASSERT_FALSE(metrics.empty()) << test::readFile(dir / "exporter.log");
    EXPECT_NE(metrics.find("wendrel_up{app=\"/opt/acme/bin/wörker \\\"x\\\"\",config=\"/opt/acme/Wendrel.cfg\"} 0"),
              std::string::npos)
        << metrics;
    // The collector read the file without complaint.
    EXPECT_NE(metrics.find("node_textfile_scrape_error 0"), std::string::npos) << metrics;
}

TEST(StatusTools, TwoSupervisorsStartedByRelativePathsArePublishedApart) {
    const std::string exporter = findProgram({"prometheus-node-exporter", "node_exporter"});
    if (exporter.empty())
        GTEST_SKIP() << "the node exporter is not installed (Debian package prometheus-node-exporter): not checked";
    TempDir published;
    // Two installations alike, each started as ./Wendrel in its own directory, publishing into one directory.
    std::vector<std::unique_ptr<test::Installation>> installations;
    // Declared after the installations and so destroyed before them: the directories outlast the
    // processes that run in them.
    std::vector<std::unique_ptr<test::Process>> supervisors;
    for (const char* name : {"a", "b"}) {
        installations.push_back(std::make_unique<test::Installation>(
            "[CONFIG]\napp_path=bin/app\ncrash_directory=crashes\nstatus_file=" + (published / name) + ".prom\n"));
        const test::Installation& in = *installations.back();
        // Started by a relative name in its own directory, with a relative app_path, so both
        // supervisors have the same argv and settings but for the status file. Only labels made
        // absolute can tell their series apart.
        supervisors.push_back(std::make_unique<test::Process>(
            in.wendrel(), std::vector<std::string>{"./Wendrel"},
            std::vector<std::string>{"FIXTURE_DIR=" + in.records.path().string(), "FIXTURE_PLAN=wait"},
            in.records / "stderr", in.dir.path().string()));
    }
    std::vector<std::string> apps;
    for (std::size_t i = 0; i < installations.size(); ++i) {
        // Resolves links in the path of the temporary directory, since the labels are expected to
        // hold the resolved path.
        const fs::path directory = fs::canonical(installations[i]->dir.path());
        const std::string labels =
            "app=\"" + (directory / "bin/app").string() + "\",config=\"" + (directory / "Wendrel.cfg").string() + "\"";
        apps.push_back("wendrel_up{" + labels + "} 1");
        const fs::path file = published / (i == 0 ? "a.prom" : "b.prom");
        // Both files must show their app as up before the exporter starts, or its first page could
        // lack one of them. EXPECT lets the test go on after a timeout.
        EXPECT_TRUE(
            test::waitUntil([&] { return test::readFile(file).find(apps.back()) != std::string::npos; }, seconds(10)))
            << test::readFile(file);
    }

    const int port = freeLocalPort();
    ASSERT_GT(port, 0);
    test::Process node(
        exporter,
        {exporter, "--web.listen-address=127.0.0.1:" + std::to_string(port), "--collector.disable-defaults",
         "--collector.textfile", "--collector.textfile.directory=" + published.path().string()},
        {}, published / "exporter.log");
    std::string metrics;
    test::waitUntil([&] { return !(metrics = httpGet(port, "/metrics")).empty(); }, seconds(20));
    node.signal(SIGTERM);
    node.wait();
    for (auto& supervisor : supervisors) {
        supervisor->signal(SIGTERM);
        supervisor->wait();
    }
    ASSERT_FALSE(metrics.empty()) << test::readFile(published / "exporter.log");
    for (const std::string& up : apps) EXPECT_NE(metrics.find(up), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("node_textfile_scrape_error 0"), std::string::npos) << metrics;
    // The exporter logs these words when two files give the same series, which is what would
    // happen if both supervisors used the same labels.
    EXPECT_EQ(test::readFile(published / "exporter.log").find("collected before"), std::string::npos)
        << test::readFile(published / "exporter.log");
}

}  // namespace
