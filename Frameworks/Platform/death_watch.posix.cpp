// The death watch (DeathWatch.h): a forked process on a pipe from us.
#include "DeathWatch.h"

#include "posix/death_watch.h"
#include "posix/system.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#ifdef KT_HAVE_PIDFD
#include <sys/syscall.h>
#endif

namespace kt {

namespace {

// The writing end of the pipe to the watch; -1 without one.
int toWatch = -1;

// How often the watch looks whether the run has ended within the grace.
constexpr long kPollMs = 10;

void sleepMs(long ms) {
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

long long monotonicMs() {
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The run the watch holds: its id and, where there is one, a process descriptor.
struct Run {
    pid_t pid = 0;
    int handle = -1;

    void take(pid_t app) {
        if (handle >= 0) ::close(handle);
        handle = -1;
        pid = app;
#if defined(KT_HAVE_PIDFD) && defined(SYS_pidfd_open)
        if (pid > 0) handle = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#endif
    }
    // Sends `signal` to the run (or its group); false when it is gone.
    bool signal(int number, bool toGroup) const {
#if defined(KT_HAVE_PIDFD) && defined(SYS_pidfd_send_signal)
        if (handle >= 0 && !toGroup) return ::syscall(SYS_pidfd_send_signal, handle, number, nullptr, 0) == 0;
#endif
        return ::kill(toGroup ? -pid : pid, number) == 0;
    }
    bool alive(bool toGroup) const { return signal(0, toGroup); }
};

// Closes every descriptor but `keep`, so that the watch holds open no pipe or file of anyone's.
void closeAllBut(int keep) {
#ifdef KT_HAVE_CLOSE_RANGE
    // A loop up to the limit costs a system call per number: 20,000 of them at a common limit.
    if ((keep == 0 || ::close_range(0, static_cast<unsigned>(keep) - 1, 0) == 0) &&
        ::close_range(static_cast<unsigned>(keep) + 1, ~0U, 0) == 0)
        return;
#endif
    struct rlimit limit;
    int top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
                      limit.rlim_cur < 65536
                  ? static_cast<int>(limit.rlim_cur)
                  : 65536;
    for (int fd = 0; fd < top; ++fd)
        if (fd != keep) ::close(fd);
}

// The watch itself: reads the runs until end-of-file, then ends the live one.
[[noreturn]] void watch(int in, long long graceMs, bool toGroup) {
    ::setpgid(0, 0);
    closeAllBut(in);

    Run run;
    for (;;) {
        std::int32_t message = 0;
        const ssize_t got = ::read(in, &message, sizeof message);
        if (got < 0 && errno == EINTR) continue;
        if (got != static_cast<ssize_t>(sizeof message)) break;  // end-of-file: the supervisor is gone
        run.take(static_cast<pid_t>(message));
    }
    if (run.pid <= 0 || !run.signal(SIGTERM, toGroup)) ::_exit(0);
    run.signal(SIGCONT, toGroup);
    const long long killAt = monotonicMs() + graceMs;
    while (monotonicMs() < killAt) {
        sleepMs(kPollMs);
        if (!run.alive(toGroup)) ::_exit(0);
    }
    run.signal(SIGKILL, toGroup);
    ::_exit(0);
}

}  // namespace

namespace posix {

void tellDeathWatch(pid_t app) noexcept {
    if (toWatch < 0) return;
    const std::int32_t message = static_cast<std::int32_t>(app);
    while (::write(toWatch, &message, sizeof message) < 0 && errno == EINTR) {
    }
}

}  // namespace posix

bool startDeathWatch(std::chrono::milliseconds grace, bool toGroup, std::string& error) {
    int ends[2];
    if (::pipe(ends) != 0) {
        error = std::string("cannot make the death watch's pipe: ") + std::strerror(errno);
        return false;
    }
    // Only the writing end stays with us, close-on-exec; the watch closes everything but the reading end.
    if (::fcntl(ends[1], F_SETFD, FD_CLOEXEC) != 0) {
        error = std::string("cannot make the death watch's pipe: ") + std::strerror(errno);
        ::close(ends[0]);
        ::close(ends[1]);
        return false;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        error = std::string("cannot start the death watch: ") + std::strerror(errno);
        ::close(ends[0]);
        ::close(ends[1]);
        return false;
    }
    if (pid == 0) watch(ends[0], grace.count(), toGroup);
    ::close(ends[0]);
    toWatch = ends[1];
    return true;
}

void standDownDeathWatch() noexcept {
    if (toWatch < 0) return;
    // The watch may be gone already: its end must not be ours.
    struct sigaction ignore, previous;
    std::memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    posix::tellDeathWatch(0);
    ::sigaction(SIGPIPE, &previous, nullptr);
    ::close(toWatch);
    toWatch = -1;
}

}  // namespace kt
