// The death watch (DeathWatch.h): a forked process on a pipe from us.
#include "DeathWatch.h"

#include "posix/death_watch.h"
#include "posix/system.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#ifdef KT_HAVE_PIDFD
#include <sys/syscall.h>
#endif

namespace kt {

namespace {

// The writing end of the pipe to the watch; -1 without one.
int toWatch = -1;

// The live run's process id (0: none), in the page shared with the watch; null without a watch.
std::atomic<pid_t>* liveRun = nullptr;
static_assert(std::atomic<pid_t>::is_always_lock_free, "the run's id is stored from signal handlers and read by another process");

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

    explicit Run(pid_t app) : pid(app) {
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

// The watch itself: sleeps until end-of-file, then ends the live run, if any.
[[noreturn]] void watch(int in, const std::atomic<pid_t>& live, long long graceMs, bool toGroup) {
    ::setpgid(0, 0);
    closeAllBut(in);
    char ignored[16];
    for (;;) {
        const ssize_t got = ::read(in, ignored, sizeof ignored);
        if (got == 0 || (got < 0 && errno != EINTR)) break;  // end-of-file: the supervisor is gone
    }
    const Run run(live.load());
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
    if (liveRun) liveRun->store(app);
}

}  // namespace posix

bool startDeathWatch(std::chrono::milliseconds grace, bool toGroup, std::string& error) {
    const auto refused = [&error](const char* what) {
        error = std::string("cannot ") + what + ": " + std::strerror(errno);
        return false;
    };
    void* page = ::mmap(nullptr, sizeof(std::atomic<pid_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANON, -1, 0);
    if (page == MAP_FAILED) return refused("share a page with the death watch");
    auto* live = new (page) std::atomic<pid_t>(0);
    int ends[2];
    if (::pipe(ends) != 0) {
        const int failure = errno;
        ::munmap(page, sizeof *live);
        errno = failure;
        return refused("make the death watch's pipe");
    }
    // Only the writing end stays with us, close-on-exec; the watch closes everything but the reading end.
    const pid_t pid = ::fcntl(ends[1], F_SETFD, FD_CLOEXEC) == 0 ? ::fork() : -1;
    if (pid < 0) {
        const int failure = errno;
        ::close(ends[0]);
        ::close(ends[1]);
        ::munmap(page, sizeof *live);
        errno = failure;
        return refused("start the death watch");
    }
    if (pid == 0) watch(ends[0], *live, grace.count(), toGroup);
    ::close(ends[0]);
    toWatch = ends[1];
    liveRun = live;
    return true;
}

void standDownDeathWatch() noexcept {
    if (toWatch < 0) return;
    posix::tellDeathWatch(0);
    ::close(toWatch);
    toWatch = -1;
}

}  // namespace kt
