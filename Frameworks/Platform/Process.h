// Child processes: start one, learn how it ended, carry its error output, and
// hand over the signals that come for the supervisor, all through one wait.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kt {

// How a child process ended.
struct Termination {
    bool bySignal = false;  // true: killed by signal `number`; false: exited with code `number`
    int number = 0;

    // The exit code, or the signal's number: never 0 for a death by signal.
    int status() const { return number; }
    // The status a shell would report: the exit code, or 128 + the signal's number.
    int shellStatus() const { return bySignal ? 128 + number : number; }
    // True for a death by the hang-up signal, or by the terminal's interrupt or quit.
    bool byHangUp() const;
    bool byTerminalInterrupt() const;
    // True for a death by SIGKILL.
    bool byKill() const;
    // "exit status 3", or "killed by signal 11 (Segmentation fault)".
    std::string description() const;
};

// The status a shell reports for a process ended by `signal`: 128 + its number.
int shellStatusOfSignal(int signal);

// Makes the C library's first use of a spawn's file actions now, to be called
// at the start of main: on glibc that use binds the library's own entry for
// realloc, whose resolver saves the processor's whole register state on the
// stack (2.7 KiB with AVX-512). Made deep in the relaunch loop, it would leave
// the stack of an idle supervisor a page larger for good.
void prepareSpawning() noexcept;

// Raised by ChildWatcher::start when the child cannot be started. what() names
// the path and the system's reason, e.g. "cannot start /x/app: No such file or directory".
class StartError : public std::runtime_error {
public:
    // `error`: the system's error number for the start (0 when it was not the file's fault).
    explicit StartError(const std::string& what, int error = 0) : std::runtime_error(what), error_(error) {}
    // True when the file was not there (or a directory on its path was not), as a shell's 127 says; false when it
    // was there but could not be run, or when the start failed for another reason.
    bool fileNotFound() const;

private:
    int error_;
};

// What a signal that came for the supervisor asks of it.
enum class SignalRequest {
    Stop,    // one of the stop signals: pass it on and end with the app
    HangUp,  // the hang-up signal (when it is not a stop signal): pass it on; the app decides
    PassOn,  // any other signal meant for the app: pass it on and go on
};

// Whom a signal is sent to: the running child alone, or its whole process group.
enum class Recipient { App, AppGroup };

// Something ChildWatcher::wait observed.
struct WatchEvent {
    enum class Kind {
        ErrorOutput,  // `bytes` arrived on the running child's standard error (already copied to ours)
        ChildEnded,   // the child ended as `termination` says; its output up to its end is all delivered
        Signal,       // `signal` came for us, asking `request`
        GroupEnded,   // nothing is left of process group `group`, which endGroup was asked to end
        HelperEnded,  // helper process `helper` (see startHelper) ended as `termination` says
        StopChanged,  // the running child was stopped (`stopped`, by `signal`) or continued (not `stopped`)
        TimedOut,     // the wait's deadline passed
        Readable,     // the descriptor given to watchReadable can be read
    };
    Kind kind = Kind::TimedOut;
    std::string_view bytes;  // valid until the next call of wait()
    Termination termination;
    bool endedInForeground = false;  // the child held the terminal's foreground when it ended
    bool stopped = false;            // StopChanged: the child is stopped now
    int signal = 0;
    SignalRequest request = SignalRequest::PassOn;
    long long group = 0;
    long long helper = 0;
};

// Watches one child at a time, in a process group of its own. Only one
// ChildWatcher may exist in a process: it owns the handlers of every signal it
// passes on, and puts back the dispositions it found when it is destroyed.
//
// Signals: every catchable signal is watched and reported, except those the
// system sends about this process itself (SIGCHLD, SIGPIPE, the synchronous
// ones such as SIGSEGV, SIGXCPU, SIGXFSZ) and the job-control stops (SIGTSTP,
// SIGTTIN, SIGTTOU), which keep their dispositions; but SIGPIPE and SIGXFSZ
// are ignored while the watcher lives, so that a failed write is an error
// and not our death, and the child gets them as they were found. A signal
// this process was started with ignored stays ignored and is not watched.
//
// Terminal: when this process is in the foreground of its controlling
// terminal, the terminal's foreground goes to the child's group while the
// child runs, and comes back when it ends; so keys typed at the terminal reach
// the child once, and it may read the terminal. When the child is stopped from
// the terminal (Ctrl-Z), this process takes the terminal back and stops too;
// when continued, it gives the terminal back and continues the child.
//
// Stops: a stop of the child from outside (SIGSTOP, SIGTSTP, ... sent to it)
// is reported as StopChanged, and so is its continuation; only a change from
// what was last reported, so that a stop and a continuation between two waits
// are one state, not two events. A stop is not an end. The stops the watcher
// itself undoes (a read of the terminal before it was handed over, a stop
// from the terminal that stops this process with it) are not reported.
//
// Error output: the child's standard error is a pipe; what arrives is copied
// to our standard error without ever blocking (see Log.h) and reported. When
// standard error does not keep up, the pipe is not read, so that the child
// waits in its own writes. When a child ends while processes it left behind
// still hold the pipe, the pipe is kept and copied until they close it (the
// last Options::keptPipes such pipes; the oldest is closed first).
//
// Process groups: an ended child stays unreaped (a zombie) until its group is
// ended (endGroup: until nothing live is left of the group, or its SIGKILL is
// sent), or, when nobody asks for that, until the next wait() or start().
// While it is unreaped, its process id, which is its group's id, can not be
// taken by another process, so that a signal to its group reaches only what
// it left. Orphans adopted after it wait for their reaping until then too.
//
// The child starts with the signal mask and ignored signals this process had
// when the watcher was created, its environment, working directory, and
// standard input and output. Every descriptor the watcher opens is close-on-exec.
//
// Helpers: besides the child, short-lived programs of the supervisor's own
// (the on_crash program) may run, each in a process group of its own, never
// in the terminal's foreground. Their ends are reported by the same wait, and
// never taken for an adopted orphan's.
class ChildWatcher {
public:
    struct Options {
        // Signals reported with SignalRequest::Stop.
        std::vector<int> stopSignals;
        // Reap every child that ends, not only the started one (for process 1,
        // which inherits orphans). Only the started one is reported.
        bool reapAllChildren = false;
        // Become the parent of what the child leaves behind when it ends, and
        // reap it, where the system allows (Linux); elsewhere such processes go
        // to process 1 as usual.
        bool adoptOrphans = false;
        // How many pipes of ended children are kept while processes they left
        // behind hold them open; beyond it the oldest is closed, dropping what it holds.
        std::size_t keptPipes = 0;
        // How exitFatally and stopAppForFatalExit stop the running child:
        // SIGTERM to it or to its group, SIGKILL once this time has passed.
        Recipient fatalStopTo = Recipient::App;
        std::chrono::milliseconds fatalStopTimeout{2000};
    };

    // Installs the handlers and the wake-up pipe. Throws std::system_error
    // when the system refuses them; nothing is left installed then.
    explicit ChildWatcher(const Options& options);
    // Restores the signal dispositions and closes every descriptor. A child
    // still running is left running.
    ~ChildWatcher();
    ChildWatcher(const ChildWatcher&) = delete;
    ChildWatcher& operator=(const ChildWatcher&) = delete;

    // Starts the executable at `path` (used as it stands: no search in PATH, no
    // shell) with argv[0] = `path` followed by `arguments`, byte for byte, as
    // the leader of a new process group. Returns its process id (also the
    // group's). Throws StartError when it cannot be started; nothing is left
    // open then. Requires that no child is running.
    // `environment`: "NAME=value" entries added to this process's environment,
    // or put in place of those of the same name, as startHelper's.
    long long start(const std::string& path, const std::vector<std::string>& arguments,
                    const std::vector<std::string>& environment = {});

    // Sends `signal` to the running child, or to its whole group; does nothing
    // when none runs (also once it has ended, before its end is reported).
    void passOn(int signal, Recipient to);
    // The same, then SIGCONT, so that a stopped child can act on the signal.
    void passOnStop(int signal, Recipient to);
    // Ends the running child, or its whole group, with SIGKILL.
    void kill(Recipient to);

    // Ends what is left of process group `group`, a former child's, once its
    // end has been reported: SIGTERM and SIGCONT now, SIGKILL at `killAt` if
    // anything live remains then. wait() reports GroupEnded once nothing live
    // is left of it (zombies are not: also when nothing was left at the
    // call), or shortly after the SIGKILL when what remains can only be dead
    // processes nobody collected.
    // Called again for the same group, an earlier `killAt` moves the kill earlier.
    void endGroup(long long group, std::chrono::steady_clock::time_point killAt);

    // Starts a helper: the executable at `path` (no search in PATH, no shell)
    // with argv[0] = `path` followed by `arguments`, and this process's
    // environment with the entries of `environment` ("NAME=value") added or
    // put in place of those of the same name. It leads a process group of its
    // own; its standard input is /dev/null, its standard output and error are
    // our standard error (as it is: a helper that writes more than a stalled
    // reader takes waits in its writes); its signal mask and dispositions are
    // the child's. It may run beside the child and other helpers. Returns its
    // id; wait() reports HelperEnded with that id once it ended, and it is
    // reaped then. Throws StartError as start() does; nothing is left open.
    long long startHelper(const std::string& path, const std::vector<std::string>& arguments,
                          const std::vector<std::string>& environment);
    // Kills a helper whose end has not been reported yet, and its process
    // group, with SIGKILL. Nothing for any other id.
    void killHelper(long long helper);

    // Blocks until something happens or `deadline` passes (no value: no limit).
    // Stop signals come first, then the child's output, then its end: every
    // byte the child wrote before it ended is reported before ChildEnded;
    // then a change of the child's stop, the ends of helpers, the end of groups.
    // Throws std::system_error when waiting itself fails.
    WatchEvent wait(std::optional<std::chrono::steady_clock::time_point> deadline);

    // Makes wait() also report Readable while descriptor `fd` can be read
    // (-1: none), after every other kind of event that is ready. The caller
    // owns the descriptor and reads it.
    void watchReadable(int fd);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Stops the child the watcher started, before a fatal exit, as a stop would:
// SIGTERM (and SIGCONT) to it or to its group (Options::fatalStopTo), then
// SIGKILL once Options::fatalStopTimeout has passed. With its group, what is
// left of the group is killed as soon as the child has ended: nobody will
// watch it after the exit. Returns once the child has ended and been
// collected; at once when no child of the watcher runs (also after the
// watcher is gone). Allocates nothing.
void stopAppForFatalExit() noexcept;

// The last resort of a fatal error, also when memory has run out: writes
// "<name>[PID]: fatal: " `what` and a newline (Log.h: setProgramName) to standard error through
// write(2) alone (waiting at most 100 ms for it), stops the app
// (stopAppForFatalExit) and ends the process with `status` at once, without
// running destructors or exit handlers. Allocates nothing.
[[noreturn]] void exitFatally(const char* what, int status) noexcept;

// True while process group `group` has a member that is not a zombie (one
// that runs, sleeps or is stopped): a group of only dead processes nobody has
// collected yet has ended. Where the system can not tell (see
// posix/system.h), every member counts, zombies too.
bool groupHasLiveMembers(long long group);

// True when this process is process 1 of its PID namespace.
bool isProcessOne();

// This process's id.
long long currentProcessId();

// The value of the environment variable `name` of this process, which is
// then removed from it, so that no process started later inherits it (the
// service manager's NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID are meant
// for us alone). No value when it was not set.
std::optional<std::string> takeEnvironmentVariable(const std::string& name);

}  // namespace kt
