/*
 * Reads a datagram in one pass, cutting it into lines and passing each name and value to one
 * function that sets the matching field of a single message. Bytes that are not text reject the
 * datagram as a whole, while a bad line or value costs only itself. Fields are never cleared, so a
 * malformed duration leaves an earlier good one standing.
 */
#include "NotifyMessage.h"

#include "SecondsText.h"
#include "Utf8.h"

namespace wendrel {

namespace {

// A count of microseconds: decimal digits only, 1 up to kLongestNotifyTime.
std::optional<std::chrono::microseconds> microsecondsOf(std::string_view text) {
    if (text.empty()) return std::nullopt;
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        // Checked after each digit, so value is at most 10^15 before the next multiplication and a
        // long run of digits cannot overflow.
        if (value > kLongestNotifyTime.count()) return std::nullopt;
    }
    if (value == 0) return std::nullopt;
    return std::chrono::microseconds(value);
}

void assign(std::string_view name, std::string_view value, NotifyMessage& message) {
    if (name == "READY") {
        if (value == "1") message.ready = true;
    } else if (name == "WATCHDOG") {
        if (value == "1") message.watchdogPing = true;
        if (value == "trigger") message.watchdogTrigger = true;
    } else if (name == "WATCHDOG_USEC") {
        if (auto usec = microsecondsOf(value)) message.watchdogTimeout = usec;
    } else if (name == "EXTEND_TIMEOUT_USEC") {
        if (auto usec = microsecondsOf(value)) message.extendTimeout = usec;
    } else if (name == "STOPPING") {
        if (value == "1") message.stopping = true;
    } else if (name == "STATUS") {
        message.status = std::string(value);
    } else if (name == "BARRIER") {
        if (value == "1") message.barrier = true;
    } else if (name == "MAINPID") {
        message.mainPid = true;
    }
}

}  // namespace

std::optional<NotifyMessage> parseNotifyMessage(std::string_view bytes) {
    if (bytes.find('\0') != std::string_view::npos || !kt::isValidUtf8(bytes)) return std::nullopt;
    NotifyMessage message;
    while (!bytes.empty()) {
        const std::size_t end = bytes.find('\n');
        const std::string_view line = bytes.substr(0, end);
        // With no newline left, end + 1 would wrap to 0 and the loop would take the same line
        // forever.
        bytes = end == std::string_view::npos ? std::string_view() : bytes.substr(end + 1);
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        assign(line.substr(0, eq), line.substr(eq + 1), message);
    }
    return message;
}

std::string tenthsOfSecondsText(std::chrono::microseconds duration) {
    const long long us = duration.count() > 0 ? static_cast<long long>(duration.count()) : 0;
    // Half a tenth is added before dividing: 250000 us gives 300000 / 100000 = 3 tenths.
    const long long tenths = (us + 50000) / 100000;
    return fixedPointText(tenths, 1) + " s";
}

}  // namespace wendrel
