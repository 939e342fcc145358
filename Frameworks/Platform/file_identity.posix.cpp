// Which file a path names (FileIdentity.h).
#include "FileIdentity.h"

#include "Path.h"
#include "posix/path_parts.h"
#include "posix/system.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace kt {

using posix::NameInDirectory;
using posix::sameInode;
using posix::splitLastComponent;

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

bool pathExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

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

}  // namespace kt
