// The signal self-pipe and the dispositions (posix/signal_pipe.h). Mechanism:
// handlers that only note a signal and wake the one poll, and dispositions
// put back as found. Policy here, because it concerns this process alone and
// no caller could choose otherwise: SIGPIPE and SIGXFSZ are ignored (a failed
// write never kills the supervisor) while the child gets them as we found them.
#include "posix/signal_pipe.h"

#include "Signal.h"
#include "posix/descriptor.h"
#include "posix/system.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <unistd.h>
#ifdef KT_HAVE_SIGNALFD
#include <sys/signalfd.h>
#endif

#ifndef NSIG
#define NSIG 65
#endif

namespace kt::posix {

namespace {

// What the handler leaves for the poll: a flag per signal, and one byte on the
// wake-up pipe so that a blocked poll() returns.
volatile sig_atomic_t pendingSignals[NSIG];
volatile sig_atomic_t wakeWriteFd = -1;
bool pipeExists = false;

extern "C" void noteSignal(int signal) {
    int savedErrno = errno;
    if (signal > 0 && signal < NSIG) pendingSignals[signal] = 1;
    int fd = wakeWriteFd;
    if (fd >= 0) {
        char byte = 0;
        // A full pipe already holds a wake-up; the flag carries which signal it was.
        if (::write(fd, &byte, 1) < 0) {
        }
    }
    errno = savedErrno;
}

std::system_error systemError(const char* what) {
    return std::system_error(errno, std::generic_category(), what);
}

void blockOnly(int signal, int how) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::sigprocmask(how, &set, nullptr);
}

}  // namespace

SignalPipe::SignalPipe(const std::vector<int>& stopSignals) : stops_(stopSignals) {
    if (pipeExists) throw std::logic_error("only one ChildWatcher may exist at a time");
    sigemptyset(&resetInChild_);
    sigemptyset(&handled_);
    sigemptyset(&restoreToDefault_);
    if (::sigprocmask(SIG_BLOCK, nullptr, &originalMask_) != 0) throw systemError("sigprocmask");
    pipeExists = true;
    for (int signal = 0; signal < NSIG; ++signal) pendingSignals[signal] = 0;
    try {
        int ends[2];
        if (!makePipe(ends)) throw systemError("pipe");
        wakeRead_ = ends[0];
        wakeWrite_ = ends[1];
        if (!setNonBlocking(wakeRead_) || !setNonBlocking(wakeWrite_)) throw systemError("fcntl");
        wakeWriteFd = wakeWrite_;

        // Stops of the child are reported too: they matter while it holds the terminal.
        if (!install(SIGCHLD, noteSignal, SA_RESTART)) throw systemError("sigaction");
        // Writing to a reader that went away, or past the file-size limit, is an
        // error to handle, not a death.
        if (!install(SIGPIPE, SIG_IGN, 0) || !install(SIGXFSZ, SIG_IGN, 0)) throw systemError("sigaction");
        for (int signal = 1; signal < NSIG; ++signal) {
            if (!isRequestSignal(signal)) continue;  // about this process itself, or job control
            struct sigaction current;
            if (::sigaction(signal, nullptr, &current) != 0) continue;  // reserved by the C library
            if (current.sa_handler == SIG_IGN && !(current.sa_flags & SA_SIGINFO)) continue;
            if (install(signal, noteSignal, SA_RESTART)) watched_.push_back(signal);
        }
        // The end of a child must always reach us, whatever mask we were started with:
        // by its descriptor, blocked, where there is one; by its handler, unblocked, elsewhere.
        blockOnly(SIGCHLD, SIG_UNBLOCK);
#ifdef KT_HAVE_SIGNALFD
        sigset_t child;
        sigemptyset(&child);
        sigaddset(&child, SIGCHLD);
        childSignalRead_ = ::signalfd(-1, &child, SFD_NONBLOCK | SFD_CLOEXEC);
        if (childSignalRead_ >= 0) blockOnly(SIGCHLD, SIG_BLOCK);
#endif
        // With "stty tostop", SIGTTOU would stop us for writing out of the
        // foreground. The child starts with the mask we had.
        blockOnly(SIGTTOU, SIG_BLOCK);
    } catch (...) {
        restore();
        throw;
    }
}

SignalPipe::~SignalPipe() {
    restore();
}

bool SignalPipe::install(int signal, void (*handler)(int), int flags) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    struct sigaction old;
    if (::sigaction(signal, &action, &old) != 0) return false;
    if (handler != SIG_IGN && handler != SIG_DFL) sigaddset(&handled_, signal);
    // Most dispositions found are the default: a bit each, rather than a saved action.
    if (old.sa_handler == SIG_DFL && !(old.sa_flags & SA_SIGINFO))
        sigaddset(&restoreToDefault_, signal);
    else
        savedActions_.emplace_back(signal, old);
    if (handler == SIG_IGN && (old.sa_handler != SIG_IGN || (old.sa_flags & SA_SIGINFO)))
        sigaddset(&resetInChild_, signal);
    return true;
}

void SignalPipe::restore() {
    for (auto it = savedActions_.rbegin(); it != savedActions_.rend(); ++it)
        ::sigaction(it->first, &it->second, nullptr);
    savedActions_.clear();
    struct sigaction byDefault;
    std::memset(&byDefault, 0, sizeof byDefault);
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal)
        if (sigismember(&restoreToDefault_, signal) == 1) ::sigaction(signal, &byDefault, nullptr);
    sigemptyset(&restoreToDefault_);
    ::sigprocmask(SIG_SETMASK, &originalMask_, nullptr);
    wakeWriteFd = -1;
    closeIfOpen(wakeRead_);
    closeIfOpen(wakeWrite_);
    closeIfOpen(childSignalRead_);
    pipeExists = false;
}

void SignalPipe::drain() {
    char bytes[64];
    while (::read(wakeRead_, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes)) {
    }
}

void SignalPipe::readChildSignals() {
#ifdef KT_HAVE_SIGNALFD
    if (childSignalRead_ < 0) return;
    // Ends that came together merge, as the handler's flag merges them; SIGCHLD is
    // pending once at most, so one read takes it.
    struct signalfd_siginfo infos[4];
    ssize_t n;
    while ((n = ::read(childSignalRead_, infos, sizeof infos)) > 0) {
        pendingSignals[SIGCHLD] = 1;
        if (n < static_cast<ssize_t>(sizeof infos)) break;
    }
#endif
}

bool SignalPipe::take(int signal) {
    if (signal <= 0 || signal >= NSIG || !pendingSignals[signal]) return false;
    pendingSignals[signal] = 0;
    return true;
}

void SignalPipe::forget(int signal) {
    if (signal > 0 && signal < NSIG) pendingSignals[signal] = 0;
}

bool SignalPipe::isStop(int signal) const {
    return std::find(stops_.begin(), stops_.end(), signal) != stops_.end();
}

}  // namespace kt::posix
