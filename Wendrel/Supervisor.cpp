#include "Supervisor.h"

#include "Date.h"
#include "File.h"
#include "Log.h"
#include "Process.h"
#include "Wendrel.h"

#include <csignal>

namespace wendrel {

namespace {

using Clock = std::chrono::steady_clock;

// The last kCrashReportTailBytes of a stream, kept in bounded memory.
class Tail {
public:
    void append(std::string_view bytes) {
        if (bytes.size() >= kCrashReportTailBytes) {
            data_.assign(bytes.substr(bytes.size() - kCrashReportTailBytes));
            return;
        }
        data_.append(bytes);
        // Trim in batches so that small writes cost amortised constant time.
        if (data_.size() > 2 * kCrashReportTailBytes) data_.erase(0, data_.size() - kCrashReportTailBytes);
    }
    // Hands over the kept bytes and starts empty.
    std::string take() {
        std::string kept;
        if (data_.size() > kCrashReportTailBytes)
            kept.assign(data_, data_.size() - kCrashReportTailBytes, std::string::npos);
        else
            kept.swap(data_);
        data_.clear();
        return kept;
    }

private:
    std::string data_;
};

// The text of the crash report for a run that ended with a non-zero status.
std::string reportOfEnd(std::string errorOutput, const kt::Termination& end) {
    if (!errorOutput.empty() && errorOutput.back() != '\n') errorOutput += '\n';
    return errorOutput + end.description() + "\n";
}

// Writes `text` as the report `name` into `crashDirectory`; see writeCrashReport.
void writeReportNamed(const std::string& crashDirectory, const std::string& name, const std::string& text) {
    if (kt::writeFileAtomicallyInOwnDirectory(crashDirectory, name, text)) return;
    // Temporary directories get cleaned while a supervisor runs for weeks: make
    // the directory again if it is gone, and try once more.
    if (!dirExists(crashDirectory) && forceDirectories(crashDirectory))
        kt::writeFileAtomicallyInOwnDirectory(crashDirectory, name, text);
}

// How long a new run goes before the report of the previous run is written.
constexpr std::chrono::milliseconds kReportDelay{50};

// The report of the last non-zero end, held back while the next run starts.
// Reports are named by the second of their event and a later one of the same
// second replaces the earlier: when the next run ends within that second too,
// its report takes the place of the held one, so a fast crash loop writes one
// report per second (the one that would remain) instead of one per restart.
// The held report is written once the next run has gone for kReportDelay, when
// a report of another second comes, and at the latest when supervision ends.
class HeldReport {
public:
    explicit HeldReport(const std::string& crashDirectory) : directory_(crashDirectory) {}
    ~HeldReport() {
        try {
            write();
        } catch (...) {
            // Reports never stop supervision, nor its end.
        }
    }
    HeldReport(const HeldReport&) = delete;
    HeldReport& operator=(const HeldReport&) = delete;

    bool held() const { return held_; }
    void hold(std::string name, std::string text) {
        if (held_ && name != name_) write();
        name_ = std::move(name);
        text_ = std::move(text);
        held_ = true;
    }
    void write() {
        if (!held_) return;
        held_ = false;
        writeReportNamed(directory_, name_, text_);
    }

private:
    const std::string& directory_;
    std::string name_, text_;
    bool held_ = false;
};

// Pauses between failed starts: the delay doubles per consecutive failure, up to a cap.
class RetryPacer {
public:
    RetryPacer(std::chrono::milliseconds first, std::chrono::milliseconds cap) : first_(first), cap_(cap) {}
    std::chrono::milliseconds next() {
        std::chrono::milliseconds delay = next_.count() == 0 ? first_ : next_;
        next_ = delay * 2 > cap_ ? cap_ : delay * 2;
        return delay > cap_ ? cap_ : delay;
    }
    void reset() { next_ = std::chrono::milliseconds(0); }

private:
    std::chrono::milliseconds first_, cap_, next_{0};
};

}  // namespace

void writeCrashReport(const std::string& crashDirectory, const std::string& text) {
    writeReportNamed(crashDirectory, kt::currentLocalDateText(), text);
}

int superviseApp(const SupervisorSettings& settings) {
    kt::ChildWatcher::Options options;
    if (settings.forwardStopSignals) options.stopSignals = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
    options.captureErrorOutput = settings.keepErrorOutput;
    options.reapAllChildren = settings.reapOrphans;
    kt::ChildWatcher watcher(options);

    RetryPacer pacer(settings.firstRetryDelay, settings.maxRetryDelay);
    Tail tail;
    HeldReport heldReport(settings.crashDirectory);

    for (;;) {
        try {
            watcher.start(settings.appPath, settings.arguments);
            pacer.reset();
        } catch (const kt::StartError& failure) {
            heldReport.write();
            writeCrashReport(settings.crashDirectory, failure.what());
            // Wait before the next try; a stop signal ends the wait and the supervisor.
            auto pauseEnd = Clock::now() + pacer.next();
            for (;;) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(pauseEnd - Clock::now());
                if (left.count() <= 0) break;
                kt::WatchEvent event = watcher.wait(static_cast<int>(left.count()));
                if (event.kind == kt::WatchEvent::Kind::StopSignal) return 128 + event.signal;
                if (event.kind == kt::WatchEvent::Kind::TimedOut) break;
            }
            continue;
        }

        // The previous run's report is written while this run is already going.
        const auto reportDue = Clock::now() + kReportDelay;
        int stopSignal = 0;
        for (;;) {
            int timeout = -1;
            if (heldReport.held()) {
                auto left = std::chrono::ceil<std::chrono::milliseconds>(reportDue - Clock::now());
                if (left.count() > 0)
                    timeout = static_cast<int>(left.count());
                else
                    heldReport.write();
            }
            kt::WatchEvent event = watcher.wait(timeout);
            if (event.kind == kt::WatchEvent::Kind::ErrorOutput) {
                kt::writeToStandardError(event.bytes);
                tail.append(event.bytes);
            } else if (event.kind == kt::WatchEvent::Kind::StopSignal) {
                stopSignal = event.signal;
                watcher.signalChild(event.signal);
            } else if (event.kind == kt::WatchEvent::Kind::ChildEnded) {
                if (stopSignal != 0) return event.termination.shellStatus();
                if (event.termination.status() == 0) return 0;
                heldReport.hold(kt::currentLocalDateText(), reportOfEnd(tail.take(), event.termination));
                break;
            }
        }
    }
}

}  // namespace wendrel
