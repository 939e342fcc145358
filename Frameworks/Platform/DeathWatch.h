// The app does not outlive its supervisor: a small process of our own that
// ends the running app when this process ends without having ended it.
#pragma once

#include <chrono>
#include <string>

namespace kt {

// Forks the death watch: a process that holds the reading end of a pipe whose
// writing end only this process holds (close-on-exec: no app or helper has it),
// and is told there the process id of each run as it starts and that it has
// ended, before it is collected (see ChildWatcher). When the pipe gives
// end-of-file while a run is live, this process has ended without ending it:
// the watch sends SIGTERM (and SIGCONT) to the run, or with `toGroup` to its
// process group, then SIGKILL once `grace` has passed if it still runs, and
// ends. It never signals a run it was told has ended; where the system has
// process descriptors (Linux), it holds one of the live run, so that an id
// taken again by another process is not signalled either. A run is told as
// soon as its spawn returns: were this process killed in the instant between
// the spawn and the telling, that run would run on.
//
// The watch runs in a process group of its own (signals typed at a terminal
// do not reach it), holds no other descriptor (its standard streams
// included), allocates nothing and does nothing else. Call it once, before the
// first run and before any other child is started. Returns false with the
// system's reason in `error` when the pipe or the fork is refused; nothing is
// left then.
bool startDeathWatch(std::chrono::milliseconds grace, bool toGroup, std::string& error);

// Tells the death watch that no run is live and that this process ends as it
// should: its end-of-file then signals nothing. Does nothing without a watch.
void standDownDeathWatch() noexcept;

}  // namespace kt
