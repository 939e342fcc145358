// Starting a child that takes a terminal's foreground itself, before its
// first instruction, where posix_spawn has no action for it: fork, and in the
// child what posix_spawn would do, with the foreground taken between joining
// its new process group and execve, as a job-control shell's child does.
// Internal to spawning (app_spawn.posix.cpp).
#pragma once

#include "posix/app_spawn.h"

#include <sys/types.h>

namespace kt::posix {

// What execve gets, all of it made before the fork.
struct ExecImage {
    const char* path;  // used as it stands: no search in PATH
    char* const* argv;
    char* const* envp;
};

// Starts `image` as `request` says (its foregroundTerminal >= 0), the child
// leading a new process group that takes that terminal's foreground before
// execve. 0 and the child's id in `pid`, or the error number of the failure:
// of fork, or of the child's first failed step (execve's, as posix_spawn
// gives it); a child that failed is reaped before the return. The terminal's
// foreground is left as the failed child left it.
int forkIntoForeground(const SpawnRequest& request, const ExecImage& image, pid_t& pid);

}  // namespace kt::posix
