// The configuration's lock (InstanceLock.h): fcntl record locks, which the
// system drops when their process ends.
#include "InstanceLock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace kt {

namespace {

// The lock of the first byte, of kind `type`.
struct flock firstByte(short type) {
    struct flock lock;
    std::memset(&lock, 0, sizeof lock);
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 1;
    return lock;
}

InstanceLock failed(const std::string& what, int error) {
    InstanceLock result;
    result.error = what + ": " + std::strerror(error);
    return result;
}

}  // namespace

InstanceLock lockForOneInstance(const std::string& path) {
    bool exclusive = true;
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM || errno == ETXTBSY)) {
        exclusive = false;
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    }
    if (fd < 0) return failed("cannot open " + path, errno);

    InstanceLock result;
    // A holder that ends between the refused lock and the question about it
    // leaves nothing to name: try again.
    for (int attempt = 0; attempt < 100; ++attempt) {
        struct flock mine = firstByte(exclusive ? F_WRLCK : F_RDLCK);
        if (::fcntl(fd, F_SETLK, &mine) != 0) {
            if (errno != EACCES && errno != EAGAIN) {
                const int error = errno;
                ::close(fd);
                return failed("cannot lock " + path, error);
            }
        } else if (exclusive) {
            result.outcome = InstanceLock::Outcome::Held;
            return result;  // `fd` stays open for as long as the process lives
        }
        // Who holds a lock that keeps out an exclusive one? Our own shared
        // lock is never reported to ourselves.
        struct flock other = firstByte(F_WRLCK);
        if (::fcntl(fd, F_GETLK, &other) != 0) {
            const int error = errno;
            ::close(fd);
            return failed("cannot ask about the lock of " + path, error);
        }
        if (other.l_type != F_UNLCK) {
            ::close(fd);
            result.outcome = InstanceLock::Outcome::HeldByOther;
            result.holder = other.l_pid;
            return result;
        }
        if (!exclusive) {
            result.outcome = InstanceLock::Outcome::Held;
            return result;
        }
    }
    ::close(fd);
    return failed("cannot lock " + path, EAGAIN);
}

}  // namespace kt
