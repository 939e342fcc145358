// Our standard error as a stream that never blocks the caller for long: bytes
// that can not be written at once wait in a backlog, which the relaunch loop's
// one wait writes out as descriptor 2 becomes writable. Internal: shared by the
// log and the child watcher.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kt::posix {

// The piece the child's output is copied in: one read of its error pipe, and
// what either pipe (the child's, and a standard error pipe) is grown to when
// it fills, where pipes can be resized; so that copying takes one write per read.
constexpr std::size_t kCopyChunk = std::size_t{256} * 1024;
// The most that waits for our standard error: beyond it, an ended child's
// output stays in its pipe, and our own log lines are dropped and counted.
constexpr std::size_t kBacklogBound = std::size_t{1} << 20;

class ErrorStream {
public:
    // The one stream of this process.
    static ErrorStream& instance();

    // Looks at descriptor 2 again on the next write: it may have been replaced.
    void refresh();

    // Writes what can go without blocking and keeps the rest, in order.
    void append(std::string_view bytes);
    // Bytes waiting to be written.
    std::size_t backlog() const { return backlog_.size() - head_; }
    // The descriptor to poll for POLLOUT while there is a backlog; -1 when
    // writes never block (a regular file, /dev/null) or nothing can be written.
    int pollDescriptor();
    // Writes what can go now; called when pollDescriptor() became writable.
    void writeSome();
    // Writes the backlog, waiting for the descriptor at most `patienceMs` in
    // all; what is left then is dropped.
    void flush(int patienceMs);
    // True unless the last bytes appended left a line open (no final newline).
    bool atLineStart() const { return atLineStart_; }

private:
    enum class Mode {
        Unknown,      // not looked at yet
        Blocking,     // regular file or device other than a terminal: writes finish at once
        NonBlocking,  // a non-blocking description of our own, opened anew on the same pipe or terminal
        Socket,       // send() with MSG_DONTWAIT
        PipeBuf,      // poll for POLLOUT, then write at most PIPE_BUF bytes, which the system takes whole
        Closed,       // nothing can be written: bytes are dropped
    };
    void chooseMode();
    // Writes up to `size` bytes without blocking; the count written (0 when none could go).
    std::size_t writeNow(const char* bytes, std::size_t size);
    // Lets a standard error pipe that filled up hold more, once.
    void growPipe();
    // Writes all of `bytes` to a file or device, counting what fails (a full
    // disk, the file-size limit) as dropped, to be said once it works again.
    void writeBlocking(const char* bytes, std::size_t size);

    Mode mode_ = Mode::Unknown;
    int fd_ = 2;
    std::string backlog_;
    std::size_t head_ = 0;
    bool pipeGrown_ = false;
    bool atLineStart_ = true;
    // Bytes dropped by failed writes since the last that went through, and why.
    std::size_t dropped_ = 0;
    int dropError_ = 0;
    bool writtenAtLineStart_ = true;  // what descriptor 2 last took ended a line
};

}  // namespace kt::posix
