// Replacing a whole file at a path (AtomicFile.h).
#include "AtomicFile.h"

#include "posix/descriptor.h"

#include <fcntl.h>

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
    return posix::replaceThroughTemporary(AT_FDCWD, path, temporary, mode, true, {bytes}, failure);
}

}  // namespace kt
