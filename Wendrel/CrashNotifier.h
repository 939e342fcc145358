// The on_crash program: told of every crash, failed start and giving up, one
// call at a time, without ever holding supervision back.
#pragma once

#include "Process.h"
#include "Timeouts.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace wendrel {

// What the program is told of.
struct CrashEvent {
    enum class Kind { Crash, FailedStart, GaveUp, Hung };
    Kind kind = Kind::Crash;
    std::string reportPath;      // the crash report that holds it; "" when the report could not be written
    std::string howItEnded;      // "exit status 3", "killed by signal 11 (Segmentation fault)", or why a start failed
    unsigned long long run = 0;  // the run's number (for a failed start, the number the run would have had)
    long long appPid = 0;        // the run's process id; 0 for a failed start
    std::size_t reportOffset = 0;  // where in the report the entries this call tells of begin
};

// "crash", "failed-start", "gave-up" or "hung".
const char* eventName(CrashEvent::Kind kind);

// Calls the program, one call at a time. An event that comes while a call runs waits, and is replaced by a later
// one: when the call ends, one more call tells of the latest event, with the count of those it replaced. A call
// that runs its timeout (kCrashCallTimeout unless given) is killed. A call that can not be started, ends other than
// with status 0, or is killed, is one log line (whatever log= says); nothing is tried again.
//
// A call is started with the arguments: the event's name, the report's path, how it ended, the run's number; and
// with these in its environment besides Wendrel's own: WENDREL_EVENT, WENDREL_REPORT, WENDREL_END, WENDREL_RUN
// (the same four), WENDREL_APP (the app's path), WENDREL_APP_PID ("" for a failed start) and WENDREL_EVENTS_FOLDED
// (how many earlier events this call tells of too, not told on their own; "0" when none), WENDREL_REPORT_OFFSET
// (where in the report the entries this call tells of begin, in bytes: what stands before was told of already or
// is not this supervisor's), and WENDREL_CONFIG (the configuration file's absolute path; a Wendrel started with it
// naming its own configuration refuses to run).
//
// The processes are the caller's: it starts and kills them through the two functions it gives, and tells of their
// end through callEnded(). The notifier only decides when.
class CrashNotifier {
public:
    using Clock = std::chrono::steady_clock;
    // Starts `program` with `arguments` (after argv[0]) and the environment entries `environment` ("NAME=value",
    // added to or replacing Wendrel's own); returns the process's id. Throws kt::StartError when it can not start.
    using Starter = std::function<long long(const std::string& program, const std::vector<std::string>& arguments,
                                            const std::vector<std::string>& environment)>;
    // Kills the process of that id (and its group).
    using Killer = std::function<void(long long id)>;

    // `program`: the on_crash path (empty: nothing is ever called). `log`: one line (without a newline).
    CrashNotifier(std::string program, std::string appPath, std::string configPath,
                  std::function<void(const std::string&)> log, Starter start, Killer kill,
                  std::chrono::milliseconds timeout = kCrashCallTimeout);
    // A call still running is killed; its end is not waited for.
    ~CrashNotifier();
    CrashNotifier(const CrashNotifier&) = delete;
    CrashNotifier& operator=(const CrashNotifier&) = delete;

    bool enabled() const { return !program_.empty(); }

    // Tells of `event`: at once when no call runs, else after the running one. `alsoFolded` earlier events are
    // told of by it too (several ends merged into one report).
    void notify(CrashEvent event, Clock::time_point now, unsigned long long alsoFolded = 0);

    // True for the id of the running call.
    bool isCall(long long id) const { return running_ && id == id_; }
    // The running call ended as `end` says: logged unless it ended with status 0 or was killed; a waiting event
    // is told of next (unless supervision is over and its limit has passed).
    void callEnded(const kt::Termination& end, Clock::time_point now);

    // When the running call is to be killed; no value while none runs.
    std::optional<Clock::time_point> due() const;
    // Kills the running call if its time is up.
    void deadlineReached(Clock::time_point now);

    // Supervision is over: what runs or waits gets until `limit` (no value: one call's timeout from `now`, for all
    // of them together), then what runs is killed and what waits is dropped. Called again, the earlier limit holds.
    void finishBy(std::optional<Clock::time_point> limit, Clock::time_point now);
    // No call runs and none waits.
    bool idle() const { return !running_ && !waiting_; }

private:
    void startCall(const CrashEvent& event, unsigned long long folded, Clock::time_point now);

    std::string program_;
    std::string appPath_;
    std::string configPath_;
    std::function<void(const std::string&)> log_;
    Starter start_;
    Killer kill_;
    std::chrono::milliseconds timeout_;

    bool running_ = false;
    long long id_ = 0;
    Clock::time_point killAt_;
    bool killed_ = false;

    std::optional<CrashEvent> waiting_;
    unsigned long long folded_ = 0;  // events the waiting one replaces, or tells of too

    bool finishing_ = false;                  // supervision is over
    std::optional<Clock::time_point> limit_;  // ... and nothing runs past this
};

}  // namespace wendrel
