// Ending what a run left in its process group: SIGTERM and SIGCONT, a look
// now and then until nothing is left of it, and SIGKILL when its time comes.
// Internal to the child watcher, which decides when a group is ended and
// how long it gets.
#pragma once

#include <chrono>
#include <optional>
#include <sys/types.h>
#include <vector>

namespace kt::posix {

// Sends `signal` to `target` (a process id, or minus a group's id), then
// SIGCONT unless `signal` is SIGCONT itself, so that a stopped process acts on it.
void signalThenContinue(pid_t target, int signal);

// True while some process is in group `group`, a zombie included.
bool groupRemains(pid_t group);

// True while group `group` has a member that is not a zombie (Process.h: groupHasLiveMembers).
bool groupHasLive(pid_t group);

// The groups being ended, each until nothing is left of it.
class EndingGroups {
public:
    using Clock = std::chrono::steady_clock;

    // Where orphans are adopted, the end of each one wakes the watcher too,
    // and groups are looked at less often (see lookInterval()).
    void setAdopting(bool adopting) { adopting_ = adopting; }

    // Moves the kill of `group`, when it is being ended, to `killAt` if that
    // is earlier; true when it is being ended.
    bool moveKillEarlier(pid_t group, Clock::time_point killAt);
    // Adds `group`, already signalled, to be killed at `killAt`; `ended`: nothing was left of it.
    void add(pid_t group, Clock::time_point killAt, bool ended);

    // Looks at the groups when due (or at once with `lookNow`, when a child
    // ended that may have been a group's last), and sends SIGKILL when due.
    void tend(Clock::time_point now, bool lookNow);
    // When the groups next need looking at; no value when none is being ended.
    std::optional<Clock::time_point> nextTime() const;
    // A group found ended, taken off the list; no value when none is.
    std::optional<pid_t> takeEnded();
    // True when `group` gets no more signals: it is not being ended, it was found ended, or its SIGKILL was sent.
    bool signalsDone(pid_t group) const;

private:
    struct Group {
        pid_t group = 0;
        Clock::time_point killAt;
        Clock::time_point nextLook;
        std::optional<Clock::time_point> endAfterKill;  // set once SIGKILL was sent
        bool ended = false;
    };
    std::chrono::milliseconds lookInterval() const;

    std::vector<Group> groups_;
    bool adopting_ = false;
};

}  // namespace kt::posix
