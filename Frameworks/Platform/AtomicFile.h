// Replacing a whole file at any path atomically, for a file that other
// programs read while it changes (the status file).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace kt {

// Writes `bytes` as the file at `path` so that a reader sees either the old
// file or the whole new one: a temporary file is made in the same directory
// ("." + the name's first 64 bytes + ".tmp." + a unique suffix of digits, so
// it never ends in the name's own extension), with permission bits `mode`
// exactly (the umask does not apply), written, then renamed onto `path`.
// A symbolic link at `path` is replaced, never written through; links in the
// directories above are followed. Nothing is synced to disk.
// Returns false on any failure, with the system's reason in `failure` ("No
// such file or directory", "Is a directory", ...); the temporary file is
// then removed.
bool replaceFileAtPath(const std::string& path, std::string_view bytes, unsigned mode, std::string& failure);

// Removes what replaceFileAtPath leaves beside `path` when its process dies
// between the write and the rename: each entry of the same directory named
// exactly as its temporaries for `path` are, that is a regular file owned by
// this process's effective user and last modified more than `age` ago. No
// symbolic link is followed (one of that name is left as it is). Returns how
// many were removed.
std::size_t removeStaleTemporaries(const std::string& path, std::chrono::seconds age);

}  // namespace kt
