// What a fatal exit needs to know to stop the app: the child watcher tells
// it here. Internal: nothing outside Frameworks/Platform includes this.
#pragma once

#include <chrono>
#include <sys/types.h>

namespace kt::posix {

// How a fatal exit stops the app: SIGTERM to it (or to its process group), SIGKILL once `timeout` has passed.
void setFatalStop(bool toGroup, std::chrono::milliseconds timeout);

// The app a fatal exit stops: its process id from its start until it has been collected (0: none).
void noteAppForFatalStop(pid_t app);

}  // namespace kt::posix
