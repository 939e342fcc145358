#include "Date.h"

#include <ctime>

namespace kt {

std::string currentLocalDateText() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (::localtime_r(&now, &local) == nullptr) return "0000-00-00 00:00:00 +0000";
    char text[64];
    std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &local);
    return std::string(text, length);
}

}  // namespace kt
