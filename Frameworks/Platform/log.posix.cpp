#include "Log.h"

#include <cerrno>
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
    const char* data = bytes.data();
    std::size_t size = bytes.size();
    while (size > 0) {
        ssize_t n = ::write(STDERR_FILENO, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace kt
