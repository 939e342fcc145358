// A start in a terminal's foreground by fork and execve (posix/foreground_spawn.h).
// Between the fork and execve the child makes only async-signal-safe calls,
// on what the parent made before the fork, with every signal blocked until
// its own mask is set, so that no handler of ours runs in it.
#include "posix/foreground_spawn.h"

#include "posix/descriptor.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#ifndef NSIG
#define NSIG 65
#endif

namespace kt::posix {

namespace {

// The child's end after a failed step: its error number to the parent, then exit.
[[noreturn]] void failInChild(int report) {
    const int error = errno;
    if (::write(report, &error, sizeof error) < 0) {
    }
    ::_exit(127);
}

// Every signal with a handler of ours, and each one in `toDefault`, goes to its
// default disposition, as posix_spawn does; those the system reserves are passed over.
void resetDispositions(const sigset_t* toDefault) {
    struct sigaction byDefault;
    std::memset(&byDefault, 0, sizeof byDefault);
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal) {
        if (!toDefault || sigismember(toDefault, signal) != 1) {
            struct sigaction current;
            if (::sigaction(signal, nullptr, &current) != 0) continue;
            const bool handled =
                (current.sa_flags & SA_SIGINFO) || (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
            if (!handled) continue;
        }
        (void)::sigaction(signal, &byDefault, nullptr);
    }
}

// dup2 of `from` onto `to`; when they are the same, `to` loses close-on-exec
// instead, as with posix_spawn's dup2 action.
bool moveTo(int from, int to) {
    if (from != to) return ::dup2(from, to) == to;
    const int flags = ::fcntl(to, F_GETFD);
    return flags >= 0 && ::fcntl(to, F_SETFD, flags & ~FD_CLOEXEC) == 0;
}

// A helper's streams: standard input from /dev/null, standard output onto standard error.
bool outputToError() {
    const int fd = ::open("/dev/null", O_RDONLY);
    if (fd < 0) return false;
    if (fd != STDIN_FILENO) {
        if (::dup2(fd, STDIN_FILENO) != STDIN_FILENO) return false;
        ::close(fd);
    }
    return ::dup2(STDERR_FILENO, STDOUT_FILENO) == STDOUT_FILENO;
}

// The child, from the fork to execve; the first failure goes to `report`.
[[noreturn]] void becomeTheChild(const SpawnRequest& request, const ExecImage& image, int report) {
    if (::setpgid(0, 0) != 0) failInChild(report);
    // SIGTTOU is blocked: taking the foreground from the background stops
    // nobody. Where it can not be taken, the parent hands it over after the start.
    (void)::tcsetpgrp(request.foregroundTerminal, ::getpid());
    resetDispositions(request.toDefault);
    if (request.errorOutput >= 0 && !moveTo(request.errorOutput, STDERR_FILENO)) failInChild(report);
    if (request.outputToError && !outputToError()) failInChild(report);
    if (request.mask && ::sigprocmask(SIG_SETMASK, request.mask, nullptr) != 0) failInChild(report);
    ::execve(image.path, image.argv, image.envp);
    failInChild(report);
}

// What the child said through `report`: 0 when execve closed it, or the error number it wrote.
int failureOf(int report) {
    int error = 0;
    ssize_t n;
    while ((n = ::read(report, &error, sizeof error)) < 0 && errno == EINTR) {
    }
    return n == static_cast<ssize_t>(sizeof error) ? error : 0;
}

}  // namespace

int forkIntoForeground(const SpawnRequest& request, const ExecImage& image, pid_t& pid) {
    int report[2];
    if (!makePipe(report)) return errno;
    sigset_t all, saved;
    sigfillset(&all);
    // pthread_sigmask, not sigprocmask: the caller may have threads (a test's); it returns its error number.
    if (const int error = ::pthread_sigmask(SIG_SETMASK, &all, &saved); error != 0) {
        ::close(report[0]);
        ::close(report[1]);
        return error;
    }
    const pid_t child = ::fork();
    const int forkError = errno;
    if (child == 0) {
        ::close(report[0]);
        becomeTheChild(request, image, report[1]);
    }
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    ::close(report[1]);
    const int failure = child < 0 ? forkError : failureOf(report[0]);
    ::close(report[0]);
    if (child < 0 || failure != 0) {
        if (child > 0)
            while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
            }
        return failure;
    }
    pid = child;
    return 0;
}

}  // namespace kt::posix
