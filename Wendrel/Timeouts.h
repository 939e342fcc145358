// The supervisor's fixed waits, each named once.
#pragma once

#include <chrono>

namespace wendrel {

// What is left of an ended run's process group gets SIGTERM, then after this SIGKILL. It is also what any wait
// after a stop gets when stop_timeout is 0 (see stopWait in AfterEnd.h), the app's own end excepted.
constexpr std::chrono::milliseconds kLeftoverGrace{2000};

// How long one on_crash call may run before it is killed.
constexpr std::chrono::milliseconds kCrashCallTimeout{30000};

}  // namespace wendrel
