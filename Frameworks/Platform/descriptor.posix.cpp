// Descriptor helpers of the POSIX files (posix/descriptor.h): opening,
// closing, whole reads and writes, a file replaced through a temporary one,
// and pipes. Mechanism only.
#include "posix/descriptor.h"

#include "posix/system.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#ifdef KT_HAVE_RENAME_SYSCALL
#include <sys/syscall.h>
#endif

namespace kt::posix {

// Wraps raw descriptor calls so that opened files and new pipes are close-on-exec, and whole reads
// and writes carry on after EINTR or a short transfer. Failures come back as false or -1 with the
// reason in errno, except in the file replacement, which hands back text. That replacement runs on
// the retrying open and the gathered write below. Only the counter for temporary names lives on
// between calls.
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

// True does not mean the input fitted: longer input stops at limit + 1 bytes, and the caller must
// compare the size. With limit 100 and expected 10 the buffer grows 11, 22, 44, 88, 101. After a
// read error `out` keeps its working size, so its contents mean nothing.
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
    // ".NAME.tmp.PID.COUNT.TIME", the time in hexadecimal; without printf, which a crash loop would otherwise map
    // for this name alone.
    std::string hex;
    // The lowest digit comes first, hence the insert at the front: 0x1f gives "f", then "1f".
    // Testing for empty makes zero yield "0".
    for (auto rest = static_cast<unsigned long long>(now); hex.empty() || rest != 0; rest >>= 4)
        hex.insert(hex.begin(), "0123456789abcdef"[rest & 0xf]);
    return "." + name + ".tmp." + std::to_string(static_cast<long>(::getpid())) + "." +
           std::to_string(counter.fetch_add(1)) + "." + hex;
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

bool writeParts(int fd, const std::vector<std::string_view>& parts) {
    constexpr std::size_t kBatch = 512;  // well within every system's IOV_MAX
    std::size_t next = 0, offset = 0;    // the first part not written whole, and how much of it is
    while (next < parts.size()) {
        iovec batch[kBatch];
        int count = 0;
        for (std::size_t i = next; i < parts.size() && count < static_cast<int>(kBatch); ++i) {
            const std::size_t skip = i == next ? offset : 0;
            batch[count].iov_base = const_cast<char*>(parts[i].data() + skip);
            batch[count].iov_len = parts[i].size() - skip;
            ++count;
        }
        ssize_t n = ::writev(fd, batch, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        auto written = static_cast<std::size_t>(n);
        // Parts of 3 and 5 bytes with 4 written leave next at 1 and offset at 1. The >= also steps
        // over empty parts, which would otherwise keep the loop going forever.
        while (next < parts.size() && written >= parts[next].size() - offset) {
            written -= parts[next].size() - offset;
            ++next;
            offset = 0;
        }
        offset += written;
    }
    return true;
}

namespace {

// Renames `from` to `to` in the directory `at`; false with errno set.
bool renameWithin(int at, const char* from, const char* to) {
#ifdef KT_HAVE_RENAME_SYSCALL
    if (::syscall(SYS_renameat2, at, from, at, to, 0) == 0) return true;
    // A kernel before 3.15, or a filter of system calls that refuses it: the C library's call.
    if (errno != ENOSYS && errno != EPERM && errno != EINVAL) return false;
#endif
    return ::renameat(at, from, at, to) == 0;
}

}  // namespace

bool replaceThroughTemporary(int at, const std::string& name, const std::string& temporary, unsigned mode,
                             bool exactMode, const std::vector<std::string_view>& parts, std::string& failure,
                             const std::function<bool(int fd)>& writeFirst, struct stat* written) {
    int fd = openRetrying(at, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (fd < 0) {
        failure = std::strerror(errno);
        return false;
    }
    bool done = (!exactMode || ::fchmod(fd, static_cast<mode_t>(mode)) == 0) && (!writeFirst || writeFirst(fd)) &&
                writeParts(fd, parts) && (!written || ::fstat(fd, written) == 0);
    int error = errno;
    if (::close(fd) != 0 && done) {
        done = false;
        error = errno;
    }
    if (done && renameWithin(at, temporary.c_str(), name.c_str())) return true;
    if (done) error = errno;
    failure = std::strerror(error);
    ::unlinkat(at, temporary.c_str(), 0);
    return false;
}

void closeIfOpen(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// When the pipe call itself fails, `ends` stays untouched: callers that close both on failure set
// them to -1 first.
bool makePipe(int ends[2]) {
    int raw[2];
#ifdef KT_HAVE_PIPE2
    // Both ends close-on-exec in one call: a pipe is made for every start.
    if (::pipe2(raw, O_CLOEXEC) != 0) return false;
    // An end numbered 0 to 2 would sit where a standard stream belongs; both are then duplicated
    // to 3 or above.
    if (raw[0] > 2 && raw[1] > 2) {
        ends[0] = raw[0];
        ends[1] = raw[1];
        return true;
    }
#else
    if (::pipe(raw) != 0) return false;
#endif
    ends[0] = ::fcntl(raw[0], F_DUPFD_CLOEXEC, 3);
    ends[1] = ends[0] < 0 ? -1 : ::fcntl(raw[1], F_DUPFD_CLOEXEC, 3);
    // The closes below may overwrite errno.
    int savedErrno = errno;
    ::close(raw[0]);
    ::close(raw[1]);
    if (ends[1] < 0) {
        closeIfOpen(ends[0]);
        errno = savedErrno;
        return false;
    }
    return true;
}

// F_SETFL replaces the status flags as a whole, so others such as O_APPEND are cleared.
bool setNonBlocking(int fd) {
    return ::fcntl(fd, F_SETFL, O_NONBLOCK) == 0;
}

}  // namespace kt::posix
