// Descriptor helpers shared by the POSIX files of the platform layer. Internal:
// nothing outside Frameworks/Platform includes this.
#pragma once

#include <cstddef>

namespace kt::posix {

// Writes all `size` bytes to `fd`, retrying short writes and interruptions.
// Returns false (errno set) on the first failed write.
bool writeAll(int fd, const char* bytes, std::size_t size);

}  // namespace kt::posix
