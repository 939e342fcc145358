#include "Date.h"

#include <ctime>

namespace kt {

std::string currentLocalDateText() {
    return localDateTextAt(std::chrono::system_clock::now());
}

std::string localDateTextAt(std::chrono::system_clock::time_point when) {
    auto seconds = std::chrono::floor<std::chrono::seconds>(when.time_since_epoch()).count();
    std::time_t instant = static_cast<std::time_t>(seconds);
    std::tm local{};
    if (::localtime_r(&instant, &local) == nullptr) return "0000-00-00 00:00:00 +0000";
    char text[64];
    std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local);
    return std::string(text, length);
}

}  // namespace kt
