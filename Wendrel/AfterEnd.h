// What follows the end of a run, or a failed start: start again after a
// pause, give up, or end supervision with a status. One pure function of the
// end, how long the run lasted, the policy keys and the streak; its table is
// at the top of Supervisor.cpp, and tests/LoopParts_test.cpp goes through it
// without processes.
#pragma once

#include "LoopParts.h"
#include "Settings.h"
#include "Timeouts.h"

#include <chrono>
#include <optional>

namespace wendrel {

// How a run ended, as what follows tells ends apart.
enum class EndKind {
    Clean,        // an exit code of clean_exit_codes, with no stop passed on
    Asked,        // an end asked for: a hang-up passed on, or an interrupt typed at the terminal
    Crash,        // any other end while no stop was passed on
    Stopped,      // any end after a stop was passed on
    FailedStart,  // the start itself failed
};

struct Ending {
    EndKind kind = EndKind::Crash;
    int status = 0;  // the end as a shell reports it; for a failed start kExitNotFound or kExitNotRunnable
    std::chrono::milliseconds lasted{0};  // how long the run went; 0 for a failed start
};

// The ends in a row that pace what follows: restarts since the last run long enough to start them over
// (restart_reset_after), and failed starts since the last start that succeeded.
struct Streak {
    explicit Streak(const Settings& policy)
        : restartPauses(policy.restartDelay, policy.restartDelayMax),
          retryPauses(policy.firstRetryDelay, policy.maxRetryDelay) {}

    // A start succeeded: the failed starts start over.
    void runStarted() {
        failedStarts = 0;
        retryPauses.reset();
    }

    unsigned restarts = 0;  // as max_restarts counts them
    DoublingPacer restartPauses;
    unsigned long long failedStarts = 0;
    DoublingPacer retryPauses;
};

struct AfterEnd {
    enum class Next { Restart, GiveUp, Exit };
    Next next;
    std::chrono::milliseconds pause;  // Restart: the pause before the next start
    int status;                       // GiveUp, Exit: the exit status
    Streak streak;                    // the streak that follows: with this failed start, or this restart
};

// What follows `end` under the policy keys of `policy`, after `streak`.
AfterEnd afterEnd(const Ending& end, const Settings& policy, Streak streak);

// How long a wait that follows a stop may last, as stop_timeout says: its value, and when it is 0, for ever (no
// value) for the app's own end, and kLeftoverGrace for anything else (what the run left behind, the last on_crash
// call, a fatal exit's stop of the app).
enum class AfterStop { AppEnd, Other };
std::optional<std::chrono::milliseconds> stopWait(std::chrono::milliseconds stopTimeout, AfterStop what);

}  // namespace wendrel
