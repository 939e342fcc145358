/*
 * Sends a service manager readiness, status, stop and watchdog datagrams through a supplied
 * function. The constructor decides from the environment whether anything is sent and whether a
 * watchdog interval exists; the owner then calls deadlineReached() when due() comes. Flags and the
 * last status text suppress repeats.
 */
#include "ManagerNotifier.h"

#include "NotifyMessage.h"

#include <utility>

namespace wendrel {

namespace {

// A process id or a count of microseconds: decimal digits only, above 0.
std::optional<long long> positiveNumber(const std::optional<std::string>& text) {
    // At most 18 digits keeps the value below 10^18, so the multiplication can't overflow long
    // long.
    if (!text || text->empty() || text->size() > 18) return std::nullopt;
    long long value = 0;
    for (char c : *text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (value == 0) return std::nullopt;
    return value;
}

}  // namespace

ManagerNotifier::ManagerNotifier(const ManagerEnvironment& environment, Sender send,
                                 std::function<void(const std::string&)> log, Clock::time_point now)
    : address_(environment.notifySocket.value_or("")), send_(std::move(send)), log_(std::move(log)) {
    if (!enabled()) return;
    const auto usec = positiveNumber(environment.watchdogUsec);
    // A malformed id yields no value, which differs from ownPid, so the watchdog stays off.
    const bool forUs = !environment.watchdogPid || positiveNumber(environment.watchdogPid) == environment.ownPid;
    if (usec && *usec <= kLongestNotifyTime.count() && forUs) {
        // 30000000 gives a ping each 15000000 microseconds; 1 would halve to 0, so it stays 1.
        interval_ = std::chrono::microseconds(*usec / 2 > 0 ? *usec / 2 : 1);
        nextPing_ = now + *interval_;
    }
}

void ManagerNotifier::ready(const std::string& status) {
    if (!enabled() || readySent_) return;
    // Set before sending, so a failed READY=1 isn't retried.
    readySent_ = true;
    if (status.empty()) {
        send("READY=1");
        return;
    }
    lastStatus_ = status;
    send("READY=1\nSTATUS=" + status);
}

void ManagerNotifier::status(const std::string& text) {
    if (!enabled() || lastStatus_ == text) return;
    lastStatus_ = text;
    send("STATUS=" + text);
}

void ManagerNotifier::stopping() {
    if (!enabled() || stoppingSent_) return;
    stoppingSent_ = true;
    send("STOPPING=1");
}

std::optional<ManagerNotifier::Clock::time_point> ManagerNotifier::due() const {
    if (!interval_) return std::nullopt;
    return nextPing_;
}

void ManagerNotifier::deadlineReached(Clock::time_point now) {
    if (!interval_ || now < nextPing_) return;
    send("WATCHDOG=1");
    // Counted from now, so a late call doesn't cause a burst of catch-up pings.
    nextPing_ = now + *interval_;
}

void ManagerNotifier::send(const std::string& datagram) {
    std::string failure;
    if (send_(address_, datagram, failure)) {
        failing_ = false;
        return;
    }
    if (!failing_) log_("can not notify the service manager at " + address_ + ": " + failure);
    failing_ = true;
}

}  // namespace wendrel
