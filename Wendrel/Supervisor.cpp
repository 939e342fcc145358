#include "Supervisor.h"

#include "CrashReports.h"
#include "Date.h"
#include "Log.h"
#include "LoopParts.h"
#include "Process.h"
#include "Signal.h"

#include <algorithm>
#include <cstdio>

namespace wendrel {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Deadline = std::optional<Clock::time_point>;

// How long a new run goes before the report of the previous one is written.
// Reports of one second share a file, so a crash loop faster than this writes
// one report a second rather than one per end.
constexpr milliseconds kReportDelay{50};
// What is left of a process group after its run gets SIGTERM, then after this SIGKILL.
constexpr milliseconds kLeftoverGrace{2000};
// Error pipes of ended runs kept open while what a run left behind still
// writes to them; beyond these, the oldest is closed, which drops its output.
constexpr std::size_t kKeptPipes = 4;

// "1.5 s", "0.05 s", "120 s": a duration in seconds to the millisecond, for log lines.
std::string secondsText(milliseconds duration) {
    char text[48];
    (void)std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(duration.count() / 1000),
                        static_cast<long long>(duration.count() % 1000));
    std::string shown = text;
    while (shown.back() == '0') shown.pop_back();
    if (shown.back() == '.') shown.pop_back();
    return shown + " s";
}

// The earliest of the deadlines that are set.
Deadline earliest(std::initializer_list<Deadline> deadlines) {
    Deadline first;
    for (const Deadline& d : deadlines)
        if (d && (!first || *d < *first)) first = d;
    return first;
}

bool due(const Deadline& deadline, Clock::time_point now) {
    return deadline && *deadline <= now;
}

// The relaunch loop as a small state machine: each pass waits once, until the
// earliest deadline, and hands what the wait returned to one named action.
class RelaunchLoop {
public:
    explicit RelaunchLoop(const Settings& settings)
        : settings_(settings),
          watcher_(watcherOptions(settings)),
          reports_(settings.crashDirectory, settings.maxReports, [](const std::string& line) { kt::logLine(line); }),
          failedStartPacer_(settings.firstRetryDelay, settings.maxRetryDelay),
          restartPacer_(settings.restartDelay, settings.restartDelayMax),
          tail_(kCrashReportTailBytes) {}

    ~RelaunchLoop() {
        try {
            writeHeldReport();
        } catch (...) {
            // Reports never stop supervision, nor its end.
        }
    }
    RelaunchLoop(const RelaunchLoop&) = delete;
    RelaunchLoop& operator=(const RelaunchLoop&) = delete;

    int run() {
        startApp();
        while (!exitStatus_) {
            kt::WatchEvent event = watcher_.wait(earliest({pauseEnd_, reportDue_, killAt_}));
            switch (event.kind) {
                case kt::WatchEvent::Kind::ErrorOutput: tail_.append(event.bytes); break;
                case kt::WatchEvent::Kind::Signal: signalCame(event.signal, event.request); break;
                case kt::WatchEvent::Kind::ChildEnded: appEnded(event.termination, event.endedInForeground); break;
                case kt::WatchEvent::Kind::GroupEnded: groupEnded(event.group); break;
                case kt::WatchEvent::Kind::TimedOut: deadlineReached(); break;
            }
        }
        writeHeldReport();
        return *exitStatus_;
    }

private:
    enum class Phase {
        Running,   // the app runs
        Pausing,   // no app runs: waiting before the next start (a pause, or a run's leftovers)
        Stopping,  // a stop was passed on: waiting for the app to end
        Ending,    // supervision is over: waiting for a run's leftovers before exiting
    };

    static kt::ChildWatcher::Options watcherOptions(const Settings& settings) {
        kt::ChildWatcher::Options options;
        options.stopSignals = settings.stopSignals;
        options.reapAllChildren = settings.reapOrphans;
        options.adoptOrphans = settings.processGroup;  // so that a run's leftovers are seen to end
        options.keptPipes = kKeptPipes;
        return options;
    }

    // --- Actions -------------------------------------------------------------

    // Starts the app; a failed start is reported and tried again after a pause.
    void startApp() {
        try {
            pid_ = watcher_.start(settings_.appPath, settings_.arguments);
        } catch (const kt::StartError& failure) {
            holdReport(textEntry(failure.what()));
            milliseconds pause = failedStartPacer_.next();
            if (settings_.logRestarts) kt::logLine(std::string(failure.what()) + "; next try in " + secondsText(pause));
            pauseFor(pause);
            return;
        }
        failedStartPacer_.reset();
        phase_ = Phase::Running;
        ++runNumber_;
        runStarted_ = Clock::now();
        runStartedAt_ = std::chrono::system_clock::now();
        passedOn_.clear();
        hangUpPassedOn_ = false;
        killed_ = false;
        // The held report of the previous run is written once this one has gone for a while.
        if (!heldEntries_.empty()) reportDue_ = runStarted_ + kReportDelay;
    }

    void signalCame(int signal, kt::SignalRequest request) {
        if (phase_ == Phase::Pausing || phase_ == Phase::Ending) {
            // No app to pass it on to. A stop or a hang-up ends supervision at once.
            if (request != kt::SignalRequest::PassOn && phase_ == Phase::Pausing) {
                if (settings_.logRestarts) kt::logLine("stopped by " + kt::signalName(signal) + " while no app ran");
                finishWith(kt::shellStatusOfSignal(signal));
            }
            return;
        }
        const bool stop = request == kt::SignalRequest::Stop;
        passOn(signal, stop);
        if (request == kt::SignalRequest::HangUp) hangUpPassedOn_ = true;
        if (stop && phase_ == Phase::Running) {
            phase_ = Phase::Stopping;
            stopSignal_ = signal;
            if (settings_.stopTimeout.count() > 0) killAt_ = stopKillAt_ = Clock::now() + settings_.stopTimeout;
        }
    }

    void appEnded(const kt::Termination& end, bool endedInForeground) {
        const auto now = Clock::now();
        const milliseconds lasted = std::chrono::duration_cast<milliseconds>(now - runStarted_);
        const long long group = pid_;
        pid_ = 0;
        killAt_.reset();
        const bool crashed = end.status() != 0;
        // For log=restarts only: built when it is written.
        const auto ended = [&] {
            return "run " + std::to_string(runNumber_) + " (pid " + std::to_string(group) + ") ended after " +
                   secondsText(lasted) + ": " + end.description();
        };
        if (phase_ == Phase::Stopping) {
            // A death by a signal nobody sent it is a crash, even while shutting down.
            const bool sent = std::find(passedOn_.begin(), passedOn_.end(), end.number) != passedOn_.end() ||
                              (killed_ && end.byKill());
            if (end.bySignal && !sent)
                holdReport(endEntry(end, lasted, group));
            else
                tail_.take();
            if (settings_.logRestarts) kt::logLine("stopped by " + kt::signalName(stopSignal_) + ": " + ended());
            endRun(group, end.shellStatus());
            return;
        }
        if (!crashed || (end.byHangUp() && (hangUpPassedOn_ || endedInForeground)) ||
            (end.byTerminalInterrupt() && endedInForeground)) {
            // A clean end, or one asked for: by a hang-up, or by an interrupt typed at the terminal.
            tail_.take();
            if (settings_.logRestarts && crashed) kt::logLine(ended() + ", as asked; not starting it again");
            endRun(group, end.shellStatus());
            return;
        }

        holdReport(endEntry(end, lasted, group));
        if (lasted >= settings_.restartResetAfter) {
            restartPacer_.reset();
            restartsInRow_ = 0;
        }
        if (settings_.maxRestarts > 0 && restartsInRow_ >= settings_.maxRestarts) {
            std::string note = "Wendrel gave up after " + std::to_string(restartsInRow_) +
                               " restarts in a row; the last run's end: " + end.description() + "\n";
            holdReport(textEntry(note), heldName_);
            if (settings_.logRestarts)
                kt::logLine(ended() + "; giving up after " + std::to_string(restartsInRow_) + " restarts in a row");
            endRun(group, end.shellStatus());
            return;
        }
        ++restartsInRow_;
        milliseconds pause = restartPacer_.next();
        if (settings_.logRestarts)
            kt::logLine(ended() +
                        (pause.count() > 0 ? "; next start in " + secondsText(pause) : "; starting it again"));
        clearLeftovers(group);
        if (pause.count() > 0 || leftoverGroup_ != 0)
            pauseFor(pause);
        else
            startApp();
    }

    void deadlineReached() {
        const auto now = Clock::now();
        if (due(reportDue_, now)) writeHeldReport();
        if (due(killAt_, now)) {
            // The stop's timeout ran out: the app (or its group) is killed, which is no crash.
            killAt_.reset();
            watcher_.kill(recipient());
            killed_ = true;
        }
        if (due(pauseEnd_, now)) pauseEnd_.reset();
        goOnIfClear();
    }

    void groupEnded(long long group) {
        if (group == leftoverGroup_) leftoverGroup_ = 0;
        goOnIfClear();
    }

    // Once the pause is over and no run's leftovers remain: the next start, or the exit.
    void goOnIfClear() {
        if (phase_ == Phase::Pausing && !pauseEnd_ && leftoverGroup_ == 0) startApp();
        if (phase_ == Phase::Ending && leftoverGroup_ == 0) exitStatus_ = pendingExit_;
    }

    // --- Helpers ---------------------------------------------------------------

    kt::Recipient recipient() const {
        return settings_.processGroup ? kt::Recipient::AppGroup : kt::Recipient::App;
    }

    // Passes a signal on to the app (or its group), noting it as sent.
    void passOn(int signal, bool stop) {
        if (std::find(passedOn_.begin(), passedOn_.end(), signal) == passedOn_.end()) passedOn_.push_back(signal);
        if (stop)
            watcher_.passOnStop(signal, recipient());
        else
            watcher_.passOn(signal, recipient());
    }

    void pauseFor(milliseconds pause) {
        phase_ = Phase::Pausing;
        pauseEnd_ = Clock::now() + pause;
    }

    // A run is over and supervision with it: exit once its leftovers are gone.
    void endRun(long long group, int status) {
        clearLeftovers(group);
        finishWith(status);
    }

    void finishWith(int status) {
        pauseEnd_.reset();
        if (leftoverGroup_ != 0) {
            phase_ = Phase::Ending;
            pendingExit_ = status;
        } else {
            exitStatus_ = status;
        }
    }

    // With process groups, what a run left in its group is asked to end, and killed after a grace period.
    void clearLeftovers(long long group) {
        if (!settings_.processGroup) return;
        leftoverGroup_ = group;
        const auto now = Clock::now();
        // At a stop, the stop's own timeout counts from when it was passed on.
        watcher_.endGroup(group, phase_ == Phase::Stopping && stopKillAt_ ? std::max(now, *stopKillAt_)
                                                                           : now + kLeftoverGrace);
    }

    ReportEntry endEntry(const kt::Termination& end, milliseconds lasted, long long pid) {
        ReportEntry entry;
        entry.isEnd = true;
        entry.end.errorOutput = tail_.take();
        entry.end.howItEnded = end.description();
        entry.end.appPath = settings_.appPath;
        entry.end.appPid = pid;
        entry.end.run = runNumber_;
        entry.end.started = kt::localDateTextAt(runStartedAt_);
        entry.end.lasted = lasted;
        entry.end.supervisorPid = kt::currentProcessId();
        return entry;
    }

    static ReportEntry textEntry(std::string text) {
        ReportEntry entry;
        entry.text = std::move(text);
        return entry;
    }

    // Keeps an entry for the report of the current second (or of `name`); a report of an earlier second is written
    // first.
    void holdReport(ReportEntry entry, std::string name = std::string()) {
        if (name.empty()) name = kt::currentLocalDateText();
        if (!heldEntries_.empty() && name != heldName_) writeHeldReport();
        heldName_ = std::move(name);
        heldEntries_.push_back(std::move(entry));
        reportDue_ = Clock::now() + kReportDelay;
    }

    void writeHeldReport() {
        reportDue_.reset();
        if (heldEntries_.empty()) return;
        std::vector<ReportEntry> entries;
        entries.swap(heldEntries_);
        reports_.write(heldName_, entries);
    }

    const Settings& settings_;
    kt::ChildWatcher watcher_;
    CrashReports reports_;
    Phase phase_ = Phase::Pausing;

    // The current run.
    long long pid_ = 0;
    unsigned long long runNumber_ = 0;
    Clock::time_point runStarted_;
    std::chrono::system_clock::time_point runStartedAt_;
    std::vector<int> passedOn_;  // signals passed on to it
    bool hangUpPassedOn_ = false;
    bool killed_ = false;
    int stopSignal_ = 0;

    // Pacing.
    DoublingPacer failedStartPacer_;
    DoublingPacer restartPacer_;
    unsigned restartsInRow_ = 0;

    // The report of the current second, held back while the next run starts.
    std::string heldName_;
    std::vector<ReportEntry> heldEntries_;
    ErrorTail tail_;

    // A run's leftovers being stopped (process groups).
    long long leftoverGroup_ = 0;

    // Deadlines; the wait lasts until the earliest.
    Deadline pauseEnd_, reportDue_, killAt_;
    Deadline stopKillAt_;  // when a stop's timeout ends, kept after the app's end for its leftovers

    int pendingExit_ = 0;
    std::optional<int> exitStatus_;
};

}  // namespace

int superviseApp(const Settings& settings) {
    RelaunchLoop loop(settings);
    return loop.run();
}

}  // namespace wendrel
