// One datagram of the readiness and watchdog protocol that apps send to
// NOTIFY_SOCKET: "NAME=value" assignments, one to a line.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace wendrel {

// The longest time a message may name (WATCHDOG_USEC, EXTEND_TIMEOUT_USEC):
// about 31 years. A longer one is ignored, as a malformed one is.
constexpr std::chrono::microseconds kLongestNotifyTime{1000000000000000LL};

// What one datagram says. Each assignment not listed here is ignored, as is a
// known one with a value it does not take (READY=2, WATCHDOG_USEC=abc).
struct NotifyMessage {
    bool ready = false;                                        // READY=1
    bool watchdogPing = false;                                 // WATCHDOG=1
    bool watchdogTrigger = false;                              // WATCHDOG=trigger
    std::optional<std::chrono::microseconds> watchdogTimeout;  // WATCHDOG_USEC=N, 1 <= N <= kLongestNotifyTime
    std::optional<std::chrono::microseconds> extendTimeout;    // EXTEND_TIMEOUT_USEC=N, as above
    bool stopping = false;                                     // STOPPING=1
    std::optional<std::string> status;                         // STATUS=text, the rest of the line ("" too)
    bool barrier = false;                                      // BARRIER=1 (its descriptor was closed on receipt)
    bool mainPid = false;                                      // a MAINPID= line came (the value is not used)
};

// Reads one datagram: assignments separated by newlines, each "NAME=value"
// with the name matched exactly; empty lines and lines without "=" are
// ignored; of one name given twice, the last value counts. No value when the
// bytes are not text: a NUL byte, or anything that is not well-formed UTF-8.
std::optional<NotifyMessage> parseNotifyMessage(std::string_view bytes);

// A duration to the tenth of a second, rounded, as the protocol's reports
// write it: "1.0 s", "0.3 s", "120.0 s".
std::string tenthsOfSecondsText(std::chrono::microseconds duration);

}  // namespace wendrel
