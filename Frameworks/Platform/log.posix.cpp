#include "Log.h"

#include "posix/descriptor.h"

#include <unistd.h>

namespace kt {

void logLine(std::string_view message) {
    std::string line = "Wendrel[" + std::to_string(::getpid()) + "]: ";
    line.append(message);
    line += '\n';
    writeToStandardError(line);
}

bool writeToStandardError(std::string_view bytes) {
    return posix::writeAll(STDERR_FILENO, bytes.data(), bytes.size());
}

}  // namespace kt
