// The death watch (DeathWatch.h): a process of ours on a pipe from us. Where
// the system allows it (KT_HAVE_CLONE_VM), it shares our memory: it then holds
// no page of its own, and the run's id is a variable of ours. Elsewhere, or
// when that is refused, it is forked and the id is kept in one shared page.
#include "DeathWatch.h"

#include "posix/death_watch.h"
#include "posix/system.h"
#include "posix/watch_calls.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#ifdef KT_HAVE_CLONE_VM
#include <sched.h>
#endif

namespace kt {

namespace posix {
int (*deathWatchCloneErrorForTesting)() = nullptr;
}  // namespace posix

namespace {

using namespace posix::watch_calls;

// The writing end of the pipe to the watch; -1 without one.
int toWatch = -1;

// The live run's process id (0: none), where the watch reads it; null without a watch.
std::atomic<pid_t>* liveRun = nullptr;
static_assert(std::atomic<pid_t>::is_always_lock_free,
              "the run's id is stored from signal handlers and read by another process");

// How often the watch looks whether the run has ended within the grace.
constexpr long kPollMs = 10;

void sleepMs(long ms) noexcept {
    struct timespec pause = {ms / 1000, (ms % 1000) * 1000000L};
    while (sysNanosleep(pause) == -EINTR) {
    }
}

long long monotonicMs() noexcept {
    struct timespec now = {0, 0};
    sysMonotonic(now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The run the watch holds: its id and, where there is one, a process descriptor.
struct Run {
    pid_t pid = 0;
    int handle = -1;

    explicit Run(pid_t app) noexcept : pid(app) {
#ifdef KT_WATCH_PIDFD
        if (pid > 0) handle = static_cast<int>(sysPidfdOpen(pid));
#endif
    }
    // Sends `signal` to the run (or its group); false when it is gone.
    bool signal(int number, bool toGroup) const noexcept {
#ifdef KT_WATCH_PIDFD
        if (handle >= 0 && !toGroup) return sysPidfdSignal(handle, number) == 0;
#endif
        return sysKill(toGroup ? -pid : pid, number) == 0;
    }
    bool alive(bool toGroup) const noexcept {
        return signal(0, toGroup);
    }
};

// Closes every descriptor but `keep`, so that the watch holds open no pipe or file of anyone's.
void closeAllBut(int keep) noexcept {
#if defined(KT_HAVE_CLOSE_RANGE) || defined(KT_HAVE_CLONE_VM)
    // A loop up to the limit costs a system call per number: 20,000 of them at a common limit.
    if ((keep == 0 || sysCloseRange(0, static_cast<unsigned>(keep) - 1) == 0) &&
        sysCloseRange(static_cast<unsigned>(keep) + 1, ~0U) == 0)
        return;
#endif
    struct rlimit limit = {0, 0};
    const int top = sysFileLimit(limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 65536
                        ? static_cast<int>(limit.rlim_cur)
                        : 65536;
    for (int fd = 0; fd < top; ++fd)
        if (fd != keep) sysClose(fd);
}

// What the watch is given; it reads it at its start and at the end-of-file.
struct Orders {
    int in = -1;                         // the pipe's reading end
    std::atomic<pid_t>* live = nullptr;  // the live run's id
    long long graceMs = 0;               // from SIGTERM to SIGKILL
    bool toGroup = false;                // the run's process group, not the run alone
};

// The watch itself: sleeps until end-of-file, then ends the live run, if any.
[[noreturn]] void watch(const Orders& orders) noexcept {
    sysOwnGroup();
    closeAllBut(orders.in);
    char ignored[16];
    for (;;) {
        const long got = sysRead(orders.in, ignored, sizeof ignored);
        if (got == 0 || (got < 0 && got != -EINTR)) break;  // end-of-file: the supervisor is gone
    }
    const Run run(orders.live->load());
    if (run.pid <= 0 || !run.signal(SIGTERM, orders.toGroup)) sysExit();
    run.signal(SIGCONT, orders.toGroup);
    const long long killAt = monotonicMs() + orders.graceMs;
    while (monotonicMs() < killAt) {
        sleepMs(kPollMs);
        if (!run.alive(orders.toGroup)) sysExit();
    }
    run.signal(SIGKILL, orders.toGroup);
    sysExit();
}

#ifdef KT_HAVE_CLONE_VM
// The watch in our memory: its orders, the run's id and its stack are ours, in storage that lives as long as the
// memory does, which the watch itself keeps alive once we have ended. Its few calls need a few hundred bytes; its
// stack is a block of the heap, never freed (the watch may use it until our end), where it shares the pages our
// other blocks already use rather than taking room in the program's data page.
Orders sharedOrders;
std::atomic<pid_t> sharedLiveRun{0};
std::uint64_t sharedMask = 0;  // the signals we had blocked, as the kernel counts them (1 to 64)
constexpr std::size_t kSharedWatchStackBytes = 1024;

// Signals that would dump the watch's core: ignored, as a core is of the whole memory, which is ours.
constexpr int kCoreSignals[] = {SIGQUIT, SIGABRT, SIGTRAP, SIGSYS, SIGXCPU, SIGXFSZ};

using posix::direct_call::KernelAction;

// Starts with every signal blocked. A handler of ours must never run on this stack: each one is reset to the
// default before the mask we had is given back, so that SIGTERM and the like end the watch as they would a fork.
int watchInOurMemory(void*) {
    for (long number = 1; number <= 64; ++number) {
        KernelAction action;
        if (number == SIGKILL || number == SIGSTOP || sys(SYS_rt_sigaction, number, 0, arg(&action), 8) != 0) continue;
        if (action.handler == reinterpret_cast<std::uintptr_t>(SIG_DFL) ||
            action.handler == reinterpret_cast<std::uintptr_t>(SIG_IGN))
            continue;
        KernelAction byDefault;
        sys(SYS_rt_sigaction, number, arg(&byDefault), 0, 8);
    }
    for (const int number : kCoreSignals) {
        KernelAction ignore;
        ignore.handler = reinterpret_cast<std::uintptr_t>(SIG_IGN);
        sys(SYS_rt_sigaction, number, arg(&ignore), 0, 8);
    }
    sys(SYS_rt_sigprocmask, SIG_SETMASK, arg(&sharedMask), 0, 8);
    watch(sharedOrders);
}

// Starts the watch in our memory; its process id, or -1 with errno set.
pid_t startInOurMemory(const Orders& orders) {
    if (posix::deathWatchCloneErrorForTesting) {
        if (const int error = posix::deathWatchCloneErrorForTesting()) {
            errno = error;
            return -1;
        }
    }
    // malloc's blocks are aligned for any type, as a stack's top must be.
    static char* const stack = static_cast<char*>(std::malloc(kSharedWatchStackBytes));
    if (!stack) {
        errno = ENOMEM;
        return -1;
    }
    sharedOrders = orders;
    sharedOrders.live = &sharedLiveRun;
    sharedLiveRun.store(0);
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    sharedMask = 0;
    for (int number = 1; number <= 64; ++number)
        if (sigismember(&before, number) == 1) sharedMask |= std::uint64_t{1} << (number - 1);
    const pid_t pid = ::clone(watchInOurMemory, stack + kSharedWatchStackBytes, CLONE_VM | SIGCHLD, nullptr);
    const int failure = errno;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = failure;
    return pid;
}
#endif

// Forks the watch with the run's id in a page shared with it; its process id, or -1 with errno set.
pid_t startForked(Orders orders) {
    void* page = ::mmap(nullptr, sizeof(std::atomic<pid_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANON, -1, 0);
    if (page == MAP_FAILED) return -1;
    orders.live = new (page) std::atomic<pid_t>(0);
    const pid_t pid = ::fork();
    if (pid == 0) watch(orders);
    if (pid < 0) {
        const int failure = errno;
        ::munmap(page, sizeof(std::atomic<pid_t>));
        errno = failure;
        return -1;
    }
    liveRun = orders.live;
    return pid;
}

// Starts the watch, in our memory where the system allows it, else forked; its process id, or -1 with errno set.
pid_t startWatch(const Orders& orders) {
#ifdef KT_HAVE_CLONE_VM
    const pid_t pid = startInOurMemory(orders);
    if (pid > 0) {
        liveRun = &sharedLiveRun;
        return pid;
    }
#endif
    return startForked(orders);
}

}  // namespace

namespace posix {

void tellDeathWatch(pid_t app) noexcept {
    if (liveRun) liveRun->store(app);
}

}  // namespace posix

bool startDeathWatch(std::chrono::milliseconds grace, bool toGroup, std::string& error) {
    int ends[2];
    if (::pipe(ends) != 0) {
        error = std::string("cannot make the death watch's pipe: ") + std::strerror(errno);
        return false;
    }
    // Only the writing end stays with us, close-on-exec; the watch closes everything but the reading end.
    Orders orders;
    orders.in = ends[0];
    orders.graceMs = grace.count();
    orders.toGroup = toGroup;
    const pid_t pid = ::fcntl(ends[1], F_SETFD, FD_CLOEXEC) == 0 ? startWatch(orders) : -1;
    if (pid < 0) {
        const int failure = errno;
        ::close(ends[0]);
        ::close(ends[1]);
        error = std::string("cannot start the death watch: ") + std::strerror(failure);
        return false;
    }
    ::close(ends[0]);
    toWatch = ends[1];
    return true;
}

void standDownDeathWatch() noexcept {
    if (toWatch < 0) return;
    posix::tellDeathWatch(0);
    ::close(toWatch);
    toWatch = -1;
}

}  // namespace kt
