/*
 * Decides whether an ended run is restarted, given up or left ended, carrying counts and pauses
 * from one end to the next in a streak, and picks how long a stop waits.
 */
#include "AfterEnd.h"

namespace wendrel {

AfterEnd afterEnd(const Ending& end, const Settings& policy, Streak streak) {
    AfterEnd after{AfterEnd::Next::Exit, std::chrono::milliseconds(0), end.status, streak};
    // Changes land only in the returned streak, so the caller must pass that one in next time.
    Streak& s = after.streak;
    switch (end.kind) {
        case EndKind::FailedStart:
            ++s.failedStarts;
            if (policy.restart == RestartPolicy::Never) return after;
            after.next = AfterEnd::Next::Restart;
            // Failed starts take their own pauses and return before the maxRestarts check, so that
            // limit never stops them.
            after.pause = s.retryPauses.next();
            return after;
        case EndKind::Stopped:
        case EndKind::Asked: return after;
        case EndKind::Clean:
            if (policy.restart != RestartPolicy::Always) return after;
            break;
        case EndKind::Crash:
            if (policy.restart == RestartPolicy::Never) return after;
            break;
    }
    // A long enough run starts the count and the pacing over.
    if (policy.restartResetAfter.count() > 0 && end.lasted >= policy.restartResetAfter) {
        s.restarts = 0;
        s.restartPauses.reset();
    }
    // Checked after the reset above: with maxRestarts 3, counts 0 to 2 restart and 3 gives up; 0
    // means no limit.
    if (policy.maxRestarts > 0 && s.restarts >= policy.maxRestarts) {
        after.next = AfterEnd::Next::GiveUp;
        return after;
    }
    ++s.restarts;
    after.next = AfterEnd::Next::Restart;
    after.pause = s.restartPauses.next();
    return after;
}

std::optional<std::chrono::milliseconds> stopWait(std::chrono::milliseconds stopTimeout, AfterStop what) {
    if (stopTimeout.count() > 0) return stopTimeout;
    // Without a positive timeout, AppEnd yields no value.
    if (what == AfterStop::AppEnd) return std::nullopt;
    return kLeftoverGrace;
}

}  // namespace wendrel
