// Local date and time as text.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace kt {

// The current local date and time as "YYYY-MM-DD HH:MM:SS +HHMM" (the offset
// from UTC is a sign and four digits). "0000-00-00 00:00:00 +0000" when the
// local time can not be had.
std::string currentLocalDateText();

// The instant `when` (to the second, rounded down) as local date and time in
// the same form as currentLocalDateText, with the offset in force at that
// instant. The same fallback text when the local time can not be had.
std::string localDateTextAt(std::chrono::system_clock::time_point when);

// The instant a text of that form denotes: its date and time less its offset.
// No value unless `text` is exactly of that form with fields in range (month
// 01-12, a day the month has, hours 00-23, minutes 00-59, seconds 00-60,
// offset hours 00-24 and minutes 00-59: a zone rule may set an offset of up
// to 24:59 either way), and an instant the system clock can hold. Needs no
// time zone data.
std::optional<std::chrono::system_clock::time_point> instantOfLocalDateText(const std::string& text);

}  // namespace kt
