// The relaunch loop: a small state machine in the shape of a supervisor's
// classic loop. Each pass does what the side concerns have due, waits once,
// and hands what the wait returned (every kind of event) to the handler of the
// current phase. Each phase has one deadline, set when it is entered, and one
// state of the status file:
//
//   phase              what is going on                     its deadline                    status file
//   Running            the app runs                         none; once it is found hung,    running (stopped while
//                                                           the SIGKILL that follows        it is stopped from outside)
//                                                           watchdog_signal
//   Stopping           a stop was passed on; waiting for    the stop timeout's SIGKILL      stopping
//                      the app's end                        (none when stop_timeout is 0,
//                                                           or once it was sent); for a run
//                                                           found hung before the stop,
//                                                           the hang's SIGKILL when that
//                                                           comes first
//   Pausing            no app runs; waiting for the next    the next start                  pausing
//                      start
//   DrainingToStart    the ended run's process group is     none: the watcher kills the     pausing
//                      being ended; the next start follows  group at its time and tells
//                                                           when nothing is left of it
//   DrainingToExit     the same, and the exit follows       none, as above                  stopping
//   LastCall           supervision is over; the on_crash    none of its own: the notifier's ended, or gave_up
//                      call that runs or waits is waited    (30 s for all calls; after a    after max_restarts
//                      for                                  stop, stop_timeout from the
//                                                           stop, or 2 s when it is 0)
//   Over               the exit status is known             -                               ended, or gave_up
//
// Besides the phase's deadline, each side concern has its own due(), and the
// wait is for the earliest of them all:
//
//   side concern       what it holds                        due
//   ReportBatch        the report of the current second     50 ms after the last entry held or the
//                      and the on_crash event for it        last start, whichever came later; then
//                                                           the second's end, for on_crash
//   StatusFile         changes not written yet; the         at once, or 100 ms after the last write;
//                      heartbeat                            with nothing held, status_interval after
//                                                           the last write (none when it is 0)
//   CrashNotifier      the on_crash call that runs          its kill: its 30 s, or the exit's limit
//   Watchdog           the run's readiness and its pings    while Running, the start's deadline or the
//                                                           last ping's (none while nothing is watched)
//   ManagerNotifier    what the service manager above is    its next WATCHDOG=1 (none without one)
//                      told
//   the notify socket  a pause after a failed read          the pause's end, when it is polled again
//   CrashReports       a listing of a large crash directory  at once, while it is under way: a few
//                      for the retention, in steps           hundred names at each pass
//
// What follows an end is one pure function (afterEnd, in AfterEnd.h) of the
// end, how long the run lasted, the policy keys and the streak:
//
//   end                      restart=      lasted, streak                    what follows
//   failed start             never         -                                 exit 127 (not found) or 126
//   failed start             on-failure,   -                                 start again after the retry pause
//                            always                                          (100 ms, doubled per failed start
//                                                                            in a row up to 60 s)
//   stopped (an end after    any           -                                 exit with the end's status
//   a stop was passed on)
//   asked (a hang-up passed  any           -                                 exit with the end's status
//   on, a terminal's ^C)
//   clean exit code          never,        -                                 exit with the end's status
//                            on-failure
//   crash                    never         -                                 exit with the end's status
//   crash, or clean exit     on-failure,   lasted >= restart_reset_after:    (the streak starts over, then:)
//   with restart=always      always        restarts and pause start over
//                                          restarts in a row >=              give up with the end's status
//                                          max_restarts (when not 0)
//                                          otherwise                         start again after restart_delay,
//                                                                            doubled per restart in the streak
//                                                                            up to restart_delay_max
//
// A start again goes through Pausing (DrainingToStart first with process
// groups); an exit or giving up through DrainingToExit with process groups,
// then LastCall while an on_crash call runs or waits, then Over.
#include "Supervisor.h"

#include "AfterEnd.h"
#include "CrashNotifier.h"
#include "CrashReports.h"
#include "Date.h"
#include "ExitStatus.h"
#include "File.h"
#include "FileIdentity.h"
#include "Log.h"
#include "LoopParts.h"
#include "Path.h"
#include "ManagerNotifier.h"
#include "NotifyMessage.h"
#include "NotifySocket.h"
#include "Process.h"
#include "ReportBatch.h"
#include "SecondsText.h"
#include "Signal.h"
#include "StatusFile.h"
#include "Timeouts.h"
#include "Watchdog.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <new>
#include <utility>

namespace wendrel {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using Deadline = std::optional<Clock::time_point>;

// Error pipes of ended runs kept open while what a run left behind still
// writes to them; beyond these, the oldest is closed, which drops its output.
constexpr std::size_t kKeptPipes = 4;

// The earlier of two deadlines, either of which may be unset.
Deadline earlier(const Deadline& a, const Deadline& b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

// The wall-clock instant of a steady-clock one.
std::chrono::system_clock::time_point wallClockAt(Clock::time_point when) {
    return std::chrono::system_clock::now() +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(when - Clock::now());
}

// `path`, under the directory of the configuration `configPath`, made absolute as the status file's labels are:
// the directory resolved once, here, so that the labels do not depend on how Wendrel was invoked. A path whose
// directory does not exist (yet) keeps its tail under the configuration's resolved directory.
std::string absoluteLabel(const std::string& path, const std::string& configPath) {
    if (std::optional<std::string> absolute = kt::absolutePathOf(path)) return *absolute;
    const std::string directory = kt::directoryOfPath(configPath);
    const std::string prefix = directory.empty() ? std::string() : directory + "/";
    const std::optional<std::string> resolved = kt::absolutePathOf(kt::joinPathWithComponent(directory, "."));
    if (!resolved || path.compare(0, prefix.size(), prefix) != 0) return path;
    return kt::joinPathWithComponent(kt::directoryOfPath(*resolved), path.substr(prefix.size()));
}

// What the status file says before the first start. Its labels are resolved only when there is a status file:
// resolving a path takes the C library some kilobytes of stack that an idle supervisor need not touch.
Status initialStatus(const Settings& settings) {
    Status status;
    if (!settings.statusFile.empty()) {
        status.appPath = absoluteLabel(settings.appPath, settings.configPath);
        status.configPath = absoluteLabel(settings.configPath, settings.configPath);
    }
#ifdef WENDREL_VERSION
    status.version = WENDREL_VERSION;
#endif
    status.supervisorPid = kt::currentProcessId();
    status.supervisorStarted = std::chrono::system_clock::now();
    status.watched = settings.watchdogTimeout.count() > 0 || settings.readyNotify;
    return status;
}

void logLine(const std::string& line) {
    kt::logLine(line);
}

// The crash reports' warnings; when the default crash directory can not be written (another user's, or not this
// user's to make), the warning names the fix.
std::function<void(const std::string&)> reportsWarning(const Settings& settings) {
    if (settings.crashDirectory != kt::joinPathWithComponent(kt::systemTemporaryDirectory(), "Wendrel")) return logLine;
    return [](const std::string& line) {
        if (line.rfind("crash reports not written to ", 0) != 0) return kt::logLine(line);
        kt::logLine(line + "; set crash_directory in the configuration to a directory this user may write");
    };
}

// The most notify datagrams read for one wake-up: a flood of them never keeps the loop from its other work.
constexpr int kDatagramsPerWake = 64;

// After a failed read of the notify socket, the socket is not polled for a pause, which doubles with each failure in
// a row up to its cap: a socket that stays readable while every read fails never keeps the loop turning. What the
// app sends meanwhile waits in the socket.
constexpr milliseconds kNotifyReadPause{100};
constexpr milliseconds kNotifyReadPauseMax{5000};

WatchdogKeys watchdogKeys(const Settings& settings) {
    WatchdogKeys keys;
    keys.watchdogTimeout = settings.watchdogTimeout;
    keys.ready = settings.readyNotify ? Readiness::Notify : Readiness::Started;
    keys.startTimeout = settings.startTimeout;
    return keys;
}

// What a service manager above us gave us; taken out of our environment, so that the app never inherits it.
ManagerEnvironment takeManagerEnvironment() {
    ManagerEnvironment environment;
    environment.notifySocket = kt::takeEnvironmentVariable(kManagerVariables[0]);
    environment.watchdogUsec = kt::takeEnvironmentVariable(kManagerVariables[1]);
    environment.watchdogPid = kt::takeEnvironmentVariable(kManagerVariables[2]);
    environment.ownPid = kt::currentProcessId();
    return environment;
}

// Where the notify socket's directory may go, in order: the user's runtime directory, then the temporary one.
std::vector<std::string> socketParents() {
    std::vector<std::string> parents;
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"})
        if (const char* value = std::getenv(name)) parents.emplace_back(value);
    return parents;
}

class RelaunchLoop {
public:
    explicit RelaunchLoop(const Settings& settings)
        : settings_(settings),
          watcher_(watcherOptions(settings)),
          reports_(settings.crashDirectory, settings.maxReports, reportsWarning(settings)),
          batch_([this](const std::string& name, std::vector<ReportEntry> entries,
                        ReportOffsets& offsets) { return reports_.write(name, std::move(entries), &offsets); },
                 [this](const std::string& path) { status_.reportWritten(!path.empty()); },
                 [this](CrashEvent event, unsigned long long folded, Clock::time_point now) {
                     notifier_.notify(std::move(event), now, folded);
                 }),
          streak_(settings),
          tail_(kCrashReportTailBytes, kLineStartReach),
          status_(settings.statusFile, initialStatus(settings), logLine, {}, settings.statusInterval),
          notifier_(
              settings.onCrash, settings.appPath,
              settings.onCrash.empty() ? std::string() : absoluteLabel(settings.configPath, settings.configPath),
              logLine,
              [this](const std::string& program, const std::vector<std::string>& arguments,
                     const std::vector<std::string>& environment) {
                  return watcher_.startHelper(program, arguments, environment);
              },
              [this](long long id) { watcher_.killHelper(id); }, settings.onCrashTimeout),
          watchdog_(watchdogKeys(settings)),
          manager_(takeManagerEnvironment(), kt::sendNotifyDatagram, logLine, Clock::now()) {}

    ~RelaunchLoop() {
        try {
            // Left early (by an exception): the held report is written, and nobody is told of it.
            batch_.flush(Clock::now(), false);
        } catch (...) {
            // Reports never stop supervision, nor its end.
        }
    }
    RelaunchLoop(const RelaunchLoop&) = delete;
    RelaunchLoop& operator=(const RelaunchLoop&) = delete;

    int run() {
        if (!openNotifySocket()) return kExitSystemError;
        tendSideConcerns(Clock::now());  // the status file's first state: starting
        startApp();
        while (phase_ != Phase::Over) {
            // Done before every wait: in a crash loop, the wait may never time out.
            tendSideConcerns(Clock::now());
            Deadline wakeAt = earlier(earlier(deadline_, batch_.due()), earlier(status_.due(), notifier_.due()));
            wakeAt = earlier(wakeAt, earlier(phase_ == Phase::Running ? watchdog_.due() : std::nullopt, manager_.due()));
            wakeAt = earlier(wakeAt, earlier(readAgainAt_, reports_.due()));
            const kt::WatchEvent event = watcher_.wait(wakeAt);
            if (event.kind == kt::WatchEvent::Kind::Readable) readNotifications();
            switch (phase_) {
                case Phase::Running: running(event); break;
                case Phase::Stopping: stopping(event); break;
                case Phase::Pausing: pausing(event); break;
                case Phase::DrainingToStart: drainingToStart(event); break;
                case Phase::DrainingToExit: drainingToExit(event); break;
                case Phase::LastCall: lastCall(event); break;
                case Phase::Over: break;
            }
        }
        // A listing of a large crash directory still under way removes what max_reports no longer keeps.
        reports_.finishListing();
        status_.flush(Clock::now());
        return exitStatus_;
    }

private:
    enum class Phase { Running, Stopping, Pausing, DrainingToStart, DrainingToExit, LastCall, Over };

    // The current run: from its start until the next one.
    struct Run {
        long long pid = 0;  // also its process group's id
        unsigned long long number = 0;
        Clock::time_point started;
        std::chrono::system_clock::time_point startedAt;
        std::vector<int> passedOn;  // signals passed on to it
        bool hangUpPassedOn = false;
        int stopSignal = 0;    // the stop passed on to it, once Stopping
        Deadline stopKillAt;   // when that stop's timeout ends, also for what the run leaves behind
        bool killed = false;   // killed at the end of the stop's timeout (or of a hang's)
        bool killedForHang = false;  // killed at the end of the wait that followed watchdog_signal
        Deadline hangKillAt;   // once found hung, until killed: when the wait after watchdog_signal ends
        bool stopped = false;  // stopped from outside (SIGSTOP, SIGTSTP, ...), not continued yet
        std::optional<std::string> hang;  // why it was found hung ("hung: no WATCHDOG=1 for 1.0 s"), once it was
    };

    static kt::ChildWatcher::Options watcherOptions(const Settings& settings) {
        kt::ChildWatcher::Options options;
        options.stopSignals = settings.stopSignals;
        options.reapAllChildren = settings.reapOrphans;
        options.adoptOrphans = settings.processGroup;  // so that a run's leftovers are seen to end
        options.keptPipes = kKeptPipes;
        // A fatal exit stops the app as a stop signal would.
        options.fatalStopTo = settings.processGroup ? kt::Recipient::AppGroup : kt::Recipient::App;
        options.fatalStopTimeout = *stopWait(settings.stopTimeout, AfterStop::Other);
        return options;
    }

    kt::Recipient recipient() const { return settings_.processGroup ? kt::Recipient::AppGroup : kt::Recipient::App; }

    // --- Phases ----------------------------------------------------------------

    // Every change of phase goes through here, with the deadline the new phase waits for.
    void enter(Phase phase, Deadline deadline = std::nullopt) {
        phase_ = phase;
        deadline_ = deadline;
        status_.phaseChanged(standing());
        manager_.status(managerStatus());
    }

    // The app was stopped from outside, or continued: not an end; the status file says it, and one log line.
    void appStopChanged(const kt::WatchEvent& event) {
        if (event.stopped == run_.stopped) return;
        run_.stopped = event.stopped;
        const std::string which = "run " + std::to_string(run_.number) + " (pid " + std::to_string(run_.pid) + ")";
        kt::logLine(which + (event.stopped
                               ? " stopped by SIG" + kt::signalName(event.signal) + "; waiting for it to continue"
                               : " continued"));
        status_.phaseChanged(standing());
    }

    // The phase's deadline has come (for a wait that timed out).
    bool phaseDeadlinePassed() const { return deadline_ && *deadline_ <= Clock::now(); }

    void running(const kt::WatchEvent& event) {
        switch (event.kind) {
            case kt::WatchEvent::Kind::Signal:
                passOn(event.signal, event.request);
                if (event.request == kt::SignalRequest::HangUp) run_.hangUpPassedOn = true;
                if (event.request == kt::SignalRequest::Stop) {
                    stopped_ = true;
                    limitCallToStop();
                    stopBegun();
                    run_.stopSignal = event.signal;
                    if (auto wait = stopWait(settings_.stopTimeout, AfterStop::AppEnd))
                        run_.stopKillAt = Clock::now() + *wait;
                    // A run already found hung keeps its own SIGKILL when that comes first: a stop never gives a
                    // hung run more time (with stop_timeout=0, none would come at all).
                    enter(Phase::Stopping, earlier(run_.stopKillAt, run_.hangKillAt));
                }
                break;
            case kt::WatchEvent::Kind::ChildEnded: appEnded(event.termination, event.endedInForeground); break;
            case kt::WatchEvent::Kind::ErrorOutput: tail_.append(event.bytes); break;
            case kt::WatchEvent::Kind::HelperEnded: helperEnded(event); break;
            case kt::WatchEvent::Kind::StopChanged: appStopChanged(event); break;
            case kt::WatchEvent::Kind::TimedOut:
                // A hung run that outlived its signal's wait is killed.
                if (!run_.hang || !phaseDeadlinePassed()) break;
                killForHang();
                deadline_.reset();
                break;
            case kt::WatchEvent::Kind::GroupEnded:
            case kt::WatchEvent::Kind::Readable: break;
        }
    }

    void stopping(const kt::WatchEvent& event) {
        switch (event.kind) {
            case kt::WatchEvent::Kind::Signal: passOn(event.signal, event.request); break;
            case kt::WatchEvent::Kind::ChildEnded: stoppedAppEnded(event.termination); break;
            case kt::WatchEvent::Kind::TimedOut:
                if (!phaseDeadlinePassed()) break;
                if (run_.hangKillAt && *run_.hangKillAt <= Clock::now()) {
                    killForHang();  // found hung before the stop, and its wait ran out first
                } else {
                    // The stop's timeout ran out: the app (or its group) is killed, which is no crash.
                    watcher_.kill(recipient());
                    run_.killed = true;
                }
                deadline_.reset();
                break;
            case kt::WatchEvent::Kind::ErrorOutput: tail_.append(event.bytes); break;
            case kt::WatchEvent::Kind::HelperEnded: helperEnded(event); break;
            case kt::WatchEvent::Kind::StopChanged: appStopChanged(event); break;
            case kt::WatchEvent::Kind::GroupEnded:
            case kt::WatchEvent::Kind::Readable: break;
        }
    }

    void pausing(const kt::WatchEvent& event) {
        switch (event.kind) {
            case kt::WatchEvent::Kind::Signal:
                // No app to pass it on to. A stop or a hang-up ends supervision at once.
                if (event.request != kt::SignalRequest::PassOn) {
                    stoppedWhileNoAppRan(event.signal);
                    finish();
                }
                break;
            case kt::WatchEvent::Kind::TimedOut:
                if (phaseDeadlinePassed()) startApp();
                break;
            case kt::WatchEvent::Kind::ErrorOutput: tail_.append(event.bytes); break;
            case kt::WatchEvent::Kind::HelperEnded: helperEnded(event); break;
            case kt::WatchEvent::Kind::ChildEnded:
            case kt::WatchEvent::Kind::StopChanged:
            case kt::WatchEvent::Kind::GroupEnded:
            case kt::WatchEvent::Kind::Readable: break;
        }
    }

    void drainingToStart(const kt::WatchEvent& event) {
        switch (event.kind) {
            case kt::WatchEvent::Kind::Signal:
                if (event.request == kt::SignalRequest::PassOn) break;
                // Drained for a next start that is now not wanted: the exit follows instead.
                stoppedWhileNoAppRan(event.signal);
                enter(Phase::DrainingToExit);
                break;
            case kt::WatchEvent::Kind::GroupEnded:
                if (event.group == drainedGroup_) pauseUntil(nextStart_);
                break;
            case kt::WatchEvent::Kind::ErrorOutput: tail_.append(event.bytes); break;
            case kt::WatchEvent::Kind::HelperEnded: helperEnded(event); break;
            case kt::WatchEvent::Kind::ChildEnded:
            case kt::WatchEvent::Kind::StopChanged:
            case kt::WatchEvent::Kind::TimedOut:
            case kt::WatchEvent::Kind::Readable: break;
        }
    }

    void drainingToExit(const kt::WatchEvent& event) {
        switch (event.kind) {
            case kt::WatchEvent::Kind::Signal:
                // A stop while draining for the exit: the group is killed now, not at its time.
                if (event.request == kt::SignalRequest::Stop) {
                    watcher_.endGroup(drainedGroup_, Clock::now());
                    limitCallToStop();
                }
                break;
            case kt::WatchEvent::Kind::GroupEnded:
                if (event.group == drainedGroup_) finish();
                break;
            case kt::WatchEvent::Kind::ErrorOutput: tail_.append(event.bytes); break;
            case kt::WatchEvent::Kind::HelperEnded: helperEnded(event); break;
            case kt::WatchEvent::Kind::ChildEnded:
            case kt::WatchEvent::Kind::StopChanged:
            case kt::WatchEvent::Kind::TimedOut:
            case kt::WatchEvent::Kind::Readable: break;
        }
    }

    void lastCall(const kt::WatchEvent& event) {
        switch (event.kind) {
            case kt::WatchEvent::Kind::HelperEnded: helperEnded(event); break;
            case kt::WatchEvent::Kind::Signal:
                // A stop signal now shortens the wait as one before would have.
                if (event.request != kt::SignalRequest::PassOn) limitCallToStop();
                break;
            case kt::WatchEvent::Kind::ErrorOutput:
            case kt::WatchEvent::Kind::ChildEnded:
            case kt::WatchEvent::Kind::StopChanged:
            case kt::WatchEvent::Kind::GroupEnded:
            case kt::WatchEvent::Kind::Readable:
            case kt::WatchEvent::Kind::TimedOut: break;  // the notifier kills the call at its time
        }
        if (notifier_.idle()) enter(Phase::Over);
    }

    // --- Actions ---------------------------------------------------------------

    // Starts the app; a failed start is reported, and followed as afterEnd says.
    void startApp() {
        long long pid = 0;
        try {
            pid = watcher_.start(settings_.appPath, settings_.arguments, appEnvironment_);
        } catch (const kt::StartError& failure) {
            startFailed(failure);
            return;
        }
        streak_.runStarted();
        const unsigned long long number = run_.number + 1;
        run_ = Run();
        run_.pid = pid;
        run_.number = number;
        run_.started = Clock::now();
        run_.startedAt = std::chrono::system_clock::now();
        status_.runStarted(number, run_.startedAt);
        watchdog_.runStarted(run_.started);
        appSaid();
        enter(Phase::Running);
        if (watchdog_.ready()) runReady();
        // The held report of the previous run is written once this one has gone for a while.
        batch_.runStarted(run_.started);
    }

    // Kept out of startApp: inlined, its report's temporaries would make every start's stack frame larger.
    [[gnu::noinline]] void startFailed(const kt::StartError& failure) {
        // As a shell says it: 127 for a file that is not there, 126 for one that can not be run.
        const Ending ending{EndKind::FailedStart, failure.fileNotFound() ? kExitNotFound : kExitNotRunnable,
                            milliseconds(0)};
        const AfterEnd after = afterEnd(ending, settings_, streak_);
        streak_ = after.streak;
        lastEnd_ = "a failed start";
        status_.startFailed();
        holdReport(failedStartEntry(failure.what()), kt::currentLocalDateText(),
                   CrashEvent{CrashEvent::Kind::FailedStart, std::string(), failure.what(), run_.number + 1, 0});
        const bool told = tellFailedStart(failure.what());
        if (after.next != AfterEnd::Next::Restart) {
            if (told) kt::logLine(std::string(failure.what()) + "; not trying again (restart=never)");
            exitStatus_ = after.status;
            finish();
            return;
        }
        if (told)
            kt::logLine(std::string(failure.what()) + "; next try in " + secondsText(after.pause, SecondsForm::Short));
        pauseUntil(Clock::now() + after.pause);
    }

    // Whether the failed start `reason` is logged in full. With log=restarts, each is; otherwise, whatever log
    // says, the first of a streak and each change of its reason are, and then one line a minute says that the
    // streak goes on ("still cannot start ...; 27 tries"), so that an app that can never start is never silent.
    bool tellFailedStart(const std::string& reason) {
        const auto now = Clock::now();
        const bool news = streak_.failedStarts == 1 || reason != failedStartReason_;
        failedStartReason_ = reason;
        if (news || settings_.logRestarts) {
            failedStartToldAt_ = now;
            return true;
        }
        if (now - failedStartToldAt_ >= settings_.failedStartReminder) {
            failedStartToldAt_ = now;
            kt::logLine("still " + reason + "; " + std::to_string(streak_.failedStarts) + " tries");
        }
        return false;
    }

    // The running app ended, with no stop passed on to it.
    void appEnded(const kt::Termination& end, bool endedInForeground) {
        const milliseconds lasted = runLength();
        // A hung run's end is a failed one, whatever its status.
        const bool hung = run_.hang.has_value();
        const bool clean = !hung && !end.bySignal &&
                           std::find(settings_.cleanExitCodes.begin(), settings_.cleanExitCodes.end(), end.number) !=
                               settings_.cleanExitCodes.end();
        // An end asked for: by a hang-up, or by an interrupt typed at the terminal.
        const bool asked = !hung && ((end.byHangUp() && (run_.hangUpPassedOn || endedInForeground)) ||
                                     (end.byTerminalInterrupt() && endedInForeground));
        const bool crashed = !clean && !asked;
        const EndKind kind = asked ? EndKind::Asked : clean ? EndKind::Clean : EndKind::Crash;
        // Up counts from readiness: restart_reset_after is measured from READY=1 with ready=notify.
        const milliseconds up = watchdog_.readySince() ? std::chrono::duration_cast<milliseconds>(
                                                             Clock::now() - *watchdog_.readySince())
                                                       : milliseconds(0);
        watchdog_.runEnded();
        lastEnd_ = run_.hang ? *run_.hang : end.description();
        const AfterEnd after = afterEnd(Ending{kind, end.shellStatus(), up}, settings_, streak_);
        streak_ = after.streak;
        status_.runEnded(std::chrono::system_clock::now(), end.bySignal, end.number, crashed,
                         after.next == AfterEnd::Next::Restart);
        if (asked) stopped_ = true;
        if (hung)
            reportHang(end, lasted);
        else if (crashed)
            holdReport(endEntry(end, lasted), kt::currentLocalDateText(), crashEvent(end));
        else
            tail_.take();
        const auto now = Clock::now();
        switch (after.next) {
            case AfterEnd::Next::Exit:
                if (settings_.logRestarts && !clean)
                    kt::logLine(endedText(end, lasted) + (asked ? ", as asked; not starting it again"
                                                                : "; not starting it again (restart=never)"));
                drainThenExit(after.status, now + kLeftoverGrace);
                break;
            case AfterEnd::Next::GiveUp: {
                std::string note = "Wendrel gave up after " + restartsText(streak_.restarts) +
                                   " in a row; the last run's end: " + end.description() + "\n";
                gaveUp_ = true;
                CrashEvent gaveUp = crashEvent(end);
                gaveUp.kind = CrashEvent::Kind::GaveUp;
                holdReport(textEntry(note), crashed ? batch_.name() : kt::currentLocalDateText(), gaveUp);
                if (settings_.logRestarts)
                    kt::logLine(endedText(end, lasted) + "; giving up after " + restartsText(streak_.restarts) +
                                " in a row");
                drainThenExit(after.status, now + kLeftoverGrace);
                break;
            }
            case AfterEnd::Next::Restart:
                if (settings_.logRestarts)
                    kt::logLine(endedText(end, lasted) +
                                (after.pause.count() > 0
                                     ? "; next start in " + secondsText(after.pause, SecondsForm::Short)
                                     : "; starting it again"));
                drainThenStart(now + after.pause, now + kLeftoverGrace);
                break;
        }
    }

    // The app ended after a stop was passed on to it. A run found hung before the stop came is reported as hung
    // however it ended (by watchdog_signal, by the stop, or by either's SIGKILL); one found hung after it can not
    // be, since a stop ends the watchdog's judging.
    void stoppedAppEnded(const kt::Termination& end) {
        const milliseconds lasted = runLength();
        watchdog_.runEnded();
        // A death by a signal nobody sent it is a crash, even while shutting down.
        const bool sent = std::find(run_.passedOn.begin(), run_.passedOn.end(), end.number) != run_.passedOn.end() ||
                          (run_.killed && end.byKill());
        const AfterEnd after = afterEnd(Ending{EndKind::Stopped, end.shellStatus(), lasted}, settings_, streak_);
        const bool hung = run_.hang.has_value();
        const bool crashed = hung || (end.bySignal && !sent);
        status_.runEnded(std::chrono::system_clock::now(), end.bySignal, end.number, crashed, false);
        if (hung)
            reportHang(end, lasted);
        else if (crashed)
            holdReport(endEntry(end, lasted), kt::currentLocalDateText(), crashEvent(end));
        else
            tail_.take();
        if (settings_.logRestarts)
            kt::logLine("stopped by " + kt::signalName(run_.stopSignal) + ": " + endedText(end, lasted));
        // The stop's timeout counts from when the stop was passed on, also for what the run left behind.
        const auto now = Clock::now();
        drainThenExit(after.status, run_.stopKillAt ? std::max(now, *run_.stopKillAt)
                                                    : now + *stopWait(settings_.stopTimeout, AfterStop::Other));
    }

    // With process groups, the ended run's group is drained first: asked to end, and killed at `killAt`. Then, or
    // at once without process groups, comes the next start at `startAt`.
    void drainThenStart(Clock::time_point startAt, Clock::time_point killAt) {
        nextStart_ = startAt;
        if (drain(killAt))
            enter(Phase::DrainingToStart);
        else
            pauseUntil(startAt);
    }

    // As drainThenStart, with the exit with `status` after it.
    void drainThenExit(int status, Clock::time_point killAt) {
        exitStatus_ = status;
        if (drain(killAt))
            enter(Phase::DrainingToExit);
        else
            finish();
    }

    // Asks the ended run's process group to end, killed at `killAt`; false without process groups.
    bool drain(Clock::time_point killAt) {
        if (!settings_.processGroup) return false;
        drainedGroup_ = run_.pid;
        watcher_.endGroup(drainedGroup_, killAt);
        return true;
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
        limitCallToStop();
        manager_.stopping();
        if (settings_.logRestarts) kt::logLine("stopped by " + kt::signalName(signal) + " while no app ran");
        exitStatus_ = kt::shellStatusOfSignal(signal);
    }

    // Supervision is over: the held report is written and told of, and the on_crash call that runs or waits gets
    // its time (after a stop, what is left of the stop's; otherwise one call's time for all of them).
    void finish() {
        const auto now = Clock::now();
        batch_.flush(now);
        notifier_.finishBy(stopped_ ? Deadline(now + *stopWait(settings_.stopTimeout, AfterStop::Other)) : std::nullopt,
                           now);
        enter(notifier_.idle() ? Phase::Over : Phase::LastCall);
    }

    // A stop came: the on_crash call that runs or waits shares the stop's time with the app, counted from now (the
    // first stop's), not a time of its own after the app's end.
    void limitCallToStop() {
        const auto now = Clock::now();
        notifier_.finishBy(now + *stopWait(settings_.stopTimeout, AfterStop::Other), now);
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
        if (run_.killedForHang && end.byKill())
            return "killed with SIGKILL " + secondsText(*stopWait(settings_.stopTimeout, AfterStop::Other),
                                                        SecondsForm::Short) + " after SIG" +
                   kt::signalName(hangSignal());
        if (run_.killed && end.byKill())
            return "killed with SIGKILL after stop_timeout " + secondsText(settings_.stopTimeout, SecondsForm::Short);
        return end.description();
    }

    // --- Crash reports and on_crash ----------------------------------------------

    ReportEntry endEntry(const kt::Termination& end, milliseconds lasted) {
        RunEnd entry;
        entry.errorBytes = tail_.wrote();
        entry.errorOutput = tail_.take();
        entry.howItEnded = run_.hang ? howItEnded(end) : end.description();
        entry.appPath = settings_.appPath;
        entry.appPid = run_.pid;
        entry.run = run_.number;
        entry.started = kt::localDateTextAt(run_.startedAt);
        entry.lasted = lasted;
        entry.supervisorPid = ownPid_;
        entry.supervisorStarted = supervisorStartedText();
        return entry;
    }

    ReportEntry failedStartEntry(std::string reason) const {
        FailedStart start;
        start.reason = std::move(reason);
        start.appPath = settings_.appPath;
        start.supervisorPid = ownPid_;
        start.supervisorStarted = supervisorStartedText();
        start.triesInRow = streak_.failedStarts;
        start.when = kt::currentLocalDateText();
        return start;
    }

    static ReportEntry textEntry(std::string text) { return text; }

    // The supervisor's start as report lines say it; made at the first report, which is when the time zone is
    // loaded (a supervisor that never reports never pays for it).
    const std::string& supervisorStartedText() const {
        if (supervisorStarted_.empty()) supervisorStarted_ = kt::localDateTextAt(supervisorStartedAt_);
        return supervisorStarted_;
    }

    // Holds an entry for the report `name`, with the event on_crash is told of once the report is written.
    void holdReport(ReportEntry entry, const std::string& name, std::optional<CrashEvent> event) {
        batch_.hold(name, std::move(entry), std::move(event), Clock::now());
    }

    // The report of a hung run's end says why first; then how the run ended, and what it wrote while dying. Its
    // on_crash event is "hung".
    void reportHang(const kt::Termination& end, milliseconds lasted) {
        holdReport(textEntry(*run_.hang + "\n"), kt::currentLocalDateText(), std::nullopt);
        CrashEvent event = crashEvent(end);
        event.kind = CrashEvent::Kind::Hung;
        event.howItEnded = *run_.hang + "; " + howItEnded(end);
        holdReport(endEntry(end, lasted), batch_.name(), std::move(event));
    }

    CrashEvent crashEvent(const kt::Termination& end) const {
        return CrashEvent{CrashEvent::Kind::Crash, std::string(), end.description(), run_.number, run_.pid};
    }

    void helperEnded(const kt::WatchEvent& event) {
        if (notifier_.isCall(event.helper)) notifier_.callEnded(event.termination, Clock::now());
    }

    // --- Readiness and the watchdog ----------------------------------------------------

    // Opens the socket apps speak to, when the keys ask for it, and makes the app's environment name it. False
    // (logged) when it can not be opened: the keys could not be kept.
    bool openNotifySocket() {
        if (!watchdog_.listens()) return true;
        std::string failure;
        socket_ = kt::NotifySocket::open(socketParents(), failure);
        if (!socket_) {
            kt::logLine("cannot open the socket for the app's READY=1 and WATCHDOG=1: " + failure);
            return false;
        }
        watcher_.watchReadable(socket_->pollDescriptor());
        // WATCHDOG_PID is left out: the app's id is not known before it is started, and without the variable the
        // app takes the timeout as its own.
        appEnvironment_.push_back("NOTIFY_SOCKET=" + socket_->path());
        if (watchdog_.appTimeout().count() > 0)
            appEnvironment_.push_back("WATCHDOG_USEC=" + std::to_string(watchdog_.appTimeout().count()));
        return true;
    }

    // Reads the datagrams that wait, a bounded number of them; only the running app's process tree is heard.
    void readNotifications() {
        if (!socket_) return;
        const auto now = Clock::now();
        for (int i = 0; i < kDatagramsPerWake; ++i) {
            kt::NotifyDatagram datagram;
            std::string failure;
            const kt::NotifySocket::Outcome outcome = socket_->receive(datagram, failure);
            if (outcome == kt::NotifySocket::Outcome::Failed) {
                pauseReading(now, failure);
                return;
            }
            readPauses_.reset();
            if (outcome == kt::NotifySocket::Outcome::NoneWaiting) return;
            if (phase_ != Phase::Running && phase_ != Phase::Stopping) continue;  // no run to speak for
            if (datagram.senderPid &&
                !kt::isInProcessTree(*datagram.senderPid, run_.pid, settings_.processGroup ? run_.pid : 0)) {
                if (strangers_++ == 0)
                    kt::logLine("a process outside the app's tree (pid " + std::to_string(*datagram.senderPid) +
                                ") wrote to the notify socket; its messages are dropped");
                continue;
            }
            if (outcome == kt::NotifySocket::Outcome::TooLarge) {
                if (!tooLargeLogged_)
                    kt::logLine("the app sent a notify datagram of more than " +
                                std::to_string(kt::kNotifyDatagramLimit) + " bytes; such datagrams are dropped");
                tooLargeLogged_ = true;
                continue;
            }
            const std::optional<NotifyMessage> message = parseNotifyMessage(datagram.bytes);
            if (!message) {
                if (!notTextLogged_)
                    kt::logLine("the app sent a notify datagram that is not text (a NUL byte, or not UTF-8); such "
                                "datagrams are dropped");
                notTextLogged_ = true;
                continue;
            }
            if (message->mainPid && !mainPidLogged_) {
                mainPidLogged_ = true;
                kt::logLine("MAINPID= from the app ignored: Wendrel watches the process it started");
            }
            if (watchdog_.message(*message, now)) runReady();
            appSaid();
        }
    }

    // A read of the notify socket failed: it is not polled until a pause has passed. Said once.
    void pauseReading(Clock::time_point now, const std::string& failure) {
        if (!receiveFailureLogged_)
            kt::logLine("cannot read the app's notify socket: " + failure + "; reading it again after a pause (up to " +
                        secondsText(kNotifyReadPauseMax, SecondsForm::Short) + ")");
        receiveFailureLogged_ = true;
        watcher_.watchReadable(-1);
        readAgainAt_ = now + readPauses_.next();
    }

    // Polls the notify socket again once the pause after a failed read has passed.
    void resumeReading(Clock::time_point now) {
        if (readAgainAt_ && *readAgainAt_ <= now) pollSocketAgain();
    }

    // Ends the pause after a failed read: the notify socket is polled again.
    void pollSocketAgain() {
        readAgainAt_.reset();
        watcher_.watchReadable(socket_->pollDescriptor());
    }

    // The run became ready.
    void runReady() {
        manager_.ready(managerStatus());
        status_.phaseChanged(standing());  // starting no more
        appSaid();
    }

    // What the run said, for the status file.
    void appSaid() {
        const Deadline ping = watchdog_.lastPing();
        status_.appSaid(watchdog_.ready(), ping ? std::optional(wallClockAt(*ping)) : std::nullopt,
                        watchdog_.status());
    }

    // The state as the service manager above is told it: "running, run 3", "pausing 4 s after exit status 3".
    std::string managerStatus() const {
        const std::string runText = ", run " + std::to_string(run_.number);
        switch (phase_) {
            case Phase::Running: return (watchdog_.starting() ? "starting" : "running") + runText;
            case Phase::Stopping:
            case Phase::DrainingToExit: return "stopping";
            case Phase::Pausing:
            case Phase::DrainingToStart: {
                const Clock::time_point next = phase_ == Phase::Pausing && deadline_ ? *deadline_ : nextStart_;
                // In tenths, rounded up: the pause just begun is said as it was set.
                const auto pause = std::chrono::duration_cast<milliseconds>(
                    std::chrono::ceil<std::chrono::duration<long long, std::deci>>(next - Clock::now()));
                return "pausing " + secondsText(std::max(pause, milliseconds(0)), SecondsForm::Short) + " after " +
                       lastEnd_;
            }
            case Phase::LastCall:
            case Phase::Over: break;
        }
        return gaveUp_ ? "gave up" : "ended";
    }

    // watchdog_signal (ABRT when the settings were not read from a file).
    int hangSignal() const {
        return settings_.watchdogSignal.empty() ? kt::signalFromName("ABRT").value_or(6)
                                                : settings_.watchdogSignal.front();
    }

    // A stop begins: no hang is judged any more.
    void stopBegun() {
        watchdog_.stopBegun();
        manager_.stopping();
    }

    // Ends a run the watchdog found hung: its signal now, SIGKILL after stop_timeout (2 s when 0).
    void checkHang(Clock::time_point now) {
        if (phase_ != Phase::Running || run_.hang) return;
        std::optional<std::string> reason = watchdog_.hung(now);
        if (!reason) return;
        if (readAgainAt_) {
            // Pings may wait unread in the socket while its reading pauses after a failed read: read it first.
            pollSocketAgain();
            readNotifications();
            if (!(reason = watchdog_.hung(now))) return;
        }
        run_.hang = std::move(reason);
        status_.runHung();
        const int signal = hangSignal();
        if (settings_.logRestarts)
            kt::logLine("run " + std::to_string(run_.number) + " (pid " + std::to_string(run_.pid) + ") " +
                        *run_.hang + "; ending it with SIG" + kt::signalName(signal));
        watcher_.passOnStop(signal, recipient());
        run_.hangKillAt = now + *stopWait(settings_.stopTimeout, AfterStop::Other);
        deadline_ = run_.hangKillAt;
    }

    // The wait after watchdog_signal ran out: the hung run (or its group) is killed.
    void killForHang() {
        watcher_.kill(recipient());
        run_.killed = run_.killedForHang = true;
        run_.hangKillAt.reset();
    }

    // --- Status file and side concerns -----------------------------------------------

    // What the status file says of the current phase: each phase is one state of it.
    Standing standing() const {
        Standing standing;
        standing.restartsInRow = streak_.restarts;
        switch (phase_) {
            case Phase::Running:
                standing.state = run_.stopped            ? SupervisionState::Stopped
                                 : watchdog_.starting() ? SupervisionState::Starting
                                                        : SupervisionState::Running;
                standing.appPid = run_.pid;
                break;
            case Phase::Stopping:
                standing.state = SupervisionState::Stopping;
                standing.appPid = run_.pid;
                break;
            case Phase::Pausing:
                standing.state = SupervisionState::Pausing;
                if (deadline_) standing.nextStart = wallClockAt(*deadline_);
                break;
            case Phase::DrainingToStart:
                standing.state = SupervisionState::Pausing;
                standing.nextStart = wallClockAt(nextStart_);
                break;
            case Phase::DrainingToExit: standing.state = SupervisionState::Stopping; break;
            case Phase::LastCall:
            case Phase::Over:
                standing.state = gaveUp_ ? SupervisionState::GaveUp : SupervisionState::Ended;
                standing.exitStatus = exitStatus_;
                break;
        }
        return standing;
    }

    // Does what the side concerns have due at `now`.
    void tendSideConcerns(Clock::time_point now) {
        checkHang(now);
        resumeReading(now);
        manager_.deadlineReached(now);
        batch_.deadlineReached(now);
        notifier_.deadlineReached(now);
        status_.deadlineReached(now);
        reports_.listingStep();
    }

    const Settings& settings_;
    // When this supervisor started, for reports: as a local date text only once a report needs it, since the first
    // local date loads the time zone (a file read, and C library code and tables no idle supervisor needs).
    const std::chrono::system_clock::time_point supervisorStartedAt_ = std::chrono::system_clock::now();
    mutable std::string supervisorStarted_;
    const long long ownPid_ = kt::currentProcessId();  // asked once: every report entry names it
    kt::ChildWatcher watcher_;
    CrashReports reports_;
    ReportBatch batch_;

    // The phase, with its deadline; for the draining phases, the group drained and (DrainingToStart) the next start.
    Phase phase_ = Phase::Pausing;
    Deadline deadline_;
    long long drainedGroup_ = 0;
    Clock::time_point nextStart_;
    int exitStatus_ = 0;  // from DrainingToExit on

    Run run_;
    Streak streak_;
    // The streak of failed starts as the log last told it: its reason, and when.
    std::string failedStartReason_;
    Clock::time_point failedStartToldAt_;
    ErrorTail tail_;

    // How supervision ends: by a stop (a stop signal, or an end asked for), or by giving up.
    bool stopped_ = false;
    bool gaveUp_ = false;

    StatusFile status_;
    CrashNotifier notifier_;  // after the watcher, whose helpers it kills when it goes

    Watchdog watchdog_;
    ManagerNotifier manager_;
    std::optional<kt::NotifySocket> socket_;
    std::vector<std::string> appEnvironment_;  // what the app's environment gets besides ours
    std::string lastEnd_;                      // how the last run ended, for the manager's status line
    unsigned long long strangers_ = 0;  // datagrams from outside the app's tree, dropped
    bool mainPidLogged_ = false;
    bool tooLargeLogged_ = false;
    bool notTextLogged_ = false;
    bool receiveFailureLogged_ = false;
    DoublingPacer readPauses_{kNotifyReadPause, kNotifyReadPauseMax};  // after failed reads in a row
    Deadline readAgainAt_;  // while the socket is not polled after a failed read: when it is again
};

// The loop lives in static storage: on the stack its 2.5 KiB would put every wait below it a page deeper, a page
// the program's data page has room for. One loop at a time, as superviseApp runs one at a time.
class LoopStorage {
public:
    explicit LoopStorage(const Settings& settings) : loop_(*new (storage_) RelaunchLoop(settings)) {}
    ~LoopStorage() { loop_.~RelaunchLoop(); }
    LoopStorage(const LoopStorage&) = delete;
    LoopStorage& operator=(const LoopStorage&) = delete;
    RelaunchLoop& loop() { return loop_; }

private:
    alignas(RelaunchLoop) static unsigned char storage_[sizeof(RelaunchLoop)];
    RelaunchLoop& loop_;
};
alignas(RelaunchLoop) unsigned char LoopStorage::storage_[sizeof(RelaunchLoop)];

}  // namespace

int superviseApp(const Settings& settings) {
    kt::setProgramName("Wendrel");  // also when called without wendrelMain (the tests)
    LoopStorage storage(settings);
    RelaunchLoop& loop = storage.loop();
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
