// The child watcher's state, and its reaping and its one poll
// (child_watch.posix.cpp); Process.h is its manual. Internal to the child watcher.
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
#pragma once

#include "Process.h"

#include "posix/app_spawn.h"
#include "posix/error_pump.h"
#include "posix/group_end.h"
#include "posix/signal_pipe.h"
#include "posix/terminal.h"

#include <chrono>
#include <optional>
#include <poll.h>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace kt {

struct ChildWatcher::State {
    using Clock = std::chrono::steady_clock;

    Options options;
    posix::SignalPipe signals;
    posix::Terminal terminal;
    posix::ErrorPump pump;
    pid_t child = -1;
    std::optional<Termination> ended;  // its end, noted; its output not yet all delivered
    bool endedInForeground = false;
    bool stoppedNow = false;    // the running child is stopped, as its last stop or continuation said
    bool stopReported = false;  // what wait() last reported of it
    int stopSignal = 0;         // the signal that stopped it
    pid_t heldLeader = -1;      // an ended child left unreaped, so that its group's id stays its group's
    bool adopting = false;      // this process was made the parent of orphans the child leaves
    posix::EndingGroups endingGroups;
    std::vector<pid_t> helpers;                               // helpers not yet reaped
    std::vector<std::pair<pid_t, Termination>> endedHelpers;  // reaped, their ends not yet reported
    std::vector<struct pollfd> fds;
    int readable = -1;  // the caller's descriptor polled for reading (watchReadable)

    explicit State(const Options& o) : options(o), signals(o.stopSignals), pump(o.keptPipes) {}

    bool childAlive() const { return child > 0 && !ended; }

    // Gives the terminal's foreground to the child's group when it is ours to give.
    bool handTerminal() { return childAlive() && terminal.handTo(child); }

    // A start of `path` with `arguments`, with the signal mask and dispositions every child of ours starts with.
    posix::SpawnRequest spawnRequest(const std::string& path, const std::vector<std::string>& arguments) const {
        posix::SpawnRequest request;
        request.path = &path;
        request.arguments = &arguments;
        request.mask = &signals.originalMask();
        request.toDefault = &signals.resetInChild();
        request.handled = &signals.handled();
        return request;
    }

    // The child stopped. A read or write of the terminal before it was handed
    // the foreground: continue it now that it has it. Stopped from the
    // terminal while in the foreground: stop with it, as one job, until continued.
    // True when the stop holds (neither of those undid it).
    bool childStopped(int signal);

    // Takes the child's stops and continuations, and notes its end, leaving it unreaped.
    void watchChild();

    // Reaps `helper` if it ended, noting its end for wait() to report; true if it did.
    bool reapHelper(pid_t helper);
    void reapHelpers();

    // Reaps every other child that ended (process 1, and adopted orphans).
    // Our own child, ended, is left for its end to be reported and its group
    // ended; the ones after it wait until then. A helper's end is noted.
    void reapOthers();

    // Reaps the ended child held back for its group.
    void releaseLeader();

    // What is ready to be reported without waiting, in the order wait()
    // promises; TimedOut once `deadline` has passed; no value when nothing is.
    std::optional<WatchEvent> readyEvent(std::optional<Clock::time_point> deadline);

    // One poll, until `deadline` or the groups' next look at the latest, over
    // the wake-up pipe, our standard error while a backlog waits for it, and
    // the error pipes while the backlog has room; serves what it found ready.
    // The running child's output, when some came; no value otherwise.
    // Throws std::system_error when poll() fails.
    std::optional<WatchEvent> pollOnce(std::optional<Clock::time_point> deadline);
};

}  // namespace kt
