// A duration as seconds to the millisecond, in the two forms Wendrel writes.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace wendrel {

enum class SecondsForm {
    Short,  // for log lines: trailing zeros dropped, "1.5 s", "0.05 s", "120 s"
    Fixed,  // for reports: always three decimals, "1.500 s", "0.050 s", "120.000 s"
};

// `duration` (a negative one counts as 0) in the given form.
inline std::string secondsText(std::chrono::milliseconds duration, SecondsForm form) {
    const long long ms = duration.count() > 0 ? static_cast<long long>(duration.count()) : 0;
    char text[48];
    (void)std::snprintf(text, sizeof text, "%lld.%03lld", ms / 1000, ms % 1000);
    std::string shown = text;
    if (form == SecondsForm::Short) {
        while (shown.back() == '0') shown.pop_back();
        if (shown.back() == '.') shown.pop_back();
    }
    return shown + " s";
}

}  // namespace wendrel
