// The supervisor's settings: every key of section [CONFIG] in Wendrel.cfg,
// read in one place into one typed struct, and the arguments it passes on.
#pragma once

#include "Timeouts.h"

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace wendrel {

// restart: which ends of the app are followed by a new start.
enum class RestartPolicy {
    OnFailure,  // an end whose exit code is not in cleanExitCodes, or a death by signal
    Always,     // every end
    Never,      // none: Wendrel ends with the app
};

struct Settings {
    // app_path, joined under the configuration file's directory (a leading "/" does not make it absolute).
    std::string appPath;
    // Handed to the app after its argv[0] (= appPath), byte for byte. Not read from the file: the command line.
    std::vector<std::string> arguments;
    // crash_directory: used as it stands when it starts with "/", else joined like app_path; by default
    // "Wendrel" in the system's temporary directory.
    std::string crashDirectory;

    // restart_delay: pause between a failed end and the next start (0: at once).
    std::chrono::milliseconds restartDelay{0};
    // restart_delay_max: the delay doubles after each further failed end in a row up to this cap.
    // Defaults to restartDelay (no doubling).
    std::chrono::milliseconds restartDelayMax{0};
    // restart_reset_after: a run at least this long resets the delay and the count of maxRestarts (0: never).
    std::chrono::milliseconds restartResetAfter{10000};
    // max_restarts: give up after this many restarts in a row without a long run (0: no limit).
    unsigned maxRestarts = 0;
    // stop_signals: the signals (platform numbers) that stop supervision. Default TERM INT QUIT.
    std::vector<int> stopSignals;
    // stop_timeout: after a stop was passed on, SIGKILL once this has passed (0: wait for ever).
    std::chrono::milliseconds stopTimeout{0};
    // process_group: signals go to the app's whole process group, and its leftovers are stopped.
    bool processGroup = false;
    // log=restarts: a line on standard error for each end, failed start, giving up and stop.
    bool logRestarts = false;
    // max_reports: the most crash reports kept in the crash directory (0: no limit).
    unsigned maxReports = 1000;
    // clean_exit_codes: exit codes that count as a clean end.
    std::vector<int> cleanExitCodes{0};
    // restart: which ends are followed by a new start.
    RestartPolicy restart = RestartPolicy::OnFailure;
    // status_file: empty = none; joined under the configuration's directory unless it starts with "/".
    std::string statusFile;
    // status_interval: with a status file, it is written again at least this often (0: only on change).
    std::chrono::milliseconds statusInterval{15000};
    // on_crash: empty = none; joined under the configuration's directory as app_path is.
    std::string onCrash;
    // watchdog_timeout: a run that pinged once and then goes this long without WATCHDOG=1 is hung (0: none).
    std::chrono::milliseconds watchdogTimeout{0};
    // watchdog_signal: what a hung run is ended with (SIGKILL follows after stop_timeout, 2 s when 0). Default ABRT.
    std::vector<int> watchdogSignal;
    // ready=notify: a run is starting until it says READY=1 (false: ready once started).
    bool readyNotify = false;
    // start_timeout: a run not ready by then is ended as a hung one (0: wait for ever).
    std::chrono::milliseconds startTimeout{0};
    // instance=one: a second Wendrel for the same configuration file ends at once (see lockForOneInstance).
    bool oneInstance = false;
    // supervisor_death=keep: the app runs on when Wendrel ends without stopping it (stop: see startDeathWatch).
    bool keepAppOnOwnDeath = false;

    // Not keys. Pause after a failed start: the first, doubled per further failure in a row, up to the cap.
    std::chrono::milliseconds firstRetryDelay{100};
    std::chrono::milliseconds maxRetryDelay{60000};
    // While starts keep failing for the same reason (and log is not restarts), one line says so this often.
    std::chrono::milliseconds failedStartReminder{60000};
    // Reap every child that ends, not only the app (set when running as process 1).
    bool reapOrphans = false;
    // How long an on_crash call may run before it is killed.
    std::chrono::milliseconds onCrashTimeout{kCrashCallTimeout};
    // The configuration file the settings were read from, as it was named.
    std::string configPath;
};

// What reading the configuration gave.
struct SettingsReading {
    // No value: a configuration error; nothing may be started.
    std::optional<Settings> settings;
    // For a configuration error: the one line to log, naming the file and what is wrong.
    std::string error;
    // Lines to log before going on (an unknown key, ...); there may be some also with an error.
    std::vector<std::string> warnings;
    // For an error: there is no configuration file at the path.
    bool fileMissing = false;
    // For an error: the system could not serve the read (out of descriptors or memory, an
    // input/output error); the file itself may be fine.
    bool systemFailure = false;
};

// The kind of value a key takes; each kind has one reader.
enum class KeyKind {
    Seconds,     // digits, optionally a point and 1 to 3 more ("0.5", "20"), at most 1000000
    Count,       // digits, at most 1000000
    Boolean,     // yes/no, true/false, 1/0, in any case
    SignalList,  // signal names separated by spaces or tabs, in any case, "SIG" allowed; at least one
    Signal,      // one signal name, as above, that a process can be sent (not KILL, STOP or CHLD)
    Choice,      // one of the key's words, in any case
    ExitCodes,   // exit codes 0-255 separated by spaces or tabs; at least one
    JoinedPath,  // a path, always joined under the configuration's directory (a leading "/" too); not empty
    Path,        // a path, used as it stands when it starts with "/", else joined like JoinedPath; not empty
};

// What a key gives when the file does not name it.
enum class KeyDefault {
    Value,      // its default text, read as if the file held it
    Described,  // what its default text describes (the reader knows each such rule)
    Required,   // nothing: a file without the key is an error
};

// One word of a Choice key and the value it stands for in its field.
struct KeyWord {
    const char* word;
    int value;
};

// Where a key's value goes: one field of Settings, of the type its kind reads.
using KeyTarget = std::variant<std::chrono::milliseconds Settings::*, unsigned Settings::*, bool Settings::*,
                               std::vector<int> Settings::*, std::string Settings::*, RestartPolicy Settings::*>;

// One key of section [CONFIG].
struct SettingKey {
    const char* name;  // as the documentation spells it; matched without regard to case
    KeyKind kind;
    KeyDefault defaultIs;
    const char* defaultText;  // the default as the README and the manual page write it ("required" for one)
    KeyTarget target;
    const char* meaning;          // one line
    std::vector<KeyWord> words{};  // a Choice key's words
};

// Every key of [CONFIG], in the order the documentation lists them: the one table that the reader, the
// warnings about unknown keys and the documentation's test follow.
//
// Adding a key: its field in Settings; its row here, in Settings.cpp; its row in the README's table of keys and
// its tag in the manual page's, each with the default as the row writes it; an entry for it (or a commented-out
// one) in doc/examples/Wendrel.cfg; and its cases in tests/Settings_test.cpp. tests/Examples_test.cpp names any
// document that lacks it. A default that is a rule rather than a value is applied after the table in the reader.
const std::vector<SettingKey>& settingKeys();

// Reads the configuration file at `configPath` (Wendrel.cfg beside the supervisor) into settings, each key of
// [CONFIG] as its row in settingKeys() says. Paths in it are joined under the directory of `configPath`. Every
// failure is a result: a file that is missing, unreadable, not a regular file, larger than 1 MiB or not UTF-8, or
// that another user could have written (see kt::readTextFromTrustedFile); no
// section [CONFIG], no or an empty app_path; a value that can not be read, or an empty path; restart_delay_max
// below restart_delay; an app_path naming the running supervisor itself. `arguments` is left empty.
//
// Keys match in any case, nothing around "=" is trimmed, and the first entry of a key counts. Signal lists never
// hold a signal that can not be caught or that the system sends about the process itself (KILL, STOP, CHLD, SEGV,
// TSTP, ...). Warnings: an entry of [CONFIG] with an unknown key (with a hint naming the known key it differs from
// only by spaces, or else the closest within two edits), and a known key given again. An entry whose key starts
// with "#" or ";" is a commented-out row, ignored without a warning.
SettingsReading readSettings(const std::string& configPath);

// The same for a configuration text already read; `configPath` names the file in messages, and its directory is
// where paths are joined. Does not look at the file system, except for the app_path check against the supervisor,
// and the warning for an app_path written as "/usr/bin/x" whose joined path does not exist but "/usr/bin/x" does.
SettingsReading settingsFromText(const std::string& text, const std::string& configPath);

}  // namespace wendrel
