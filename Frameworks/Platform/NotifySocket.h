// The readiness and watchdog datagrams: a socket of our own that apps send
// them to, the sending of one to the socket of the service manager above us,
// and whether a sender belongs to the app's process tree.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kt {

// The largest datagram accepted; a longer one is dropped whole.
constexpr std::size_t kNotifyDatagramLimit = 4096;

// The room for a socket's path, its terminating NUL included, on every system
// we run on (the smallest sun_path: macOS's).
constexpr std::size_t kSocketPathRoom = 104;

// One datagram read from a NotifySocket.
struct NotifyDatagram {
    std::string bytes;
    // The sender's process id, where the system passes it with each datagram
    // (Linux); no value elsewhere, and in the portable build.
    std::optional<long long> senderPid;
    // Descriptors that came with the datagram (SCM_RIGHTS): every one is
    // closed before receive() returns, none is kept.
    std::size_t descriptorsClosed = 0;
};

// A Unix datagram socket bound in a directory of its own, made with a unique
// name ("wendrel-" and six random characters) and mode 0700, so that only our
// user can reach the socket. Never in the abstract namespace. The descriptor
// is close-on-exec and non-blocking. Move-only; the socket and its directory
// are removed when the object goes; what a process killed before it could
// remove them left behind is removed by the next open() under the same parent.
class NotifySocket {
public:
    // Makes the directory under the first of `parents` that is an absolute
    // path, where the socket's path fits kSocketPathRoom and the directory
    // can be made; "/tmp" is tried after them. No value when none works;
    // `failure` then says why for the last one tried, e.g. "/run/x: can not
    // make a directory: Permission denied" or "/very/long/...: the socket's
    // path would be too long". Before it makes its own, it removes from each
    // parent it tries the directories of such sockets (ours by their name,
    // owner and mode) that nothing is bound to any more.
    static std::optional<NotifySocket> open(const std::vector<std::string>& parents, std::string& failure);

    ~NotifySocket();
    NotifySocket(NotifySocket&& other) noexcept;
    NotifySocket& operator=(NotifySocket&& other) noexcept;
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    // The socket's path, for NOTIFY_SOCKET, and the directory that holds it.
    const std::string& path() const { return path_; }
    const std::string& directory() const { return directory_; }

    // The descriptor to poll for reading: readable while a datagram waits.
    // Owned by this object; never read it but through receive().
    int pollDescriptor() const { return fd_; }

    enum class Outcome {
        Received,     // `datagram` holds one datagram
        TooLarge,     // one datagram longer than kNotifyDatagramLimit was read and dropped (its descriptors closed)
        NoneWaiting,  // nothing waits (the descriptor is not readable)
        Failed,       // the read failed; `failure` holds the system's reason. What waited may wait still, and
                      // the descriptor stay readable: poll it at once again and the loop may never rest
    };
    // Reads one datagram without blocking. Its passed descriptors are closed
    // whatever the outcome (`datagram.descriptorsClosed` counts them).
    Outcome receive(NotifyDatagram& datagram, std::string& failure);

private:
    NotifySocket(int fd, std::string directory, std::string path)
        : fd_(fd), directory_(std::move(directory)), path_(std::move(path)) {}
    void release();

    int fd_ = -1;
    std::string directory_;
    std::string path_;
};

// Sends `bytes` as one datagram to `address`, a socket's absolute path or,
// where the system has them (Linux), "@" and a name in the abstract
// namespace, as NOTIFY_SOCKET gives it. Never blocks (a full receiver is a
// failure) and never raises SIGPIPE. False when it was not sent; `failure`
// then says why ("not an absolute path", "the abstract namespace is not
// available here", "too long", or the system's reason).
bool sendNotifyDatagram(const std::string& address, std::string_view bytes, std::string& failure);

// True when process `pid` is `root`, or descends from it, or (when `group` is
// above 0) is in process group `group`. The descent is known where each
// process's parent can be read (Linux); elsewhere, and in the portable build,
// only `root` itself and the group are recognised. False for a process that
// is gone.
bool isInProcessTree(long long pid, long long root, long long group);

}  // namespace kt
