#include "File.h"

#include "Path.h"
#include "Utf8.h"
#include "posix/descriptor.h"
#include "posix/path_parts.h"
#include "posix/system.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

// A test's hook, set only by a test: called before each open of a name under a checked directory. (A pointer, not a
// weak symbol: every linker, macOS's too, resolves it.)
extern "C" {
void (*beforeTrustedOpenForTesting)(int directory, const char* name) = nullptr;
}

namespace kt {

using posix::NameInDirectory;
using posix::sameInode;
using posix::splitLastComponent;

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

// Takes `bytes` as text: valid UTF-8, with a leading byte-order mark
// dropped. False when they are not valid UTF-8.
bool takeAsText(std::string& bytes) {
    if (!isValidUtf8(bytes)) return false;
    if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
    return true;
}

}  // namespace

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
    if (!takeAsText(bytes)) return fail("not valid UTF-8");
    return bytes;
}

namespace {

// Calls `fail` with errno's reason and errno itself.
template <typename Fail>
std::optional<std::string> failWithErrno(Fail fail) {
    const int error = errno;
    return fail(std::strerror(error), error);
}

// Reads the file opened as `fd`: a regular file of at most `maxBytes` bytes,
// as text. `check` is asked about the opened file before anything is read
// and gives the reason to refuse it, or "".
template <typename Fail, typename Check>
std::optional<std::string> readOpenedRegularFile(int fd, std::size_t maxBytes, Fail fail, Check check) {
    FdCloser closer{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0) return failWithErrno(fail);
    if (S_ISDIR(st.st_mode)) return fail(std::strerror(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail(std::string("not a regular file (") + kindOfFile(st.st_mode) + ")");
    if (const std::string refusal = check(st); !refusal.empty()) return fail(refusal);
    if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > maxBytes)
        return fail("larger than " + sizeText(maxBytes));
    std::string bytes;
    if (!readAtMost(fd, maxBytes, static_cast<std::size_t>(st.st_size), bytes)) return failWithErrno(fail);
    if (bytes.size() > maxBytes) return fail("larger than " + sizeText(maxBytes));  // it grew while read
    if (!takeAsText(bytes)) return fail("not valid UTF-8");
    return bytes;
}

// O_NONBLOCK: opening a FIFO must not wait for a writer; O_NOCTTY: a terminal
// device must not become this process's controlling terminal.
constexpr int kReadAnyFile = O_RDONLY | O_NONBLOCK | O_NOCTTY;

// Whether `error` is the system's own trouble rather than the file's.
bool isSystemError(int error) {
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == EIO;
}

// What the rule of trust is asked about `st`, found in a directory of mode `directoryMode`.
Ownership ownershipOf(const struct stat& st, Ownership::Kind kind, unsigned directoryMode = 0) {
    Ownership o;
    o.kind = kind;
    o.owner = static_cast<unsigned>(st.st_uid);
    o.self = static_cast<unsigned>(::geteuid());
    o.mode = static_cast<unsigned>(st.st_mode & 07777);
    o.names = static_cast<unsigned>(st.st_nlink);
    o.directoryMode = directoryMode;
    return o;
}

// The most symbolic links followed by hand on the way to one file, as the system's own bound.
constexpr unsigned kMaxSymbolicLinks = 40;

// The target of the symbolic link `name` under `at`, whole. False (errno set) when it can not be read.
bool readLinkAt(int at, const std::string& name, std::string& target) {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t length = ::readlinkat(at, name.c_str(), buffer.data(), buffer.size());
        if (length < 0) return false;
        if (static_cast<std::size_t>(length) < buffer.size()) {
            target.assign(buffer.data(), static_cast<std::size_t>(length));
            return true;
        }
        if (buffer.size() >= 65536) {
            errno = ENAMETOOLONG;
            return false;
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

std::optional<std::string> readTextFromTrustedFile(const std::string& path, std::size_t maxBytes, TrustRule trusted,
                                                   std::string* failure, ReadProblem* problem) {
    ReadProblem kind = ReadProblem::Unreadable;
    // A failure that errno explains is the system's when errno says so.
    auto fail = [&](const std::string& reason, int error = 0) -> std::optional<std::string> {
        if (isSystemError(error)) kind = ReadProblem::System;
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
        return failWithErrno(fail);
    };
#ifdef KT_HAVE_O_PATH
    const int directoryFlags = O_PATH | O_DIRECTORY;  // needs no read permission
#elif defined(O_SEARCH)
    const int directoryFlags = O_SEARCH | O_DIRECTORY;
#else
    const int directoryFlags = O_RDONLY | O_DIRECTORY;
#endif
    // Each directory is opened and checked first, and the name under its descriptor is opened without following
    // a link, so that what is read is the file in the directory checked. A link there is followed by hand: the link
    // is checked, then its target's directory, then the target, each step as the first.
    struct DirectoryHeld {
        int fd = -1;
        ~DirectoryHeld() {
            // cppcheck-suppress knownConditionTrueFalse ; fd is set after construction
            if (fd >= 0) ::close(fd);
        }
    } held;
    struct stat directoryStat;
    std::string shownDirectory, name;
    // Opens the directory `directory` (under `from`) where `leaf` is looked up next, in place of the one held.
    auto enter = [&](int from, const std::string& directory, const std::string& shown, const std::string& leaf) {
        const int at = openRetrying(from, directory.c_str(), directoryFlags);
        if (at < 0) return false;
        if (held.fd >= 0) ::close(held.fd);
        held.fd = at;
        if (::fstat(at, &directoryStat) != 0) return false;
        shownDirectory = shown;
        name = leaf;
        return true;
    };
    const NameInDirectory first = splitLastComponent(path);
    if (!enter(AT_FDCWD, first.directory, first.directory, first.name)) return failToOpen();
    for (unsigned links = 0;; ++links) {
        if (const std::string why = trusted(ownershipOf(directoryStat, Ownership::Kind::Directory)); !why.empty())
            return refuse(std::string("its directory ").append(shownDirectory).append(" is ").append(why));
        const int at = held.fd;
        if (beforeTrustedOpenForTesting) beforeTrustedOpenForTesting(at, name.c_str());
        const int fd = openRetrying(at, name.c_str(), kReadAnyFile | O_NOFOLLOW);
        if (fd >= 0) {
            const unsigned directoryMode = static_cast<unsigned>(directoryStat.st_mode & 07777);
            return readOpenedRegularFile(fd, maxBytes, fail, [&](const struct stat& file) {
                std::string refusal = trusted(ownershipOf(file, Ownership::Kind::File, directoryMode));
                if (refusal.empty()) return refusal;
                kind = ReadProblem::Refused;
                return "it is " + refusal;
            });
        }
        // A link is refused the open: ELOOP, or EMLINK on some systems. Anything else is the open's failure.
        if (errno != ELOOP && errno != EMLINK) return failToOpen();
        struct stat link;
        if (::fstatat(at, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0) return failToOpen();
        if (!S_ISLNK(link.st_mode)) {
            if (errno == EMLINK) return fail(std::strerror(EMLINK));
            continue;  // replaced meanwhile: looked at again, as a step
        }
        if (links >= kMaxSymbolicLinks) return fail(std::strerror(ELOOP));
        // A symbolic link there is a choice of its owner's, of what is read.
        const unsigned directoryMode = static_cast<unsigned>(directoryStat.st_mode & 07777);
        if (const std::string why = trusted(ownershipOf(link, Ownership::Kind::SymbolicLink, directoryMode));
            !why.empty())
            return refuse("it is a symbolic link " + why);
        std::string target;
        if (!readLinkAt(at, name, target)) return failWithErrno(fail);
        // The link read must be the link checked.
        struct stat again;
        if (::fstatat(at, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0) return failToOpen();
        if (!sameInode(link, again)) continue;
        if (target.empty()) return fail(std::strerror(ENOENT));
        const NameInDirectory next = splitLastComponent(target);
        const bool absolute = target[0] == '/';
        const std::string shown = absolute ? next.directory
                                  : next.directory == "." ? shownDirectory
                                                          : shownDirectory + "/" + next.directory;
        if (!enter(absolute ? AT_FDCWD : at, next.directory, shown, next.name)) return failToOpen();
    }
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

void openMissingStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is taken: this one, as the lower ones are open by now.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened != -1 && opened != fd) ::close(opened);
    }
}

}  // namespace kt
