#include "OwnDirectory.h"

#include "posix/descriptor.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <thread>
#include <utility>

// A test's hook, set only by a test: called before replaceFile copies a prefix a read left, with the name of the
// file it was left in. (A pointer, not a weak symbol: every linker, macOS's too, resolves it.)
extern "C" {
void (*beforePrefixCopyForTesting)(const char* name) = nullptr;
}

namespace kt {

using posix::FdCloser;
using posix::openRetrying;

namespace {

int openDirectory(const std::string& path) {
    return openRetrying(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

// Why `path` could not be opened as a directory, `error` being the open's errno.
std::string whyNotOpened(const std::string& path, int error) {
    struct stat st;
    // With O_DIRECTORY and O_NOFOLLOW together, a link may fail as ENOTDIR or as ELOOP depending
    // on the system, so the errno alone can not name the cause.
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) return "a symbolic link";
        if (!S_ISDIR(st.st_mode)) return "not a directory";
    }
    return std::string("can not be opened: ") + std::strerror(error);
}

}  // namespace

std::optional<OwnDirectory> OwnDirectory::open(const std::string& path, TrustRule trusted, std::string& failure) {
    int fd = openDirectory(path);
    if (fd < 0 && errno == ENOENT) {
        // Only the last level: a missing directory above it is not ours to make.
        if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
            failure = std::string("can not be made: ") + std::strerror(errno);
            return std::nullopt;
        }
        // After EEXIST another process has made something here in the meantime; it is opened and
        // judged like a directory found at first.
        fd = openDirectory(path);
    }
    if (fd < 0) {
        failure = whyNotOpened(path, errno);
        return std::nullopt;
    }
    OwnDirectory directory(fd);
    struct stat st;
    // Examined through the descriptor, so the rule judges the very directory that is held.
    if (::fstat(fd, &st) != 0) {
        failure = std::string("can not be examined: ") + std::strerror(errno);
        return std::nullopt;
    }
    if (!S_ISDIR(st.st_mode)) {
        failure = "not a directory";
        return std::nullopt;
    }
    Ownership ownership;
    ownership.kind = Ownership::Kind::Directory;
    ownership.owner = static_cast<unsigned>(st.st_uid);
    ownership.self = static_cast<unsigned>(::geteuid());
    // Drops the file type, keeping permission, set-id and sticky bits: 040755 becomes 0755.
    ownership.mode = static_cast<unsigned>(st.st_mode & 07777);
    failure = trusted(ownership);
    if (!failure.empty()) return std::nullopt;
    // Moved into the result, which leaves -1 here for the destructor to skip.
    return directory;
}

OwnDirectory::~OwnDirectory() {
    if (fd_ >= 0) ::close(fd_);
}

OwnDirectory::OwnDirectory(OwnDirectory&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

OwnDirectory& OwnDirectory::operator=(OwnDirectory&& other) noexcept {
    if (this != &other) {
        // Closing the old descriptor also gives up a lock taken through it.
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

// A flock belongs to one opening of the directory: another OwnDirectory on the same path, even in
// this process, competes for it, while locking again through this one succeeds at once. Zero
// patience still makes one try.
bool OwnDirectory::lock(std::chrono::milliseconds patience) {
    // There is no portable wait for a lock with a time limit: try, and try again after a pause that starts short
    // (locks are held for about a millisecond) and grows.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::chrono::microseconds pause{100};
    for (;;) {
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return false;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        // Cut to the time left: with 2 ms to go and a 5 ms pause it asks for 2 ms, then tries once
        // more before giving up.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::microseconds(5000));
    }
}

namespace {

OwnDirectory::FileStamp stampOf(const struct stat& st) {
    OwnDirectory::FileStamp stamp;
    stamp.device = static_cast<unsigned long long>(st.st_dev);
    stamp.inode = static_cast<unsigned long long>(st.st_ino);
    stamp.size = static_cast<unsigned long long>(st.st_size);
    stamp.modifiedSeconds = static_cast<long long>(st.st_mtime);
#ifdef __APPLE__
    stamp.modifiedNanoseconds = static_cast<long long>(st.st_mtimespec.tv_nsec);
#else
    stamp.modifiedNanoseconds = static_cast<long long>(st.st_mtim.tv_nsec);
#endif
    return stamp;
}

// Copies the first `bytes` bytes of `from` to `to` through a buffer of its own. False (errno set) when one can not
// be read or written; a file that ends before them fails with EIO.
bool copyPrefix(int from, std::size_t bytes, int to) {
    constexpr std::size_t kChunk = std::size_t{16} * 1024;
    std::unique_ptr<char[]> buffer(new char[kChunk]);
    for (std::size_t at = 0; at < bytes;) {
        ssize_t n = ::pread(from, buffer.get(), std::min(kChunk, bytes - at), static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        if (!posix::writeAll(to, buffer.get(), static_cast<std::size_t>(n))) return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool OwnDirectory::FileStamp::operator==(const FileStamp& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           modifiedSeconds == other.modifiedSeconds && modifiedNanoseconds == other.modifiedNanoseconds;
}

OwnDirectory::LeftPrefix::~LeftPrefix() {
    if (fd_ >= 0) ::close(fd_);
}

OwnDirectory::ReadOutcome OwnDirectory::readFile(const std::string& name, std::size_t maxBytes, std::string& bytes,
                                                  std::string& failure, const Prefix* skip, LeftPrefix* left) const {
    // O_NONBLOCK: opening a FIFO put in a report's place must not wait for a writer.
    int fd = openRetrying(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return ReadOutcome::Missing;
        failure = errno == ELOOP ? "a symbolic link" : std::strerror(errno);
        return ReadOutcome::Unfit;
    }
    FdCloser closer{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        failure = std::strerror(errno);
        return ReadOutcome::Unfit;
    }
    if (!S_ISREG(st.st_mode)) {
        failure = "not a regular file";
        return ReadOutcome::Unfit;
    }
    const std::string tooLarge = "larger than " + std::to_string(maxBytes) + " bytes";
    if (static_cast<unsigned long long>(st.st_size) > maxBytes) {
        failure = tooLarge;
        return ReadOutcome::Unfit;
    }
    // A prefix is left only in the very version it was stamped in, where it is all there.
    std::size_t from = 0;
    if (skip && left && skip->bytes > 0 && stampOf(st) == skip->stamp &&
        static_cast<unsigned long long>(st.st_size) >= skip->bytes) {
        from = skip->bytes;
        if (::lseek(fd, static_cast<off_t>(from), SEEK_SET) < 0) {
            failure = std::strerror(errno);
            return ReadOutcome::Unfit;
        }
    }
    // Reads on past the size fstat gave, by one byte at most: a file that grew meanwhile is read whole, or found
    // too large.
    if (!posix::readAtMost(fd, maxBytes - from, static_cast<std::size_t>(st.st_size) - from, bytes)) {
        failure = std::strerror(errno);
        return ReadOutcome::Unfit;
    }
    if (bytes.size() > maxBytes - from) {
        failure = tooLarge;
        return ReadOutcome::Unfit;
    }
    if (from > 0) {
        posix::closeIfOpen(left->fd_);
        left->fd_ = fd;
        left->bytes_ = from;
        // cppcheck-suppress unreadVariable ; the closer's destructor reads it: the descriptor is the prefix's now
        closer.fd = -1;
    }
    return ReadOutcome::Read;
}

bool OwnDirectory::replaceFile(const std::string& name, const std::vector<std::string_view>& parts,
                               std::string& failure, const LeftPrefix* prefix, FileStamp* written) const {
    std::function<bool(int)> writePrefix;
    if (prefix && prefix->bytes_ > 0) {
        if (beforePrefixCopyForTesting) beforePrefixCopyForTesting(name.c_str());
        writePrefix = [prefix](int to) { return copyPrefix(prefix->fd_, prefix->bytes_, to); };
    }
    struct stat st;
    if (!posix::replaceThroughTemporary(fd_, name, posix::temporaryNameFor(name), 0600, false, parts, failure,
                                        writePrefix, written ? &st : nullptr))
        return false;
    if (written) *written = stampOf(st);
    return true;
}

struct OwnDirectory::Entries::Stream {
    DIR* listing;
    std::string name;
};

OwnDirectory::Entries::~Entries() {
    close();
}

void OwnDirectory::Entries::close() {
    if (!stream_) return;
    ::closedir(stream_->listing);  // closes its descriptor too
    delete std::exchange(stream_, nullptr);
}

OwnDirectory::Entries::Entries(Entries&& other) noexcept
    : stream_(std::exchange(other.stream_, nullptr)), failed_(other.failed_) {}

OwnDirectory::Entries& OwnDirectory::Entries::operator=(Entries&& other) noexcept {
    if (this != &other) {
        close();
        stream_ = std::exchange(other.stream_, nullptr);
        failed_ = other.failed_;
    }
    return *this;
}

bool OwnDirectory::Entries::next(std::size_t most, const std::function<void(const std::string& name)>& visit) {
    if (!stream_) return false;
    for (std::size_t visited = 0; visited < most;) {
        errno = 0;
        const dirent* entry = ::readdir(stream_->listing);
        if (!entry) {
            failed_ = errno != 0;
            close();
            return false;
        }
        std::string& name = stream_->name;
        name.assign(entry->d_name);
        if (name == "." || name == "..") continue;
        visit(name);
        ++visited;
    }
    return true;
}

std::optional<OwnDirectory::Entries> OwnDirectory::entries() const {
    // A descriptor of its own, so that the listing's position is not shared.
    int fd = openRetrying(fd_, ".", O_RDONLY | O_DIRECTORY);
    if (fd < 0) return std::nullopt;
    DIR* opened = ::fdopendir(fd);
    if (opened == nullptr) {
        ::close(fd);
        return std::nullopt;
    }
    auto* stream = new (std::nothrow) Entries::Stream{opened, std::string()};
    if (!stream) {
        ::closedir(opened);
        return std::nullopt;
    }
    return Entries(stream);
}

bool OwnDirectory::forEachEntry(const std::function<void(const std::string& name)>& visit) const {
    std::optional<Entries> all = entries();
    if (!all) return false;
    (void)all->next(static_cast<std::size_t>(-1), visit);  // to the end: no limit to reach
    return !all->failed();
}

std::optional<std::chrono::system_clock::time_point> OwnDirectory::modificationTimeOf(const std::string& name) const {
    struct stat st;
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return std::chrono::system_clock::from_time_t(st.st_mtime);
}

bool OwnDirectory::removeFile(const std::string& name) const {
    return ::unlinkat(fd_, name.c_str(), 0) == 0;
}

bool OwnDirectory::removeFileOlderThan(const std::string& name, std::chrono::seconds age) const {
    struct stat st;
    // A link is examined itself, not its target, so it fails the regular-file test and stays.
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
    const auto modified = std::chrono::system_clock::from_time_t(st.st_mtime);
    // A file exactly `age` old is kept, and so is one dated in the future, whose difference is
    // negative.
    if (std::chrono::system_clock::now() - modified <= age) return false;
    return ::unlinkat(fd_, name.c_str(), 0) == 0;
}

}  // namespace kt
