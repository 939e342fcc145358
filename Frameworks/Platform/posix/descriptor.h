// Descriptor helpers shared by the POSIX files of the platform layer. Internal:
// nothing outside Frameworks/Platform includes this.
#pragma once

#include <cstddef>
#include <string>

namespace kt::posix {

// Writes all `size` bytes to `fd`, retrying short writes and interruptions.
// Returns false (errno set) on the first failed write.
bool writeAll(int fd, const char* bytes, std::size_t size);

// A name for a temporary file beside the file `name` that no other writer in
// this or another process picks: "." + name + ".tmp." + a unique suffix.
std::string temporaryNameFor(const std::string& name);

}  // namespace kt::posix
