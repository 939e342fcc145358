/*
 * Renders the supervisor's state as metrics text and decides when that text goes to disk. The
 * event calls (runStarted, runEnded, phaseChanged and the like) only change status_ and set held_;
 * they write nothing themselves. The relaunch loop asks due() how long it may wait, then calls
 * deadlineReached(), and flush() at the end; both lead to write(), which has statusText() build
 * the whole text through Exposition and hands it to writer_. No lock guards this state, so the
 * calls must come from one thread.
 */
#include "StatusFile.h"

#include "AtomicFile.h"
#include "SecondsText.h"
#include "Utf8.h"

#include <algorithm>
#include <utility>

namespace wendrel {

namespace {

// The status file's permission bits: anyone may read it (a metrics collector often runs as a user of its own).
constexpr unsigned kStatusFileMode = 0644;
// How old a temporary file of the status file's must be to count as left by a writer that died.
constexpr std::chrono::seconds kStaleStatusTemporary{60};

// Drives the wendrel_state series, one per entry. A new enumerator must be added here by hand as
// well: nothing checks the list, and a state missing from it would show as 0 for all the others.
constexpr SupervisionState kStates[] = {
    SupervisionState::Starting, SupervisionState::Running, SupervisionState::Stopped, SupervisionState::Pausing,
    SupervisionState::Stopping, SupervisionState::GaveUp,  SupervisionState::Ended};

// A label value as the format wants it: valid UTF-8, with backslash, double quote and newline escaped.
void appendLabelValue(std::string& out, std::string_view value) {
    // Going byte by byte is enough after the repair: the bytes of a multi-byte UTF-8 character are
    // all 0x80 or above, so none can be mistaken for one of these three. The value a"b comes out
    // as a\"b.
    for (char c : kt::repairedUtf8(value)) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            default: out += c;
        }
    }
}

// "1765684800.123": an instant in seconds since the Unix epoch, to the millisecond.
std::string secondsSinceEpoch(Status::Time when) {
    // Whole milliseconds in an integer keep the digits exact; the cast cuts off the rest, so 123.9
    // ms past the second gives .123.
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    return fixedPointText(ms, 3);
}

// Builds the text one metric at a time.
class Exposition {
    // What the text takes besides the labels, and the most lines that carry them.
    static constexpr std::size_t kTextRoom = 4096;
    // Used only to reserve memory: a count that is too low costs a reallocation, not a wrong text.
    // The wendrel_state metric alone takes seven of these lines, one per state.
    static constexpr std::size_t kSampleLines = 29;

public:
    // The common labels are escaped once here and reused by each sample. They must be complete
    // before the reserve below, which multiplies their length.
    explicit Exposition(const Status& status) : labels_("app=\"") {
        appendLabelValue(labels_, status.appPath);
        labels_ += "\",config=\"";
        appendLabelValue(labels_, status.configPath);
        labels_ += '"';
        // Room for the whole text at once (about 3.3 KiB with short paths): grown by doubling, it left freed blocks
        // of 0.8 to 6.5 KiB behind, and the heap 16 KiB larger for good.
        text_.reserve(kTextRoom + kSampleLines * labels_.size());
    }

    // The HELP and TYPE lines of a metric.
    void describe(const char* name, const char* type, const char* help) {
        // The help text goes in unescaped, so it must not contain a newline, which would cut the
        // comment line short.
        text_ += "# HELP ";
        text_ += name;
        text_ += ' ';
        text_ += help;
        text_ += "\n# TYPE ";
        text_ += name;
        text_ += ' ';
        text_ += type;
        text_ += '\n';
    }

    // One sample, with the common labels and `extra` ones (`name="escaped value"`, or empty).
    void sample(const char* name, const std::string& value, const std::string& extra = std::string()) {
        text_ += name;
        text_ += '{';
        text_ += labels_;
        // `extra` is copied as it is, so its value must be escaped already, as label() does. The
        // comma is added only here because labels_ ends without one.
        if (!extra.empty()) {
            text_ += ',';
            text_ += extra;
        }
        text_ += "} ";
        text_ += value;
        text_ += '\n';
    }

    // A metric of one sample.
    void metric(const char* name, const char* type, const char* help, const std::string& value) {
        // Only for a metric with a single sample. One with several, such as wendrel_state, calls
        // describe() once and then sample() for each, so that HELP and TYPE are not repeated.
        describe(name, type, help);
        sample(name, value);
    }

    // Moves the text out, so it must be the last call on the object.
    std::string take() { return std::move(text_); }

private:
    // Held without the braces, which sample() puts around these labels and the extra ones
    // together.
    std::string labels_;
    std::string text_;
};

// A label `name="value"` for the extra labels of a sample.
std::string label(const char* name, std::string_view value) {
    std::string text = name;
    text += "=\"";
    appendLabelValue(text, value);
    text += '"';
    return text;
}

}  // namespace

const char* stateName(SupervisionState state) {
    // Without a default case, compilers can warn when a new enumerator has no name here. The
    // return after the switch is reached only by a value that is none of the enumerators.
    switch (state) {
        case SupervisionState::Starting: return "starting";
        case SupervisionState::Running: return "running";
        case SupervisionState::Stopped: return "stopped";
        case SupervisionState::Pausing: return "pausing";
        case SupervisionState::Stopping: return "stopping";
        case SupervisionState::GaveUp: return "gave_up";
        case SupervisionState::Ended: return "ended";
    }
    return "ended";
}

std::string statusText(const Status& status) {
    Exposition out(status);
    const auto number = [](auto n) { return std::to_string(n); };

    out.describe("wendrel_info", "gauge",
                 "Always 1: the supervisor's version, with the app and configuration of every series.");
    out.sample("wendrel_info", "1", label("version", status.version));
    out.metric("wendrel_supervisor_pid", "gauge", "Process id of the supervisor.", number(status.supervisorPid));
    out.metric("wendrel_supervisor_start_time_seconds", "gauge",
               "When the supervisor started, in seconds since the Unix epoch.",
               secondsSinceEpoch(status.supervisorStarted));
    out.metric("wendrel_status_time_seconds", "gauge",
               "When the supervisor wrote this file, in seconds since the Unix epoch.",
               secondsSinceEpoch(status.written));
    // An app told to stop still counts as up until its process has ended; one halted from outside
    // gives 0 although wendrel_app_pid still shows its process.
    out.metric("wendrel_up", "gauge", "1 while the app runs and is not stopped, else 0.",
               status.appPid != 0 && status.state != SupervisionState::Stopped ? "1" : "0");
    out.describe("wendrel_state", "gauge", "Where supervision stands: 1 for the current state, 0 for the others.");
    for (SupervisionState state : kStates)
        out.sample("wendrel_state", state == status.state ? "1" : "0", label("state", stateName(state)));
    // appStarted keeps the last run's value after that run has ended, so the process id decides
    // whether it may be shown.
    if (status.appPid != 0) {
        out.metric("wendrel_app_pid", "gauge", "Process id of the running app.", number(status.appPid));
        out.metric("wendrel_app_start_time_seconds", "gauge",
                   "When the running app started, in seconds since the Unix epoch.",
                   secondsSinceEpoch(status.appStarted));
    }
    out.metric("wendrel_runs_total", "counter",
               "Starts of the app that succeeded, counted by the supervisor of wendrel_supervisor_pid and "
               "wendrel_supervisor_start_time_seconds.",
               number(status.runs));
    out.metric("wendrel_restarts_total", "counter",
               "Starts of the app after an end, clean or not: every start after the first.", number(status.restarts));
    out.metric("wendrel_failed_ends_total", "counter",
               "Ends of the app that were not clean: exit codes outside clean_exit_codes, killing signals, hangs.",
               number(status.failedEnds));
    out.metric("wendrel_failed_starts_total", "counter", "Starts of the app that failed.", number(status.failedStarts));
    out.metric("wendrel_restarts_in_row", "gauge",
               "Restarts since the last run that lasted restart_reset_after, as max_restarts counts them.",
               number(status.restartsInRow));
    if (status.lastEnd)
        out.metric("wendrel_last_end_time_seconds", "gauge",
                   "When the last run ended, in seconds since the Unix epoch.", secondsSinceEpoch(*status.lastEnd));
    // lastEndNumber holds either an exit code or a signal number, and lastEndBySignal tells which.
    // Exit code 3 gives 3 and 0 in the two metrics below, death by signal 9 gives -1 and 9, and no
    // end yet gives -1 and 0.
    const bool exited = status.lastEnd && !status.lastEndBySignal;
    const bool signalled = status.lastEnd && status.lastEndBySignal;
    out.metric("wendrel_last_exit_code", "gauge",
               "Exit code of the last run; -1 when a signal ended it, or no run has ended.",
               exited ? number(status.lastEndNumber) : "-1");
    out.metric("wendrel_last_signal", "gauge",
               "Number of the signal that ended the last run; 0 when it exited, or no run has ended.",
               signalled ? number(status.lastEndNumber) : "0");
    if (status.nextStart && status.state == SupervisionState::Pausing)
        out.metric("wendrel_next_start_time_seconds", "gauge",
                   "When the app is due to start again, in seconds since the Unix epoch.",
                   secondsSinceEpoch(*status.nextStart));
    out.metric("wendrel_crash_reports_total", "counter", "Crash reports written.", number(status.crashReports));
    out.metric("wendrel_crash_report_failures_total", "counter", "Crash reports that could not be written.",
               number(status.crashReportFailures));
    // runEnded() leaves ready, lastWatchdog and appStatus as the ended run set them; the checks of
    // appPid below keep them from being shown for an app that no longer runs.
    if (status.watched) {
        out.metric("wendrel_ready", "gauge", "1 while the running app is ready (READY=1 with ready=notify), else 0.",
                   status.ready && status.appPid != 0 ? "1" : "0");
        out.metric("wendrel_hangs_total", "counter", "Runs ended as hung (watchdog_timeout, start_timeout).",
                   number(status.hangs));
        if (status.lastWatchdog && status.appPid != 0)
            out.metric("wendrel_last_watchdog_time_seconds", "gauge",
                       "When the running app last sent WATCHDOG=1, in seconds since the Unix epoch.",
                       secondsSinceEpoch(*status.lastWatchdog));
        if (status.appPid != 0) {
            out.describe("wendrel_app_status_info", "gauge", "Always 1: the running app's last STATUS= text.");
            out.sample("wendrel_app_status_info", "1", label("status", status.appStatus));
        }
    }
    if (status.exitStatus)
        out.metric("wendrel_exit_status", "gauge", "The supervisor's exit status, once supervision is over.",
                   number(*status.exitStatus));
    return out.take();
}

StatusFile::StatusFile(std::string path, Status initial, std::function<void(const std::string&)> warn, Writer writer,
                       std::chrono::milliseconds heartbeat)
    : path_(std::move(path)),
      status_(std::move(initial)),
      warning_(std::move(warn)),
      writer_(std::move(writer)),
      heartbeat_(heartbeat) {
    // The default writer captures `this`, which stays valid because the class can be neither
    // copied nor moved.
    if (!writer_) {
        writer_ = [this](const std::string& text, std::string& failure) {
            return kt::replaceFileAtPath(path_, text, kStatusFileMode, failure);
        };
    }
}

void StatusFile::runStarted(unsigned long long run, Status::Time at) {
    // Takes the caller's run number rather than counting. State and process id are not touched
    // here: they arrive with the phaseChanged() that follows, before the loop's next write.
    status_.runs = run;
    status_.appStarted = at;
    held_ = true;
}

void StatusFile::appSaid(bool ready, std::optional<Status::Time> lastWatchdog, const std::string& appStatus) {
    status_.ready = ready;
    status_.lastWatchdog = lastWatchdog;
    status_.appStatus = appStatus;
    // Set even when the values are the same as before, unlike in phaseChanged(), so each call
    // leads to a write, subject to the spacing.
    held_ = true;
}

void StatusFile::runHung() {
    // Counted when the hang is found. The loop later reports the same run's end as failed, so it
    // also adds to failedEnds.
    status_.hangs++;
    held_ = true;
}

void StatusFile::startFailed() {
    status_.failedStarts++;
    held_ = true;
}

void StatusFile::runEnded(Status::Time at, bool bySignal, int number, bool failed, bool restarting) {
    status_.lastEnd = at;
    if (failed) status_.failedEnds++;
    status_.lastEndBySignal = bySignal;
    status_.lastEndNumber = number;
    if (restarting) status_.restarts++;
    held_ = true;
}

// The conditional yields the chosen counter itself, not a copy, so the increment lands in status_.
void StatusFile::reportWritten(bool written) {
    (written ? status_.crashReports : status_.crashReportFailures)++;
    held_ = true;
}

void StatusFile::phaseChanged(const Standing& standing) {
    // A repeated standing holds nothing, so it causes no write. A standing without an exit status
    // counts as no news about it, and a status already recorded is kept.
    if (standing.state == status_.state && standing.appPid == status_.appPid &&
        standing.nextStart == status_.nextStart && standing.restartsInRow == status_.restartsInRow &&
        (!standing.exitStatus || standing.exitStatus == status_.exitStatus))
        return;  // as it stands already
    status_.state = standing.state;
    status_.appPid = standing.appPid;
    status_.nextStart = standing.nextStart;
    status_.restartsInRow = standing.restartsInRow;
    if (standing.exitStatus) status_.exitStatus = standing.exitStatus;
    held_ = true;
}

std::optional<StatusFile::Clock::time_point> StatusFile::due() const {
    if (!enabled()) return std::nullopt;
    // With the last write at 5.000 s, a change is due at 5.100 s. Before the first write, the
    // clock's zero point stands for a time already past.
    if (held_) return lastWrite_ ? *lastWrite_ + kStatusWriteSpacing : Clock::time_point();
    // The spacing is also the floor here: a heartbeat of 50 ms is treated as 100 ms. lastWrite_ is
    // set whenever nothing is held, because only write() clears held_.
    if (heartbeat_.count() > 0 && lastWrite_) return *lastWrite_ + std::max(heartbeat_, kStatusWriteSpacing);
    return std::nullopt;
}

void StatusFile::deadlineReached(Clock::time_point now) {
    // Calling early is harmless, as due() is worked out afresh each time. This also writes the
    // heartbeat, when nothing is held.
    const auto when = due();
    if (when && *when <= now) write(now);
}

void StatusFile::flush(Clock::time_point now) {
    // Passes over the spacing but not over held_: with no change waiting, nothing is written.
    if (enabled() && held_) write(now);
}

void StatusFile::write(Clock::time_point now) {
    // Both are set before the attempt, so a write that fails is not retried by itself every 100
    // ms. The next change or heartbeat writes the whole state again, which makes up for it.
    held_ = false;
    lastWrite_ = now;
    // Taken from the wall clock since `now` is a steady-clock time with no calendar meaning, and
    // set before statusText() reads it.
    status_.written = std::chrono::system_clock::now();
    // The temporaries of writers killed before their rename (a Wendrel killed mid-write): at the first write and
    // then once a minute, those older than a minute, so that no write under way is taken.
    if (!lastSweep_ || now - *lastSweep_ >= kStaleStatusTemporary) {
        // Noted before the sweep, whose result is ignored, so a failed sweep also waits out the
        // minute. Writes at 0, 30 and 61 s sweep at 0 and 61.
        lastSweep_ = now;
        (void)kt::removeStaleTemporaries(path_, kStaleStatusTemporary);
    }
    std::string failure;
    if (writer_(statusText(status_), failure)) {
        warning_.succeeded();
        return;
    }
    warning_.failed("cannot write the status file " + path_ + ": " + failure);
}

}  // namespace wendrel
