// What Wendrel tells the service manager it runs under, when that manager
// gave it a NOTIFY_SOCKET: that the app is ready, a status line, that it is
// alive (WATCHDOG=1, when the manager watches it), and that it stops.
// Decides only: time comes in as `now`, and datagrams go out through the
// send function it is given.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace wendrel {

// The variables Wendrel's own environment may hold for it. Each is meant
// for Wendrel and is removed from the app's environment.
constexpr const char* kManagerVariables[] = {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"};

// What Wendrel was started with.
struct ManagerEnvironment {
    std::optional<std::string> notifySocket;  // NOTIFY_SOCKET
    std::optional<std::string> watchdogUsec;  // WATCHDOG_USEC
    std::optional<std::string> watchdogPid;   // WATCHDOG_PID
    long long ownPid = 0;                     // Wendrel's process id
};

class ManagerNotifier {
public:
    using Clock = std::chrono::steady_clock;
    // Sends `datagram` to the socket at `address`; false, with the reason in `failure`, when it was not sent
    // (kt::sendNotifyDatagram fits).
    using Sender = std::function<bool(const std::string& address, std::string_view datagram, std::string& failure)>;

    // Enabled when NOTIFY_SOCKET is set and not empty. The watchdog is kept when, besides, WATCHDOG_USEC is a count
    // of microseconds above 0 and WATCHDOG_PID is unset or Wendrel's own id; its first WATCHDOG=1 is due half
    // WATCHDOG_USEC after `now`. `log`: one line, for the first failed send (and the first after a success).
    ManagerNotifier(const ManagerEnvironment& environment, Sender send, std::function<void(const std::string&)> log,
                    Clock::time_point now);

    bool enabled() const { return !address_.empty(); }
    // Half WATCHDOG_USEC, the pace of WATCHDOG=1; no value when the manager does not watch Wendrel.
    std::optional<std::chrono::microseconds> watchdogInterval() const { return interval_; }

    // READY=1, once (later calls send nothing); with `status`, "STATUS=" and it in the same datagram.
    void ready(const std::string& status = "");
    // STATUS=`text`, unless it is the text last sent.
    void status(const std::string& text);
    // STOPPING=1, once.
    void stopping();

    // When the next WATCHDOG=1 is due; no value without a watchdog.
    std::optional<Clock::time_point> due() const;
    // Sends WATCHDOG=1 if it is due at `now`; the next is due half WATCHDOG_USEC after `now`.
    void deadlineReached(Clock::time_point now);

private:
    void send(const std::string& datagram);

    std::string address_;
    Sender send_;
    std::function<void(const std::string&)> log_;
    std::optional<std::chrono::microseconds> interval_;
    Clock::time_point nextPing_;
    bool readySent_ = false;
    bool stoppingSent_ = false;
    std::optional<std::string> lastStatus_;
    bool failing_ = false;
};

}  // namespace wendrel
