// Starting a child: an executable by its path, as the leader of a new process
// group; by posix_spawn, or by fork and execve where the child must take a
// terminal's foreground and posix_spawn can not make it (posix/foreground_spawn.h).
// Internal to the child watcher.
#pragma once

#include <csignal>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kt::posix {

struct SpawnRequest {
    const std::string* path = nullptr;  // used as it stands: no search in PATH, no shell
    const std::vector<std::string>* arguments = nullptr;  // after argv[0], which is the path
    int errorOutput = -1;                 // becomes the child's standard error; -1: ours
    const sigset_t* mask = nullptr;       // the child's signal mask
    const sigset_t* toDefault = nullptr;  // signals the child gets at their default disposition
    // Every signal with a handler of ours, where known: the child puts these back to their default before
    // anything else, rather than looking at each signal's disposition. Null: looked at.
    const sigset_t* handled = nullptr;
    int foregroundTerminal = -1;          // a terminal the child's group takes the foreground of, or -1
    // A helper's: standard input from /dev/null, standard output onto our standard error.
    bool outputToError = false;
    // "NAME=value" entries added to our environment, or put in place of those of the same name; none: ours.
    const std::vector<std::string>* environment = nullptr;
};

// Starts the child; 0 and its id in `pid`, or the error number of the failure
// (EISDIR when `path` is a directory, which the system says as EACCES).
// With `foregroundTerminal`, the child's group takes that terminal's
// foreground before the child's first instruction, where it can (the caller
// hands it over after the start where it could not, posix/terminal.h). A
// child that took it and then failed to start leaves it to a group that is
// gone: the caller takes it back (Terminal::reclaim).
int spawnGroupLeader(const SpawnRequest& request, pid_t& pid);

}  // namespace kt::posix
