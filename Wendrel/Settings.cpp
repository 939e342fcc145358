// Settings: see the header. One table, settingKeys(), holds every key of
// [CONFIG]: its name, kind, default, field and meaning. The reader goes down
// that table; each kind has one small parser that either fills its field or
// gives the reason it can not, and the first bad value is the configuration's
// one error.
#include "Settings.h"
#include "Trust.h"

#include "File.h"
#include "FileIdentity.h"
#include "KtIniFile.h"
#include "Path.h"
#include "Signal.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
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

// A parser's answer: no value when it filled its field, else the reason.
using Failure = std::optional<std::string>;

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// Calls `take` with each word of `value`, the words being separated by
// spaces or tabs, until it gives a reason to stop; that reason, or none.
template <typename Take>
Failure forEachWord(std::string_view value, Take take) {
    std::size_t start = 0;
    for (;;) {
        while (start < value.size() && isBlank(value[start])) ++start;
        if (start == value.size()) return std::nullopt;
        std::size_t end = start;
        while (end < value.size() && !isBlank(value[end])) ++end;
        if (Failure failure = take(value.substr(start, end - start))) return failure;
        start = end;
    }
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
    const std::string upper = KtIniFile::upperCased(value);
    if (upper == "YES" || upper == "TRUE" || upper == "1") {
        out = true;
    } else if (upper == "NO" || upper == "FALSE" || upper == "0") {
        out = false;
    } else {
        return std::string("not yes or no (yes/no, true/false or 1/0)");
    }
    return std::nullopt;
}

// stop_signals: names separated by spaces or tabs, in any case, with or
// without "SIG"; each a signal that can be a request from outside; at least one.
Failure parseStopSignals(std::string_view value, std::vector<int>& out) {
    std::vector<int> signals;
    Failure failure = forEachWord(value, [&](std::string_view written) -> Failure {
        std::string name = KtIniFile::upperCased(written);
        if (name.size() > 3 && name.compare(0, 3, "SIG") == 0) name.erase(0, 3);
        const std::optional<int> signal = kt::signalFromName(name);
        if (!signal) return shown(written) + " is not a signal name";
        if (!kt::isRequestSignal(*signal)) return name + " can not be a stop signal";
        if (std::find(signals.begin(), signals.end(), *signal) == signals.end()) signals.push_back(*signal);
        return std::nullopt;
    });
    if (failure) return failure;
    if (signals.empty()) return std::string("no signal named; at least one is needed, such as TERM");
    out = std::move(signals);
    return std::nullopt;
}

// One signal to end an app with: any whose default is to end a process (not STOP, CONT, CHLD, ...).
Failure parseOneSignal(std::string_view value, std::vector<int>& out) {
    if (value.empty()) return std::string("no signal named; one is needed, such as ABRT");
    std::string name = KtIniFile::upperCased(value);
    if (name.size() > 3 && name.compare(0, 3, "SIG") == 0) name.erase(0, 3);
    const std::optional<int> signal = kt::signalFromName(name);
    if (!signal) return shown(value) + " is not a signal name";
    for (const char* harmless : {"STOP", "CONT", "CHLD", "TSTP", "TTIN", "TTOU", "WINCH", "URG"})
        if (kt::signalFromName(harmless) == signal) return name + " does not end an app";
    out = {*signal};
    return std::nullopt;
}

// A choice: one of `words`, in any case; `out` gets the word's value.
Failure parseChoice(std::string_view value, const std::vector<KeyWord>& words, int& out) {
    std::string list;
    for (const KeyWord& w : words) {
        if (KtIniFile::namesMatch(value, w.word)) {
            out = w.value;
            return std::nullopt;
        }
        list += list.empty() ? "" : &w == &words.back() ? " or " : ", ";
        list += w.word;
    }
    return "not " + list;
}

// Exit codes: decimal numbers 0-255 separated by spaces or tabs; at least one.
Failure parseExitCodes(std::string_view value, std::vector<int>& out) {
    std::vector<int> codes;
    Failure failure = forEachWord(value, [&](std::string_view written) -> Failure {
        unsigned code = 0;
        if (parseCount(written, code) || code > 255) return shown(written) + " is not an exit code (0 to 255)";
        if (std::find(codes.begin(), codes.end(), static_cast<int>(code)) == codes.end())
            codes.push_back(static_cast<int>(code));
        return std::nullopt;
    });
    if (failure) return failure;
    if (codes.empty()) return std::string("no exit code named; at least one is needed, such as 0");
    out = std::move(codes);
    return std::nullopt;
}

// The edit distance between `a` and `b` (insertions, deletions, substitutions and swaps of neighbours), or
// limit + 1 when it is larger than `limit`.
std::size_t editDistance(std::string_view a, std::string_view b, std::size_t limit) {
    if ((a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) > limit) return limit + 1;
    // Three rows of the table: two rows back (for swaps), the last, the one being filled.
    std::vector<std::size_t> before(b.size() + 1), last(b.size() + 1), row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) last[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t substitution = last[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
            row[j] = std::min({last[j] + 1, row[j - 1] + 1, substitution});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                row[j] = std::min(row[j], before[j - 2] + 1);
        }
        std::swap(before, last);
        std::swap(last, row);
    }
    return std::min(last[b.size()], limit + 1);
}

// The last component of `path`: "/usr/bin/python3" -> "python3".
std::string lastComponent(const std::string& path) {
    return path.substr(path.find_last_of('/') + 1);
}

// The longest distance at which an unknown key is taken for a misspelt known one.
constexpr std::size_t kMaxHintDistance = 2;

const char kRestartDelay[] = "restart_delay";
const char kRestartDelayMax[] = "restart_delay_max";
const char kCrashDirectory[] = "crash_directory";
const char kOnCrash[] = "on_crash";
const char kStatusFile[] = "status_file";

// Reads the keys of one configuration text, collecting the warnings and the first error.
class Reader {
public:
    Reader(const std::string& text, const std::string& configPath)
        : ini_(text, KtIniFile::FromText), configPath_(configPath), directory_(kt::directoryOfPath(configPath)) {}

    SettingsReading read() {
        SettingsReading reading;
        if (!ini_.sectionExists(kSection)) {
            reading.error = inFile(": no section [CONFIG]");
            return reading;
        }
        reading.warnings = warnAboutKeys();
        Settings settings;
        for (const SettingKey& key : settingKeys()) {
            if (!readKey(key, settings)) {
                reading.error = error_;
                return reading;
            }
        }

        // The defaults that are rules rather than values.
        if (!ini_.readStringFromSection(kSection, kRestartDelayMax)) {
            settings.restartDelayMax = settings.restartDelay;
        } else if (settings.restartDelayMax < settings.restartDelay) {
            reading.error = keyMessage(kRestartDelayMax, {": less than ", kRestartDelay, "=", valueOf(kRestartDelay)});
            return reading;
        }
        if (!ini_.readStringFromSection(kSection, kCrashDirectory))
            settings.crashDirectory = kt::joinPathWithComponent(kt::systemTemporaryDirectory(), "Wendrel");

        // Last, as it asks the file system: an app that is this supervisor would start itself without end.
        if (kt::isRunningExecutable(settings.appPath)) {
            reading.error = keyMessage("app_path", {" names Wendrel itself"});
            return reading;
        }
        if (!settings.onCrash.empty() && kt::isRunningExecutable(settings.onCrash)) {
            reading.error = keyMessage(kOnCrash, {" names Wendrel itself"});
            return reading;
        }
        if (std::optional<std::string> warning = rootedAppPathWarning(settings)) reading.warnings.push_back(*warning);
        // A run is ready once started unless it is to say so: a start timeout then has nothing to wait for.
        if (settings.startTimeout.count() > 0 && !settings.readyNotify)
            reading.warnings.push_back(
                keyMessage("start_timeout", {" has no effect without ready=notify: a run is ready once started"}));
        if (std::optional<std::string> clash = overwrittenByStatusFile(settings)) {
            reading.error = keyMessage(kStatusFile, {" names ", *clash, ", which its writes would replace"});
            return reading;
        }
        reading.settings = std::move(settings);
        return reading;
    }

private:
    // An app_path written as an absolute path is still joined under the configuration's directory; when the file
    // is not there but the path as written names one, the operator most likely meant that one: says so, with the
    // fix (a symbolic link beside the configuration).
    std::optional<std::string> rootedAppPathWarning(const Settings& settings) const {
        const std::string written = *ini_.readStringFromSection(kSection, "app_path");
        if (written.empty() || written[0] != '/' || kt::pathExists(settings.appPath) || !kt::pathExists(written))
            return std::nullopt;
        return rootedAppPathText(written, settings);
    }

    [[gnu::cold]] std::string rootedAppPathText(const std::string& written, const Settings& settings) const {
        const std::string link =
            kt::joinPathWithComponent(directory_.empty() ? "." : directory_, lastComponent(written));
        return inFile(": app_path=" + shown(written) + " is joined under the configuration's directory: " +
                      shown(settings.appPath) + " does not exist, but " + shown(written) +
                      " does; to run it, make a symbolic link beside the configuration (ln -s " + shown(written) + " " +
                      shown(link) + ") and set app_path=" + shown(lastComponent(written)));
    }

    // What of the installation the status file would overwrite: "the configuration file", "the app (app_path)",
    // "the on_crash program" or "Wendrel itself"; no value when it is none of them, also by name before it exists.
    std::optional<std::string> overwrittenByStatusFile(const Settings& settings) const {
        const std::string& status = settings.statusFile;
        if (status.empty()) return std::nullopt;
        if (kt::isRunningExecutable(status)) return std::string("Wendrel itself");
        const std::pair<const char*, const std::string*> installed[] = {
            {"the configuration file", &configPath_},
            {"the app (app_path)", &settings.appPath},
            {"the on_crash program", &settings.onCrash},
        };
        for (const auto& [what, path] : installed)
            if (!path->empty() && kt::namesSameFile(status, *path)) return std::string(what);
        return std::nullopt;
    }

    std::string inFile(const std::string& what) const { return "configuration file " + configPath_ + what; }

    // "configuration file PATH: KEY=VALUE" and then `rest`, for a key that is there. Messages are built apart
    // (cold), so that the code an idle supervisor has run stays small (bench/README.md).
    [[gnu::cold]] std::string keyMessage(const char* key, std::initializer_list<std::string_view> rest) const {
        std::string text = inFile(": " + std::string(key) + "=" + valueOf(key));
        for (std::string_view piece : rest) text += piece;
        return text;
    }

    // The value of `key` (which is there) as a message shows it.
    std::string valueOf(const char* key) const { return shown(*ini_.readStringFromSection(kSection, key)); }

    // Reads `key` from the file, or its default, into its field. False, with error_ set, when the key is
    // required and missing, or its value is bad.
    bool readKey(const SettingKey& key, Settings& settings) {
        const std::optional<std::string> given = ini_.readStringFromSection(kSection, key.name);
        if (!given) return readDefault(key, settings);
        const std::string& value = *given;
        if (value.empty() && (key.kind == KeyKind::JoinedPath || key.kind == KeyKind::Path)) {
            error_ = inFile(std::string(": ") + key.name + " in section [CONFIG] is empty");
            return false;
        }
        const Failure failure = parseInto(key, value, settings);
        if (!failure) return true;
        noteBadValue(key, value, *failure);
        return false;
    }

    [[gnu::cold]] void noteBadValue(const SettingKey& key, const std::string& value, const std::string& failure) {
        error_ = inFile(": " + std::string(key.name) + "=" + shown(value) + ": " + failure);
        // Spaces that made a good value bad are worth naming: they are easy to miss.
        Settings scratch;
        const std::string trimmed = trimmedOfBlanks(value);
        if (trimmed != value && !parseInto(key, trimmed, scratch))
            error_ += " (spaces around '=' are part of the value)";
    }

    // Puts the default of `key`, which the file does not name, into its field. False, with error_ set, when the
    // key is required.
    bool readDefault(const SettingKey& key, Settings& settings) {
        if (key.defaultIs == KeyDefault::Required) {
            error_ = inFile(std::string(": no key ") + key.name + " in section [CONFIG]");
            return false;
        }
        if (key.defaultIs == KeyDefault::Value) {
            // The table's own text; a failure here is a fault of the program, which its tests catch.
            if (const Failure failure = parseInto(key, key.defaultText, settings)) badDefault(key, *failure);
        }
        return true;
    }

    [[noreturn, gnu::cold]] static void badDefault(const SettingKey& key, const std::string& failure) {
        throw std::logic_error(std::string("the default of ") + key.name + ": " + failure);
    }

    // Reads `value` as `key`'s kind into its field of `settings`.
    Failure parseInto(const SettingKey& key, const std::string& value, Settings& settings) const {
        switch (key.kind) {
            case KeyKind::Seconds: return parseSeconds(value, settings.*std::get<milliseconds Settings::*>(key.target));
            case KeyKind::Count: return parseCount(value, settings.*std::get<unsigned Settings::*>(key.target));
            case KeyKind::Boolean: return parseBoolean(value, settings.*std::get<bool Settings::*>(key.target));
            case KeyKind::SignalList:
                return parseStopSignals(value, settings.*std::get<std::vector<int> Settings::*>(key.target));
            case KeyKind::Signal:
                return parseOneSignal(value, settings.*std::get<std::vector<int> Settings::*>(key.target));
            case KeyKind::ExitCodes:
                return parseExitCodes(value, settings.*std::get<std::vector<int> Settings::*>(key.target));
            case KeyKind::Choice: {
                int chosen = 0;
                if (Failure failure = parseChoice(value, key.words, chosen)) return failure;
                if (auto flag = std::get_if<bool Settings::*>(&key.target)) {
                    settings.** flag = chosen != 0;
                } else {
                    settings.*std::get<RestartPolicy Settings::*>(key.target) = static_cast<RestartPolicy>(chosen);
                }
                return std::nullopt;
            }
            case KeyKind::JoinedPath:
            case KeyKind::Path: {
                std::string& path = settings.*std::get<std::string Settings::*>(key.target);
                path =
                    key.kind == KeyKind::Path && value[0] == '/' ? value : kt::joinPathWithComponent(directory_, value);
                return std::nullopt;
            }
        }
        return std::nullopt;
    }

    static std::string trimmedOfBlanks(const std::string& text) {
        const std::size_t first = text.find_first_not_of(" \t");
        if (first == std::string::npos) return std::string();
        return text.substr(first, text.find_last_not_of(" \t") - first + 1);
    }

    // The known key `key` names, in any case; nullptr for none.
    static const SettingKey* knownKey(std::string_view key) {
        for (const SettingKey& known : settingKeys())
            if (KtIniFile::namesMatch(key, known.name)) return &known;
        return nullptr;
    }

    // The known key closest to the unknown `key` within kMaxHintDistance edits, the first of equals; nullptr
    // for none.
    static const SettingKey* closestKey(std::string_view key) {
        const std::string upper = KtIniFile::upperCased(key);
        const SettingKey* closest = nullptr;
        std::size_t best = kMaxHintDistance + 1;
        for (const SettingKey& known : settingKeys()) {
            const std::size_t distance = editDistance(upper, KtIniFile::upperCased(known.name), kMaxHintDistance);
            if (distance < best) {
                best = distance;
                closest = &known;
            }
        }
        return closest;
    }

    // One warning for each entry of [CONFIG] that no key reads: an unknown
    // key (with a hint naming the known key it was probably meant to be),
    // and a repeated known key, which the first entry of its key hides.
    // Entries whose key starts with "#" or ";" are commented out.
    std::vector<std::string> warnAboutKeys() const {
        std::vector<std::string> warnings;
        std::vector<const SettingKey*> seen;  // known keys met so far
        for (const std::string& key : ini_.keysOfSection(kSection)) {
            if (!key.empty() && (key[0] == '#' || key[0] == ';')) continue;
            if (const SettingKey* known = knownKey(key)) {
                if (std::find(seen.begin(), seen.end(), known) != seen.end()) {
                    warnings.push_back(repeatedKeyWarning(key, *known));
                } else {
                    seen.push_back(known);
                }
                continue;
            }
            warnings.push_back(unknownKeyWarning(key));
        }
        return warnings;
    }

    [[gnu::cold]] std::string repeatedKeyWarning(const std::string& key, const SettingKey& known) const {
        return inFile(": " + shown(key) + " is given again in section [CONFIG]; the first entry, " + known.name + "=" +
                      valueOf(known.name) + ", counts");
    }

    [[gnu::cold]] std::string unknownKeyWarning(const std::string& key) const {
        std::string warning = inFile(": unknown key \"" + shown(key) + "\" in section [CONFIG] ignored");
        const std::size_t first = key.find_first_not_of(" \t");
        if (first != std::string::npos && first > 0 && (key[first] == '#' || key[first] == ';')) {
            warning += "; a commented-out entry starts its row with # or ;";
        } else if (const SettingKey* spaced = knownKey(withoutBlanks(key))) {
            warning += std::string("; did you mean ") + spaced->name + "? spaces around '=' are part of the key";
        } else if (const SettingKey* closest = closestKey(key)) {
            warning += std::string("; did you mean ") + closest->name + "?";
        }
        return warning;
    }

    const KtIniFile ini_;
    const std::string& configPath_;
    const std::string directory_;
    std::string error_;
};

}  // namespace

namespace {

// One row of the table, made apart so that each row is a call with its constants, not a SettingKey built in
// place: the table's code is run once, at start-up, and stays among an idle supervisor's pages.
[[gnu::noinline]] void addKey(std::vector<SettingKey>& keys, const char* name, KeyKind kind, KeyDefault defaultIs,
                              const char* defaultText, KeyTarget target, const char* meaning,
                              std::initializer_list<KeyWord> words = {}) {
    keys.push_back(SettingKey{name, kind, defaultIs, defaultText, target, meaning, words});
}

}  // namespace

const std::vector<SettingKey>& settingKeys() {
    using K = KeyKind;
    using D = KeyDefault;
    using S = Settings;
    // Built a row at a time: one initializer list of the whole table would be a temporary of some kilobytes on
    // the stack, a page that an idle supervisor would otherwise never touch.
    static const std::vector<SettingKey> keys = [] {
        std::vector<SettingKey> k;
        k.reserve(22);
        addKey(k, "app_path", K::JoinedPath, D::Required, "required", &S::appPath,
               "the app, under the configuration file's directory");
        addKey(k, kRestartDelay, K::Seconds, D::Value, "0", &S::restartDelay,
               "seconds between a failed end and the next start; 0 restarts at once");
        addKey(k, kRestartDelayMax, K::Seconds, D::Described, "the value of restart_delay", &S::restartDelayMax,
               "the cap up to which the delay doubles after each further failed end in a row");
        addKey(k, "restart_reset_after", K::Seconds, D::Value, "10", &S::restartResetAfter,
               "a run at least this long resets the delay and the count of max_restarts; 0: never");
        addKey(k, "max_restarts", K::Count, D::Value, "0", &S::maxRestarts,
               "give up after this many restarts in a row without a long run; 0: no limit");
        addKey(k, "stop_signals", K::SignalList, D::Value, "TERM INT QUIT", &S::stopSignals,
               "the signals that stop supervision");
        addKey(k, "stop_timeout", K::Seconds, D::Value, "0", &S::stopTimeout,
               "seconds after a stop was passed on until SIGKILL; 0 waits for ever");
        addKey(k, "process_group", K::Boolean, D::Value, "no", &S::processGroup,
               "signals go to the app's whole process group, and a run's leftovers are ended");
        addKey(k, "log", K::Choice, D::Value, "startup", &S::logRestarts,
               "restarts: a line for each end, failed start, giving up and stop", {{"startup", 0}, {"restarts", 1}});
        addKey(k, kCrashDirectory, K::Path, D::Described, "Wendrel in the system's temporary directory",
               &S::crashDirectory, "where crash reports go");
        addKey(k, "max_reports", K::Count, D::Value, "1000", &S::maxReports,
               "the most crash reports kept in the crash directory; 0: no limit");
        addKey(k, "clean_exit_codes", K::ExitCodes, D::Value, "0", &S::cleanExitCodes,
               "the exit codes that count as a clean end");
        addKey(k, "restart", K::Choice, D::Value, "on-failure", &S::restart, "which ends are followed by a new start",
               {{"on-failure", static_cast<int>(RestartPolicy::OnFailure)},
                {"always", static_cast<int>(RestartPolicy::Always)},
                {"never", static_cast<int>(RestartPolicy::Never)}});
        addKey(k, "status_file", K::Path, D::Described, "none", &S::statusFile,
               "where the state of supervision is kept for monitoring");
        addKey(k, "status_interval", K::Seconds, D::Value, "15", &S::statusInterval,
               "with status_file, seconds after which the file is written again though nothing "
               "changed; 0: only on change");
        addKey(k, "on_crash", K::JoinedPath, D::Described, "none", &S::onCrash,
               "a program run after each failure's report and on giving up");
        addKey(k, "watchdog_timeout", K::Seconds, D::Value, "0", &S::watchdogTimeout,
               "a run that sent WATCHDOG=1 or READY=1 and then none for this long is hung; 0: no watchdog");
        addKey(k, "watchdog_signal", K::Signal, D::Value, "ABRT", &S::watchdogSignal,
               "the signal a hung run is ended with; SIGKILL follows after stop_timeout (2 s when 0)");
        addKey(k, "ready", K::Choice, D::Value, "started", &S::readyNotify,
               "notify: a run is starting until it sends READY=1", {{"started", 0}, {"notify", 1}});
        addKey(k, "start_timeout", K::Seconds, D::Value, "0", &S::startTimeout,
               "with ready=notify, a run not ready after this long is hung; 0: wait for ever");
        addKey(k, "instance", K::Choice, D::Value, "any", &S::oneInstance,
               "one: a second Wendrel for this configuration exits 75 at once", {{"any", 0}, {"one", 1}});
        addKey(k, "supervisor_death", K::Choice, D::Value, "stop", &S::keepAppOnOwnDeath,
               "what becomes of a running app when Wendrel ends without stopping it", {{"stop", 0}, {"keep", 1}});
        return k;
    }();
    return keys;
}

SettingsReading readSettings(const std::string& configPath) {
    std::string failure;
    kt::ReadProblem problem = kt::ReadProblem::Unreadable;
    const std::optional<std::string> text =
        kt::readTextFromTrustedFile(configPath, kMaxConfigurationBytes, configurationTrustProblem, &failure, &problem);
    if (!text) {
        SettingsReading reading;
        reading.fileMissing = problem == kt::ReadProblem::Missing;
        reading.systemFailure = problem == kt::ReadProblem::System;
        const bool refused = problem == kt::ReadProblem::Refused;
        // A file that someone else could have written names the program that
        // runs with this user's rights: never read it.
        reading.error = refused ? "configuration file " + configPath + " refused: " + failure +
                                      "; another user could choose the app it runs"
                                : "cannot read configuration file " + configPath + ": " + failure;
        return reading;
    }
    return settingsFromText(*text, configPath);
}

SettingsReading settingsFromText(const std::string& text, const std::string& configPath) {
    SettingsReading reading = Reader(text, configPath).read();
    if (reading.settings) reading.settings->configPath = configPath;
    return reading;
}

}  // namespace wendrel
