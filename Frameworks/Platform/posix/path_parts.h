// A path's directory and last component, and whether two looked-up files are
// one: shared by the file reads and the questions of which file a path names.
// Internal to the platform layer.
#pragma once

#include <string>
#include <sys/stat.h>

namespace kt::posix {

// The directory part and the last component of `path`, for looking up a name that may not exist yet.
struct NameInDirectory {
    std::string directory, name;
};
inline NameInDirectory splitLastComponent(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const std::size_t slash = trimmed.rfind('/');
    if (slash == std::string::npos) return {".", trimmed};
    return {slash == 0 ? "/" : trimmed.substr(0, slash), trimmed.substr(slash + 1)};
}

inline bool sameInode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace kt::posix
