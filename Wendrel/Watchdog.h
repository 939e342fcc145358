// Whether a run is ready, and whether it hung: judged from what the app says
// over the notify protocol (NotifyMessage.h) and from the time that passes.
// Decides only: time comes in as `now`, messages come in parsed, and the
// caller ends a hung run.
#pragma once

#include "NotifyMessage.h"

#include <chrono>
#include <optional>
#include <string>

namespace wendrel {

// ready=: when a run counts as up.
enum class Readiness {
    Started,  // once it has started
    Notify,   // once it says READY=1
};

// The keys the watchdog follows.
struct WatchdogKeys {
    std::chrono::milliseconds watchdogTimeout{0};  // watchdog_timeout (0: no watchdog)
    Readiness ready = Readiness::Started;          // ready
    std::chrono::milliseconds startTimeout{0};     // start_timeout (0: wait for ever to be ready)
};

// One run at a time, from runStarted() to runEnded().
//
// Readiness: with ready=started a run is ready once started; with
// ready=notify, once it says READY=1. A run not ready by start_timeout (when
// not 0), counted from its start and moved later by EXTEND_TIMEOUT_USEC, is
// hung: "not ready after 5.0 s".
//
// Watchdog: from the run's first WATCHDOG=1 or READY=1, a gap of the timeout
// with no WATCHDOG=1 is a hang: "hung: no WATCHDOG=1 for 1.0 s". The timeout
// is watchdog_timeout, or what the run last set with WATCHDOG_USEC (which
// also counts from the last WATCHDOG=1); with neither, pings are only noted.
// A run that never says either is not watched. WATCHDOG=trigger is a hang at
// once: "hung: WATCHDOG=trigger".
//
// Once the run says STOPPING=1, or the caller calls stopBegun(), no hang is
// judged for the rest of the run. Once a hang was told by hung(), nothing
// more is judged for the run either: the caller ends it.
class Watchdog {
public:
    using Clock = std::chrono::steady_clock;

    explicit Watchdog(const WatchdogKeys& keys);

    // True when the app is to get the socket and NOTIFY_SOCKET: a watchdog_timeout, or ready=notify.
    bool listens() const;
    // The timeout the app is told in WATCHDOG_USEC; 0 when there is none (the variable is then left out).
    std::chrono::microseconds appTimeout() const;

    // A run started at `now`: what the last run said is forgotten.
    void runStarted(Clock::time_point now);
    // The run said `message` at `now`. True when that made it ready. Ignored when no run is on.
    bool message(const NotifyMessage& message, Clock::time_point now);
    // The run is being stopped (by a stop asked of Wendrel, or a restart): no hang is judged any more.
    void stopBegun();
    // The run ended; nothing is judged until the next start.
    void runEnded();

    // The run is ready, and since when. False, no value, while no run is on.
    bool ready() const { return running_ && ready_; }
    std::optional<Clock::time_point> readySince() const;
    // The run is on and not yet ready (its state is "starting").
    bool starting() const { return running_ && !ready_; }
    // The run's last WATCHDOG=1; no value before its first.
    std::optional<Clock::time_point> lastPing() const { return lastPing_; }
    // The run's last STATUS= text ("" when it said none).
    const std::string& status() const { return status_; }
    // The timeout in force for the run (0: none).
    std::chrono::microseconds timeout() const { return timeout_; }

    // When hung() is next to be asked; no value while nothing can hang.
    std::optional<Clock::time_point> due() const;
    // Why the run is hung at `now` ("hung: no WATCHDOG=1 for 1.0 s", "not ready
    // after 5.0 s", "hung: WATCHDOG=trigger"); no value when it is not. Once
    // told, nothing more is judged for the run.
    std::optional<std::string> hung(Clock::time_point now);

private:
    std::optional<Clock::time_point> startDeadline() const;
    std::optional<Clock::time_point> pingDeadline() const;

    WatchdogKeys keys_;
    bool running_ = false;
    bool ready_ = false;
    bool suspended_ = false;  // stopping, or a hang was told
    Clock::time_point runStart_;
    Clock::time_point readySince_;
    std::optional<Clock::time_point> extendedTo_;  // EXTEND_TIMEOUT_USEC's latest end
    std::optional<Clock::time_point> watchFrom_;   // the last WATCHDOG=1, or the READY=1 that began the watch
    std::optional<Clock::time_point> lastPing_;
    std::optional<Clock::time_point> triggered_;
    std::chrono::microseconds timeout_{0};
    std::string status_;
};

}  // namespace wendrel
