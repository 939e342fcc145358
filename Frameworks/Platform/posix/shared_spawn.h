// Starting a child in our memory, where the system allows it (KT_HAVE_CLONE_VM):
// clone(CLONE_VM | CLONE_VFORK) onto a stack in the caller's frame, and in the
// child only system calls made directly (posix/direct_call.h), up to execve.
// posix_spawn does the same, but maps and unmaps a stack for each start and,
// in the child, looks at the disposition of every signal; here the child is
// told which signals have a handler of ours. Internal to spawning
// (app_spawn.posix.cpp).
#pragma once

#include "posix/foreground_spawn.h"

#include <sys/types.h>

namespace kt::posix {

// Starts `image` as `request` says, when it asks for nothing but a standard
// error, a mask and dispositions, and names the signals with a handler of
// ours (no terminal to take, no helper's streams),
// the child leading a new process group. 0 and the child's id in `pid`; the
// error number of the child's first failed step (execve's, as posix_spawn
// gives it), the child reaped; or -1 when the system refuses such a child
// (the caller takes posix_spawn then).
int spawnInOurMemory(const SpawnRequest& request, const ExecImage& image, pid_t& pid);

// Test hook: when set and it returns true, spawnInOurMemory takes that as the
// system's refusal.
extern bool (*sharedSpawnRefusedForTesting)();
// Test hook: when not 0, the child sends itself this signal once its mask is
// set, before execve (a signal that comes in the last moment before it).
extern int sharedSpawnSignalBeforeExecForTesting;

}  // namespace kt::posix
