// The child watcher's reaping and its one poll (posix/child_watch.h); and how
// a child ended, from waitid().
#include "posix/child_watch.h"

#include "posix/error_stream.h"
#include "posix/fatal_exit.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/wait.h>
#include <system_error>

namespace kt {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The longest one poll() waits; a later deadline takes several. Its timeout is
// an int of milliseconds, and a day fits it on every system.
constexpr milliseconds kLongestPoll = std::chrono::hours(24);

std::system_error systemError(const char* what) {
    return std::system_error(errno, std::generic_category(), what);
}

// How a child ended, from waitid().
Termination fromChildInfo(const siginfo_t& info) {
    Termination t;
    t.bySignal = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
    // An exit code is what the wait status carries: its low 8 bits, also where waitid tells more.
    t.number = t.bySignal ? info.si_status : info.si_status & 0xff;
    return t;
}

bool isEnd(const siginfo_t& info) {
    return info.si_code == CLD_EXITED || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
}

// waitid() retried when interrupted; false when it fails or finds nothing (si_pid 0).
bool waitFor(idtype_t type, pid_t pid, siginfo_t& info, int options) {
    std::memset(&info, 0, sizeof info);
    int rc;
    do {
        rc = ::waitid(type, static_cast<id_t>(pid), &info, options | WNOHANG);
    } while (rc != 0 && errno == EINTR);
    return rc == 0 && info.si_pid != 0;
}

}  // namespace

bool ChildWatcher::State::childStopped(int signal) {
    if (signal == SIGTTIN || signal == SIGTTOU) {
        if (!handTerminal()) return true;
        ::kill(-child, SIGCONT);
        return false;
    }
    if (!terminal.handed()) return true;
    terminal.takeBack();
    (void)::kill(0, SIGTSTP);            // stops our process group (a script we run in, too) until continued
    posix::SignalPipe::forget(SIGCONT);  // our own continuation: the child gets one SIGCONT, below
    handTerminal();
    ::kill(-child, SIGCONT);
    return false;
}

void ChildWatcher::State::watchChild() {
    if (!childAlive()) return;
    siginfo_t info;
    // A look that leaves what it finds: an end stays for its group, a stop or a
    // continuation is taken by a second look (the common end costs one call).
    while (waitFor(P_PID, child, info, WEXITED | WSTOPPED | WCONTINUED | WNOWAIT)) {
        if (isEnd(info)) {
            ended = fromChildInfo(info);
            endedInForeground = terminal.handed();
            terminal.takeBack();
            pump.childEnded();
            return;
        }
        if (!waitFor(P_PID, child, info, WSTOPPED | WCONTINUED)) continue;  // it has ended since: looked at again
        if (info.si_code == CLD_STOPPED) {
            if (childStopped(info.si_status)) {
                stoppedNow = true;
                stopSignal = info.si_status;
            }
        } else if (info.si_code == CLD_CONTINUED) {
            stoppedNow = false;
        }
    }
}

bool ChildWatcher::State::reapHelper(pid_t helper) {
    siginfo_t info;
    if (!waitFor(P_PID, helper, info, WEXITED) || !isEnd(info)) return false;
    endedHelpers.emplace_back(helper, fromChildInfo(info));
    helpers.erase(std::find(helpers.begin(), helpers.end(), helper));
    return true;
}

void ChildWatcher::State::reapHelpers() {
    for (std::size_t i = 0; i < helpers.size();)
        if (!reapHelper(helpers[i])) ++i;
}

void ChildWatcher::State::reapOthers() {
    if (!options.reapAllChildren) return;
    siginfo_t info;
    while (waitFor(P_ALL, 0, info, WEXITED | WNOWAIT)) {
        if (info.si_pid == child || info.si_pid == heldLeader) return;
        if (std::find(helpers.begin(), helpers.end(), info.si_pid) != helpers.end()) {
            if (!reapHelper(info.si_pid)) return;
            continue;
        }
        int status;
        while (::waitpid(info.si_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

void ChildWatcher::State::releaseLeader() {
    if (heldLeader <= 0) return;
    posix::noteAppForFatalStop(0);
    int status;
    while (::waitpid(heldLeader, &status, 0) < 0 && errno == EINTR) {
    }
    heldLeader = -1;
    reapOthers();
}

std::optional<WatchEvent> ChildWatcher::State::readyEvent(std::optional<Clock::time_point> deadline) {
    WatchEvent event;
    // A signal that comes after these checks leaves a byte in the wake-up pipe: poll() returns at once.
    for (int signal : signals.watched()) {
        if (!posix::SignalPipe::take(signal)) continue;
        if (signal == SIGCONT) handTerminal();  // brought back to the foreground
        event.kind = WatchEvent::Kind::Signal;
        event.signal = signal;
        event.request = signals.isStop(signal) ? SignalRequest::Stop
                        : signal == SIGHUP     ? SignalRequest::HangUp
                                               : SignalRequest::PassOn;
        return event;
    }
    const bool childSignal = posix::SignalPipe::take(SIGCHLD);
    if (childSignal) {
        watchChild();
        reapHelpers();
        reapOthers();
    }
    if (ended) {
        // Deliver what the child left in the pipe, then its end.
        std::string_view bytes = pump.drain();
        if (!bytes.empty()) {
            event.kind = WatchEvent::Kind::ErrorOutput;
            event.bytes = bytes;
            return event;
        }
        pump.keep();
        event.kind = WatchEvent::Kind::ChildEnded;
        event.termination = *ended;
        event.endedInForeground = endedInForeground;
        heldLeader = child;
        ended.reset();
        child = -1;
        return event;
    }
    if (childAlive() && stoppedNow != stopReported) {
        stopReported = stoppedNow;
        event.kind = WatchEvent::Kind::StopChanged;
        event.stopped = stoppedNow;
        event.signal = stopSignal;
        return event;
    }
    if (!endedHelpers.empty()) {
        event.kind = WatchEvent::Kind::HelperEnded;
        event.helper = endedHelpers.front().first;
        event.termination = endedHelpers.front().second;
        endedHelpers.erase(endedHelpers.begin());
        return event;
    }
    const auto now = Clock::now();
    endingGroups.tend(now, childSignal && adopting);
    // The leader held for its group is let go once the group gets no more signals.
    if (heldLeader > 0 && endingGroups.signalsDone(heldLeader)) releaseLeader();
    if (std::optional<pid_t> group = endingGroups.takeEnded()) {
        event.kind = WatchEvent::Kind::GroupEnded;
        event.group = *group;
        return event;
    }
    if (deadline && *deadline <= now) {
        event.kind = WatchEvent::Kind::TimedOut;
        return event;
    }
    return std::nullopt;
}

std::optional<WatchEvent> ChildWatcher::State::pollOnce(std::optional<Clock::time_point> deadline) {
    std::optional<Clock::time_point> wakeAt = deadline;
    if (auto groups = endingGroups.nextTime(); groups && (!wakeAt || *groups < *wakeAt)) wakeAt = groups;
    int timeout = -1;
    if (wakeAt) {
        auto left = std::chrono::ceil<milliseconds>(*wakeAt - Clock::now()).count();
        timeout = static_cast<int>(std::clamp<long long>(left, 0, kLongestPoll.count()));
    }
    posix::ErrorStream& errorStream = posix::ErrorStream::instance();
    fds.clear();
    fds.push_back({signals.wakeDescriptor(), POLLIN, 0});
    const int childSignalFd = signals.childSignalDescriptor();  // -1 where SIGCHLD wakes the pipe
    if (childSignalFd >= 0) fds.push_back({childSignalFd, POLLIN, 0});
    const std::size_t errorStreamAt = fds.size();
    const int errorStreamFd = errorStream.pollDescriptor();
    if (errorStreamFd >= 0) fds.push_back({errorStreamFd, POLLOUT, 0});
    pump.addPollDescriptors(fds);
    const std::size_t readableAt = fds.size();
    if (readable >= 0) fds.push_back({readable, POLLIN, 0});
    int rc = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout);
    if (rc < 0) {
        if (errno == EINTR) return std::nullopt;
        throw systemError("poll");
    }
    if (rc == 0) return std::nullopt;  // deadlines are looked at by readyEvent
    if (fds[0].revents & POLLIN) signals.drain();
    if (childSignalFd >= 0 && (fds[1].revents & POLLIN)) signals.readChildSignals();
    if (errorStreamFd >= 0 && fds[errorStreamAt].revents) errorStream.writeSome();
    std::string_view bytes = pump.serve(fds);
    WatchEvent event;
    if (bytes.empty()) {
        // Level-triggered: what else is ready is looked at again before the next Readable.
        if (readable < 0 || !(fds[readableAt].revents & (POLLIN | POLLERR | POLLHUP))) return std::nullopt;
        event.kind = WatchEvent::Kind::Readable;
        return event;
    }
    event.kind = WatchEvent::Kind::ErrorOutput;
    event.bytes = bytes;
    return event;
}

}  // namespace kt
