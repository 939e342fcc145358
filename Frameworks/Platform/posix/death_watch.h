// What the death watch is told of the runs (see DeathWatch.h). Internal.
#pragma once

#include <sys/types.h>

namespace kt::posix {

// The run that is live from now on: its process id, or 0 for none. A store
// into the page shared with the watch; safe in a signal handler and after
// fork; does nothing without a death watch.
void tellDeathWatch(pid_t app) noexcept;

// Test hook: when set and it returns an error number, startDeathWatch takes
// that as the system's refusal to run the watch in our memory, and forks it.
extern int (*deathWatchCloneErrorForTesting)();

}  // namespace kt::posix
