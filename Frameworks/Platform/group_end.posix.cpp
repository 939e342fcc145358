// Ending a former child's process group (posix/group_end.h). Mechanism only:
// which group is ended, and when it is killed, are the child watcher's.
#include "posix/group_end.h"

#include "Process.h"

#include "posix/descriptor.h"
#include "posix/system.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

#if defined(KT_HAVE_PROC_GROUP_MEMBERS)
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#elif defined(KT_HAVE_LIBPROC_GROUP_MEMBERS)
#include <cstdint>
#include <libproc.h>
#include <sys/proc_info.h>
#include <vector>
#endif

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

#if defined(KT_HAVE_PROC_GROUP_MEMBERS)

namespace {

enum class Membership { Live, Zombie, None, Unknown };

// What /proc/PID/stat says of process `name`: a live member of `group`, a zombie one, none (another group's, or
// gone), or unknown (it can not be read).
Membership memberState(const char* name, pid_t group) {
    const std::string path = std::string("/proc/") + name + "/stat";
    const int fd = openRetrying(AT_FDCWD, path.c_str(), O_RDONLY);
    if (fd < 0) return errno == ENOENT || errno == ESRCH ? Membership::None : Membership::Unknown;
    std::string stat;
    const bool read = readAtMost(fd, 1024, 512, stat);
    ::close(fd);
    if (!read) return errno == ESRCH ? Membership::None : Membership::Unknown;
    // "PID (NAME) STATE PPID PGRP ...": the name may hold anything, so the fields are read after its last ")".
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return Membership::Unknown;
    const char state = stat[close + 2];
    char* end = nullptr;
    (void)std::strtol(stat.c_str() + close + 3, &end, 10);  // the parent
    const long pgrp = std::strtol(end, &end, 10);
    if (pgrp != group) return Membership::None;
    return state == 'Z' || state == 'X' ? Membership::Zombie : Membership::Live;
}

}  // namespace

bool groupHasLive(pid_t group) {
    if (!groupRemains(group)) return false;
    DIR* proc = ::opendir("/proc");
    if (!proc) return true;  // can not tell: every member counts
    bool live = false;
    bool zombie = false;
    while (const dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        const Membership m = memberState(entry->d_name, group);
        if (m == Membership::Live || m == Membership::Unknown) {
            live = true;  // a live member, or one that can not be read
            break;
        }
        zombie = zombie || m == Membership::Zombie;
    }
    ::closedir(proc);
    // Members that the listing does not show (another user's, where /proc hides them) count as live.
    return live || !zombie;
}

#elif defined(KT_HAVE_LIBPROC_GROUP_MEMBERS)

bool groupHasLive(pid_t group) {
    if (!groupRemains(group)) return false;
    // The members' ids, with room for a few that join between the two calls.
    const int bytes = ::proc_listpids(PROC_PGRP_ONLY, static_cast<uint32_t>(group), nullptr, 0);
    if (bytes <= 0) return true;
    std::vector<pid_t> members(static_cast<std::size_t>(bytes) / sizeof(pid_t) + 16);
    const int listed = ::proc_listpids(PROC_PGRP_ONLY, static_cast<uint32_t>(group), members.data(),
                                       static_cast<int>(members.size() * sizeof(pid_t)));
    if (listed <= 0) return true;
    constexpr unsigned kZombie = 5;  // SZOMB of <sys/proc.h>
    for (std::size_t i = 0; i < static_cast<std::size_t>(listed) / sizeof(pid_t); ++i) {
        if (members[i] <= 0) continue;
        struct proc_bsdinfo info;
        const int got = ::proc_pidinfo(members[i], PROC_PIDTBSDINFO, 0, &info, static_cast<int>(sizeof info));
        if (got == static_cast<int>(sizeof info)) {
            if (info.pbi_status != kZombie && static_cast<pid_t>(info.pbi_pgid) == group) return true;
        } else if (errno != ESRCH) {
            return true;  // can not tell: it counts
        }
    }
    return false;
}

#else

bool groupHasLive(pid_t group) {
    return groupRemains(group);
}

#endif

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
            if (!groupHasLive(g.group)) {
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

bool EndingGroups::signalsDone(pid_t group) const {
    for (const Group& g : groups_)
        if (g.group == group) return g.ended || g.endAfterKill.has_value();
    return true;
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

namespace kt {

bool groupHasLiveMembers(long long group) {
    return group > 0 && posix::groupHasLive(static_cast<pid_t>(group));
}

}  // namespace kt
