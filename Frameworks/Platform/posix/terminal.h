// The controlling terminal's foreground, handed to the child's process group
// while it runs and taken back when it ends. Internal to the child watcher.
#pragma once

#include <sys/types.h>

namespace kt::posix {

class Terminal {
public:
    // The controlling terminal, through whichever standard stream is connected to it; none if none is.
    Terminal();

    // The descriptor of the terminal when this process's group holds its
    // foreground now; -1 otherwise (no terminal, or started in the background).
    int foregroundDescriptor() const;

    // Gives the foreground to `group` when it is ours to give, or notes that
    // `group` took it itself. True when `group` holds it.
    bool handTo(pid_t group);
    // Takes the foreground back for our own group, if it was handed.
    void takeBack();
    // Takes the foreground back for our own group from whichever group holds it
    // now: a child that took it and then failed to start. Call only where our
    // group held it when the start began; SIGTTOU must be blocked.
    void reclaim();
    // True while a group we handed the foreground to holds it.
    bool handed() const { return handed_; }

private:
    bool inForeground() const;

    int fd_ = -1;
    bool handed_ = false;
};

}  // namespace kt::posix
