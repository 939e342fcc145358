// Who is trusted to have chosen what Wendrel reads: one rule for the
// configuration, one for the crash directory (README.md: "Whom Wendrel
// trusts"). The platform layer reports each file's owner and mode; these
// decide.
#pragma once

#include "Ownership.h"

#include <string>

namespace wendrel {

// The configuration file, its directory and a symbolic link in its place:
// owned by this user or by root (root can change anything anyway), and the
// file not writable by others (a group that may write it is the owner's
// choice); a directory writable by others must be sticky, so that nobody
// can put another file in its place; and a file with more than one name
// (hard link) in a directory others can write is refused, as any of them
// could have made this name. A link's target is judged as the file would be:
// its own directory, then the file. The configuration names the program
// that runs with this user's rights.
std::string configurationTrustProblem(const kt::Ownership& ownership);

// The crash directory: owned by this user alone, and writable by nobody
// else, group included. Wendrel writes, renames and removes files in it
// and hands their paths to the on_crash program.
std::string crashDirectoryTrustProblem(const kt::Ownership& ownership);

}  // namespace wendrel
