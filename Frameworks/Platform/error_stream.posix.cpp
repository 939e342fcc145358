// Our standard error (posix/error_stream.h). Mechanism: writes that never
// block for long, whatever descriptor 2 is (file, pipe, terminal, socket),
// with a backlog written out by the child watcher's poll. Policy kept here,
// as it concerns only our own stream: a failed write drops that write, and
// says so once writes go through again.
#include "posix/error_stream.h"

#include "Log.h"
#include "posix/descriptor.h"
#include "posix/system.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kt::posix {

namespace {

#ifdef KT_HAVE_MSG_NOSIGNAL
constexpr int kSendFlags = MSG_DONTWAIT | MSG_NOSIGNAL;
#else
constexpr int kSendFlags = MSG_DONTWAIT;
#endif

// A backlog this far consumed is moved down, so that it does not grow without end.
constexpr std::size_t kCompactAfter = std::size_t{64} * 1024;

// Opens the pipe or terminal on descriptor 2 anew, non-blocking, so that our
// writes never wait while the description shared with the app and others
// keeps its flags. -1 where the system offers no way to do so.
int openOwnDescription(const struct stat& current) {
#ifdef KT_HAVE_PROC_FD
    int fd = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat opened;
    int moved = -1;
    if (::fstat(fd, &opened) == 0 && opened.st_dev == current.st_dev && opened.st_ino == current.st_ino)
        moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);  // never 0 or 1, where a standard stream is expected
    ::close(fd);
    return moved;
#else
    (void)current;
    return -1;
#endif
}

// True for the errors after which nothing more can be written: the reader
// went away, or the descriptor is gone. Others (a full disk) drop one write.
bool readerGone(int error) {
    return error == EPIPE || error == EBADF || error == ECONNRESET || error == ENOTCONN;
}

}  // namespace

ErrorStream& ErrorStream::instance() {
    static ErrorStream stream;
    return stream;
}

void ErrorStream::refresh() {
    if (fd_ != STDERR_FILENO) ::close(fd_);
    fd_ = STDERR_FILENO;
    mode_ = Mode::Unknown;
    pipeGrown_ = false;
}

void ErrorStream::growPipe() {
    if (pipeGrown_) return;
    pipeGrown_ = true;
#ifdef KT_HAVE_PIPE_SIZE
    // Only ever larger: the pipe is shared with whoever else writes to it.
    int size = ::fcntl(fd_, F_GETPIPE_SZ);
    if (size >= 0 && static_cast<std::size_t>(size) < kCopyChunk) ::fcntl(fd_, F_SETPIPE_SZ, static_cast<int>(kCopyChunk));
#endif
}

void ErrorStream::chooseMode() {
    struct stat st;
    if (::fstat(STDERR_FILENO, &st) != 0) {
        mode_ = Mode::Closed;
    } else if (S_ISSOCK(st.st_mode)) {
        mode_ = Mode::Socket;
    } else if (S_ISFIFO(st.st_mode) || (S_ISCHR(st.st_mode) && ::isatty(STDERR_FILENO))) {
        int fd = openOwnDescription(st);
        mode_ = fd >= 0 ? Mode::NonBlocking : Mode::PipeBuf;
        if (fd >= 0) fd_ = fd;
    } else {
        mode_ = Mode::Blocking;
    }
}

std::size_t ErrorStream::writeNow(const char* bytes, std::size_t size) {
    if (mode_ == Mode::Unknown) chooseMode();
    for (;;) {
        ssize_t n = -1;
        switch (mode_) {
            case Mode::Unknown:
            case Mode::Closed: return size;
            case Mode::Blocking:
                writeBlocking(bytes, size);
                return size;  // written, or dropped (a full disk may have room again for the next)
            case Mode::NonBlocking:
                n = ::write(fd_, bytes, size);
                if (n >= 0 && static_cast<std::size_t>(n) < size) growPipe();
                break;
            case Mode::Socket:
                n = ::send(fd_, bytes, size, kSendFlags);
                if (n < 0 && errno == ENOTSOCK) {
                    mode_ = Mode::PipeBuf;
                    continue;
                }
                break;
            case Mode::PipeBuf: {
                struct pollfd p = {fd_, POLLOUT, 0};
                if (::poll(&p, 1, 0) != 1) return 0;
                if (!(p.revents & POLLOUT)) {
                    if (!(p.revents & (POLLERR | POLLHUP | POLLNVAL))) return 0;
                    mode_ = Mode::Closed;  // the reader went away: drop
                    return size;
                }
                n = ::write(fd_, bytes, size < PIPE_BUF ? size : PIPE_BUF);
                break;
            }
        }
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        if (readerGone(errno)) mode_ = Mode::Closed;
        return size;  // dropped
    }
}

void ErrorStream::writeBlocking(const char* bytes, std::size_t size) {
    if (dropped_ > 0) {
        // Said once, as soon as standard error takes writes again (rotated, or room made).
        std::string note = writtenAtLineStart_ ? "" : "\n";
        note += logLinePrefix() + std::to_string(dropped_) + " bytes to standard error were dropped: " +
                std::strerror(dropError_) + "\n";
        if (!writeAll(fd_, note.data(), note.size())) {
            if (readerGone(errno)) mode_ = Mode::Closed;
            dropped_ += size;
            return;
        }
        dropped_ = 0;
        writtenAtLineStart_ = true;
        // The note ended the line the dropped output left open; a line of ours that follows starts here.
        if (size > 0 && *bytes == '\n') {
            ++bytes;
            --size;
        }
    }
    while (size > 0) {
        ssize_t n = ::write(fd_, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (readerGone(errno)) {
                mode_ = Mode::Closed;
            } else {
                if (dropped_ == 0) dropError_ = errno;
                dropped_ += size;
            }
            return;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
        writtenAtLineStart_ = bytes[-1] == '\n';
    }
}

void ErrorStream::append(std::string_view bytes) {
    if (!bytes.empty()) atLineStart_ = bytes.back() == '\n';
    if (backlog() == 0) {
        backlog_.clear();
        head_ = 0;
        while (!bytes.empty()) {
            std::size_t n = writeNow(bytes.data(), bytes.size());
            if (n == 0) break;
            bytes.remove_prefix(n);
        }
    }
    backlog_.append(bytes);
    if (backlog() > bytes.size()) writeSome();
}

void ErrorStream::writeSome() {
    while (backlog() > 0) {
        std::size_t n = writeNow(backlog_.data() + head_, backlog());
        if (n == 0) break;
        head_ += n;
    }
    if (backlog() == 0) {
        backlog_.clear();
        head_ = 0;
    } else if (head_ >= kCompactAfter && head_ * 2 >= backlog_.size()) {
        backlog_.erase(0, head_);
        head_ = 0;
    }
}

int ErrorStream::pollDescriptor() {
    if (backlog() == 0) return -1;
    if (mode_ == Mode::Unknown) chooseMode();
    return mode_ == Mode::NonBlocking || mode_ == Mode::Socket || mode_ == Mode::PipeBuf ? fd_ : -1;
}

void ErrorStream::flush(int patienceMs) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(patienceMs);
    for (;;) {
        writeSome();
        int fd = pollDescriptor();
        if (fd < 0) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        struct pollfd p = {fd, POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) break;
    }
    backlog_.clear();
    head_ = 0;
}

}  // namespace kt::posix
