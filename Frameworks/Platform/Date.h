// Local date and time as text.
#pragma once

#include <string>

namespace kt {

// The current local date and time as "YYYY-MM-DD HH:MM:SS +HHMM" (the offset
// from UTC is a sign and four digits).
std::string currentLocalDateText();

}  // namespace kt
