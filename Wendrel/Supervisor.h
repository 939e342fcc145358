// The relaunch loop: start the app, wait for its end, start it again after
// every end that is not clean (or after every end, or never, as `restart`
// says), and keep a crash report of what went wrong.
#pragma once

#include "Settings.h"

namespace wendrel {

// Runs the loop until it ends, and returns the exit status:
// - the exit code when the app exited with one of cleanExitCodes (0 by default);
// - with restart=never, the one run's end as a shell reports it; 127 when its
//   start failed because the file was not there, 126 for another failed start;
// - after a stop signal was passed on, the app's end as a shell reports it
//   (its exit code, or 128 + N when signal N ended it), and likewise when the
//   app died of a hang-up, or of an interrupt or quit typed at the terminal;
// - 128 + N at once for stop signal N (or a hang-up) while no app runs;
// - with max_restarts, after giving up, the last run's end as a shell reports it.
// Throws std::system_error when the system refuses what the loop itself needs;
// the app, if it runs, is stopped first (kt::stopAppForFatalExit). When memory
// runs out, ends the process with 71 at once, the app stopped (kt::exitFatally).
int superviseApp(const Settings& settings);

}  // namespace wendrel
