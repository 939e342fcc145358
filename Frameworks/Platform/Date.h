// Local date and time as text.
#pragma once

#include <chrono>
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

}  // namespace kt
