/*
 * Keeps the moments at which the run said things and works out deadlines from them on demand, with
 * no timer of its own. The caller begins each run with runStarted(), feeds in messages, waits
 * until due() and then asks hung(). Both rest on startDeadline() and pingDeadline(), so the time
 * to wake and the verdict agree.
 */
#include "Watchdog.h"

#include <algorithm>

namespace wendrel {

using std::chrono::microseconds;

Watchdog::Watchdog(const WatchdogKeys& keys) : keys_(keys) {}

bool Watchdog::listens() const {
    return keys_.watchdogTimeout.count() > 0 || keys_.ready == Readiness::Notify;
}

microseconds Watchdog::appTimeout() const {
    return std::chrono::duration_cast<microseconds>(keys_.watchdogTimeout);
}

void Watchdog::runStarted(Clock::time_point now) {
    running_ = true;
    ready_ = keys_.ready == Readiness::Started;
    suspended_ = false;
    runStart_ = now;
    readySince_ = now;
    extendedTo_.reset();
    watchFrom_.reset();
    lastPing_.reset();
    triggered_.reset();
    // The last run may have replaced the timeout through its messages, so each run begins again
    // from the configured one.
    timeout_ = appTimeout();
    status_.clear();
}

bool Watchdog::message(const NotifyMessage& message, Clock::time_point now) {
    if (!running_) return false;
    if (message.status) status_ = *message.status;
    if (message.watchdogTimeout) timeout_ = *message.watchdogTimeout;
    // An extension counts from its arrival, and the latest end wins: 10 s asked at 3 s gives 13 s,
    // and 2 s asked at 5 s leaves it there.
    if (message.extendTimeout && !ready_)
        extendedTo_ = std::max(extendedTo_.value_or(now), now + *message.extendTimeout);
    if (message.watchdogPing) {
        lastPing_ = now;
        watchFrom_ = now;
    }
    bool becameReady = false;
    if (message.ready) {
        // Only an unwatched run starts its watch here; a repeated READY=1 must not postpone the
        // ping deadline.
        if (!watchFrom_) watchFrom_ = now;
        if (!ready_) {
            ready_ = becameReady = true;
            readySince_ = now;
        }
    }
    if (message.watchdogTrigger && !triggered_) triggered_ = now;
    if (message.stopping) suspended_ = true;
    return becameReady;
}

void Watchdog::stopBegun() {
    suspended_ = true;
}

// Status and last ping stay readable until the next start.
void Watchdog::runEnded() {
    running_ = false;
}

std::optional<Watchdog::Clock::time_point> Watchdog::readySince() const {
    if (!ready()) return std::nullopt;
    return readySince_;
}

std::optional<Watchdog::Clock::time_point> Watchdog::startDeadline() const {
    if (ready_ || keys_.ready != Readiness::Notify || keys_.startTimeout.count() <= 0) return std::nullopt;
    const Clock::time_point deadline = runStart_ + keys_.startTimeout;
    return extendedTo_ ? std::max(deadline, *extendedTo_) : deadline;
}

std::optional<Watchdog::Clock::time_point> Watchdog::pingDeadline() const {
    if (!watchFrom_ || timeout_.count() <= 0) return std::nullopt;
    return *watchFrom_ + timeout_;
}

std::optional<Watchdog::Clock::time_point> Watchdog::due() const {
    if (!running_ || suspended_) return std::nullopt;
    // A trigger's time has already passed, so the caller is due at once.
    std::optional<Clock::time_point> earliest = triggered_;
    for (auto deadline : {startDeadline(), pingDeadline()})
        if (deadline && (!earliest || *deadline < *earliest)) earliest = deadline;
    return earliest;
}

std::optional<std::string> Watchdog::hung(Clock::time_point now) {
    if (!running_ || suspended_) return std::nullopt;
    std::optional<std::string> why;
    if (triggered_) {
        why = "hung: WATCHDOG=trigger";
    } else if (auto start = startDeadline(); start && now >= *start) {
        // Measured to the deadline, not to `now`, so a late call still reports the limit itself.
        why = "not ready after " + tenthsOfSecondsText(std::chrono::duration_cast<microseconds>(*start - runStart_));
    } else if (auto ping = pingDeadline(); ping && now >= *ping) {
        why = "hung: no WATCHDOG=1 for " + tenthsOfSecondsText(timeout_);
    }
    // Empties due() as well, so one hang is told once.
    if (why) suspended_ = true;
    return why;
}

}  // namespace wendrel
