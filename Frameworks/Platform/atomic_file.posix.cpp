// Replacing a whole file at a path (AtomicFile.h).
#include "AtomicFile.h"

#include "posix/descriptor.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kt {

namespace {

// The most bytes of the file's name that its temporary name carries, so that
// the temporary name stays within the system's limit on a name's length.
constexpr std::size_t kNameBytesInTemporaryName = 64;

// True when `entry` is `prefix` (".NAME.tmp.") followed by the suffix temporaryNameFor gives: decimal digits, ".",
// decimal digits, ".", hexadecimal digits, and nothing more.
bool isTemporaryName(const std::string& entry, const std::string& prefix) {
    if (entry.size() <= prefix.size() || entry.compare(0, prefix.size(), prefix) != 0) return false;
    std::size_t at = prefix.size();
    auto digits = [&](bool hex) {
        const std::size_t start = at;
        while (at < entry.size() &&
               ((entry[at] >= '0' && entry[at] <= '9') || (hex && entry[at] >= 'a' && entry[at] <= 'f')))
            ++at;
        return at > start;
    };
    auto dot = [&] { return at < entry.size() && entry[at++] == '.'; };
    return digits(false) && dot() && digits(false) && dot() && digits(true) && at == entry.size();
}

}  // namespace

bool replaceFileAtPath(const std::string& path, std::string_view bytes, unsigned mode, std::string& failure) {
    const std::size_t slash = path.rfind('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    if (nameStart == path.size()) {
        failure = "not a file's path";
        return false;
    }
    const std::string temporary =
        path.substr(0, nameStart) + posix::temporaryNameFor(path.substr(nameStart, kNameBytesInTemporaryName));
    return posix::replaceThroughTemporary(AT_FDCWD, path, temporary, mode, true, {bytes}, failure);
}

std::size_t removeStaleTemporaries(const std::string& path, std::chrono::seconds age) {
    const std::size_t slash = path.rfind('/');
    const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    if (nameStart == path.size()) return 0;
    // As replaceFileAtPath names them (posix::temporaryNameFor).
    const std::string wanted = "." + path.substr(nameStart, kNameBytesInTemporaryName) + ".tmp.";
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, nameStart);
    const int fd = posix::openRetrying(AT_FDCWD, directory.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return 0;
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
        ::close(fd);
        return 0;
    }
    const auto oldest = std::chrono::system_clock::now() - age;
    const uid_t us = ::geteuid();
    std::size_t removed = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (!isTemporaryName(name, wanted)) continue;
        struct stat st;
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != us)
            continue;
        if (std::chrono::system_clock::from_time_t(st.st_mtime) >= oldest) continue;
        if (::unlinkat(fd, name.c_str(), 0) == 0) ++removed;
    }
    ::closedir(listing);  // closes fd too
    return removed;
}

}  // namespace kt
