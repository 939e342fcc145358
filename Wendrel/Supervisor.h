// The relaunch loop: start the app, wait for its end, start it again after
// every non-zero end, and keep a crash report of what went wrong.
#pragma once

#include "Settings.h"

namespace wendrel {

// Runs the loop until it ends, and returns the exit status:
// - 0 when the app ended with status 0;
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
