#include "AtomicFile.h"

#include "posix/descriptor.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace kt {

namespace {

// The most bytes of the file's name that its temporary name carries, so that
// the temporary name stays within the system's limit on a name's length.
constexpr std::size_t kNameBytesInTemporaryName = 64;

}  // namespace

bool replaceFileAtPath(const std::string& path, std::string_view bytes, unsigned mode, std::string& failure) {
    const std::size_t nameStart = path.rfind('/') + 1;  // 0 when there is no "/"
    if (nameStart == path.size()) {
        failure = "not a file's path";
        return false;
    }
    const std::string temporary =
        path.substr(0, nameStart) + posix::temporaryNameFor(path.substr(nameStart, kNameBytesInTemporaryName));
    // O_EXCL: a name already there, a symbolic link included, is never opened.
    int fd = posix::openRetrying(AT_FDCWD, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (fd < 0) {
        failure = std::strerror(errno);
        return false;
    }
    bool done = ::fchmod(fd, static_cast<mode_t>(mode)) == 0 && posix::writeAll(fd, bytes.data(), bytes.size());
    int error = errno;
    if (::close(fd) != 0 && done) {
        done = false;
        error = errno;
    }
    if (done && ::rename(temporary.c_str(), path.c_str()) == 0) return true;
    if (done) error = errno;
    failure = std::strerror(error);
    ::unlink(temporary.c_str());
    return false;
}

}  // namespace kt
