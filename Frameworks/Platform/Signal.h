// Signals by name: the table between the names a configuration or a log line
// uses ("TERM", "HUP") and this system's signal numbers, and which signals a
// process can take as a request from outside.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kt {

// The number of the signal named `name`: its name without the "SIG" prefix,
// in upper case, as kill -l lists it ("TERM", "USR1", "WINCH"). No value for
// any other spelling ("term", "SIGTERM", "15") and for a name this system
// does not have (such as "PWR" on macOS or "INFO" on Linux).
std::optional<int> signalFromName(std::string_view name);

// The name of `signal` without "SIG" ("TERM"); for a number with no name in
// the table (a real-time signal, a number out of range), the number in
// decimal ("34").
std::string signalName(int signal);

// True if `signal` can be caught and is one only another process, a kill or a
// terminal sends: false for KILL and STOP (they can not be caught), CHLD, the
// signals the system sends about a process's own faults and writes (SEGV,
// BUS, FPE, ILL, TRAP, SYS, ABRT, PIPE, XCPU, XFSZ), the terminal's job-control stops
// (TSTP, TTIN, TTOU; EMT where it exists), and any number that is not a
// signal here. Real-time signals count as requests.
bool isRequestSignal(int signal);

}  // namespace kt
