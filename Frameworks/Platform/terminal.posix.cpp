// The terminal hand-over (posix/terminal.h). Mechanism only: whether to hand
// the terminal over, and what a stop of the child means, are the child
// watcher's (posix/child_watch.h).
#include "posix/terminal.h"

#include <termios.h>
#include <unistd.h>

namespace kt::posix {

Terminal::Terminal() {
    for (int fd = 0; fd <= 2 && fd_ < 0; ++fd)
        if (::isatty(fd) && ::tcgetpgrp(fd) >= 0) fd_ = fd;
}

bool Terminal::inForeground() const {
    return fd_ >= 0 && ::tcgetpgrp(fd_) == ::getpgrp();
}

int Terminal::foregroundDescriptor() const {
    return inForeground() ? fd_ : -1;
}

bool Terminal::handTo(pid_t group) {
    if (fd_ < 0) return false;
    if (::tcgetpgrp(fd_) == group) {  // it started holding it
        handed_ = true;
        return true;
    }
    if (!inForeground()) return false;
    handed_ = ::tcsetpgrp(fd_, group) == 0;
    return handed_;
}

void Terminal::reclaim() {
    if (fd_ >= 0 && ::tcgetpgrp(fd_) != ::getpgrp()) (void)::tcsetpgrp(fd_, ::getpgrp());
}

void Terminal::takeBack() {
    if (!handed_) return;
    handed_ = false;
    ::tcsetpgrp(fd_, ::getpgrp());
}

}  // namespace kt::posix
