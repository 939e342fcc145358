// The log (Log.h): our own lines, each written whole to our standard error
// (posix/error_stream.h). Policy kept here, as it concerns only our own
// stream: log lines are dropped, and counted, while the backlog is full.
#include "Log.h"

#include "posix/error_stream.h"

#include <unistd.h>

namespace kt {

namespace {

const char* programNameText = "";

}  // namespace

void setProgramName(const char* name) {
    programNameText = name;
}

const char* programName() {
    return programNameText;
}

std::string logLinePrefix() {
    return programNameText + ("[" + std::to_string(::getpid()) + "]: ");
}

void logLine(std::string_view message) {
    // Lines that find the backlog full are dropped, and counted: a crash loop
    // logging into a standard error nobody reads must not take memory without end.
    static unsigned long dropped = 0;
    posix::ErrorStream& stream = posix::ErrorStream::instance();
    if (stream.backlog() >= posix::kBacklogBound) {
        ++dropped;
        return;
    }
    const std::string prefix = logLinePrefix();
    // Output of the app that ended without a newline does not take our line into its own.
    std::string line = stream.atLineStart() ? "" : "\n";
    if (dropped > 0) {
        line += prefix + std::to_string(dropped) + " log lines dropped while standard error did not keep up\n";
        dropped = 0;
    }
    line += prefix;
    line.append(message);
    line += '\n';
    stream.append(line);
}

void flushStandardError(int patienceMs) {
    posix::ErrorStream::instance().flush(patienceMs);
}

}  // namespace kt
