// The diagnostic log: standard error.
#pragma once

#include <string>
#include <string_view>

namespace kt {

// Writes "Wendrel[<pid>]: <message>" and a newline to standard error in a
// single write.
void logLine(std::string_view message);

// Writes `bytes` to standard error unchanged, retrying short writes.
// Returns false if standard error cannot take them (closed, broken pipe).
bool writeToStandardError(std::string_view bytes);

}  // namespace kt
