// A start in our memory (posix/shared_spawn.h). The parent is suspended from
// clone until the child's execve, so the child may use a stack in the
// parent's frame and tell its failure in a variable of the parent's. Every
// signal is blocked across the clone: no handler of ours runs in the child
// before it has put each one back to its default.
#include "posix/shared_spawn.h"

#include "posix/direct_call.h"
#include "posix/system.h"

#include <cerrno>
#include <csignal>
#include <sys/wait.h>

#ifdef KT_HAVE_CLONE_VM
#include <fcntl.h>
#include <sched.h>
#endif

namespace kt::posix {

bool (*sharedSpawnRefusedForTesting)() = nullptr;
int sharedSpawnSignalBeforeExecForTesting = 0;

#ifdef KT_HAVE_CLONE_VM

namespace {

using namespace direct_call;

// The few calls of the child need a few hundred bytes; the rest is room.
constexpr std::size_t kChildStackBytes = 2048;

// What the child does, all of it made by the parent before the clone.
struct ChildOrders {
    KernelMask toDefault = 0;  // signals with a handler of ours, and those asked for at their default
    KernelMask mask = 0;       // the child's signal mask
    int errorOutput = -1;      // onto standard error, or -1
    const ExecImage* image = nullptr;
    int selfSignal = 0;        // test hook: sent to itself once its mask is set
    int error = 0;             // the error number of the child's first failed step, written by the child
};

KernelMask kernelMaskOf(const sigset_t* set) {
    KernelMask mask = 0;
    if (!set) return mask;
    for (int signal = 1; signal <= 64; ++signal)
        if (sigismember(set, signal) == 1) mask |= maskBit(signal);
    return mask;
}

// The child: dispositions, its own process group, standard error, mask, execve; as posix_spawn's child does.
int becomeTheChild(void* argument) {
    ChildOrders& orders = *static_cast<ChildOrders*>(argument);
    for (int signal = 1; signal <= 64; ++signal) {
        if (!(orders.toDefault & maskBit(signal))) continue;
        KernelAction byDefault;
        sys(SYS_rt_sigaction, signal, arg(&byDefault), 0, sizeof(KernelMask));
    }
    long rc = sys(SYS_setpgid, 0, 0);
    // Onto itself, it loses close-on-exec, as with posix_spawn's dup2 action.
    if (rc >= 0 && orders.errorOutput >= 0)
        rc = orders.errorOutput != STDERR_FILENO ? sys(SYS_dup3, orders.errorOutput, STDERR_FILENO, 0)
                                                 : sys(SYS_fcntl, STDERR_FILENO, F_SETFD, 0);
    if (rc >= 0) rc = sys(SYS_rt_sigprocmask, SIG_SETMASK, arg(&orders.mask), 0, sizeof(KernelMask));
    if (rc >= 0 && orders.selfSignal) sys(SYS_kill, sys(SYS_getpid), orders.selfSignal);
    if (rc >= 0)
        rc = sys(SYS_execve, arg(orders.image->path), arg(orders.image->argv), arg(orders.image->envp));
    orders.error = static_cast<int>(-rc);
    for (;;) sys(SYS_exit, 127);
}

// Clones `run(argument)` in our memory, every signal blocked across the clone, onto a stack in this frame: the
// caller is held until the child's execve or end. The child's id, or -1 when the system refuses.
pid_t cloneHoldingUs(int (*run)(void*), void* argument) {
    alignas(16) char stack[kChildStackBytes];
    sigset_t all, saved;
    sigfillset(&all);
    // pthread_sigmask, not sigprocmask: the caller may have threads (a test's); it returns its error number.
    if (::pthread_sigmask(SIG_SETMASK, &all, &saved) != 0) return -1;
    const pid_t child = ::clone(run, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, argument);
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return child;
}

}  // namespace

int spawnInOurMemory(const SpawnRequest& request, const ExecImage& image, pid_t& pid) {
    if (request.foregroundTerminal >= 0 || request.outputToError || !request.handled) return -1;
    if (sharedSpawnRefusedForTesting && sharedSpawnRefusedForTesting()) return -1;
    ChildOrders orders;
    orders.toDefault = kernelMaskOf(request.handled) | kernelMaskOf(request.toDefault);
    // The C library's own signals (cancellation, set*id) are never blocked by it: not in the child's either.
    orders.mask = kernelMaskOf(request.mask) & ~(maskBit(32) | maskBit(33));
    orders.errorOutput = request.errorOutput;
    orders.image = &image;
    orders.selfSignal = sharedSpawnSignalBeforeExecForTesting;
    const pid_t child = cloneHoldingUs(becomeTheChild, &orders);
    if (child < 0) return -1;
    if (orders.error != 0) {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        return orders.error;
    }
    pid = child;
    return 0;
}

#else

int spawnInOurMemory(const SpawnRequest&, const ExecImage&, pid_t&) {
    return -1;
}

#endif

}  // namespace kt::posix
