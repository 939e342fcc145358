// The relaunch loop: a small state machine in the shape of a supervisor's
// classic loop. Each pass waits once, and hands what the wait returned to the
// handler of the current phase. Each phase sets its one deadline when it is
// entered:
//
//   phase      what is going on                            its deadline
//   Running    the app runs                                none
//   Stopping   a stop was passed on; waiting for the end    the stop timeout's SIGKILL (none when
//                                                           stop_timeout is 0, or once it was sent)
//   Pausing    no app runs; waiting for the next start     the next start
//   Draining   a run's process group is being ended,       none: the watcher kills the group at its
//              followed by the next start or the exit      time and tells when nothing is left of it
//   Over       supervision is over: the exit status is known
//
// Besides the phase's deadline there are three independent ones: the report
// of the current second is held back until the next run has gone 50 ms (see
// holdReport); a change of the status file held back by its spacing of writes;
// the on_crash call's kill. State lives in the phase (its deadline, and for
// Draining what follows it), the current run, the pacing of starts, the held
// report, and what the status file says.
//
// Once Over, the exit waits for the on_crash call that runs or waits: after a
// stop signal at most stop_timeout (2 s when 0), otherwise each call its 30 s.
#include "Supervisor.h"

#include "CrashNotifier.h"
#include "CrashReports.h"
#include "Date.h"
#include "File.h"
#include "Log.h"
#include "LoopParts.h"
#include "Process.h"
#include "SecondsText.h"
#include "Signal.h"
#include "StatusFile.h"
#include "Wendrel.h"

#include <algorithm>
#include <new>
#include <utility>

namespace wendrel {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Deadline = std::optional<Clock::time_point>;

// How long a new run goes before the report of the previous one is written.
// Reports of one second share a file, so a crash loop faster than this writes
// one report a second rather than one per end.
constexpr milliseconds kReportDelay{50};
// The exit statuses of a start that failed with restart=never, as a shell gives them: the file is not there, or it
// is there but can not be run.
constexpr int kExitNotFound = 127;
constexpr int kExitNotRunnable = 126;
// What is left of a process group after its run gets SIGTERM, then after this SIGKILL.
constexpr milliseconds kLeftoverGrace{2000};
// How long the exit waits for an on_crash call after a stop signal when stop_timeout is 0.
constexpr milliseconds kStopNotifyWait{2000};
// Error pipes of ended runs kept open while what a run left behind still
// writes to them; beyond these, the oldest is closed, which drops its output.
constexpr std::size_t kKeptPipes = 4;

// The earlier of two deadlines, either of which may be unset.
Deadline earlier(const Deadline& a, const Deadline& b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

bool due(const Deadline& deadline, Clock::time_point now) {
    return deadline && *deadline <= now;
}

// The wall-clock instant of a steady-clock one.
std::chrono::system_clock::time_point wallClockAt(Clock::time_point when) {
    return std::chrono::system_clock::now() +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(when - Clock::now());
}

// What the status file says before the first start.
Status initialStatus(const Settings& settings) {
    Status status;
    status.appPath = settings.appPath;
    status.configPath = settings.configPath;
#ifdef WENDREL_VERSION
    status.version = WENDREL_VERSION;
#endif
    status.supervisorPid = kt::currentProcessId();
    status.supervisorStarted = std::chrono::system_clock::now();
    return status;
}

class RelaunchLoop {
public:
    explicit RelaunchLoop(const Settings& settings)
        : settings_(settings),
          watcher_(watcherOptions(settings)),
          reports_(settings.crashDirectory, settings.maxReports, [](const std::string& line) { kt::logLine(line); }),
          failedStartPacer_(settings.firstRetryDelay, settings.maxRetryDelay),
          restartPacer_(settings.restartDelay, settings.restartDelayMax),
          tail_(kCrashReportTailBytes),
          status_(settings.statusFile, initialStatus(settings), [](const std::string& line) { kt::logLine(line); }),
          notifier_(
              settings.onCrash, settings.appPath, kt::absolutePathOf(settings.configPath).value_or(settings.configPath),
              [](const std::string& line) { kt::logLine(line); },
              [this](const std::string& program, const std::vector<std::string>& arguments,
                     const std::vector<std::string>& environment) {
                  return watcher_.startHelper(program, arguments, environment);
              },
              [this](long long id) { watcher_.killHelper(id); }, settings.onCrashTimeout) {}

    ~RelaunchLoop() {
        try {
            writeHeldReport(false);
        } catch (...) {
            // Reports never stop supervision, nor its end.
        }
    }
    RelaunchLoop(const RelaunchLoop&) = delete;
    RelaunchLoop& operator=(const RelaunchLoop&) = delete;

    int run() {
        status_.changed(Clock::now());
        startApp();
        while (phase_ != Phase::Over) {
            kt::WatchEvent event = watcher_.wait(earlier(earlier(deadline_, reportDue_), sideDeadline()));
            // Looked at after every event: in a crash loop, the wait may never time out.
            sideDeadlinesReached(Clock::now());
            if (event.kind == kt::WatchEvent::Kind::ErrorOutput) {
                tail_.append(event.bytes);
                continue;
            }
            if (event.kind == kt::WatchEvent::Kind::HelperEnded) {
                helperEnded(event);
                continue;
            }
            if (event.kind == kt::WatchEvent::Kind::TimedOut) {
                const auto now = Clock::now();
                if (due(reportDue_, now)) writeHeldReport();
                if (!due(deadline_, now)) continue;
            }
            switch (phase_) {
                case Phase::Running: running(event); break;
                case Phase::Stopping: stopping(event); break;
                case Phase::Pausing: pausing(event); break;
                case Phase::Draining: draining(event); break;
                case Phase::Over: break;
            }
        }
        writeHeldReport();
        awaitLastCall();
        status_.flush(Clock::now());
        return exitStatus_;
    }

private:
    enum class Phase { Running, Stopping, Pausing, Draining, Over };

    // The current run: from its start until the next one.
    struct Run {
        long long pid = 0;  // also its process group's id
        unsigned long long number = 0;
        Clock::time_point started;
        std::chrono::system_clock::time_point startedAt;
        std::vector<int> passedOn;  // signals passed on to it
        bool hangUpPassedOn = false;
        int stopSignal = 0;   // the stop passed on to it, once Stopping
        Deadline stopKillAt;  // when that stop's timeout ends, also for what the run leaves behind
        bool killed = false;  // killed at the end of the stop's timeout
    };

    static kt::ChildWatcher::Options watcherOptions(const Settings& settings) {
        kt::ChildWatcher::Options options;
        options.stopSignals = settings.stopSignals;
        options.reapAllChildren = settings.reapOrphans;
        options.adoptOrphans = settings.processGroup;  // so that a run's leftovers are seen to end
        options.keptPipes = kKeptPipes;
        // A fatal exit stops the app as a stop signal would.
        options.fatalStopTo = settings.processGroup ? kt::Recipient::AppGroup : kt::Recipient::App;
        options.fatalStopTimeout = settings.stopTimeout.count() > 0 ? settings.stopTimeout : kLeftoverGrace;
        return options;
    }

    kt::Recipient recipient() const { return settings_.processGroup ? kt::Recipient::AppGroup : kt::Recipient::App; }

    // --- Phases ----------------------------------------------------------------

    // Every change of phase goes through here, with the deadline the new phase waits for.
    void enter(Phase phase, Deadline deadline = std::nullopt) {
        phase_ = phase;
        deadline_ = deadline;
        showPhase();
    }

    void running(const kt::WatchEvent& event) {
        switch (event.kind) {
            case kt::WatchEvent::Kind::Signal:
                passOn(event.signal, event.request);
                if (event.request == kt::SignalRequest::HangUp) run_.hangUpPassedOn = true;
                if (event.request == kt::SignalRequest::Stop) {
                    stopped_ = true;
                    run_.stopSignal = event.signal;
                    if (settings_.stopTimeout.count() > 0) run_.stopKillAt = Clock::now() + settings_.stopTimeout;
                    enter(Phase::Stopping, run_.stopKillAt);
                }
                break;
            case kt::WatchEvent::Kind::ChildEnded: appEnded(event.termination, event.endedInForeground); break;
            default: break;
        }
    }

    void stopping(const kt::WatchEvent& event) {
        switch (event.kind) {
            case kt::WatchEvent::Kind::Signal: passOn(event.signal, event.request); break;
            case kt::WatchEvent::Kind::ChildEnded: stoppedAppEnded(event.termination); break;
            case kt::WatchEvent::Kind::TimedOut:
                // The stop's timeout ran out: the app (or its group) is killed, which is no crash.
                watcher_.kill(recipient());
                run_.killed = true;
                deadline_.reset();
                break;
            default: break;
        }
    }

    void pausing(const kt::WatchEvent& event) {
        switch (event.kind) {
            case kt::WatchEvent::Kind::Signal:
                // No app to pass it on to. A stop or a hang-up ends supervision at once.
                if (event.request != kt::SignalRequest::PassOn) {
                    stoppedWhileNoAppRan(event.signal);
                    enter(Phase::Over);
                }
                break;
            case kt::WatchEvent::Kind::TimedOut: startApp(); break;
            default: break;
        }
    }

    void draining(const kt::WatchEvent& event) {
        switch (event.kind) {
            case kt::WatchEvent::Kind::Signal:
                if (event.request == kt::SignalRequest::PassOn) break;
                if (!exitAfterDraining_) {
                    // Drained for a next start that is now not wanted: the exit follows instead.
                    stoppedWhileNoAppRan(event.signal);
                    exitAfterDraining_ = true;
                    showPhase();
                } else if (event.request == kt::SignalRequest::Stop) {
                    // A stop while draining for the exit: the group is killed now, not at its time.
                    watcher_.endGroup(drainedGroup_, Clock::now());
                }
                break;
            case kt::WatchEvent::Kind::GroupEnded:
                if (event.group != drainedGroup_) break;
                if (exitAfterDraining_)
                    enter(Phase::Over);
                else
                    pauseUntil(nextStart_);
                break;
            default: break;
        }
    }

    // --- Actions ---------------------------------------------------------------

    // Starts the app; a failed start is reported and tried again after a pause.
    void startApp() {
        long long pid = 0;
        try {
            pid = watcher_.start(settings_.appPath, settings_.arguments);
        } catch (const kt::StartError& failure) {
            status_.status().failedStarts++;
            ++failedStartsInRow_;
            holdReport(failedStartEntry(failure.what()), std::string(),
                       CrashEvent{CrashEvent::Kind::FailedStart, std::string(), failure.what(), run_.number + 1, 0});
            if (settings_.restart == RestartPolicy::Never) {
                // As a shell says it: 127 for a file that is not there, 126 for one that can not be run.
                if (settings_.logRestarts)
                    kt::logLine(std::string(failure.what()) + "; not trying again (restart=never)");
                exitStatus_ = failure.fileNotFound() ? kExitNotFound : kExitNotRunnable;
                enter(Phase::Over);
                return;
            }
            milliseconds pause = failedStartPacer_.next();
            if (settings_.logRestarts)
                kt::logLine(std::string(failure.what()) + "; next try in " + secondsText(pause, SecondsForm::Short));
            pauseUntil(Clock::now() + pause);
            return;
        }
        failedStartPacer_.reset();
        failedStartsInRow_ = 0;
        const unsigned long long number = run_.number + 1;
        run_ = Run();
        run_.pid = pid;
        run_.number = number;
        run_.started = Clock::now();
        run_.startedAt = std::chrono::system_clock::now();
        status_.status().runs = number;
        status_.status().appStarted = run_.startedAt;
        enter(Phase::Running);
        // The held report of the previous run is written once this one has gone for a while.
        if (!held_.empty()) reportDue_ = run_.started + kReportDelay;
    }

    // The running app ended, with no stop passed on to it.
    void appEnded(const kt::Termination& end, bool endedInForeground) {
        const milliseconds lasted = runLength();
        const bool clean = !end.bySignal && std::find(settings_.cleanExitCodes.begin(), settings_.cleanExitCodes.end(),
                                                      end.number) != settings_.cleanExitCodes.end();
        // An end asked for: by a hang-up, or by an interrupt typed at the terminal.
        const bool asked = (end.byHangUp() && (run_.hangUpPassedOn || endedInForeground)) ||
                           (end.byTerminalInterrupt() && endedInForeground);
        const bool crashed = !clean && !asked;
        noteEnd(end);
        if (asked) stopped_ = true;
        if (crashed)
            holdReport(endEntry(end, lasted), std::string(), crashEvent(end));
        else
            tail_.take();
        if (asked || settings_.restart == RestartPolicy::Never ||
            (clean && settings_.restart != RestartPolicy::Always)) {
            if (settings_.logRestarts && !clean)
                kt::logLine(endedText(end, lasted) +
                            (asked ? ", as asked; not starting it again" : "; not starting it again (restart=never)"));
            endSupervision(end.shellStatus(), Clock::now() + kLeftoverGrace);
            return;
        }

        // A crash, or any end with restart=always: the next start follows, unless restarts in a row reached their
        // bound. A long enough run starts the count and the pacing over.
        if (settings_.restartResetAfter.count() > 0 && lasted >= settings_.restartResetAfter) {
            restartPacer_.reset();
            restartsInRow_ = 0;
        }
        if (settings_.maxRestarts > 0 && restartsInRow_ >= settings_.maxRestarts) {
            std::string note = "Wendrel gave up after " + restartsText(restartsInRow_) +
                               " in a row; the last run's end: " + end.description() + "\n";
            gaveUp_ = true;
            CrashEvent gaveUp = crashEvent(end);
            gaveUp.kind = CrashEvent::Kind::GaveUp;
            holdReport(textEntry(note), crashed ? held_.name() : std::string(), gaveUp);
            if (settings_.logRestarts)
                kt::logLine(endedText(end, lasted) + "; giving up after " + restartsText(restartsInRow_) + " in a row");
            endSupervision(end.shellStatus(), Clock::now() + kLeftoverGrace);
            return;
        }
        ++restartsInRow_;
        status_.status().restarts++;
        const milliseconds pause = restartPacer_.next();
        if (settings_.logRestarts)
            kt::logLine(endedText(end, lasted) + (pause.count() > 0
                                                      ? "; next start in " + secondsText(pause, SecondsForm::Short)
                                                      : "; starting it again"));
        const auto now = Clock::now();
        drainThen(false, 0, now + pause, now + kLeftoverGrace);
    }

    // The app ended after a stop was passed on to it.
    void stoppedAppEnded(const kt::Termination& end) {
        const milliseconds lasted = runLength();
        // A death by a signal nobody sent it is a crash, even while shutting down.
        const bool sent = std::find(run_.passedOn.begin(), run_.passedOn.end(), end.number) != run_.passedOn.end() ||
                          (run_.killed && end.byKill());
        noteEnd(end);
        if (end.bySignal && !sent)
            holdReport(endEntry(end, lasted), std::string(), crashEvent(end));
        else
            tail_.take();
        if (settings_.logRestarts)
            kt::logLine("stopped by " + kt::signalName(run_.stopSignal) + ": " + endedText(end, lasted));
        // The stop's timeout counts from when the stop was passed on, also for what the run left behind.
        const auto now = Clock::now();
        endSupervision(end.shellStatus(), run_.stopKillAt ? std::max(now, *run_.stopKillAt) : now + kLeftoverGrace);
    }

    // Supervision is over with `status`, once what the run left behind is gone (killed at `killAt`).
    void endSupervision(int status, Clock::time_point killAt) { drainThen(true, status, Clock::time_point(), killAt); }

    // With process groups, the ended run's group is drained first: asked to end, and killed at `killAt`. Then, or
    // at once without process groups, comes the exit with `status` or the next start at `startAt`.
    void drainThen(bool exit, int status, Clock::time_point startAt, Clock::time_point killAt) {
        exitStatus_ = status;
        exitAfterDraining_ = exit;
        nextStart_ = startAt;
        if (settings_.processGroup) {
            drainedGroup_ = run_.pid;
            watcher_.endGroup(drainedGroup_, killAt);
            enter(Phase::Draining);
        } else if (exit) {
            enter(Phase::Over);
        } else {
            pauseUntil(startAt);
        }
    }

    // Waits until `startAt` for the next start; starts at once when that has come.
    void pauseUntil(Clock::time_point startAt) {
        if (startAt <= Clock::now())
            startApp();
        else
            enter(Phase::Pausing, startAt);
    }

    // A stop or a hang-up came while no app ran: supervision ends with 128 + N.
    void stoppedWhileNoAppRan(int signal) {
        stopped_ = true;
        if (settings_.logRestarts) kt::logLine("stopped by " + kt::signalName(signal) + " while no app ran");
        exitStatus_ = kt::shellStatusOfSignal(signal);
    }

    // --- Helpers ---------------------------------------------------------------

    // Passes a signal on to the app (or its group), noting it as sent. A stop is followed by SIGCONT, so that a
    // stopped app can act on it.
    void passOn(int signal, kt::SignalRequest request) {
        if (std::find(run_.passedOn.begin(), run_.passedOn.end(), signal) == run_.passedOn.end())
            run_.passedOn.push_back(signal);
        if (request == kt::SignalRequest::Stop)
            watcher_.passOnStop(signal, recipient());
        else
            watcher_.passOn(signal, recipient());
    }

    // "1 restart", "2 restarts".
    static std::string restartsText(unsigned count) {
        return std::to_string(count) + (count == 1 ? " restart" : " restarts");
    }

    milliseconds runLength() const { return std::chrono::duration_cast<milliseconds>(Clock::now() - run_.started); }

    // "run 3 (pid 4242) ended after 0.53 s: exit status 3", for log=restarts: built only when it is written.
    std::string endedText(const kt::Termination& end, milliseconds lasted) const {
        return "run " + std::to_string(run_.number) + " (pid " + std::to_string(run_.pid) + ") ended after " +
               secondsText(lasted, SecondsForm::Short) + ": " + howItEnded(end);
    }

    // How the run ended, as the log says it: a kill at the end of the stop's timeout is Wendrel's own.
    std::string howItEnded(const kt::Termination& end) const {
        if (run_.killed && end.byKill())
            return "killed with SIGKILL after stop_timeout " + secondsText(settings_.stopTimeout, SecondsForm::Short);
        return end.description();
    }

    ReportEntry endEntry(const kt::Termination& end, milliseconds lasted) {
        ReportEntry entry;
        entry.isEnd = true;
        entry.end.errorOutput = tail_.take();
        entry.end.howItEnded = end.description();
        entry.end.appPath = settings_.appPath;
        entry.end.appPid = run_.pid;
        entry.end.run = run_.number;
        entry.end.started = kt::localDateTextAt(run_.startedAt);
        entry.end.lasted = lasted;
        entry.end.supervisorPid = kt::currentProcessId();
        entry.end.supervisorStarted = supervisorStarted_;
        return entry;
    }

    ReportEntry failedStartEntry(std::string reason) const {
        ReportEntry entry;
        entry.failedStart.emplace();
        FailedStart& start = *entry.failedStart;
        start.reason = std::move(reason);
        start.appPath = settings_.appPath;
        start.supervisorPid = kt::currentProcessId();
        start.supervisorStarted = supervisorStarted_;
        start.triesInRow = failedStartsInRow_;
        start.when = kt::currentLocalDateText();
        return entry;
    }

    static ReportEntry textEntry(std::string text) {
        ReportEntry entry;
        entry.text = std::move(text);
        return entry;
    }

    // Keeps an entry for the report of the current second (or of `name`); a report of an earlier second is written
    // first.
    // `event`, when given, is told to on_crash once the report is written: the latest of a report's events, with
    // the others folded into it.
    void holdReport(ReportEntry entry, std::string name = std::string(), std::optional<CrashEvent> event = {}) {
        if (name.empty()) name = kt::currentLocalDateText();
        if (!held_.empty() && name != held_.name()) writeHeldReport();
        held_.hold(name, std::move(entry));
        if (event) {
            heldEvent_ = std::move(event);
            ++heldEvents_;
        }
        reportDue_ = Clock::now() + kReportDelay;
    }

    // Writes the held report and tells on_crash of its events (unless `tell` is false: no call is started then).
    void writeHeldReport(bool tell = true) {
        reportDue_.reset();
        if (held_.empty()) return;
        const std::string name = held_.name();
        const std::string path = reports_.write(name, held_.take());
        Status& status = status_.status();
        (path.empty() ? status.crashReportFailures : status.crashReports)++;
        const auto now = Clock::now();
        status_.changed(now);
        std::optional<CrashEvent> event = std::exchange(heldEvent_, std::nullopt);
        const unsigned long long events = std::exchange(heldEvents_, 0);
        if (!event || !tell) return;
        event->reportPath = path;
        notifier_.notify(std::move(*event), now, events - 1);
    }

    // --- Status file and on_crash -------------------------------------------------

    // What the status file says of the phase just entered.
    void showPhase() {
        Status& status = status_.status();
        status.appPid = 0;
        status.nextStart.reset();
        switch (phase_) {
            case Phase::Running: status.state = SupervisionState::Running; break;
            case Phase::Stopping: status.state = SupervisionState::Stopping; break;
            case Phase::Pausing:
                status.state = SupervisionState::Pausing;
                if (deadline_) status.nextStart = wallClockAt(*deadline_);
                break;
            case Phase::Draining:
                status.state = exitAfterDraining_ ? SupervisionState::Stopping : SupervisionState::Pausing;
                if (!exitAfterDraining_) status.nextStart = wallClockAt(nextStart_);
                break;
            case Phase::Over:
                status.state = gaveUp_ ? SupervisionState::GaveUp : SupervisionState::Ended;
                status.exitStatus = exitStatus_;
                break;
        }
        if (phase_ == Phase::Running || phase_ == Phase::Stopping) status.appPid = run_.pid;
        status.restartsInRow = restartsInRow_;
        status_.changed(Clock::now());
    }

    // The run ended as `end` says: for the status file, and for on_crash's event.
    void noteEnd(const kt::Termination& end) {
        Status& status = status_.status();
        status.lastEnd = std::chrono::system_clock::now();
        status.lastEndBySignal = end.bySignal;
        status.lastEndNumber = end.number;
    }

    CrashEvent crashEvent(const kt::Termination& end) const {
        return CrashEvent{CrashEvent::Kind::Crash, std::string(), end.description(), run_.number, run_.pid};
    }

    // The deadlines besides the phase's and the held report's.
    Deadline sideDeadline() const { return earlier(status_.due(), notifier_.due()); }

    void sideDeadlinesReached(Clock::time_point now) {
        status_.writeIfDue(now);
        notifier_.deadlineReached(now);
    }

    void helperEnded(const kt::WatchEvent& event) {
        if (notifier_.isCall(event.helper)) notifier_.callEnded(event.termination, Clock::now());
    }

    // How long the exit waits for on_crash after a stop signal.
    milliseconds stopNotifyWait() const {
        return settings_.stopTimeout.count() > 0 ? settings_.stopTimeout : kStopNotifyWait;
    }

    // Supervision is over: waits for the on_crash call that runs or waits (after a stop signal at most
    // stopNotifyWait; otherwise each call its own time). A stop signal meanwhile shortens the wait so.
    void awaitLastCall() {
        if (notifier_.idle()) return;
        notifier_.finishBy(stopped_ ? Deadline(Clock::now() + stopNotifyWait()) : std::nullopt, Clock::now());
        while (!notifier_.idle()) {
            const kt::WatchEvent event = watcher_.wait(sideDeadline());
            const auto now = Clock::now();
            switch (event.kind) {
                case kt::WatchEvent::Kind::HelperEnded: helperEnded(event); break;
                case kt::WatchEvent::Kind::TimedOut: sideDeadlinesReached(now); break;
                case kt::WatchEvent::Kind::Signal:
                    if (event.request != kt::SignalRequest::PassOn) notifier_.finishBy(now + stopNotifyWait(), now);
                    break;
                default: break;
            }
        }
    }

    const Settings& settings_;
    const std::string supervisorStarted_ = kt::currentLocalDateText();  // when this supervisor started, for reports
    kt::ChildWatcher watcher_;
    CrashReports reports_;

    // The phase, with its deadline; for Draining, what follows it.
    Phase phase_ = Phase::Pausing;
    Deadline deadline_;
    long long drainedGroup_ = 0;
    bool exitAfterDraining_ = false;
    Clock::time_point nextStart_;
    int exitStatus_ = 0;  // once Over, or Draining for the exit

    Run run_;

    // Pacing.
    DoublingPacer failedStartPacer_;
    DoublingPacer restartPacer_;
    unsigned restartsInRow_ = 0;

    unsigned long long failedStartsInRow_ = 0;

    // The report of the current second, held back while the next run starts (bounded as the report will be), with
    // the latest of its events for on_crash and their count.
    HeldReport held_;
    std::optional<CrashEvent> heldEvent_;
    unsigned long long heldEvents_ = 0;
    Deadline reportDue_;
    ErrorTail tail_;

    // How supervision ends: by a stop (a stop signal, or an end asked for), or by giving up.
    bool stopped_ = false;
    bool gaveUp_ = false;

    StatusFile status_;
    CrashNotifier notifier_;  // after the watcher, whose helpers it kills when it goes
};

}  // namespace

int superviseApp(const Settings& settings) {
    RelaunchLoop loop(settings);
    try {
        return loop.run();
    } catch (const std::bad_alloc&) {
        // Nothing more can be counted on, the log line included.
        kt::exitFatally("out of memory", kExitSystemError);
    } catch (...) {
        // Nothing may go on running that nobody watches.
        kt::stopAppForFatalExit();
        throw;
    }
}

}  // namespace wendrel
