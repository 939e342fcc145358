#include "Log.h"

#include "descriptor.posix.h"

#include <unistd.h>

namespace kt {

namespace {
std::string& programName() {
    static std::string name = "Wendrel";
    return name;
}
}  // namespace

void setLogProgramName(const std::string& name) {
    programName() = name;
}

void logLine(std::string_view message) {
    std::string line = programName() + "[" + std::to_string(::getpid()) + "]: ";
    line.append(message);
    line += '\n';
    writeToStandardError(line);
}

bool writeToStandardError(std::string_view bytes) {
    return posix::writeAll(STDERR_FILENO, bytes.data(), bytes.size());
}

}  // namespace kt
