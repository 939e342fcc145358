#include "Process.h"

#include "Signal.h"
#include "posix/error_stream.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <utility>

#ifdef __linux__
#include <sys/prctl.h>
#endif
#ifdef __APPLE__
#include <crt_externs.h>
#define KT_ENVIRON (*_NSGetEnviron())
#else
extern char** environ;
#define KT_ENVIRON environ
#endif

#ifndef NSIG
#define NSIG 65
#endif

namespace kt {

namespace {

// What the signal handler leaves for ChildWatcher::wait: a flag per signal, and
// one byte on the wake-up pipe so that a blocked poll() returns.
volatile sig_atomic_t pendingSignals[NSIG];
volatile sig_atomic_t wakeWriteFd = -1;
bool watcherExists = false;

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

bool takePendingSignal(int signal) {
    if (!pendingSignals[signal]) return false;
    pendingSignals[signal] = 0;
    return true;
}

std::system_error systemError(const char* what) {
    return std::system_error(errno, std::generic_category(), what);
}

void closeIfOpen(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// A pipe whose two ends are close-on-exec and numbered 3 or above, so that
// neither can be mistaken for a standard stream. Returns false with errno set.
bool makePipe(int ends[2]) {
    int raw[2];
#if defined(__linux__) || defined(__FreeBSD__) || defined(__NetBSD__) || defined(__OpenBSD__)
    // Both ends close-on-exec in one call: a pipe is made for every start.
    if (::pipe2(raw, O_CLOEXEC) != 0) return false;
    if (raw[0] > 2 && raw[1] > 2) {
        ends[0] = raw[0];
        ends[1] = raw[1];
        return true;
    }
#else
    if (::pipe(raw) != 0) return false;
#endif
    ends[0] = ::fcntl(raw[0], F_DUPFD_CLOEXEC, 3);
    ends[1] = ends[0] < 0 ? -1 : ::fcntl(raw[1], F_DUPFD_CLOEXEC, 3);
    int savedErrno = errno;
    ::close(raw[0]);
    ::close(raw[1]);
    if (ends[1] < 0) {
        closeIfOpen(ends[0]);
        errno = savedErrno;
        return false;
    }
    return true;
}

// Makes a descriptor fresh from makePipe non-blocking. Its other status flags
// are all clear, so they need not be read first.
bool setNonBlocking(int fd) {
    return ::fcntl(fd, F_SETFL, O_NONBLOCK) == 0;
}

// The attributes and file actions of one posix_spawn call, released on every path.
struct SpawnSetup {
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    bool attributesReady = false;
    bool actionsReady = false;
    ~SpawnSetup() {
        if (attributesReady) posix_spawnattr_destroy(&attributes);
        if (actionsReady) posix_spawn_file_actions_destroy(&actions);
    }
};

// Output still delivered after the child has ended, before its end is reported:
// what it wrote is in the pipe by then. The bound keeps a process it left
// behind, writing without pause, from holding back the end.
constexpr std::size_t kDrainAfterEnd = 1 << 20;
// Error output is read in chunks of this size: large enough that a child
// writing fast is not slowed by a wake-up per default pipe's worth (64 KiB).
// The buffer is allocated on the first output, and its pages become resident
// only as far as reads fill them.
constexpr std::size_t kReadChunk = std::size_t{256} * 1024;
// A read that returns at least this much found the pipe full: the child
// writes faster than one pipe's worth per wake-up.
constexpr std::size_t kFullDefaultPipe = std::size_t{64} * 1024;
// While this much waits for our standard error, no error pipe is read.
constexpr std::size_t kBacklogLimit = kReadChunk;
// What an ended child left in its pipe is read at once, for its report, while
// the backlog stays below this; the rest stays in the pipe, which is kept with
// the lingering ones and read as our standard error takes it.
constexpr std::size_t kBacklogHardLimit = std::size_t{1} << 20;
// Pipes of ended children still held open by what they left behind.
constexpr std::size_t kMaxLingeringPipes = 4;

}  // namespace

std::string Termination::description() const {
    if (!bySignal) return "exit status " + std::to_string(number);
    const char* name = ::strsignal(number);
    return "killed by signal " + std::to_string(number) + " (" + (name ? name : "unknown") + ")";
}

bool Termination::byHangUp() const {
    return bySignal && number == SIGHUP;
}

bool Termination::byTerminalInterrupt() const {
    return bySignal && (number == SIGINT || number == SIGQUIT);
}

bool Termination::byKill() const {
    return bySignal && number == SIGKILL;
}

Termination decodeWaitStatus(int waitStatus) {
    Termination t;
    if (WIFSIGNALED(waitStatus)) {
        t.bySignal = true;
        t.number = WTERMSIG(waitStatus);
    } else {
        t.number = WEXITSTATUS(waitStatus);
    }
    return t;
}

int shellStatusOfSignal(int signal) {
    return 128 + signal;
}

struct ChildWatcher::State {
    Options options;
    int wakeRead = -1;
    int wakeWrite = -1;
    int errorRead = -1;          // the running child's error pipe
    std::vector<int> lingering;  // error pipes of ended children, oldest first
    pid_t child = -1;
    std::optional<Termination> ended;  // reaped, but its output not yet all delivered
    bool endedInForeground = false;
    std::size_t drainLeft = 0;
    bool errorPipeGrown = false;  // the current error pipe was resized for heavy output
    int terminal = -1;            // a descriptor of our controlling terminal, or -1
    bool handedTerminal = false;  // the child's group holds the terminal's foreground
    bool adopting = false;        // this process was made the parent of orphans it leaves
    sigset_t originalMask;
    sigset_t resetInChild;  // signals ignored here that were not ignored when we started
    std::vector<std::pair<int, struct sigaction>> savedActions;  // dispositions to put back
    sigset_t restoreToDefault;                                   // signals to put back to their default disposition
    std::vector<int> watched;                                    // signals with our handler, by number
    bool isStop[NSIG] = {};
    std::unique_ptr<char[]> buffer;

    posix::ErrorStream& errorStream = posix::ErrorStream::instance();

    // Installs `handler` for `signal`; false when the system refuses.
    bool install(int signal, void (*handler)(int), int flags) {
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_handler = handler;
        action.sa_flags = flags;
        sigemptyset(&action.sa_mask);
        struct sigaction old;
        if (::sigaction(signal, &action, &old) != 0) return false;
        // Most dispositions found are the default: a bit each, rather than a saved action.
        if (old.sa_handler == SIG_DFL && !(old.sa_flags & SA_SIGINFO))
            sigaddset(&restoreToDefault, signal);
        else
            savedActions.emplace_back(signal, old);
        if (handler == SIG_IGN && (old.sa_handler != SIG_IGN || (old.sa_flags & SA_SIGINFO)))
            sigaddset(&resetInChild, signal);
        return true;
    }

    void restore() {
        for (auto it = savedActions.rbegin(); it != savedActions.rend(); ++it)
            ::sigaction(it->first, &it->second, nullptr);
        savedActions.clear();
        struct sigaction byDefault;
        std::memset(&byDefault, 0, sizeof byDefault);
        byDefault.sa_handler = SIG_DFL;
        sigemptyset(&byDefault.sa_mask);
        for (int signal = 1; signal < NSIG; ++signal)
            if (sigismember(&restoreToDefault, signal) == 1) ::sigaction(signal, &byDefault, nullptr);
        sigemptyset(&restoreToDefault);
        ::sigprocmask(SIG_SETMASK, &originalMask, nullptr);
        wakeWriteFd = -1;
        closeIfOpen(wakeRead);
        closeIfOpen(wakeWrite);
        closeIfOpen(errorRead);
        for (int& fd : lingering) closeIfOpen(fd);
        lingering.clear();
#ifdef PR_SET_CHILD_SUBREAPER
        if (adopting) ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
#endif
        adopting = false;
        watcherExists = false;
    }

    bool childAlive() const {
        return child > 0 && !ended;
    }

    bool inForeground() const {
        return terminal >= 0 && ::tcgetpgrp(terminal) == ::getpgrp();
    }

    // Gives the terminal's foreground to the child's group when it is ours to give.
    bool handTerminal() {
        if (!childAlive() || terminal < 0) return false;
        if (::tcgetpgrp(terminal) == child) {  // it started holding it
            handedTerminal = true;
            return true;
        }
        if (!inForeground()) return false;
        handedTerminal = ::tcsetpgrp(terminal, child) == 0;
        return handedTerminal;
    }

    void takeTerminalBack() {
        if (!handedTerminal) return;
        handedTerminal = false;
        ::tcsetpgrp(terminal, ::getpgrp());
    }

    // The child stopped. A read or write of the terminal before it was handed
    // the foreground: continue it now that it has it. Stopped from the
    // terminal while in the foreground: stop with it, as one job, until continued.
    void childStopped(int signal) {
        if (signal == SIGTTIN || signal == SIGTTOU) {
            if (handTerminal()) ::kill(-child, SIGCONT);
            return;
        }
        if (!handedTerminal) return;
        takeTerminalBack();
        (void)::kill(0, SIGTSTP);     // stops our process group (a script we run in, too) until continued
        pendingSignals[SIGCONT] = 0;  // our own continuation: the child gets one SIGCONT, below
        handTerminal();
        ::kill(-child, SIGCONT);
    }

    // Collects ended children without blocking; remembers the end of ours.
    void reap() {
        for (;;) {
            if (!options.reapAllChildren && !childAlive()) return;
            int status = 0;
            pid_t pid = ::waitpid(options.reapAllChildren ? -1 : child, &status, WNOHANG | WUNTRACED);
            if (pid < 0 && errno == EINTR) continue;
            if (pid <= 0) return;
            if (pid != child || ended) continue;  // an orphan we inherited, or a stop of one
            if (WIFSTOPPED(status)) {
                childStopped(WSTOPSIG(status));
                continue;
            }
            if (!WIFEXITED(status) && !WIFSIGNALED(status)) continue;
            ended = decodeWaitStatus(status);
            endedInForeground = handedTerminal;
            takeTerminalBack();
            drainLeft = kDrainAfterEnd;
        }
    }

    // Reads what `fd` holds now into the buffer. Returns the byte count, 0 when
    // nothing is there; closes `fd` at its end or on an error.
    std::size_t readPipe(int& fd, std::size_t limit) {
        if (fd < 0) return 0;
        if (!buffer) buffer.reset(new char[kReadChunk]);
        for (;;) {
            ssize_t n = ::read(fd, buffer.get(), limit < kReadChunk ? limit : kReadChunk);
            if (n > 0) return static_cast<std::size_t>(n);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
            closeIfOpen(fd);
            return 0;
        }
    }

    // Reads the running child's error pipe and copies what came to our standard error.
    std::size_t readErrorOutput(std::size_t limit) {
        std::size_t n = readPipe(errorRead, limit);
        if (n >= kFullDefaultPipe && !errorPipeGrown) growErrorPipe();
        if (n > 0) errorStream.append(std::string_view(buffer.get(), n));
        return n;
    }

    // Lets the error pipe hold a whole read chunk, where the system allows
    // resizing pipes; elsewhere, or when refused, it keeps its size.
    void growErrorPipe() {
        errorPipeGrown = true;
#ifdef F_SETPIPE_SZ
        ::fcntl(errorRead, F_SETPIPE_SZ, static_cast<int>(kReadChunk));
#endif
    }

    // Keeps the ended child's pipe while something still holds it open.
    void keepLingering() {
        if (errorRead < 0) return;
        if (lingering.size() == kMaxLingeringPipes) {
            ::close(lingering.front());
            lingering.erase(lingering.begin());
        }
        lingering.push_back(errorRead);
        errorRead = -1;
    }

    bool backlogHasRoom() const {
        return errorStream.backlog() < kBacklogLimit;
    }

    // Empties the wake-up pipe; the flags say which signals came.
    void drainWakePipe() {
        char bytes[64];
        while (::read(wakeRead, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes)) {
        }
    }
};

ChildWatcher::ChildWatcher(const Options& options) : state_(new State) {
    if (watcherExists) throw std::logic_error("only one ChildWatcher may exist at a time");
    State& s = *state_;
    s.errorStream.refresh();
    s.options = options;
    sigemptyset(&s.resetInChild);
    sigemptyset(&s.restoreToDefault);
    if (::sigprocmask(SIG_BLOCK, nullptr, &s.originalMask) != 0) throw systemError("sigprocmask");
    watcherExists = true;
    for (int signal = 0; signal < NSIG; ++signal) pendingSignals[signal] = 0;
    for (int signal : options.stopSignals)
        if (signal > 0 && signal < NSIG) s.isStop[signal] = true;
    try {
        int ends[2];
        if (!makePipe(ends)) throw systemError("pipe");
        s.wakeRead = ends[0];
        s.wakeWrite = ends[1];
        if (!setNonBlocking(s.wakeRead) || !setNonBlocking(s.wakeWrite)) throw systemError("fcntl");
        wakeWriteFd = s.wakeWrite;

        // Stops of the child are reported too: they matter while it holds the terminal.
        if (!s.install(SIGCHLD, noteSignal, SA_RESTART)) throw systemError("sigaction");
        // Writing to a reader that went away is an error to handle, not a death.
        if (!s.install(SIGPIPE, SIG_IGN, 0)) throw systemError("sigaction");
        for (int signal = 1; signal < NSIG; ++signal) {
            if (!isRequestSignal(signal)) continue;  // about this process itself, or job control
            struct sigaction current;
            if (::sigaction(signal, nullptr, &current) != 0) continue;  // reserved by the C library
            if (current.sa_handler == SIG_IGN && !(current.sa_flags & SA_SIGINFO)) continue;
            if (s.install(signal, noteSignal, SA_RESTART)) s.watched.push_back(signal);
        }
        // The end of a child must always reach us, whatever mask we were started with.
        sigset_t childSignal;
        sigemptyset(&childSignal);
        sigaddset(&childSignal, SIGCHLD);
        ::sigprocmask(SIG_UNBLOCK, &childSignal, nullptr);
        // Out of the terminal's foreground while the child holds it, this process
        // still writes the child's output and gives the foreground back: SIGTTOU
        // (with "stty tostop") must not stop it. The child starts with the mask we had.
        sigset_t terminalOutput;
        sigemptyset(&terminalOutput);
        sigaddset(&terminalOutput, SIGTTOU);
        ::sigprocmask(SIG_BLOCK, &terminalOutput, nullptr);
    } catch (...) {
        s.restore();
        throw;
    }
#ifdef PR_SET_CHILD_SUBREAPER
    if (options.adoptOrphans && ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0) {
        s.options.reapAllChildren = true;
        s.adopting = true;
    }
#endif
    // The controlling terminal, through whichever standard stream is connected to it.
    for (int fd = 0; fd <= 2 && s.terminal < 0; ++fd)
        if (::isatty(fd) && ::tcgetpgrp(fd) >= 0) s.terminal = fd;
}

ChildWatcher::~ChildWatcher() {
    State& s = *state_;
    s.takeTerminalBack();
    // What lingering pipes hold now is copied; their writers are not waited for.
    for (int& fd : s.lingering) {
        std::size_t left = kDrainAfterEnd;
        while (std::size_t n = left > 0 ? s.readPipe(fd, std::min(left, kReadChunk)) : 0) {
            s.errorStream.append(std::string_view(s.buffer.get(), n));
            left -= n;
        }
    }
    s.restore();
    // Our own description of standard error is let go: descriptor 2 may be replaced before the next watcher.
    s.errorStream.refresh();
}

long long ChildWatcher::start(const std::string& path, const std::vector<std::string>& arguments) {
    State& s = *state_;
    if (s.child > 0) throw std::logic_error("a child is already running");
    auto fail = [&path](const std::string& reason) { return StartError("cannot start " + path + ": " + reason); };

    int errorPipe[2] = {-1, -1};
    if (!makePipe(errorPipe) || !setNonBlocking(errorPipe[0])) {
        std::string reason = std::strerror(errno);
        closeIfOpen(errorPipe[0]);
        closeIfOpen(errorPipe[1]);
        throw fail("cannot create a pipe for its error output: " + reason);
    }
    SpawnSetup setup;
    int rc = posix_spawnattr_init(&setup.attributes);
    setup.attributesReady = rc == 0;
    if (rc == 0) rc = posix_spawn_file_actions_init(&setup.actions);
    setup.actionsReady = setup.attributesReady && rc == 0;
    if (rc == 0)
        rc = posix_spawnattr_setflags(&setup.attributes,
                                      POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    if (rc == 0) rc = posix_spawnattr_setpgroup(&setup.attributes, 0);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attributes, &s.originalMask);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attributes, &s.resetInChild);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, errorPipe[1], STDERR_FILENO);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 35))
    // The child takes the terminal's foreground itself, before its first
    // instruction; elsewhere it is handed over just after the start.
    if (rc == 0 && s.inForeground()) rc = posix_spawn_file_actions_addtcsetpgrp_np(&setup.actions, s.terminal);
#endif

    pid_t pid = -1;
    if (rc == 0) {
        std::vector<char*> argv;
        argv.reserve(arguments.size() + 2);
        argv.push_back(const_cast<char*>(path.c_str()));
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        rc = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attributes, argv.data(), KT_ENVIRON);
    }
    closeIfOpen(errorPipe[1]);
    if (rc != 0) {
        closeIfOpen(errorPipe[0]);
        throw fail(std::strerror(rc));
    }
    s.child = pid;
    s.ended.reset();
    s.errorRead = errorPipe[0];
    s.errorPipeGrown = false;
    s.handTerminal();
    return pid;
}

bool ChildWatcher::childRunning() const {
    return state_->childAlive();
}

void ChildWatcher::passOn(int signal, bool toGroup, bool thenContinue) {
    // A reaped child's number may already belong to another process.
    if (!state_->childAlive()) return;
    pid_t target = toGroup ? -state_->child : state_->child;
    ::kill(target, signal);
    if (thenContinue && signal != SIGCONT) ::kill(target, SIGCONT);
}

void ChildWatcher::kill(bool toGroup) {
    passOn(SIGKILL, toGroup, false);
}

bool ChildWatcher::groupRemains(long long group) {
    return group > 1 && (::kill(static_cast<pid_t>(-group), 0) == 0 || errno == EPERM);
}

void ChildWatcher::terminateGroup(long long group, bool kill) {
    if (group <= 1) return;
    ::kill(static_cast<pid_t>(-group), kill ? SIGKILL : SIGTERM);
    if (!kill) ::kill(static_cast<pid_t>(-group), SIGCONT);
}

WatchEvent ChildWatcher::wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
    using Clock = std::chrono::steady_clock;
    State& s = *state_;
    WatchEvent event;
    for (;;) {
        // A signal that comes after these checks leaves a byte in the wake-up pipe: poll() returns at once.
        for (int signal : s.watched) {
            if (!takePendingSignal(signal)) continue;
            if (signal == SIGCONT && s.childAlive()) s.handTerminal();  // brought back to the foreground
            event.kind = WatchEvent::Kind::Signal;
            event.signal = signal;
            event.request = s.isStop[signal]   ? SignalRequest::Stop
                            : signal == SIGHUP ? SignalRequest::HangUp
                                               : SignalRequest::PassOn;
            return event;
        }
        if (takePendingSignal(SIGCHLD)) s.reap();
        if (s.ended) {
            // Deliver what the child left in the pipe, then its end.
            std::size_t room =
                s.errorStream.backlog() < kBacklogHardLimit ? kBacklogHardLimit - s.errorStream.backlog() : 0;
            std::size_t n = s.drainLeft > 0 && room > 0 ? s.readErrorOutput(std::min(s.drainLeft, room)) : 0;
            if (n > 0) {
                s.drainLeft -= n;
                event.kind = WatchEvent::Kind::ErrorOutput;
                event.bytes = std::string_view(s.buffer.get(), n);
                return event;
            }
            s.keepLingering();
            event.kind = WatchEvent::Kind::ChildEnded;
            event.termination = *s.ended;
            event.endedInForeground = s.endedInForeground;
            s.ended.reset();
            s.child = -1;
            return event;
        }

        int timeout = -1;
        if (deadline) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) {
                event.kind = WatchEvent::Kind::TimedOut;
                return event;
            }
            timeout = left > 86400000 ? 86400000 : static_cast<int>(left);
        }
        // The wake-up pipe, our standard error while a backlog waits for it, and
        // the error pipes while the backlog has room.
        struct pollfd fds[3 + kMaxLingeringPipes];
        nfds_t count = 0;
        fds[count++] = {s.wakeRead, POLLIN, 0};
        int errorStreamFd = s.errorStream.pollDescriptor();
        if (errorStreamFd >= 0) fds[count++] = {errorStreamFd, POLLOUT, 0};
        nfds_t running = 0, lingeringFrom = count;
        if (s.backlogHasRoom()) {
            if (s.errorRead >= 0) {
                running = count;
                fds[count++] = {s.errorRead, POLLIN, 0};
            }
            lingeringFrom = count;
            for (int fd : s.lingering) fds[count++] = {fd, POLLIN, 0};
        }
        int rc = ::poll(fds, count, timeout);
        if (rc < 0) {
            if (errno == EINTR) continue;
            throw systemError("poll");
        }
        if (rc == 0) continue;  // the deadline is checked above
        if (fds[0].revents & POLLIN) s.drainWakePipe();
        if (errorStreamFd >= 0 && fds[1].revents) s.errorStream.writeSome();
        const short readable = POLLIN | POLLHUP | POLLERR;
        for (nfds_t i = lingeringFrom; i < count; ++i) {
            if (!(fds[i].revents & readable)) continue;
            for (auto it = s.lingering.begin(); it != s.lingering.end(); ++it) {
                if (*it != fds[i].fd) continue;
                std::size_t n = s.readPipe(*it, kReadChunk);
                if (n > 0) s.errorStream.append(std::string_view(s.buffer.get(), n));
                if (*it < 0) s.lingering.erase(it);
                break;
            }
        }
        // The running child's pipe is read last, so that the buffer still holds what it gave.
        std::size_t fromRunning = running > 0 && (fds[running].revents & readable) ? s.readErrorOutput(kReadChunk) : 0;
        if (fromRunning > 0) {
            event.kind = WatchEvent::Kind::ErrorOutput;
            event.bytes = std::string_view(s.buffer.get(), fromRunning);
            return event;
        }
    }
}

bool isProcessOne() {
    return ::getpid() == 1;
}

long long currentProcessId() {
    return ::getpid();
}

}  // namespace kt
