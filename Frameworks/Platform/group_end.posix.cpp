// Ending a former child's process group (posix/group_end.h). Mechanism only:
// which group is ended, and when it is killed, are the child watcher's.
#include "posix/group_end.h"

#include <algorithm>
#include <cerrno>
#include <csignal>

namespace kt::posix {

namespace {

using std::chrono::milliseconds;

// How often a group being ended is looked at. Where orphans are adopted, the
// end of each one we were given wakes us too, and this is only a backstop.
constexpr milliseconds kGroupLook{10};
constexpr milliseconds kGroupLookAdopting{100};
// After SIGKILL, processes that linger in a group can only be dead ones
// nobody has collected yet: the group counts as ended this much later.
constexpr milliseconds kAfterKill{100};

}  // namespace

void signalThenContinue(pid_t target, int signal) {
    ::kill(target, signal);
    if (signal != SIGCONT) ::kill(target, SIGCONT);
}

bool groupRemains(pid_t group) {
    return ::kill(-group, 0) == 0 || errno == EPERM;
}

milliseconds EndingGroups::lookInterval() const {
    return adopting_ ? kGroupLookAdopting : kGroupLook;
}

bool EndingGroups::moveKillEarlier(pid_t group, Clock::time_point killAt) {
    for (Group& g : groups_) {
        if (g.group != group || g.ended) continue;
        g.killAt = std::min(g.killAt, killAt);
        return true;
    }
    return false;
}

void EndingGroups::add(pid_t group, Clock::time_point killAt, bool ended) {
    Group g;
    g.group = group;
    g.killAt = killAt;
    g.ended = ended;
    g.nextLook = Clock::now() + lookInterval();
    groups_.push_back(g);
}

void EndingGroups::tend(Clock::time_point now, bool lookNow) {
    for (Group& g : groups_) {
        if (g.ended) continue;
        const bool killDue = !g.endAfterKill && now >= g.killAt;
        // Looked at right before the SIGKILL too, so that it goes only to a group that still has members.
        if (lookNow || killDue || now >= g.nextLook) {
            if (!groupRemains(g.group)) {
                g.ended = true;
                continue;
            }
            g.nextLook = now + lookInterval();
        }
        if (killDue) {
            ::kill(-g.group, SIGKILL);
            g.endAfterKill = now + kAfterKill;
        } else if (g.endAfterKill && now >= *g.endAfterKill) {
            g.ended = true;
        }
    }
}

std::optional<EndingGroups::Clock::time_point> EndingGroups::nextTime() const {
    std::optional<Clock::time_point> next;
    for (const Group& g : groups_) {
        if (g.ended) return Clock::time_point::min();
        Clock::time_point t = std::min(g.nextLook, g.endAfterKill ? *g.endAfterKill : g.killAt);
        if (!next || t < *next) next = t;
    }
    return next;
}

std::optional<pid_t> EndingGroups::takeEnded() {
    for (auto it = groups_.begin(); it != groups_.end(); ++it) {
        if (!it->ended) continue;
        const pid_t group = it->group;
        groups_.erase(it);
        return group;
    }
    return std::nullopt;
}

}  // namespace kt::posix
