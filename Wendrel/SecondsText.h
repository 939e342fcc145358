// A duration as seconds to the millisecond, in the two forms Wendrel writes.
#pragma once

#include <chrono>
#include <string>

namespace wendrel {

// `value` in units of a 10^-decimals as a decimal text: fixedPointText(-1500, 3) is "-1.500". Written without
// printf, whose code and tables a crash loop would otherwise map for these texts alone (bench/README.md).
inline std::string fixedPointText(long long value, int decimals) {
    std::string text = value < 0 ? "-" : "";
    const unsigned long long magnitude =
        value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    unsigned long long scale = 1;
    for (int i = 0; i < decimals; ++i) scale *= 10;
    text += std::to_string(magnitude / scale);
    if (decimals > 0) {
        const std::string fraction = std::to_string(magnitude % scale);
        text += '.';
        text.append(static_cast<std::size_t>(decimals) - fraction.size(), '0');
        text += fraction;
    }
    return text;
}

enum class SecondsForm {
    Short,  // for log lines: trailing zeros dropped, "1.5 s", "0.05 s", "120 s"
    Fixed,  // for reports: always three decimals, "1.500 s", "0.050 s", "120.000 s"
};

// `duration` (a negative one counts as 0) in the given form.
inline std::string secondsText(std::chrono::milliseconds duration, SecondsForm form) {
    const long long ms = duration.count() > 0 ? static_cast<long long>(duration.count()) : 0;
    std::string shown = fixedPointText(ms, 3);
    if (form == SecondsForm::Short) {
        while (shown.back() == '0') shown.pop_back();
        if (shown.back() == '.') shown.pop_back();
    }
    return shown + " s";
}

}  // namespace wendrel
