// The app does not outlive its supervisor: a small process of our own that
// ends the running app when this process ends without having ended it.
#pragma once

#include <chrono>
#include <string>

namespace kt {

// Starts the death watch: a process that holds the reading end of a pipe whose
// writing end only this process holds (close-on-exec: no app or helper has it),
// and reads the process id of the live run from memory it shares with this
// process: set as each run starts, cleared once it has ended, before it is
// collected (see ChildWatcher). Telling costs a store, no system call: the
// watch sleeps until the pipe gives end-of-file, and is not woken by restarts.
//
// On Linux the watch shares all of this process's memory (clone with
// CLONE_VM, without being a thread of it), runs on a 1 KiB stack of its own
// and makes its system calls without the C library, so that it holds no page
// of its own. Being of the same memory, it ends with this process where the
// system ends a whole memory: when the out-of-memory killer picks this
// process, and, on kernels before 5.16, when this process dumps core (the
// signals that would dump the watch's core are ignored by it). Elsewhere, in
// the portable and sanitizer builds, and where the system refuses that clone
// (an emulator, a filter of system calls), the watch is forked and shares one
// page with this process. At end-of-file this process has ended; when a run is
// still live, it ended without ending it: the watch sends SIGTERM (and
// SIGCONT) to the run, or with `toGroup` to its process group, then SIGKILL
// once `grace` has passed if it still runs, and ends. It never signals a run
// that was cleared; where the system has process descriptors (Linux), it
// holds one of the run from the end-of-file on, so that an id taken again by
// another process during the grace is not signalled either. A run is set as
// soon as its spawn returns: were this process killed in the instant between
// the spawn and the setting, that run would run on. A run that has ended is
// cleared when it is collected: were this process killed between the two, the
// watch would signal that id, which the system frees only once the ended run
// is collected by whoever inherits it.
//
// The watch runs in a process group of its own (signals typed at a terminal
// do not reach it), holds no other descriptor (its standard streams
// included), allocates nothing and does nothing else. Call it once, before the
// first run and before any other child is started. Returns false with the
// system's reason in `error` when the page, the pipe or the fork is refused;
// nothing is left then.
bool startDeathWatch(std::chrono::milliseconds grace, bool toGroup, std::string& error);

// Tells the death watch that no run is live and that this process ends as it
// should: its end-of-file then signals nothing. Does nothing without a watch.
void standDownDeathWatch() noexcept;

}  // namespace kt
