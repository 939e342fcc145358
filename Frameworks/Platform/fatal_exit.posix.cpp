// The last resort of a fatal error: stop the app, say why, exit
// (Process.h: exitFatally, stopAppForFatalExit; posix/fatal_exit.h). Nothing here
// allocates, so it also serves when memory has run out, and from a terminate
// handler.
#include "Process.h"

#include "Log.h"
#include "posix/death_watch.h"
#include "posix/fatal_exit.h"
#include "posix/group_end.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kt {

namespace {

// Set by the child watcher; plain values, read only by this thread.
pid_t fatalApp = 0;
bool fatalToGroup = false;
long long fatalTimeoutMs = 2000;

// How often the app's end is looked for while it is being stopped.
constexpr long kStopPollMs = 10;
// How long standard error gets to take the fatal line.
constexpr int kLinePatienceMs = 100;

long long monotonicMs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void sleepMs(long ms) {
    timespec pause{ms / 1000, (ms % 1000) * 1000000L};
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// Appends `text` to the `size` bytes of `line` from `used` on, as far as it fits; returns the new length.
std::size_t append(char* line, std::size_t size, std::size_t used, const char* text) {
    while (*text && used < size) line[used++] = *text++;
    return used;
}

std::size_t appendNumber(char* line, std::size_t size, std::size_t used, long long number) {
    char digits[24];
    std::size_t count = 0;
    unsigned long long rest = number < 0 ? 0ULL - static_cast<unsigned long long>(number) : number;
    do {
        digits[count++] = static_cast<char>('0' + rest % 10);
        rest /= 10;
    } while (rest > 0);
    if (number < 0 && used < size) line[used++] = '-';
    while (count > 0 && used < size) line[used++] = digits[--count];
    return used;
}

}  // namespace

namespace posix {

void setFatalStop(bool toGroup, std::chrono::milliseconds timeout) {
    fatalToGroup = toGroup;
    fatalTimeoutMs = timeout.count();
}

void noteAppForFatalStop(pid_t app) {
    fatalApp = app;
    tellDeathWatch(app);
}

}  // namespace posix

void stopAppForFatalExit() noexcept {
    const pid_t app = fatalApp;
    if (app <= 0) return;
    fatalApp = 0;
    const pid_t target = fatalToGroup ? -app : app;
    posix::signalThenContinue(target, SIGTERM);
    const long long killAt = monotonicMs() + fatalTimeoutMs;
    bool ended = false;
    for (;;) {
        // WNOWAIT leaves the app uncollected: while it is, its id (its group's too) can not be another's.
        siginfo_t info;
        std::memset(&info, 0, sizeof info);
        const int rc = ::waitid(P_PID, static_cast<id_t>(app), &info, WEXITED | WNOHANG | WNOWAIT);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) {  // collected already: its id may be another's now
            posix::tellDeathWatch(0);
            return;
        }
        ended = info.si_pid == app;
        if (ended || monotonicMs() >= killAt) break;
        sleepMs(kStopPollMs);
    }
    // Nothing goes on running that nobody watches: the app at the end of its time, and what is left of its group
    // once it has ended (whether anything is, the uncollected leader hides).
    if (!ended || fatalToGroup) ::kill(target, SIGKILL);
    posix::tellDeathWatch(0);
    int status;
    while (::waitpid(app, &status, 0) < 0 && errno == EINTR) {
    }
}

void exitFatally(const char* what, int status) noexcept {
    char line[512];
    const std::size_t size = sizeof line - 1;  // room for the newline
    std::size_t used = append(line, size, 0, programName());
    used = append(line, size, used, "[");
    used = appendNumber(line, size, used, ::getpid());
    used = append(line, size, used, "]: fatal: ");
    used = append(line, size, used, what);
    line[used++] = '\n';
    // Standard error may be a pipe nobody reads: the line waits for it only a moment.
    pollfd out{STDERR_FILENO, POLLOUT, 0};
    if (::poll(&out, 1, kLinePatienceMs) == 1 && (out.revents & POLLOUT)) {
        if (::write(STDERR_FILENO, line, used) < 0) {
        }
    }
    stopAppForFatalExit();
    ::_exit(status);
}

}  // namespace kt
