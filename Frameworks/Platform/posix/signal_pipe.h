// Signals as events for one poll: a handler per watched signal that notes it
// and writes a byte to a wake-up pipe (SIGCHLD, where the system has one,
// blocked and read from a descriptor of its own instead), and the
// dispositions put back after. Internal to the child watcher.
//
// Mechanism only: which signals are stops is the caller's (the stop list it
// gives); this file only keeps the table.
#pragma once

#include <csignal>
#include <utility>
#include <vector>

namespace kt::posix {

class SignalPipe {
public:
    // Watches every signal a process may be asked something by (Signal.h:
    // isRequestSignal) that was not ignored when we started, and SIGCHLD.
    // Ignores SIGPIPE and SIGXFSZ for this process: a write that fails is an
    // error to handle, not a death. Blocks SIGTTOU: out of the terminal's
    // foreground, this process still writes and gives the foreground back.
    // Blocks SIGCHLD where it comes through childSignalDescriptor().
    // Throws std::system_error when the system refuses; nothing is left
    // installed then. Only one may exist at a time (std::logic_error).
    explicit SignalPipe(const std::vector<int>& stopSignals);
    // Puts back every disposition and the signal mask found, and closes the pipe.
    ~SignalPipe();
    SignalPipe(const SignalPipe&) = delete;
    SignalPipe& operator=(const SignalPipe&) = delete;

    // The read end to poll for POLLIN: a byte there means a signal came.
    int wakeDescriptor() const { return wakeRead_; }
    // Empties the wake-up pipe; take() says which signals came.
    void drain();
    // Where the system has one, a descriptor to poll for POLLIN that SIGCHLD
    // comes to instead of the wake-up pipe; -1 where it comes there.
    int childSignalDescriptor() const { return childSignalRead_; }
    // Reads what came to childSignalDescriptor(); take(SIGCHLD) says whether a SIGCHLD did.
    void readChildSignals();
    // True once for each arrival (arrivals before the call merge) of `signal`.
    static bool take(int signal);
    // Forgets an arrival of `signal` not yet taken.
    static void forget(int signal);

    // The signals with our handler, which the caller is told of, by number.
    const std::vector<int>& watched() const { return watched_; }
    bool isStop(int signal) const;

    // What a child starts with: the mask we had, and the signals we ignore that
    // were not ignored when we started, to be put back to their default.
    const sigset_t& originalMask() const { return originalMask_; }
    const sigset_t& resetInChild() const { return resetInChild_; }
    // Every signal with our handler: the watched ones and SIGCHLD.
    const sigset_t& handled() const { return handled_; }

private:
    bool install(int signal, void (*handler)(int), int flags);
    void restore();

    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    int childSignalRead_ = -1;
    sigset_t originalMask_;
    sigset_t resetInChild_;
    sigset_t handled_;
    std::vector<std::pair<int, struct sigaction>> savedActions_;  // dispositions to put back
    sigset_t restoreToDefault_;  // signals to put back to their default disposition
    std::vector<int> watched_;
    std::vector<int> stops_;
};

}  // namespace kt::posix
