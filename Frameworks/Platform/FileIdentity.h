// Which file a path names: the running program, one file by two paths, a
// path made absolute. Answers from the file system as it is at the call.
#pragma once

#include <optional>
#include <string>

namespace kt {

// Notes the file `argv0` names (a path, or a bare name looked up in PATH as
// the one who started us did): where the system can not tell its running
// executable, that file stands for it. Called once at start-up.
void rememberInvocation(const char* argv0);

// True if `path` (symbolic links followed) names the file this process runs:
// the same device and inode as its executable. False when `path` can not be
// looked up (missing, unreadable directory, ...), and when the running
// executable can not be known (Linux asks /proc/self/exe; elsewhere the file
// rememberInvocation noted, if it was called); so a false answer does not
// prove that they differ.
bool isRunningExecutable(const std::string& path);

// True if something exists at `path` (symbolic links followed).
bool pathExists(const std::string& path);

// True if `a` and `b` name one file: both exist (symbolic links followed) with
// the same device and inode; or, where one of them does not exist yet, both
// are the same name in the same existing directory (the directories compared
// by device and inode). False otherwise, also when neither can be looked up.
bool namesSameFile(const std::string& a, const std::string& b);

// `path` made absolute: its directory resolved (symbolic links and "." or ".."
// on the way followed, as the system does) and its last component joined to
// it as it stands, so that a link in that place is named, not followed. No
// value when the directory can not be resolved.
std::optional<std::string> absolutePathOf(const std::string& path);

}  // namespace kt
