// The relaunch loop: start the app, wait for its end, start it again after
// every non-zero end, and keep a crash report of what went wrong.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace wendrel {

struct SupervisorSettings {
    std::string appPath;                 // executable to start, used as it stands
    std::vector<std::string> arguments;  // handed to the app after its argv[0] (= appPath)
    std::string crashDirectory;          // where crash reports go

    // Pause after a failed start: the first, doubled after each further
    // consecutive failure up to the cap. A start that succeeds resets it.
    std::chrono::milliseconds firstRetryDelay{100};
    std::chrono::milliseconds maxRetryDelay{60000};

    // Connect the app's standard error to a pipe: copy it through to ours and
    // keep its tail for the crash report of a non-zero end.
    bool keepErrorOutput = true;
    // Pass SIGTERM, SIGINT, SIGHUP and SIGQUIT on to the app, then end with it.
    bool forwardStopSignals = true;
    // Reap every child that ends (for process 1 of a container).
    bool reapOrphans = false;
};

// The most bytes of the app's error output a crash report keeps: the last ones.
constexpr std::size_t kCrashReportTailBytes = std::size_t{64} * 1024;

// Runs the loop until the app ends with status 0 (returns 0), or until a stop
// signal has been passed on and the app has ended (returns its exit code, or
// 128 + N when signal N ended it; 128 + N at once when no app was running).
// Throws std::system_error when the system refuses what the loop itself needs.
int superviseApp(const SupervisorSettings& settings);

// Writes a crash report holding `text` into `crashDirectory`, named by the
// current local date and time; a report of the same second is replaced. A
// directory that has gone missing is made again. A report that cannot be
// written is dropped: reports never stop supervision.
void writeCrashReport(const std::string& crashDirectory, const std::string& text);

}  // namespace wendrel
