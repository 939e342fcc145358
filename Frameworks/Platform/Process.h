// Child processes: start one, learn how it ended, carry its error output and
// the signals that ask the watcher to stop, all through one blocking wait.
#pragma once

#include <memory>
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
    // "exit status 3", or "killed by signal 11 (Segmentation fault)".
    std::string description() const;
};

// Decodes a status from waitpid(). Only exits and signal deaths reach here.
Termination decodeWaitStatus(int waitStatus);

// Raised by ChildWatcher::start when the child cannot be started. what() names
// the path and the system's reason, e.g. "cannot start /x/app: No such file or directory".
class StartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Something ChildWatcher::wait observed.
struct WatchEvent {
    enum class Kind {
        ErrorOutput,  // `bytes` arrived on the child's standard error
        ChildEnded,   // the child ended as `termination` says; its output is all delivered
        StopSignal,   // stop signal `signal` was delivered to this process
        TimedOut,     // the wait's time limit passed
    };
    Kind kind = Kind::TimedOut;
    std::string_view bytes;  // valid until the next call of wait()
    Termination termination;
    int signal = 0;
};

// Watches one child at a time. Only one ChildWatcher may exist in a process:
// it owns the process's handlers for SIGCHLD, SIGPIPE and the stop signals,
// and puts back the dispositions it found when it is destroyed.
//
// The child starts with the signal mask and dispositions this process had when
// the watcher was created, its environment, working directory, and standard
// input and output. Every descriptor the watcher opens is close-on-exec.
class ChildWatcher {
public:
    struct Options {
        // Signals reported as StopSignal events. A signal this process was
        // started with ignored stays ignored and is not watched.
        std::vector<int> stopSignals;
        // Connect the child's standard error to a pipe and report what it writes.
        bool captureErrorOutput = false;
        // Reap every child that ends, not only the started one (for process 1,
        // which inherits orphans). Only the started one is reported.
        bool reapAllChildren = false;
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
    // shell) with argv[0] = `path` followed by `arguments`, byte for byte.
    // Throws StartError when it cannot be started; nothing is left open then.
    // Requires that no child is running.
    void start(const std::string& path, const std::vector<std::string>& arguments);

    bool childRunning() const;
    // Sends `signal` to the running child; does nothing when none runs.
    void signalChild(int signal);

    // Blocks until something happens, or `timeoutMilliseconds` pass (-1: no limit).
    // Stop signals come first, then the child's output, then its end: every
    // byte the child wrote before it ended is reported before ChildEnded.
    // Throws std::system_error when waiting itself fails.
    WatchEvent wait(int timeoutMilliseconds);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// True when this process is process 1 of its PID namespace.
bool isProcessOne();

}  // namespace kt
