// Child processes (Process.h): the child watcher's reaping, the end of a
// run's process group, and the one poll; and how a child ended. The other
// concerns are files of their own under posix/: the signal self-pipe
// (signal_pipe), spawning (spawn), the terminal hand-over (terminal) and the
// error-pipe pump (error_pump).
//
// Mechanism: collecting children without blocking, holding an ended child
// unreaped until its group has had its signals, looking at a group being
// ended until nothing is left of it, and one poll over every descriptor.
// Policy stays with the caller: which signals stop, whom a signal goes to,
// when a group is ended and how long it gets, how many pipes are kept.
// Two pieces of policy stay here, each because it can not be told apart from
// the mechanism it rides on:
// - SIGHUP is reported as SignalRequest::HangUp: the request is how the
//   watcher labels a signal for its caller; what a hang-up means (the app
//   decides, and its death by it is no crash) is the caller's.
// - A child stopped from the terminal stops our own process group with it,
//   and continues with it: this must happen between taking the terminal back
//   and handing it over again, inside the reaping of the stop, before the
//   caller could hear of it; a caller without a terminal has no part in it.
#include "Process.h"

#include "posix/error_pump.h"
#include "posix/error_stream.h"
#include "posix/fatal_stop.h"
#include "posix/signal_pipe.h"
#include "posix/spawn.h"
#include "posix/system.h"
#include "posix/terminal.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

#ifdef KT_HAVE_SUBREAPER
#include <sys/prctl.h>
#endif

namespace kt {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a group being ended is looked at. Where orphans are adopted, the
// end of each one we were given wakes us too, and this is only a backstop.
constexpr milliseconds kGroupLook{10};
constexpr milliseconds kGroupLookAdopting{100};
// After SIGKILL, processes that linger in a group can only be dead ones
// nobody has collected yet: the group counts as ended this much later.
constexpr milliseconds kAfterKill{100};
// The longest one poll() waits; a later deadline takes several. Its timeout is
// an int of milliseconds, and a day fits it on every system.
constexpr milliseconds kLongestPoll = std::chrono::hours(24);

std::system_error systemError(const char* what) {
    return std::system_error(errno, std::generic_category(), what);
}

// True while some process is in group `group`, a zombie included.
bool groupRemains(pid_t group) {
    return ::kill(-group, 0) == 0 || errno == EPERM;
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

std::string Termination::description() const {
    if (!bySignal) return "exit status " + std::to_string(number);
    const char* name = ::strsignal(number);
    return "killed by signal " + std::to_string(number) + " (" + (name ? name : "unknown") + ")";
}

bool StartError::fileNotFound() const {
    return error_ == ENOENT || error_ == ENOTDIR;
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
    // A former child's process group being ended.
    struct EndingGroup {
        pid_t group = 0;
        Clock::time_point killAt;
        Clock::time_point nextLook;
        std::optional<Clock::time_point> endAfterKill;  // set once SIGKILL was sent
        bool ended = false;
    };

    Options options;
    posix::SignalPipe signals;
    posix::Terminal terminal;
    posix::ErrorPump pump;
    pid_t child = -1;
    std::optional<Termination> ended;  // its end, noted; its output not yet all delivered
    bool endedInForeground = false;
    pid_t heldLeader = -1;  // an ended child left unreaped, so that its group's id stays its group's
    bool adopting = false;  // this process was made the parent of orphans the child leaves
    std::vector<EndingGroup> endingGroups;
    std::vector<pid_t> helpers;                               // helpers not yet reaped
    std::vector<std::pair<pid_t, Termination>> endedHelpers;  // reaped, their ends not yet reported
    std::vector<struct pollfd> fds;

    explicit State(const Options& o) : options(o), signals(o.stopSignals), pump(o.keptPipes) {}

    bool childAlive() const {
        return child > 0 && !ended;
    }

    // Gives the terminal's foreground to the child's group when it is ours to give.
    bool handTerminal() {
        return childAlive() && terminal.handTo(child);
    }

    // The child stopped. A read or write of the terminal before it was handed
    // the foreground: continue it now that it has it. Stopped from the
    // terminal while in the foreground: stop with it, as one job, until continued.
    void childStopped(int signal) {
        if (signal == SIGTTIN || signal == SIGTTOU) {
            if (handTerminal()) ::kill(-child, SIGCONT);
            return;
        }
        if (!terminal.handed()) return;
        terminal.takeBack();
        (void)::kill(0, SIGTSTP);                 // stops our process group (a script we run in, too) until continued
        posix::SignalPipe::forget(SIGCONT);  // our own continuation: the child gets one SIGCONT, below
        handTerminal();
        ::kill(-child, SIGCONT);
    }

    // Takes the child's stops, and notes its end, leaving it unreaped.
    void watchChild() {
        if (!childAlive()) return;
        siginfo_t info;
        while (waitFor(P_PID, child, info, WSTOPPED) && info.si_code == CLD_STOPPED) childStopped(info.si_status);
        if (!waitFor(P_PID, child, info, WEXITED | WNOWAIT) || !isEnd(info)) return;
        ended = fromChildInfo(info);
        endedInForeground = terminal.handed();
        terminal.takeBack();
        pump.childEnded();
    }

    // Reaps `helper` if it ended, noting its end for wait() to report; true if it did.
    bool reapHelper(pid_t helper) {
        siginfo_t info;
        if (!waitFor(P_PID, helper, info, WEXITED) || !isEnd(info)) return false;
        endedHelpers.emplace_back(helper, fromChildInfo(info));
        helpers.erase(std::find(helpers.begin(), helpers.end(), helper));
        return true;
    }

    void reapHelpers() {
        for (std::size_t i = 0; i < helpers.size();)
            if (!reapHelper(helpers[i])) ++i;
    }

    // Reaps every other child that ended (process 1, and adopted orphans).
    // Our own child, ended, is left for its end to be reported and its group
    // ended; the ones after it wait until then. A helper's end is noted.
    void reapOthers() {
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

    // Reaps the ended child held back for its group.
    void releaseLeader() {
        if (heldLeader <= 0) return;
        posix::noteAppForFatalStop(0);
        int status;
        while (::waitpid(heldLeader, &status, 0) < 0 && errno == EINTR) {
        }
        heldLeader = -1;
        reapOthers();
    }

    // Looks at the groups being ended, when due (or at once when a child of
    // ours ended, which may have been their last), and sends SIGKILL when due.
    void tendGroups(Clock::time_point now, bool lookNow) {
        const milliseconds interval = adopting ? kGroupLookAdopting : kGroupLook;
        for (EndingGroup& g : endingGroups) {
            if (g.ended) continue;
            const bool killDue = !g.endAfterKill && now >= g.killAt;
            // Looked at right before the SIGKILL too, so that it goes only to a group that still has members.
            if (lookNow || killDue || now >= g.nextLook) {
                if (!groupRemains(g.group)) {
                    g.ended = true;
                    continue;
                }
                g.nextLook = now + interval;
            }
            if (killDue) {
                ::kill(-g.group, SIGKILL);
                g.endAfterKill = now + kAfterKill;
            } else if (g.endAfterKill && now >= *g.endAfterKill) {
                g.ended = true;
            }
        }
    }

    // When the groups being ended next need looking at.
    std::optional<Clock::time_point> nextGroupTime() const {
        std::optional<Clock::time_point> next;
        for (const EndingGroup& g : endingGroups) {
            if (g.ended) return Clock::time_point::min();
            Clock::time_point t = std::min(g.nextLook, g.endAfterKill ? *g.endAfterKill : g.killAt);
            if (!next || t < *next) next = t;
        }
        return next;
    }
};

ChildWatcher::ChildWatcher(const Options& options) : state_(new State(options)) {
    posix::setFatalStop(options.fatalStopTo == Recipient::AppGroup, options.fatalStopTimeout);
    // Descriptor 2 may have been replaced since the last watcher.
    posix::ErrorStream::instance().refresh();
#ifdef KT_HAVE_SUBREAPER
    if (options.adoptOrphans && ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0) {
        state_->options.reapAllChildren = true;
        state_->adopting = true;
    }
#endif
}

ChildWatcher::~ChildWatcher() {
    State& s = *state_;
    s.terminal.takeBack();
    s.releaseLeader();
#ifdef KT_HAVE_SUBREAPER
    if (s.adopting) ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
#endif
    // Copies what kept pipes hold, then puts the signal dispositions back.
    state_.reset();
    // Our own description of standard error is let go: descriptor 2 may be replaced before the next watcher.
    posix::ErrorStream::instance().refresh();
}

long long ChildWatcher::start(const std::string& path, const std::vector<std::string>& arguments) {
    State& s = *state_;
    if (s.child > 0) throw std::logic_error("a child is already running");
    auto fail = [&path](const std::string& reason, int error) {
        return StartError("cannot start " + path + ": " + reason, error);
    };
    s.releaseLeader();

    int errorWrite = s.pump.open();
    if (errorWrite < 0) throw fail(std::string("cannot create a pipe for its error output: ") + std::strerror(errno), 0);
    posix::SpawnRequest request;
    request.path = &path;
    request.arguments = &arguments;
    request.errorOutput = errorWrite;
    request.mask = &s.signals.originalMask();
    request.toDefault = &s.signals.resetInChild();
    request.foregroundTerminal = s.terminal.foregroundDescriptor();
    pid_t pid = -1;
    int rc = posix::spawnGroupLeader(request, pid);
    ::close(errorWrite);
    if (rc != 0) {
        s.pump.abandon();
        throw fail(std::strerror(rc), rc);
    }
    s.child = pid;
    posix::noteAppForFatalStop(pid);
    s.ended.reset();
    s.handTerminal();
    return pid;
}

long long ChildWatcher::startHelper(const std::string& path, const std::vector<std::string>& arguments,
                                    const std::vector<std::string>& environment) {
    State& s = *state_;
    posix::SpawnRequest request;
    request.path = &path;
    request.arguments = &arguments;
    request.outputToError = true;
    request.environment = &environment;
    request.mask = &s.signals.originalMask();
    request.toDefault = &s.signals.resetInChild();
    pid_t pid = -1;
    int rc = posix::spawnGroupLeader(request, pid);
    if (rc != 0) throw StartError("cannot start " + path + ": " + std::strerror(rc), rc);
    s.helpers.push_back(pid);
    return pid;
}

void ChildWatcher::killHelper(long long helper) {
    State& s = *state_;
    // Unreaped, its id can not have been taken by another process.
    if (std::find(s.helpers.begin(), s.helpers.end(), static_cast<pid_t>(helper)) == s.helpers.end()) return;
    ::kill(static_cast<pid_t>(-helper), SIGKILL);
    ::kill(static_cast<pid_t>(helper), SIGKILL);  // also when it left its group
}

void ChildWatcher::passOn(int signal, Recipient to) {
    // A reaped child's number may already belong to another process.
    if (!state_->childAlive()) return;
    ::kill(to == Recipient::AppGroup ? -state_->child : state_->child, signal);
}

void ChildWatcher::passOnStop(int signal, Recipient to) {
    passOn(signal, to);
    if (signal != SIGCONT) passOn(SIGCONT, to);
}

void ChildWatcher::kill(Recipient to) {
    passOn(SIGKILL, to);
}

void ChildWatcher::endGroup(long long group, std::chrono::steady_clock::time_point killAt) {
    State& s = *state_;
    const pid_t id = static_cast<pid_t>(group);
    for (State::EndingGroup& g : s.endingGroups) {
        if (g.group != id || g.ended) continue;
        g.killAt = std::min(g.killAt, killAt);
        return;
    }
    State::EndingGroup g;
    g.group = id;
    g.killAt = killAt;
    if (id <= 1 || id == s.child) {
        g.ended = true;  // not a former child's group
    } else {
        // While its leader is held, the group's id can not have been taken: the
        // signals reach only what the run left. A group whose leader was reaped
        // before (it was not asked for at once) is looked at first.
        if (id == s.heldLeader || groupRemains(id)) {
            ::kill(-id, SIGTERM);
            ::kill(-id, SIGCONT);
        }
        if (id == s.heldLeader) s.releaseLeader();
        g.ended = !groupRemains(id);
        g.nextLook = Clock::now() + (s.adopting ? kGroupLookAdopting : kGroupLook);
    }
    s.endingGroups.push_back(g);
}

WatchEvent ChildWatcher::wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
    State& s = *state_;
    // An ended child whose group nobody asked to end is reaped now.
    s.releaseLeader();
    WatchEvent event;
    for (;;) {
        // A signal that comes after these checks leaves a byte in the wake-up pipe: poll() returns at once.
        for (int signal : s.signals.watched()) {
            if (!posix::SignalPipe::take(signal)) continue;
            if (signal == SIGCONT) s.handTerminal();  // brought back to the foreground
            event.kind = WatchEvent::Kind::Signal;
            event.signal = signal;
            event.request = s.signals.isStop(signal) ? SignalRequest::Stop
                            : signal == SIGHUP        ? SignalRequest::HangUp
                                                      : SignalRequest::PassOn;
            return event;
        }
        const bool childSignal = posix::SignalPipe::take(SIGCHLD);
        if (childSignal) {
            s.watchChild();
            s.reapHelpers();
            s.reapOthers();
        }
        if (s.ended) {
            // Deliver what the child left in the pipe, then its end.
            std::string_view bytes = s.pump.drain();
            if (!bytes.empty()) {
                event.kind = WatchEvent::Kind::ErrorOutput;
                event.bytes = bytes;
                return event;
            }
            s.pump.keep();
            event.kind = WatchEvent::Kind::ChildEnded;
            event.termination = *s.ended;
            event.endedInForeground = s.endedInForeground;
            s.heldLeader = s.child;
            s.ended.reset();
            s.child = -1;
            return event;
        }
        if (!s.endedHelpers.empty()) {
            event.kind = WatchEvent::Kind::HelperEnded;
            event.helper = s.endedHelpers.front().first;
            event.termination = s.endedHelpers.front().second;
            s.endedHelpers.erase(s.endedHelpers.begin());
            return event;
        }
        const auto now = Clock::now();
        s.tendGroups(now, childSignal && s.adopting);
        for (auto it = s.endingGroups.begin(); it != s.endingGroups.end(); ++it) {
            if (!it->ended) continue;
            event.kind = WatchEvent::Kind::GroupEnded;
            event.group = it->group;
            s.endingGroups.erase(it);
            return event;
        }
        if (deadline && *deadline <= now) {
            event.kind = WatchEvent::Kind::TimedOut;
            return event;
        }

        std::optional<Clock::time_point> wakeAt = deadline;
        if (auto groups = s.nextGroupTime(); groups && (!wakeAt || *groups < *wakeAt)) wakeAt = groups;
        int timeout = -1;
        if (wakeAt) {
            auto left = std::chrono::ceil<milliseconds>(*wakeAt - now).count();
            timeout = static_cast<int>(std::clamp<long long>(left, 0, kLongestPoll.count()));
        }
        // The wake-up pipe, our standard error while a backlog waits for it, and
        // the error pipes while the backlog has room.
        posix::ErrorStream& errorStream = posix::ErrorStream::instance();
        s.fds.clear();
        s.fds.push_back({s.signals.wakeDescriptor(), POLLIN, 0});
        const int errorStreamFd = errorStream.pollDescriptor();
        if (errorStreamFd >= 0) s.fds.push_back({errorStreamFd, POLLOUT, 0});
        s.pump.addPollDescriptors(s.fds);
        int rc = ::poll(s.fds.data(), static_cast<nfds_t>(s.fds.size()), timeout);
        if (rc < 0) {
            if (errno == EINTR) continue;
            throw systemError("poll");
        }
        if (rc == 0) continue;  // deadlines are looked at above
        if (s.fds[0].revents & POLLIN) s.signals.drain();
        if (errorStreamFd >= 0 && s.fds[1].revents) errorStream.writeSome();
        std::string_view bytes = s.pump.serve(s.fds);
        if (!bytes.empty()) {
            event.kind = WatchEvent::Kind::ErrorOutput;
            event.bytes = bytes;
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
