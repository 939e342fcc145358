#include "File.h"

#include "Utf8.h"
#include "posix/descriptor.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>

namespace kt {

namespace {

// Reads everything from `fd` into `out`, straight into its storage; a regular
// file's size sets the first allocation. Returns false on a read error.
bool readAll(int fd, std::string& out) {
    struct stat st;
    std::size_t expected = 65535;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) expected = static_cast<std::size_t>(st.st_size);
    return posix::readAtMost(fd, out.max_size() / 2, expected, out);
}

// What a file that is neither regular nor a directory is, for a message.
const char* kindOfFile(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "a special file";
}

// "1 MiB", "4 KiB" or "100 bytes": a size bound as a reader of a message wants it.
std::string sizeText(std::size_t bytes) {
    constexpr std::size_t kib = 1024, mib = kib * kib;
    if (bytes > 0 && bytes % mib == 0) return std::to_string(bytes / mib) + " MiB";
    if (bytes > 0 && bytes % kib == 0) return std::to_string(bytes / kib) + " KiB";
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

}  // namespace

namespace posix {

FdCloser::~FdCloser() {
    if (fd >= 0) ::close(fd);
}

int openRetrying(int at, const char* path, int flags, unsigned mode) {
    int fd;
    do {
        fd = ::openat(at, path, flags | O_CLOEXEC, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool readAtMost(int fd, std::size_t limit, std::size_t expected, std::string& out) {
    out.resize(std::min(expected, limit) + 1);  // +1: the end shows without another grow
    std::size_t used = 0;
    for (;;) {
        if (used == out.size()) {
            if (used > limit) break;
            out.resize(std::min(out.size() * 2, limit + 1));
        }
        ssize_t n = ::read(fd, &out[used], out.size() - used);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        used += static_cast<std::size_t>(n);
    }
    out.resize(used);
    return true;
}

std::string temporaryNameFor(const std::string& name) {
    static std::atomic<unsigned long> counter{0};
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    char suffix[96];  // the longest suffix, with three 64-bit numbers, takes 63 bytes
    (void)std::snprintf(suffix, sizeof suffix, ".tmp.%ld.%lu.%llx", static_cast<long>(::getpid()), counter.fetch_add(1),
                        static_cast<unsigned long long>(now));
    return "." + name + suffix;
}

bool writeAll(int fd, const char* bytes, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, bytes, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace posix

using posix::FdCloser;
using posix::openRetrying;
using posix::readAtMost;
using posix::writeAll;

std::optional<std::string> readTextFromFile(const std::string& path, std::string* failure) {
    auto fail = [failure](const char* reason) -> std::optional<std::string> {
        if (failure) *failure = reason;
        return std::nullopt;
    };
    int fd = openRetrying(AT_FDCWD, path.c_str(), O_RDONLY);
    if (fd < 0) return fail(std::strerror(errno));
    FdCloser closer{fd};
    std::string bytes;
    if (!readAll(fd, bytes)) return fail(std::strerror(errno));
    if (!isValidUtf8(bytes)) return fail("not valid UTF-8");
    if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
    return bytes;
}

namespace {

// Reads the file opened as `fd` as readTextFromRegularFile does; `check`, when
// given, is asked about the opened file before anything is read and gives
// the reason to refuse it, or "".
template <typename Fail, typename Check>
std::optional<std::string> readOpenedRegularFile(int fd, std::size_t maxBytes, Fail fail, Check check) {
    FdCloser closer{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0) return fail(std::strerror(errno));
    if (S_ISDIR(st.st_mode)) return fail(std::strerror(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail(std::string("not a regular file (") + kindOfFile(st.st_mode) + ")");
    if (const std::string refusal = check(st); !refusal.empty()) return fail(refusal);
    if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > maxBytes)
        return fail("larger than " + sizeText(maxBytes));
    std::string bytes;
    if (!readAtMost(fd, maxBytes, static_cast<std::size_t>(st.st_size), bytes)) return fail(std::strerror(errno));
    if (bytes.size() > maxBytes) return fail("larger than " + sizeText(maxBytes));  // it grew while read
    if (!isValidUtf8(bytes)) return fail("not valid UTF-8");
    if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
    return bytes;
}

// O_NONBLOCK: opening a FIFO must not wait for a writer; O_NOCTTY: a terminal
// device must not become this process's controlling terminal.
constexpr int kReadAnyFile = O_RDONLY | O_NONBLOCK | O_NOCTTY;

// "" when `st` belongs to this process's effective user or root; else why not.
std::string ownerProblem(const struct stat& st) {
    const uid_t self = ::geteuid();
    if (st.st_uid == self || st.st_uid == 0) return "";
    return "owned by uid " + std::to_string(st.st_uid) + ", neither this user (uid " + std::to_string(self) +
           ") nor root";
}

// The permission bits of `st` as "0755".
std::string modeText(const struct stat& st) {
    char text[8];
    (void)std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return text;
}

}  // namespace

std::optional<std::string> readTextFromRegularFile(const std::string& path, std::size_t maxBytes,
                                                   std::string* failure) {
    auto fail = [failure](const std::string& reason) -> std::optional<std::string> {
        if (failure) *failure = reason;
        return std::nullopt;
    };
    int fd = openRetrying(AT_FDCWD, path.c_str(), kReadAnyFile);
    if (fd < 0) return fail(std::strerror(errno));
    return readOpenedRegularFile(fd, maxBytes, fail, [](const struct stat&) { return std::string(); });
}

std::optional<std::string> readTextFromTrustedFile(const std::string& path, std::size_t maxBytes,
                                                   std::string* failure, ReadProblem* problem) {
    ReadProblem kind = ReadProblem::Unreadable;
    auto fail = [&](const std::string& reason) -> std::optional<std::string> {
        if (failure) *failure = reason;
        if (problem) *problem = kind;
        return std::nullopt;
    };
    auto refuse = [&](const std::string& reason) {
        kind = ReadProblem::Refused;
        return fail(reason);
    };
    auto failToOpen = [&]() {
        if (errno == ENOENT) kind = ReadProblem::Missing;
        return fail(std::strerror(errno));
    };
    // The directory is opened first and the file under its descriptor, so that
    // the file read is the one in the directory checked.
    const std::size_t slash = path.find_last_of('/');
    std::string directory = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
#if defined(O_PATH)
    const int directoryFlags = O_PATH | O_DIRECTORY;  // needs no read permission
#elif defined(O_SEARCH)
    const int directoryFlags = O_SEARCH | O_DIRECTORY;
#else
    const int directoryFlags = O_RDONLY | O_DIRECTORY;
#endif
    const int at = openRetrying(AT_FDCWD, directory.c_str(), directoryFlags);
    if (at < 0) return failToOpen();
    FdCloser directoryCloser{at};
    struct stat st;
    if (::fstat(at, &st) != 0) return fail(std::strerror(errno));
    if (const std::string owner = ownerProblem(st); !owner.empty())
        return refuse("its directory " + directory + " is " + owner);
    if ((st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX))
        return refuse("its directory " + directory + " is writable by others and not sticky (mode " + modeText(st) +
                      ")");
    // A symbolic link there is a choice of its owner's, of what is read.
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        if (const std::string owner = ownerProblem(st); !owner.empty())
            return refuse("it is a symbolic link " + owner);
    }
    const int fd = openRetrying(at, name.c_str(), kReadAnyFile);
    if (fd < 0) return failToOpen();
    return readOpenedRegularFile(fd, maxBytes, fail, [&](const struct stat& file) {
        std::string refusal = ownerProblem(file);
        if (!refusal.empty()) {
            refusal = "it is " + refusal;
        } else if (file.st_mode & S_IWOTH) {
            refusal = "it is writable by others (mode " + modeText(file) + ")";
        }
        if (!refusal.empty()) kind = ReadProblem::Refused;
        return refusal;
    });
}

bool writeTextToFile(const std::string& path, const std::string& text) {
    int fd = openRetrying(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) return false;
    bool written = writeAll(fd, text.data(), text.size());
    return ::close(fd) == 0 && written;
}

bool canChangeWorkingDirectoryTo(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

bool makeDirectory(const std::string& path, unsigned mode) {
    return ::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

std::string systemTemporaryDirectory() {
    std::string directory = P_tmpdir;
    while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    return directory;
}

namespace {

// The device and inode of the running executable, when this system tells.
bool statRunningExecutable(struct stat& st) {
#if defined(__linux__)
    return ::stat("/proc/self/exe", &st) == 0;
#elif defined(__APPLE__)
    std::uint32_t size = 0;
    (void)::_NSGetExecutablePath(nullptr, &size);  // asks for the size the path needs
    std::string executable(size, '\0');
    if (::_NSGetExecutablePath(executable.data(), &size) != 0) return false;
    return ::stat(executable.c_str(), &st) == 0;
#else
    (void)st;
    return false;
#endif
}

}  // namespace

bool isRunningExecutable(const std::string& path) {
    struct stat self, other;
    return statRunningExecutable(self) && ::stat(path.c_str(), &other) == 0 && self.st_dev == other.st_dev &&
           self.st_ino == other.st_ino;
}

}  // namespace kt
