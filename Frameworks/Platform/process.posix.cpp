#include "Process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <utility>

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

// Output still delivered after the child has been reaped, so that a grandchild
// that keeps the pipe open and writing cannot hold back the child's end.
constexpr std::size_t kDrainAfterEnd = 1 << 20;
// Error output is read in chunks of this size: large enough that a child
// writing fast is not slowed by a wake-up per default pipe's worth (64 KiB).
// The buffer is allocated on the first output, and its pages become resident
// only as far as reads fill them.
constexpr std::size_t kReadChunk = std::size_t{256} * 1024;
// A read that returns at least this much found the pipe full: the child
// writes faster than one pipe's worth per wake-up.
constexpr std::size_t kFullDefaultPipe = std::size_t{64} * 1024;

}  // namespace

std::string Termination::description() const {
    if (!bySignal) return "exit status " + std::to_string(number);
    const char* name = ::strsignal(number);
    return "killed by signal " + std::to_string(number) + " (" + (name ? name : "unknown") + ")";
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

struct ChildWatcher::State {
    Options options;
    int wakeRead = -1;
    int wakeWrite = -1;
    int errorRead = -1;
    pid_t child = -1;
    std::optional<Termination> ended;  // reaped, but its output not yet all delivered
    std::size_t drainLeft = 0;
    bool errorPipeGrown = false;  // the current error pipe was resized for heavy output
    sigset_t originalMask;
    sigset_t resetInChild;  // signals whose disposition was changed from the default here
    std::vector<std::pair<int, struct sigaction>> savedActions;
    std::vector<int> stopSignals;
    std::unique_ptr<char[]> buffer;

    void install(int signal, void (*handler)(int), int flags) {
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_handler = handler;
        action.sa_flags = flags;
        sigemptyset(&action.sa_mask);
        struct sigaction old;
        if (::sigaction(signal, &action, &old) != 0) throw systemError("sigaction");
        savedActions.emplace_back(signal, old);
        if (old.sa_handler != SIG_IGN || (old.sa_flags & SA_SIGINFO)) sigaddset(&resetInChild, signal);
    }

    void restore() {
        for (auto it = savedActions.rbegin(); it != savedActions.rend(); ++it)
            ::sigaction(it->first, &it->second, nullptr);
        savedActions.clear();
        ::sigprocmask(SIG_SETMASK, &originalMask, nullptr);
        wakeWriteFd = -1;
        closeIfOpen(wakeRead);
        closeIfOpen(wakeWrite);
        closeIfOpen(errorRead);
        watcherExists = false;
    }

    // Collects ended children without blocking; remembers the end of ours.
    void reap() {
        for (;;) {
            if (!options.reapAllChildren && (child <= 0 || ended)) return;
            int status = 0;
            pid_t pid = ::waitpid(options.reapAllChildren ? -1 : child, &status, WNOHANG);
            if (pid < 0 && errno == EINTR) continue;
            if (pid <= 0) return;
            if (pid == child && !ended) {
                ended = decodeWaitStatus(status);
                drainLeft = kDrainAfterEnd;
            }
        }
    }

    // Reads what the child's error pipe holds now. Returns the byte count, 0 when
    // nothing is there; closes the pipe at its end or on an error.
    std::size_t readErrorOutput(std::size_t limit) {
        if (errorRead < 0) return 0;
        if (!buffer) buffer.reset(new char[kReadChunk]);
        for (;;) {
            ssize_t n = ::read(errorRead, buffer.get(), limit < kReadChunk ? limit : kReadChunk);
            if (n > 0) {
                if (static_cast<std::size_t>(n) >= kFullDefaultPipe && !errorPipeGrown) growErrorPipe();
                return static_cast<std::size_t>(n);
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
            closeIfOpen(errorRead);
            return 0;
        }
    }

    // Lets the error pipe hold a whole read chunk, where the system allows
    // resizing pipes; elsewhere, or when refused, it keeps its size.
    void growErrorPipe() {
        errorPipeGrown = true;
#ifdef F_SETPIPE_SZ
        ::fcntl(errorRead, F_SETPIPE_SZ, static_cast<int>(kReadChunk));
#endif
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
    s.options = options;
    sigemptyset(&s.resetInChild);
    if (::sigprocmask(SIG_BLOCK, nullptr, &s.originalMask) != 0) throw systemError("sigprocmask");
    watcherExists = true;
    for (int signal = 0; signal < NSIG; ++signal) pendingSignals[signal] = 0;
    try {
        int ends[2];
        if (!makePipe(ends)) throw systemError("pipe");
        s.wakeRead = ends[0];
        s.wakeWrite = ends[1];
        if (!setNonBlocking(s.wakeRead) || !setNonBlocking(s.wakeWrite)) throw systemError("fcntl");
        wakeWriteFd = s.wakeWrite;

        s.install(SIGCHLD, noteSignal, SA_NOCLDSTOP | SA_RESTART);
        // Writing to a reader that went away is an error to handle, not a death.
        s.install(SIGPIPE, SIG_IGN, 0);
        for (int signal : options.stopSignals) {
            struct sigaction current;
            if (::sigaction(signal, nullptr, &current) != 0) throw systemError("sigaction");
            if (current.sa_handler == SIG_IGN && !(current.sa_flags & SA_SIGINFO)) continue;
            s.install(signal, noteSignal, SA_RESTART);
            s.stopSignals.push_back(signal);
        }
        // The end of a child must always reach us, whatever mask we were started with.
        sigset_t childSignal;
        sigemptyset(&childSignal);
        sigaddset(&childSignal, SIGCHLD);
        ::sigprocmask(SIG_UNBLOCK, &childSignal, nullptr);
    } catch (...) {
        s.restore();
        throw;
    }
}

ChildWatcher::~ChildWatcher() {
    state_->restore();
}

void ChildWatcher::start(const std::string& path, const std::vector<std::string>& arguments) {
    State& s = *state_;
    if (s.child > 0) throw std::logic_error("a child is already running");
    auto fail = [&path](const std::string& reason) { return StartError("cannot start " + path + ": " + reason); };

    int errorPipe[2] = {-1, -1};
    if (s.options.captureErrorOutput) {
        if (!makePipe(errorPipe) || !setNonBlocking(errorPipe[0])) {
            std::string reason = std::strerror(errno);
            closeIfOpen(errorPipe[0]);
            closeIfOpen(errorPipe[1]);
            throw fail("cannot create a pipe for its error output: " + reason);
        }
    }
    SpawnSetup setup;
    int rc = posix_spawnattr_init(&setup.attributes);
    setup.attributesReady = rc == 0;
    if (rc == 0) rc = posix_spawn_file_actions_init(&setup.actions);
    setup.actionsReady = setup.attributesReady && rc == 0;
    if (rc == 0) rc = posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attributes, &s.originalMask);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attributes, &s.resetInChild);
    if (rc == 0 && errorPipe[1] >= 0)
        rc = posix_spawn_file_actions_adddup2(&setup.actions, errorPipe[1], STDERR_FILENO);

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
}

bool ChildWatcher::childRunning() const {
    return state_->child > 0;
}

void ChildWatcher::signalChild(int signal) {
    // A reaped child's number may already belong to another process.
    if (state_->child > 0 && !state_->ended) ::kill(state_->child, signal);
}

WatchEvent ChildWatcher::wait(int timeoutMilliseconds) {
    using Clock = std::chrono::steady_clock;
    State& s = *state_;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds < 0 ? 0 : timeoutMilliseconds);
    WatchEvent event;
    for (;;) {
        // A signal that comes after these checks leaves a byte in the wake-up pipe: poll() returns at once.
        for (int signal : s.stopSignals) {
            if (takePendingSignal(signal)) {
                event.kind = WatchEvent::Kind::StopSignal;
                event.signal = signal;
                return event;
            }
        }
        if (takePendingSignal(SIGCHLD)) s.reap();
        if (s.ended) {
            // Deliver what the child left in the pipe, then its end.
            std::size_t n = s.drainLeft > 0 ? s.readErrorOutput(s.drainLeft) : 0;
            if (n > 0) {
                s.drainLeft -= n;
                event.kind = WatchEvent::Kind::ErrorOutput;
                event.bytes = std::string_view(s.buffer.get(), n);
                return event;
            }
            closeIfOpen(s.errorRead);
            event.kind = WatchEvent::Kind::ChildEnded;
            event.termination = *s.ended;
            s.ended.reset();
            s.child = -1;
            return event;
        }

        int timeout = -1;
        if (timeoutMilliseconds >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                event.kind = WatchEvent::Kind::TimedOut;
                return event;
            }
            timeout = static_cast<int>(left);
        }
        struct pollfd fds[2] = {{s.wakeRead, POLLIN, 0}, {s.errorRead, POLLIN, 0}};
        int rc = ::poll(fds, s.errorRead >= 0 ? 2 : 1, timeout);
        if (rc < 0) {
            if (errno == EINTR) continue;
            throw systemError("poll");
        }
        if (rc > 0 && (fds[0].revents & POLLIN)) s.drainWakePipe();
        if (rc > 0 && s.errorRead >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            std::size_t n = s.readErrorOutput(kReadChunk);
            if (n > 0) {
                event.kind = WatchEvent::Kind::ErrorOutput;
                event.bytes = std::string_view(s.buffer.get(), n);
                return event;
            }
        }
    }
}

bool isProcessOne() {
    return ::getpid() == 1;
}

}  // namespace kt
