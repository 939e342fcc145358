// The readiness and watchdog datagrams (NotifySocket.h): our own socket in a
// directory of its own, the send to the service manager's socket, and the
// look at a sender's ancestry.
#include "NotifySocket.h"

#include "posix/descriptor.h"
#include "posix/system.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// A test's hook, set only by a test: when it returns an error number other than 0, receive() fails with it before
// it reads, as a socket that stays readable while every read fails would. (A pointer, not a weak symbol: every
// linker, macOS's too, resolves it.)
extern "C" {
int (*notifyReceiveErrorForTesting)() = nullptr;
}

namespace kt {

using posix::closeIfOpen;

namespace {

// The most descriptors one datagram can pass on Linux (SCM_MAX_FD). Room for
// them all, so that every one arrives here and is closed; where a sender
// passes more, the system drops those that do not fit.
constexpr std::size_t kMostPassedDescriptors = 253;

// The name of the socket in its directory, and the pattern of the directory's.
constexpr const char* kSocketName = "/notify";
constexpr const char* kDirectoryPattern = "/wendrel-XXXXXX";

#ifdef KT_HAVE_PROC_STAT
// How many parents a sender's ancestry is followed through before giving up.
constexpr int kMostAncestors = 4096;
#endif

std::string reason(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// A datagram socket, close-on-exec, non-blocking and numbered 3 or above; -1
// with errno set on failure.
int makeDatagramSocket() {
    int raw = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    if (raw < 0) return -1;
    int fd = ::fcntl(raw, F_DUPFD_CLOEXEC, 3);
    int savedErrno = errno;
    ::close(raw);
    if (fd < 0 || !posix::setNonBlocking(fd)) {
        if (fd >= 0) savedErrno = errno;
        closeIfOpen(fd);
        errno = savedErrno;
        return -1;
    }
    return fd;
}

// Fills `address` with the socket path `path`; false when it does not fit.
bool pathAddress(const std::string& path, struct sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() + 1 > sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Closes the descriptors of each SCM_RIGHTS message in `message`, and takes
// the sender's id from its credentials where they are passed.
void takeControl(struct msghdr& message, NotifyDatagram& datagram) {
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET) continue;
        if (c->cmsg_type == SCM_RIGHTS) {
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            const unsigned char* data = CMSG_DATA(c);
            for (std::size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, data + i * sizeof(int), sizeof fd);
                ::close(fd);
                ++datagram.descriptorsClosed;
            }
        }
#ifdef KT_HAVE_PASSCRED
        if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(struct ucred))) {
            struct ucred credentials;
            std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
            datagram.senderPid = credentials.pid;
        }
#endif
    }
}

// True when nothing is bound to the socket at `path` any more: a datagram
// socket can not be connected to it. Nothing is sent.
bool abandonedSocket(const std::string& path) {
    struct sockaddr_un address;
    if (!pathAddress(path, address)) return false;
    posix::FdCloser probe{makeDatagramSocket()};
    if (probe.fd < 0) return false;
    int rc;
    do {
        rc = ::connect(probe.fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    return rc != 0 && errno == ECONNREFUSED;
}

// Removes what a process killed before it could clean up left under `parent`:
// each directory named as ours, owned by us with mode 0700, whose socket
// nobody is bound to. The socket goes, then the directory if it is empty.
void removeAbandoned(const std::string& parent) {
    DIR* directory = ::opendir(parent.c_str());
    if (!directory) return;
    const std::size_t nameLength = std::strlen(kDirectoryPattern) - 1;  // less the leading "/"
    const std::string prefix(kDirectoryPattern + 1, nameLength - 6);    // "wendrel-"
    while (struct dirent* entry = ::readdir(directory)) {
        const std::string name = entry->d_name;
        if (name.size() != nameLength || name.compare(0, prefix.size(), prefix) != 0) continue;
        std::string path = parent;
        path += '/';
        path += name;
        const std::string socketPath = path + kSocketName;
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
            (st.st_mode & 07777) != 0700)
            continue;
        if (::lstat(socketPath.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || !abandonedSocket(socketPath)) continue;
        ::unlink(socketPath.c_str());
        ::rmdir(path.c_str());
    }
    ::closedir(directory);
}

#ifdef KT_HAVE_PROC_STAT
// The parent of process `pid`, from /proc/PID/stat; -1 when it can not be read.
long long parentOf(long long pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    posix::FdCloser file{posix::openRetrying(AT_FDCWD, path.c_str(), O_RDONLY)};
    std::string text;
    if (file.fd < 0 || !posix::readAtMost(file.fd, 4096, 512, text)) return -1;
    // "PID (NAME) STATE PPID ...": the name may hold spaces and parentheses, so the last ")" ends it.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos || close + 4 >= text.size()) return -1;
    const char* start = text.c_str() + close + 4;  // past ") S "
    char* end = nullptr;
    const long long parent = std::strtoll(start, &end, 10);
    return end == start ? -1 : parent;
}
#endif

}  // namespace

std::optional<NotifySocket> NotifySocket::open(const std::vector<std::string>& parents, std::string& failure) {
    std::vector<std::string> tried = parents;
    tried.emplace_back("/tmp");
    for (std::string parent : tried) {
        while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
        if (parent.empty() || parent[0] != '/') {  // the app is given the path, from wherever it runs
            if (!parent.empty()) failure = parent + ": not an absolute path";
            continue;
        }
        std::string made = parent + kDirectoryPattern;
        if (made.size() + std::strlen(kSocketName) + 1 > kSocketPathRoom) {
            failure = parent + ": the socket's path would be too long";
            continue;
        }
        removeAbandoned(parent);
        if (!::mkdtemp(&made[0])) {  // mode 0700
            failure = reason(parent + ": can not make a directory");
            continue;
        }
        std::string socketPath = made + kSocketName;
        struct sockaddr_un address;
        (void)pathAddress(socketPath, address);  // fits: checked above
        int fd = makeDatagramSocket();
        if (fd < 0) {
            failure = reason("can not make a socket");
            ::rmdir(made.c_str());
            return std::nullopt;
        }
        if (::bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
            failure = reason(socketPath + ": can not bind");
            ::close(fd);
            ::rmdir(made.c_str());
            continue;
        }
        NotifySocket socket(fd, std::move(made), std::move(socketPath));
#ifdef KT_HAVE_PASSCRED
        int on = 1;
        if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
            failure = reason("can not ask for senders' credentials");
            return std::nullopt;
        }
#endif
        return socket;
    }
    return std::nullopt;
}

NotifySocket::~NotifySocket() {
    release();
}

NotifySocket::NotifySocket(NotifySocket&& other) noexcept
    : fd_(other.fd_), directory_(std::move(other.directory_)), path_(std::move(other.path_)) {
    other.fd_ = -1;
    other.directory_.clear();
    other.path_.clear();
}

NotifySocket& NotifySocket::operator=(NotifySocket&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = other.fd_;
        directory_ = std::move(other.directory_);
        path_ = std::move(other.path_);
        other.fd_ = -1;
        other.directory_.clear();
        other.path_.clear();
    }
    return *this;
}

void NotifySocket::release() {
    closeIfOpen(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
    if (!directory_.empty()) ::rmdir(directory_.c_str());
    path_.clear();
    directory_.clear();
}

NotifySocket::Outcome NotifySocket::receive(NotifyDatagram& datagram, std::string& failure) {
    datagram = NotifyDatagram{};
    char bytes[kNotifyDatagramLimit + 1];  // one more: a longer datagram shows
    union {
        struct cmsghdr align;
        unsigned char room[CMSG_SPACE(sizeof(int) * kMostPassedDescriptors) + 64];
    } control;
    struct iovec part = {bytes, sizeof bytes};
    struct msghdr message;
    std::memset(&message, 0, sizeof message);
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.room;
    message.msg_controllen = sizeof control.room;
    int flags = 0;
#ifdef KT_HAVE_PASSCRED
    flags |= MSG_CMSG_CLOEXEC;
#endif
    if (notifyReceiveErrorForTesting) {
        if (const int error = notifyReceiveErrorForTesting()) {
            errno = error;
            failure = reason("can not read a datagram");
            return Outcome::Failed;
        }
    }
    ssize_t n;
    do {
        n = ::recvmsg(fd_, &message, flags);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Outcome::NoneWaiting;
        failure = reason("can not read a datagram");
        return Outcome::Failed;
    }
    takeControl(message, datagram);
    if ((message.msg_flags & MSG_TRUNC) || static_cast<std::size_t>(n) > kNotifyDatagramLimit) {
        return Outcome::TooLarge;
    }
    datagram.bytes.assign(bytes, static_cast<std::size_t>(n));
    return Outcome::Received;
}

bool sendNotifyDatagram(const std::string& address, std::string_view bytes, std::string& failure) {
    struct sockaddr_un to;
    socklen_t length = sizeof to;
    if (!address.empty() && address[0] == '@') {
#ifdef KT_HAVE_ABSTRACT_SOCKET
        // A NUL, then the name: its length, not a terminator, ends it.
        std::memset(&to, 0, sizeof to);
        to.sun_family = AF_UNIX;
        if (address.size() < 2 || address.size() > sizeof to.sun_path) {
            failure = address.size() < 2 ? "an empty abstract name" : "too long";
            return false;
        }
        std::memcpy(to.sun_path + 1, address.data() + 1, address.size() - 1);
        length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + address.size());
#else
        failure = "the abstract namespace is not available here";
        return false;
#endif
    } else if (address.empty() || address[0] != '/') {
        failure = "not an absolute path";
        return false;
    } else if (!pathAddress(address, to)) {
        failure = "too long";
        return false;
    }
    posix::FdCloser socket{makeDatagramSocket()};
    if (socket.fd < 0) {
        failure = reason("can not make a socket");
        return false;
    }
    // An unconnected datagram socket has no reader to lose, so SIGPIPE can not
    // come of it; where the system offers it, it is refused outright.
    int flags = 0;
#ifdef KT_HAVE_MSG_NOSIGNAL
    flags |= MSG_NOSIGNAL;
#endif
    ssize_t n;
    do {
        n = ::sendto(socket.fd, bytes.data(), bytes.size(), flags, reinterpret_cast<struct sockaddr*>(&to), length);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        failure = std::strerror(errno);
        return false;
    }
    return true;
}

bool isInProcessTree(long long pid, long long root, long long group) {
    if (pid <= 0 || root <= 0) return false;
    if (pid == root) return true;
    if (group > 0) {
        const pid_t its = ::getpgid(static_cast<pid_t>(pid));
        if (its == static_cast<pid_t>(group)) return true;
    }
#ifdef KT_HAVE_PROC_STAT
    long long at = pid;
    for (int i = 0; i < kMostAncestors && at > 1; ++i) {
        at = parentOf(at);
        if (at == root) return true;
    }
#endif
    return false;
}

}  // namespace kt
