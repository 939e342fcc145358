// The diagnostic log: standard error. Writes never block for long: what
// standard error can not take at once waits in a backlog (see Process.h: the
// child watcher's wait writes it out as standard error becomes writable).
#pragma once

#include <string>
#include <string_view>

namespace kt {

// Names the program in its own lines: "<name>[<pid>]: " begins each of them,
// here and in exitFatally (Process.h). `name` is kept, not copied: a literal.
// Until it is called, the name is empty.
void setProgramName(const char* name);
// The name setProgramName gave ("" before).
const char* programName();
// "<name>[<pid>]: ", which begins each of our own lines.
std::string logLinePrefix();

// Writes "<name>[<pid>]: <message>" and a newline to standard error as one piece.
void logLine(std::string_view message);

// Writes out what waits in the backlog, waiting for standard error at most
// `patienceMs` milliseconds in all; what is left then is dropped. For the end
// of the process.
void flushStandardError(int patienceMs);

}  // namespace kt
