// The child's error output: the pipe that is its standard error, copied to
// ours as it arrives, and the pipes of ended children that something they left
// behind still holds open. Internal to the child watcher.
#pragma once

#include <cstddef>
#include <poll.h>
#include <string_view>
#include <vector>

namespace kt::posix {

class ErrorStream;

class ErrorPump {
public:
    // `keptPipes`: how many pipes of ended children are kept while something
    // holds them; beyond it, the oldest is closed, which drops what it holds.
    explicit ErrorPump(std::size_t keptPipes);
    // Copies what kept pipes hold now (their writers are not waited for), and closes every pipe.
    ~ErrorPump();
    ErrorPump(const ErrorPump&) = delete;
    ErrorPump& operator=(const ErrorPump&) = delete;

    // A new pipe for the next child; its write end, for the child to get as
    // its standard error, or -1 with errno set. The pump holds that end too
    // until the child ends: the child's own exit then never wakes the poll on
    // its own (its pipe's end comes with the end that wakes it anyway).
    int open();
    // Closes the pipe of a child that could not be started.
    void abandon();

    // The child ended: what it wrote is in the pipe now, and is read at once
    // (drained) within bounds, before its end is reported. The pump's write
    // end is closed, so that the pipe ends once nothing else holds it.
    void childEnded();
    // The next piece of the ended child's output, copied to our standard
    // error; empty once drained, or while our standard error is too far behind.
    std::string_view drain();
    // The drained pipe joins the kept ones while something still holds it.
    void keep();

    // Adds the pipes worth reading now to `fds` (none while our standard
    // error is too far behind), after what `fds` holds.
    void addPollDescriptors(std::vector<struct pollfd>& fds);
    // Reads the pipes poll() found ready, copying what came to our standard
    // error; returns what came from the running child's pipe (valid until the
    // next read).
    std::string_view serve(const std::vector<struct pollfd>& fds);

private:
    // What one read of `fd` gave (valid until the next read); empty when nothing came, or at its end.
    std::string_view read(int& fd, std::size_t limit);
    std::string_view readRunning(std::size_t limit);
    void releaseBufferWhenIdle();

    std::size_t keptPipes_;
    int running_ = -1;         // the running (or just ended) child's pipe
    int runningWrite_ = -1;    // its write end, held while the child runs
    std::vector<int> kept_;    // pipes of ended children, oldest first
    std::size_t drainLeft_ = 0;
    bool grown_ = false;       // the running pipe was resized for heavy output
    std::size_t firstPolled_ = 0;  // where addPollDescriptors put ours
    bool runningPolled_ = false;
    // Pages of its own (not the heap's), mapped once a read fills first_ and given back once no pipe is left to
    // read: a crash loop of heavy output holds none of them between runs, while a report is merged.
    struct Buffer {
        char* bytes = nullptr;
        Buffer() = default;
        Buffer(const Buffer&) = delete;
        Buffer& operator=(const Buffer&) = delete;
        ~Buffer() { release(); }
        char* get();  // maps it when it is not; throws std::bad_alloc when it can not be
        void release();
    };
    Buffer buffer_;
    char first_[256] = {};      // what reads go to until output comes
    bool firstFilled_ = false;  // a read filled first_: reads go to the buffer until no pipe is left
    ErrorStream& stream_;
};

}  // namespace kt::posix
