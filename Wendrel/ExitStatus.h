// The exit statuses Wendrel gives of its own. Any other status is the app's
// end as a shell reports it: its exit code, or 128 + N when signal N ended it.
#pragma once

namespace wendrel {

// The system refuses what the supervisor itself needs, or memory ran out (sysexits' EX_OSERR).
constexpr int kExitSystemError = 71;
// A condition that may pass: trying again later may succeed (EX_TEMPFAIL).
constexpr int kExitTemporaryFailure = 75;
// The configuration names no app to start, or can not be read (EX_CONFIG).
constexpr int kExitConfigError = 78;
// With restart=never, the app's file is there but can not be run, as a shell says it.
constexpr int kExitNotRunnable = 126;
// With restart=never, the app's file is not there, as a shell says it.
constexpr int kExitNotFound = 127;

}  // namespace wendrel
