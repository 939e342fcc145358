// The error-pipe pump (posix/error_pump.h). Mechanism: pipes read without
// blocking, in bounded chunks, only while our standard error keeps up, so that
// a child that writes faster than it is read waits in its own writes. Policy
// (how many pipes of ended children are kept) is the caller's.
#include "posix/error_pump.h"

#include "posix/descriptor.h"
#include "posix/error_stream.h"
#include "posix/system.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

namespace kt::posix {

namespace {

// Output still delivered after the child has ended, before its end is reported:
// what it wrote is in the pipe by then. The bound keeps a process it left
// behind, writing without pause, from holding back the end.
constexpr std::size_t kDrainAfterEnd = std::size_t{1} << 20;
// A read that returns at least this much found a pipe of the default size
// full: the child writes faster than one pipe's worth per wake-up.
constexpr std::size_t kFullDefaultPipe = std::size_t{64} * 1024;
// While this much waits for our standard error, no pipe is read.
constexpr std::size_t kReadWhileBacklogUnder = kCopyChunk;

}  // namespace

ErrorPump::ErrorPump(std::size_t keptPipes) : keptPipes_(keptPipes), stream_(ErrorStream::instance()) {}

ErrorPump::~ErrorPump() {
    for (int& fd : kept_) {
        std::size_t left = kDrainAfterEnd;
        for (std::string_view bytes; left > 0 && !(bytes = read(fd, std::min(left, kCopyChunk))).empty();) {
            stream_.append(bytes);
            left -= bytes.size();
        }
        closeIfOpen(fd);
    }
    closeIfOpen(running_);
    closeIfOpen(runningWrite_);
}

int ErrorPump::open() {
    int ends[2] = {-1, -1};
    if (!makePipe(ends) || !setNonBlocking(ends[0])) {
        int error = errno;
        closeIfOpen(ends[0]);
        closeIfOpen(ends[1]);
        errno = error;
        return -1;
    }
    closeIfOpen(running_);
    closeIfOpen(runningWrite_);
    running_ = ends[0];
    runningWrite_ = ends[1];
    grown_ = false;
    drainLeft_ = 0;
    return ends[1];
}

void ErrorPump::abandon() {
    closeIfOpen(running_);
    closeIfOpen(runningWrite_);
}

void ErrorPump::childEnded() {
    closeIfOpen(runningWrite_);
    drainLeft_ = kDrainAfterEnd;
}

std::string_view ErrorPump::read(int& fd, std::size_t limit) {
    if (fd < 0) return {};
    // Until output comes, reads go to a few bytes of our own, so that a pipe that only ends (most runs write
    // nothing) maps nothing; the buffer is mapped once a read fills them.
    char* into = first_;
    std::size_t room = sizeof first_;
    if (buffer_.bytes || firstFilled_) {
        into = buffer_.get();
        room = kCopyChunk;
    }
    for (;;) {
        ssize_t n = ::read(fd, into, std::min(limit, room));
        if (n > 0) {
            if (into == first_ && static_cast<std::size_t>(n) == room) firstFilled_ = true;
            return std::string_view(into, static_cast<std::size_t>(n));
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {};
        closeIfOpen(fd);  // its end, or an error
        return {};
    }
}

std::string_view ErrorPump::readRunning(std::size_t limit) {
    std::string_view bytes = read(running_, limit);
    if (bytes.size() >= kFullDefaultPipe && !grown_) {
        // Let the pipe hold a whole chunk, where pipes can be resized; elsewhere,
        // or when refused, it keeps its size.
        grown_ = true;
#ifdef KT_HAVE_PIPE_SIZE
        ::fcntl(running_, F_SETPIPE_SZ, static_cast<int>(kCopyChunk));
#endif
    }
    if (!bytes.empty()) stream_.append(bytes);
    return bytes;
}

std::string_view ErrorPump::drain() {
    // What is left stays in the pipe, kept and copied as our standard error takes it.
    std::size_t room = stream_.backlog() < kBacklogBound ? kBacklogBound - stream_.backlog() : 0;
    if (drainLeft_ == 0 || room == 0) return {};
    std::string_view bytes = readRunning(std::min(drainLeft_, room));
    drainLeft_ -= bytes.size();
    return bytes;
}

void ErrorPump::keep() {
    drainLeft_ = 0;
    if (running_ >= 0 && keptPipes_ == 0) {
        closeIfOpen(running_);
    } else if (running_ >= 0) {
        if (kept_.size() >= keptPipes_) {
            ::close(kept_.front());
            kept_.erase(kept_.begin());
        }
        kept_.push_back(running_);
        running_ = -1;
    }
    releaseBufferWhenIdle();
}

void ErrorPump::releaseBufferWhenIdle() {
    if (running_ >= 0 || !kept_.empty()) return;
    buffer_.release();
    firstFilled_ = false;
}

char* ErrorPump::Buffer::get() {
    if (!bytes) {
        void* pages = ::mmap(nullptr, kCopyChunk, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANON, -1, 0);
        if (pages == MAP_FAILED) throw std::bad_alloc();
        bytes = static_cast<char*>(pages);
    }
    return bytes;
}

void ErrorPump::Buffer::release() {
    if (bytes) ::munmap(bytes, kCopyChunk);
    bytes = nullptr;
}

void ErrorPump::addPollDescriptors(std::vector<struct pollfd>& fds) {
    firstPolled_ = fds.size();
    runningPolled_ = false;
    if (stream_.backlog() >= kReadWhileBacklogUnder) return;
    if (running_ >= 0) {
        fds.push_back({running_, POLLIN, 0});
        runningPolled_ = true;
    }
    for (int fd : kept_) fds.push_back({fd, POLLIN, 0});
}

std::string_view ErrorPump::serve(const std::vector<struct pollfd>& fds) {
    const short readable = POLLIN | POLLHUP | POLLERR;
    std::size_t from = firstPolled_ + (runningPolled_ ? 1 : 0);
    for (std::size_t i = from; i < fds.size(); ++i) {
        if (!(fds[i].revents & readable)) continue;
        auto it = std::find(kept_.begin(), kept_.end(), fds[i].fd);
        if (it == kept_.end()) continue;
        std::string_view bytes = read(*it, kCopyChunk);
        if (!bytes.empty()) stream_.append(bytes);
        if (*it < 0) kept_.erase(it);
    }
    releaseBufferWhenIdle();
    // The running child's pipe is read last, so that the buffer still holds what it gave.
    if (runningPolled_ && (fds[firstPolled_].revents & readable)) return readRunning(kCopyChunk);
    return {};
}

}  // namespace kt::posix
