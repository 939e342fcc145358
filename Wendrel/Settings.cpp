// Settings: see the header. Each key's value is read by one small parser that
// either fills its field or gives the reason it can not; the first bad value
// is the configuration's one error.
#include "Settings.h"

#include "File.h"
#include "KtIniFile.h"
#include "Path.h"
#include "Signal.h"
#include "Wendrel.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace wendrel {

namespace {

using std::chrono::milliseconds;

// The section holding every key.
const char kSection[] = "CONFIG";
// A configuration larger than this is refused rather than read.
constexpr std::size_t kMaxConfigurationBytes = std::size_t{1024} * 1024;
// Bounds that keep the arithmetic on settings far from overflow: a delay
// doubled up to its cap, a deadline added to the clock, a count of runs.
constexpr std::uint64_t kMaxSeconds = 1000000;
constexpr unsigned kMaxDecimals = 3;  // seconds are counted in milliseconds
constexpr std::uint64_t kMaxCount = 1000000;
// The most bytes of a key or value repeated in a message.
constexpr std::size_t kShownBytes = 100;

// Every key of [CONFIG], as the documentation spells it.
const char* const kKnownKeys[] = {
    "app_path",     "restart_delay",   "restart_delay_max", "restart_reset_after",
    "max_restarts", "stop_signals",    "stop_timeout",      "process_group",
    "log",          "crash_directory", "max_reports",
};

// A parser's answer: no value when it filled its field, else the reason.
using Failure = std::optional<std::string>;

// ASCII upper-casing of one byte, as the INI reader matches keys.
char upperCaseAscii(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string upperCase(std::string_view text) {
    std::string upper(text);
    std::transform(upper.begin(), upper.end(), upper.begin(), upperCaseAscii);
    return upper;
}

bool equalUpperCase(std::string_view a, std::string_view b) {
    return upperCase(a) == upperCase(b);
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string withoutBlanks(std::string_view text) {
    std::string kept;
    for (char c : text)
        if (!isBlank(c)) kept += c;
    return kept;
}

// `text` as it may stand in a log line: control bytes as \xNN, and cut after
// kShownBytes (at a character's start) with "..." after it.
std::string shown(std::string_view text) {
    bool cut = false;
    if (text.size() > kShownBytes) {
        std::size_t end = kShownBytes;
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;  // a continuation byte
        text = text.substr(0, end);
        cut = true;
    }
    std::string out;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            const char hex[] = "0123456789ABCDEF";
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
        } else {
            out += c;
        }
    }
    return cut ? out + "..." : out;
}

// Seconds: decimal digits, optionally a point and 1 to 3 more digits; at most kMaxSeconds.
Failure parseSeconds(std::string_view value, milliseconds& out) {
    const std::size_t point = value.find('.');
    const std::string_view whole = value.substr(0, point);
    const std::string_view fraction = point == std::string_view::npos ? std::string_view() : value.substr(point + 1);
    auto allDigits = [](std::string_view digits) {
        return !digits.empty() &&
               std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!allDigits(whole) || (point != std::string_view::npos && !allDigits(fraction)))
        return std::string("not a number of seconds");
    if (fraction.size() > kMaxDecimals) return std::string("more than 3 decimals: seconds count to the millisecond");
    std::uint64_t seconds = 0;
    for (char c : whole) {
        seconds = seconds * 10 + static_cast<std::uint64_t>(c - '0');
        if (seconds > kMaxSeconds) return "more than " + std::to_string(kMaxSeconds) + " seconds";
    }
    std::uint64_t millis = 0;
    for (std::size_t i = 0; i < kMaxDecimals; ++i)
        millis = millis * 10 + (i < fraction.size() ? static_cast<std::uint64_t>(fraction[i] - '0') : 0);
    if (seconds == kMaxSeconds && millis > 0) return "more than " + std::to_string(kMaxSeconds) + " seconds";
    out = milliseconds(static_cast<milliseconds::rep>(seconds * 1000 + millis));
    return std::nullopt;
}

// A count: decimal digits; at most kMaxCount.
Failure parseCount(std::string_view value, unsigned& out) {
    if (value.empty()) return std::string("not a whole number");
    std::uint64_t count = 0;
    bool tooLarge = false;
    for (char c : value) {
        if (c < '0' || c > '9') return std::string("not a whole number");
        if (!tooLarge) count = count * 10 + static_cast<std::uint64_t>(c - '0');
        tooLarge = tooLarge || count > kMaxCount;
    }
    if (tooLarge) return "more than " + std::to_string(kMaxCount);
    out = static_cast<unsigned>(count);
    return std::nullopt;
}

// yes/no, true/false, 1/0, in any case.
Failure parseBoolean(std::string_view value, bool& out) {
    const std::string upper = upperCase(value);
    if (upper == "YES" || upper == "TRUE" || upper == "1") {
        out = true;
    } else if (upper == "NO" || upper == "FALSE" || upper == "0") {
        out = false;
    } else {
        return std::string("not yes or no (yes/no, true/false or 1/0)");
    }
    return std::nullopt;
}

// log: startup or restarts, in any case.
Failure parseLog(std::string_view value, bool& logRestarts) {
    const std::string upper = upperCase(value);
    if (upper == "STARTUP") {
        logRestarts = false;
    } else if (upper == "RESTARTS") {
        logRestarts = true;
    } else {
        return std::string("not startup or restarts");
    }
    return std::nullopt;
}

// stop_signals: names separated by spaces or tabs, in any case, with or
// without "SIG"; each a signal that can be a request from outside; at least one.
Failure parseStopSignals(std::string_view value, std::vector<int>& out) {
    std::vector<int> signals;
    std::size_t start = 0;
    for (;;) {
        while (start < value.size() && isBlank(value[start])) ++start;
        if (start == value.size()) break;
        std::size_t end = start;
        while (end < value.size() && !isBlank(value[end])) ++end;
        const std::string_view written = value.substr(start, end - start);
        std::string name = upperCase(written);
        if (name.size() > 3 && name.compare(0, 3, "SIG") == 0) name.erase(0, 3);
        const std::optional<int> signal = kt::signalFromName(name);
        if (!signal) return shown(written) + " is not a signal name";
        if (!kt::isRequestSignal(*signal)) return name + " can not be a stop signal";
        if (std::find(signals.begin(), signals.end(), *signal) == signals.end()) signals.push_back(*signal);
        start = end;
    }
    if (signals.empty()) return std::string("no signal named; at least one is needed, such as TERM");
    out = std::move(signals);
    return std::nullopt;
}

// Reads the keys of one configuration text, collecting the warnings and the first error.
class Reader {
public:
    Reader(const std::string& text, const std::string& configPath)
        : ini_(text, KtIniFile::FromText), configPath_(configPath) {}

    SettingsReading read() {
        SettingsReading reading;
        if (!ini_.sectionExists(kSection)) {
            reading.error = inFile(": no section [CONFIG]");
            return reading;
        }
        reading.warnings = warnAboutKeys();
        Settings settings;
        const std::string directory = kt::directoryOfPath(configPath_);
        // app_path first, with the wording it always had.
        const std::optional<std::string> app = ini_.readStringFromSection(kSection, "app_path");
        if (!app) {
            reading.error = inFile(": no key app_path in section [CONFIG]");
            return reading;
        }
        if (app->empty()) {
            reading.error = inFile(": app_path in section [CONFIG] is empty");
            return reading;
        }
        settings.appPath = kt::joinPathWithComponent(directory, *app);

        bool delayMaxGiven = false;
        const bool valuesRead = readKey("restart_delay", settings.restartDelay, parseSeconds) &&
                                readKey("restart_delay_max", settings.restartDelayMax, parseSeconds, &delayMaxGiven) &&
                                readKey("restart_reset_after", settings.restartResetAfter, parseSeconds) &&
                                readKey("max_restarts", settings.maxRestarts, parseCount) &&
                                readKey("stop_signals", settings.stopSignals, parseStopSignals) &&
                                readKey("stop_timeout", settings.stopTimeout, parseSeconds) &&
                                readKey("process_group", settings.processGroup, parseBoolean) &&
                                readKey("log", settings.logRestarts, parseLog) &&
                                readKey("max_reports", settings.maxReports, parseCount);
        if (!valuesRead) {
            reading.error = error_;
            return reading;
        }
        if (!delayMaxGiven) {
            settings.restartDelayMax = settings.restartDelay;
        } else if (settings.restartDelayMax < settings.restartDelay) {
            reading.error = inFile(": restart_delay_max=" + valueOf("restart_delay_max") +
                                   ": less than restart_delay=" + valueOf("restart_delay"));
            return reading;
        }
        if (settings.stopSignals.empty()) {
            for (const char* name : {"TERM", "INT", "QUIT"}) settings.stopSignals.push_back(*kt::signalFromName(name));
        }

        const std::optional<std::string> crash = ini_.readStringFromSection(kSection, "crash_directory");
        if (crash && crash->empty()) {
            reading.error = inFile(": crash_directory in section [CONFIG] is empty");
            return reading;
        }
        settings.crashDirectory = crash ? kt::joinPathWithComponent(directory, *crash)
                                        : kt::joinPathWithComponent(kt::directoryOfPath(getTempFileName()), "Wendrel");

        // Last, as it asks the file system: an app that is this supervisor would start itself without end.
        if (kt::isRunningExecutable(settings.appPath)) {
            reading.error = inFile(": app_path=" + shown(*app) + " names Wendrel itself");
            return reading;
        }
        reading.settings = std::move(settings);
        return reading;
    }

private:
    std::string inFile(const std::string& what) const { return "configuration file " + configPath_ + what; }

    // The value of `key` (which is there) as a message shows it.
    std::string valueOf(const char* key) const { return shown(*ini_.readStringFromSection(kSection, key)); }

    // Reads `key` into `field` with `parse` when it is there (leaving the
    // default otherwise). False, with error_ set, when its value is bad.
    template <typename T, typename Parse>
    bool readKey(const char* key, T& field, Parse parse, bool* given = nullptr) {
        const std::optional<std::string> value = ini_.readStringFromSection(kSection, key);
        if (!value) return true;
        if (given) *given = true;
        const Failure failure = parse(*value, field);
        if (!failure) return true;
        error_ = inFile(": " + std::string(key) + "=" + shown(*value) + ": " + *failure);
        // Spaces that made a good value bad are worth naming: they are easy to miss.
        T scratch{};
        const std::string trimmed = trimmedOfBlanks(*value);
        if (trimmed != *value && !parse(trimmed, scratch)) error_ += " (spaces around '=' are part of the value)";
        return false;
    }

    static std::string trimmedOfBlanks(const std::string& text) {
        const std::size_t first = text.find_first_not_of(" \t");
        if (first == std::string::npos) return std::string();
        return text.substr(first, text.find_last_not_of(" \t") - first + 1);
    }

    // One warning for each entry of [CONFIG] that no key reads: an unknown
    // key (with a hint when it differs from a known one only by spaces), and
    // a repeated known key, which the first entry of its key hides.
    std::vector<std::string> warnAboutKeys() const {
        std::vector<std::string> warnings;
        std::vector<std::string> seen;  // known keys met so far, upper-cased
        for (const std::string& key : ini_.keysOfSection(kSection)) {
            const char* const* known = std::find_if(std::begin(kKnownKeys), std::end(kKnownKeys),
                                                    [&](const char* k) { return equalUpperCase(key, k); });
            if (known != std::end(kKnownKeys)) {
                const std::string upper = upperCase(key);
                if (std::find(seen.begin(), seen.end(), upper) != seen.end()) {
                    warnings.push_back(inFile(": " + shown(key) +
                                              " is given again in section [CONFIG]; the first entry, " + *known + "=" +
                                              valueOf(*known) + ", counts"));
                } else {
                    seen.push_back(upper);
                }
                continue;
            }
            std::string warning = inFile(": unknown key \"" + shown(key) + "\" in section [CONFIG] ignored");
            const std::string bare = withoutBlanks(key);
            known = std::find_if(std::begin(kKnownKeys), std::end(kKnownKeys),
                                 [&](const char* k) { return equalUpperCase(bare, k); });
            if (known != std::end(kKnownKeys))
                warning += std::string("; did you mean ") + *known + "? spaces around '=' are part of the key";
            warnings.push_back(warning);
        }
        return warnings;
    }

    const KtIniFile ini_;
    const std::string& configPath_;
    std::string error_;
};

}  // namespace

SettingsReading readSettings(const std::string& configPath) {
    std::string failure;
    const std::optional<std::string> text = kt::readTextFromRegularFile(configPath, kMaxConfigurationBytes, &failure);
    if (!text) {
        SettingsReading reading;
        reading.error = "cannot read configuration file " + configPath + ": " + failure;
        return reading;
    }
    return settingsFromText(*text, configPath);
}

SettingsReading settingsFromText(const std::string& text, const std::string& configPath) {
    return Reader(text, configPath).read();
}

}  // namespace wendrel
