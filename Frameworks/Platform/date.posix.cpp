/*
 * Converts between clock instants and local date text that carries its own UTC offset. Writing
 * asks the C library for the local time; reading checks the text's form, then its ranges, and
 * computes the instant by calendar arithmetic alone, so the result does not depend on the zone in
 * force when it is read.
 */
#include "Date.h"

#include <ctime>

namespace kt {

namespace {

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
long long daysSinceEpoch(long long year, unsigned month, unsigned day) {
    // The year is counted from March, so that a leap day comes last: January and February belong
    // to the year before.
    year -= month <= 2 ? 1 : 0;
    // Rounds down for negative years too: -1 gives era -1, which keeps yearOfEra within 0 to 399.
    long long era = (year >= 0 ? year : year - 399) / 400;
    long long yearOfEra = year - era * 400;
    long long dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    long long dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 1970-01-01 counts as year 1969: era 4, yearOfEra 369, dayOfYear 306, dayOfEra 135080; 584388
    // + 135080 - 719468 = 0.
    return era * 146097 + dayOfEra - 719468;
}

unsigned daysInMonth(long long year, unsigned month) {
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    return month == 2 && leap ? 29 : days[month - 1];
}

// The number written with `count` decimal digits at `at`, or -1 if one is not a digit.
int digitsAt(const std::string& text, std::size_t at, std::size_t count) {
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}  // namespace

std::string currentLocalDateText() {
    return localDateTextAt(std::chrono::system_clock::now());
}

std::string localDateTextAt(std::chrono::system_clock::time_point when) {
    // Rounds down, not towards zero: half a second before the epoch belongs to second -1.
    auto seconds = std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count();
    std::time_t instant = static_cast<std::time_t>(seconds);
    std::tm local{};
    // This fallback has month 0, so instantOfLocalDateText rejects it.
    if (::localtime_r(&instant, &local) == nullptr) return "0000-00-00 00:00:00 +0000";
    char text[64];
    std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local);
    return std::string(text, length);
}

std::optional<std::chrono::system_clock::time_point> instantOfLocalDateText(const std::string& text) {
    // "YYYY-MM-DD HH:MM:SS +HHMM"
    static const char kForm[] = "dddd-dd-dd dd:dd:dd sdddd";
    // The fixed length keeps every index below, into the text and the form, in range.
    if (text.size() != sizeof kForm - 1) return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        bool fits = kForm[i] == 'd' ? c >= '0' && c <= '9' : kForm[i] == 's' ? c == '+' || c == '-' : c == kForm[i];
        if (!fits) return std::nullopt;
    }
    int year = digitsAt(text, 0, 4), month = digitsAt(text, 5, 2), day = digitsAt(text, 8, 2);
    int hour = digitsAt(text, 11, 2), minute = digitsAt(text, 14, 2), second = digitsAt(text, 17, 2);
    int offsetHours = digitsAt(text, 21, 2), offsetMinutes = digitsAt(text, 23, 2);
    // The month is checked before daysInMonth uses it as an index. Second 60, a leap second,
    // passes and counts as the next minute's first.
    if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > daysInMonth(year, month) || hour > 23 ||
        minute > 59 || second > 60 || offsetHours > 24 || offsetMinutes > 59)
        return std::nullopt;
    // Offsets as far as a zone rule can set them: up to 24:59 either way (TZ=ABC+24 gives "-2400").
    long long offset = (offsetHours * 60LL + offsetMinutes) * 60 * (text[20] == '-' ? -1 : 1);
    // Local time minus its offset is UTC: "1970-01-01 01:00:00 +0100" gives 3600 - 3600 = 0.
    long long seconds = daysSinceEpoch(year, month, day) * 86400 + hour * 3600LL + minute * 60LL + second - offset;
    // Beyond what the clock can hold (its ticks may be nanoseconds: years 1678 to 2261 only).
    using Clock = std::chrono::system_clock;
    // One second inside each limit, so that converting to the clock's ticks can not overflow.
    constexpr auto kFirst = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::min()).count() + 1;
    constexpr auto kLast = std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count() - 1;
    if (seconds < kFirst || seconds > kLast) return std::nullopt;
    return Clock::time_point{std::chrono::seconds(seconds)};
}

}  // namespace kt
