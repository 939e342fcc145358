// The status file: the supervisor's state in the text format that metrics
// collectors read (one "# HELP", one "# TYPE" and the samples of each metric),
// written atomically whenever the state changes, at most ten times a second,
// and again at least every status_interval while nothing changes (a heartbeat).
#pragma once

#include "Utf8.h"
#include "Warning.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace wendrel {

// Where supervision stands. Exactly one holds at a time.
enum class SupervisionState {
    Starting,  // the app is about to be started for the first time
    Running,   // the app runs
    Stopped,   // the app's process was stopped (SIGSTOP, SIGTSTP, ...) from outside, and not continued yet
    Pausing,   // no app runs: waiting for the next start (a backoff, a failed start's retry, leftovers ending)
    Stopping,  // a stop signal was passed on: waiting for the app (and what it left) to end
    GaveUp,    // max_restarts ended supervision; the app no longer runs
    Ended,     // supervision is over for any other reason (a clean end, a stop); the app no longer runs
};

// Everything the status file says. Times are wall-clock instants.
struct Status {
    using Time = std::chrono::system_clock::time_point;

    // Who: fixed for the life of the supervisor. Absolute, so that supervisors started by relative paths in two
    // directories never publish the same labels.
    std::string appPath;
    std::string configPath;
    std::string version;
    long long supervisorPid = 0;
    Time supervisorStarted;

    SupervisionState state = SupervisionState::Starting;
    // The app's process, while one runs (Running, Stopped, Stopping); 0 otherwise.
    long long appPid = 0;
    Time appStarted;

    // Counted by this supervisor since it started.
    unsigned long long runs = 0;          // starts that succeeded
    unsigned long long restarts = 0;      // starts after the first: every start that follows an end
    unsigned long long failedEnds = 0;    // ends that were not clean: exit codes outside clean_exit_codes, signals
    unsigned long long failedStarts = 0;  // starts that failed
    unsigned long long restartsInRow = 0;
    unsigned long long crashReports = 0;         // reports written
    unsigned long long crashReportFailures = 0;  // reports that could not be written

    // The last run's end: when, and its exit code or the signal that ended it.
    std::optional<Time> lastEnd;
    bool lastEndBySignal = false;
    int lastEndNumber = 0;

    // When the next start is due, while pausing before it.
    std::optional<Time> nextStart;
    // The supervisor's own exit status, once supervision is over (GaveUp, Ended).
    std::optional<int> exitStatus;
    // When this text was written (StatusFile sets it at each write).
    Time written;

    // Readiness and the watchdog, shown only when their keys are set (watchdog_timeout, ready=notify).
    bool watched = false;
    bool ready = false;                 // the running app is ready
    unsigned long long hangs = 0;       // runs ended as hung
    std::optional<Time> lastWatchdog;   // the running app's last WATCHDOG=1
    std::string appStatus;              // the running app's last STATUS= text
};

// The name of `state` in the file: "starting", "running", "stopped", "pausing", "stopping", "gave_up" or "ended".
const char* stateName(SupervisionState state);

// `bytes` as valid UTF-8 (Utf8.h).
using kt::repairedUtf8;

// The status as text. Every series carries the labels app and config (their values made valid UTF-8 and escaped:
// backslash, double quote, newline), so that several supervisors may publish into one directory. Metrics that do
// not apply in a state (the app's pid while none runs, the next start while not pausing, ...) are left out with
// their HELP and TYPE lines. No sample carries a timestamp.
std::string statusText(const Status& status);

// The least time between two writes of the status file: at most ten a second.
constexpr std::chrono::milliseconds kStatusWriteSpacing{100};

// Where supervision stands, as a phase of the relaunch loop shows it.
struct Standing {
    SupervisionState state = SupervisionState::Starting;
    long long appPid = 0;                   // the app's process, while one runs (Running, Stopped, Stopping)
    std::optional<Status::Time> nextStart;  // when the next start is due (Pausing)
    unsigned long long restartsInRow = 0;
    std::optional<int> exitStatus;  // once supervision is over (GaveUp, Ended)
};

// Keeps the status file at one path up to date. It is told what happens through the named calls below; each
// change is held until it is written (the loop writes what is due before each wait), so that one step of the loop
// is one write. Writes are spaced at least kStatusWriteSpacing apart: a change that comes sooner is written when
// that time is up, so the file never lags the state by more than that. With a heartbeat interval, the file is
// written again that long after the last write even when nothing changed, so that its age tells whether the
// supervisor is alive (wendrel_status_time_seconds says when it was written). A write that fails is said once through
// `warn` (again only after a write succeeded in between) and never stops supervision. With an empty path nothing
// is ever written.
class StatusFile {
public:
    using Clock = std::chrono::steady_clock;
    // Writes `text` as the whole file; returns false with the reason in `failure`.
    using Writer = std::function<bool(const std::string& text, std::string& failure)>;

    // `path`: the status file (already joined under the configuration's directory). `initial`: what it says until
    // told otherwise, held to be written first. `writer`: replaces the default, an atomic replacement of the file
    // with mode 0644 (for tests). `heartbeat`: status_interval, the longest time between two writes (0: none).
    StatusFile(std::string path, Status initial, std::function<void(const std::string&)> warn, Writer writer = {},
               std::chrono::milliseconds heartbeat = std::chrono::milliseconds(0));
    StatusFile(const StatusFile&) = delete;
    StatusFile& operator=(const StatusFile&) = delete;

    bool enabled() const { return !path_.empty(); }
    const Status& status() const { return status_; }

    // Run `run` started at `at`.
    void runStarted(unsigned long long run, Status::Time at);
    // A start failed.
    void startFailed();
    // The run ended at `at` by signal `number` (`bySignal`) or with exit code `number`; `failed`: the end was not
    // clean (counted in wendrel_failed_ends_total); `restarting`: it is followed by a new start, counted as a restart.
    void runEnded(Status::Time at, bool bySignal, int number, bool failed, bool restarting);
    // What the running app said over the notify protocol: whether it is ready, its last WATCHDOG=1, its STATUS=.
    void appSaid(bool ready, std::optional<Status::Time> lastWatchdog, const std::string& appStatus);
    // A run was found hung.
    void runHung();
    // A crash report was written (`written`), or could not be.
    void reportWritten(bool written);
    // Supervision now stands as `standing` says.
    void phaseChanged(const Standing& standing);

    // When the held changes are to be written: kStatusWriteSpacing after the last write, or at once (a time long
    // past) when there was none; with nothing held, the heartbeat's time; no value when neither applies.
    std::optional<Clock::time_point> due() const;
    // Writes the held changes if their time has come.
    void deadlineReached(Clock::time_point now);
    // Writes the held changes now, whatever the spacing (at exit: the final state stays).
    void flush(Clock::time_point now);

private:
    void write(Clock::time_point now);

    std::string path_;
    Status status_;
    RepeatedWarning warning_;
    Writer writer_;
    std::chrono::milliseconds heartbeat_;
    std::optional<Clock::time_point> lastWrite_;
    std::optional<Clock::time_point> lastSweep_;  // of stale temporaries
    bool held_ = true;  // a change not written yet; at first, the initial state
};

}  // namespace wendrel
