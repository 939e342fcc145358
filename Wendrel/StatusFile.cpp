#include "StatusFile.h"

#include "AtomicFile.h"
#include "Utf8.h"

#include <cstdio>
#include <utility>

namespace wendrel {

namespace {

// The status file's permission bits: anyone may read it (a metrics collector often runs as a user of its own).
constexpr unsigned kStatusFileMode = 0644;

constexpr SupervisionState kStates[] = {SupervisionState::Starting, SupervisionState::Running,
                                        SupervisionState::Pausing,  SupervisionState::Stopping,
                                        SupervisionState::GaveUp,   SupervisionState::Ended};

// The length of the UTF-8 sequence that `lead` starts, and the range its second byte must fall in; 0 for a byte
// that starts none.
struct Lead {
    int length;
    unsigned char low, high;
};
Lead leadOf(unsigned char lead) {
    if (lead < 0x80) return {1, 0, 0};
    if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
    if (lead == 0xE0) return {3, 0xA0, 0xBF};  // no overlong forms
    if (lead == 0xED) return {3, 0x80, 0x9F};  // no surrogates
    if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
    if (lead == 0xF0) return {4, 0x90, 0xBF};
    if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
    if (lead == 0xF4) return {4, 0x80, 0x8F};  // nothing past U+10FFFF
    return {0, 0, 0};
}

// A label value as the format wants it: valid UTF-8, with backslash, double quote and newline escaped.
void appendLabelValue(std::string& out, std::string_view value) {
    for (char c : repairedUtf8(value)) {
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
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    char text[48];
    (void)std::snprintf(text, sizeof text, "%s%lld.%03lld", ms < 0 ? "-" : "", (ms < 0 ? -ms : ms) / 1000,
                        (ms < 0 ? -ms : ms) % 1000);
    return text;
}

// Builds the text one metric at a time.
class Exposition {
    // What the text takes besides the labels, and the most lines that carry them.
    static constexpr std::size_t kTextRoom = 4096;
    static constexpr std::size_t kSampleLines = 26;

public:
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
        describe(name, type, help);
        sample(name, value);
    }

    std::string take() { return std::move(text_); }

private:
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
    switch (state) {
        case SupervisionState::Starting: return "starting";
        case SupervisionState::Running: return "running";
        case SupervisionState::Pausing: return "pausing";
        case SupervisionState::Stopping: return "stopping";
        case SupervisionState::GaveUp: return "gave_up";
        case SupervisionState::Ended: return "ended";
    }
    return "ended";
}

std::string repairedUtf8(std::string_view bytes) {
    if (kt::isValidUtf8(bytes)) return std::string(bytes);
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
    std::string out;
    out.reserve(bytes.size() + 16);
    std::size_t i = 0;
    while (i < bytes.size()) {
        const Lead lead = leadOf(static_cast<unsigned char>(bytes[i]));
        if (lead.length == 1) {
            out += bytes[i++];
            continue;
        }
        // The longest start of a valid sequence is one ill-formed part; a byte that starts none is one by itself.
        std::size_t end = i + 1;
        bool whole = lead.length > 0;
        for (int k = 1; whole && k < lead.length; ++k) {
            const unsigned char low = k == 1 ? lead.low : 0x80, high = k == 1 ? lead.high : 0xBF;
            const unsigned char c = end < bytes.size() ? static_cast<unsigned char>(bytes[end]) : 0;
            whole = c >= low && c <= high;  // 0 (the end of the bytes) is never in range
            if (whole) ++end;
        }
        if (whole)
            out.append(bytes, i, end - i);
        else
            out += kReplacement;
        i = end;
    }
    return out;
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
    out.metric("wendrel_up", "gauge", "1 while the app runs, else 0.", status.appPid != 0 ? "1" : "0");
    out.describe("wendrel_state", "gauge", "Where supervision stands: 1 for the current state, 0 for the others.");
    for (SupervisionState state : kStates)
        out.sample("wendrel_state", state == status.state ? "1" : "0", label("state", stateName(state)));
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
    out.metric("wendrel_restarts_total", "counter", "Starts of the app after a non-zero end.", number(status.restarts));
    out.metric("wendrel_failed_starts_total", "counter", "Starts of the app that failed.", number(status.failedStarts));
    out.metric("wendrel_restarts_in_row", "gauge",
               "Restarts since the last run that lasted restart_reset_after, as max_restarts counts them.",
               number(status.restartsInRow));
    if (status.lastEnd)
        out.metric("wendrel_last_end_time_seconds", "gauge",
                   "When the last run ended, in seconds since the Unix epoch.", secondsSinceEpoch(*status.lastEnd));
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
    if (status.exitStatus)
        out.metric("wendrel_exit_status", "gauge", "The supervisor's exit status, once supervision is over.",
                   number(*status.exitStatus));
    return out.take();
}

StatusFile::StatusFile(std::string path, Status initial, std::function<void(const std::string&)> warn, Writer writer)
    : path_(std::move(path)), status_(std::move(initial)), warn_(std::move(warn)), writer_(std::move(writer)) {
    if (!writer_) {
        writer_ = [this](const std::string& text, std::string& failure) {
            return kt::replaceFileAtPath(path_, text, kStatusFileMode, failure);
        };
    }
}

void StatusFile::changed(Clock::time_point now) {
    if (!enabled()) return;
    if (!lastWrite_ || now - *lastWrite_ >= kStatusWriteSpacing)
        write(now);
    else if (!due_)
        due_ = *lastWrite_ + kStatusWriteSpacing;
}

void StatusFile::writeIfDue(Clock::time_point now) {
    if (due_ && *due_ <= now) write(now);
}

void StatusFile::flush(Clock::time_point now) {
    if (due_) write(now);
}

void StatusFile::write(Clock::time_point now) {
    due_.reset();
    lastWrite_ = now;
    std::string failure;
    if (writer_(statusText(status_), failure)) {
        warned_ = false;
        return;
    }
    if (warned_) return;
    warned_ = true;
    if (warn_) warn_("cannot write the status file " + path_ + ": " + failure);
}

}  // namespace wendrel
