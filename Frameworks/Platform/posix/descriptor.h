// Descriptor helpers shared by the POSIX files of the platform layer. Internal:
// nothing outside Frameworks/Platform includes this.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

namespace kt::posix {

// Closes a descriptor when it goes out of scope (nothing for -1).
struct FdCloser {
    int fd;
    ~FdCloser();
};

// openat() with close-on-exec added, retried when interrupted; `at` is a
// directory descriptor or AT_FDCWD. Returns -1 with errno set on failure.
int openRetrying(int at, const char* path, int flags, unsigned mode = 0);

// Reads at most `limit` bytes from `fd` into `out`, and one more if there is
// one, so that a file that grew past the limit shows; `expected` (the size
// the file had) sets the first allocation. Returns false (errno set) on a
// read error.
bool readAtMost(int fd, std::size_t limit, std::size_t expected, std::string& out);

// Writes all `size` bytes to `fd`, retrying short writes and interruptions.
// Returns false (errno set) on the first failed write.
bool writeAll(int fd, const char* bytes, std::size_t size);

// A name for a temporary file beside the file `name` that no other writer in
// this or another process picks: "." + name + ".tmp." + a unique suffix.
std::string temporaryNameFor(const std::string& name);

// Writes all `parts` to `fd`, one after the other, with as few calls as the
// system allows, retrying short writes and interruptions. Returns false
// (errno set) on the first failed write.
bool writeParts(int fd, const std::vector<std::string_view>& parts);

// Puts a whole new file in place of `name` (a name in the directory `at`, or
// a path when `at` is AT_FDCWD), so that a reader sees the old file or the
// whole new one: the temporary file `temporary`, in the same directory, is
// made (O_CREAT|O_EXCL|O_NOFOLLOW: a name already there, a symbolic link
// included, is never opened) with permission bits `mode` (exactly, when
// `exactMode`; else less the umask), written with `parts`, closed (a failed
// close fails), and renamed onto `name`. Returns false on any failure, with
// the system's reason in `failure`; the temporary file is then removed.
// `writeFirst`, when given, writes to the temporary file before `parts`
// (false with errno set fails the whole); `written`, when given, receives
// the temporary file's status once written, before it is renamed.
bool replaceThroughTemporary(int at, const std::string& name, const std::string& temporary, unsigned mode,
                             bool exactMode, const std::vector<std::string_view>& parts, std::string& failure,
                             const std::function<bool(int fd)>& writeFirst = nullptr,
                             struct stat* written = nullptr);

// Closes `fd` when it is open, and sets it to -1.
void closeIfOpen(int& fd);

// A pipe whose two ends are close-on-exec and numbered 3 or above, so that
// neither can be mistaken for a standard stream. Returns false with errno set.
bool makePipe(int ends[2]);

// Makes a descriptor fresh from makePipe non-blocking. Its other status flags
// are all clear, so they need not be read first.
bool setNonBlocking(int fd);

}  // namespace kt::posix
