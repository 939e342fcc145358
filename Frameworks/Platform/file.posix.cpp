#include "File.h"

#include "Path.h"
#include "Utf8.h"
#include "posix/descriptor.h"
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

namespace kt {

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

// What the rule of trust is asked about `st`.
Ownership ownershipOf(const struct stat& st, Ownership::Kind kind) {
    Ownership o;
    o.kind = kind;
    o.owner = static_cast<unsigned>(st.st_uid);
    o.self = static_cast<unsigned>(::geteuid());
    o.mode = static_cast<unsigned>(st.st_mode & 07777);
    return o;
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
    // The directory is opened first and the file under its descriptor, so that
    // the file read is the one in the directory checked.
    const std::size_t slash = path.find_last_of('/');
    std::string directory = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
#ifdef KT_HAVE_O_PATH
    const int directoryFlags = O_PATH | O_DIRECTORY;  // needs no read permission
#elif defined(O_SEARCH)
    const int directoryFlags = O_SEARCH | O_DIRECTORY;
#else
    const int directoryFlags = O_RDONLY | O_DIRECTORY;
#endif
    const int at = openRetrying(AT_FDCWD, directory.c_str(), directoryFlags);
    if (at < 0) return failToOpen();
    FdCloser directoryCloser{at};
    struct stat st;
    if (::fstat(at, &st) != 0) return failWithErrno(fail);
    if (const std::string why = trusted(ownershipOf(st, Ownership::Kind::Directory)); !why.empty())
        return refuse("its directory " + directory + " is " + why);
    // A symbolic link there is a choice of its owner's, of what is read.
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        if (const std::string why = trusted(ownershipOf(st, Ownership::Kind::SymbolicLink)); !why.empty())
            return refuse("it is a symbolic link " + why);
    }
    const int fd = openRetrying(at, name.c_str(), kReadAnyFile);
    if (fd < 0) return failToOpen();
    return readOpenedRegularFile(fd, maxBytes, fail, [&](const struct stat& file) {
        std::string refusal = trusted(ownershipOf(file, Ownership::Kind::File));
        if (refusal.empty()) return refusal;
        kind = ReadProblem::Refused;
        return "it is " + refusal;
    });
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

namespace {

// The device and inode of the file argv[0] named at start-up, when it was told.
struct Invocation {
    bool known = false;
    dev_t device = 0;
    ino_t inode = 0;
};
Invocation invocation;

// The device and inode of the running executable, when this system tells.
bool statRunningExecutable(struct stat& st) {
#ifdef KT_HAVE_PROC_EXE
    if (::stat("/proc/self/exe", &st) == 0) return true;
#endif
    if (!invocation.known) return false;
    st.st_dev = invocation.device;
    st.st_ino = invocation.inode;
    return true;
}

}  // namespace

void rememberInvocation(const char* argv0) {
    invocation.known = false;
    if (!argv0 || !*argv0) return;
    struct stat st;
    std::string name = argv0;
    if (name.find('/') != std::string::npos) {
        invocation.known = ::stat(argv0, &st) == 0 && S_ISREG(st.st_mode);
    } else {
        // A bare name was found in PATH by whoever started us, as execvp does: an
        // empty entry is the working directory; no PATH means the system's default.
        const char* path = std::getenv("PATH");
        std::string directories = path ? path : "/usr/bin:/bin";
        std::size_t from = 0;
        for (;;) {
            std::size_t colon = directories.find(':', from);
            std::string directory = directories.substr(from, colon == std::string::npos ? colon : colon - from);
            std::string candidate = (directory.empty() ? "." : directory) + "/" + name;
            if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
                invocation.known = true;
                break;
            }
            if (colon == std::string::npos) break;
            from = colon + 1;
        }
    }
    if (invocation.known) {
        invocation.device = st.st_dev;
        invocation.inode = st.st_ino;
    }
}

bool isRunningExecutable(const std::string& path) {
    struct stat self, other;
    return statRunningExecutable(self) && ::stat(path.c_str(), &other) == 0 && self.st_dev == other.st_dev &&
           self.st_ino == other.st_ino;
}

namespace {

// The directory part and the last component of `path`, for looking up a name that may not exist yet.
struct NameInDirectory {
    std::string directory, name;
};
NameInDirectory splitLastComponent(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const std::size_t slash = trimmed.rfind('/');
    if (slash == std::string::npos) return {".", trimmed};
    return {slash == 0 ? "/" : trimmed.substr(0, slash), trimmed.substr(slash + 1)};
}

bool sameInode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

bool namesSameFile(const std::string& a, const std::string& b) {
    struct stat first, second;
    const bool firstExists = ::stat(a.c_str(), &first) == 0;
    const bool secondExists = ::stat(b.c_str(), &second) == 0;
    if (firstExists && secondExists) return sameInode(first, second);
    // One is not there yet: the same name in the same directory is the same file once it is made.
    const NameInDirectory x = splitLastComponent(a), y = splitLastComponent(b);
    if (x.name.empty() || x.name != y.name || x.name == "." || x.name == "..") return false;
    return ::stat(x.directory.c_str(), &first) == 0 && ::stat(y.directory.c_str(), &second) == 0 &&
           sameInode(first, second);
}

std::optional<std::string> absolutePathOf(const std::string& path) {
    const NameInDirectory parts = splitLastComponent(path);
    char* resolved = ::realpath(parts.directory.c_str(), nullptr);
    if (!resolved) return std::nullopt;
    std::string directory(resolved);
    std::free(resolved);
    if (parts.name.empty() || parts.name == ".") return directory;
    if (parts.name == "..") return directoryOfPath(directory);
    return joinPathWithComponent(directory, parts.name);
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
