// The supervisor's settings: every key of section [CONFIG] in Wendrel.cfg,
// read in one place into one typed struct, and the arguments it passes on.
#pragma once

#include <chrono>
#include <optional>
#include <string>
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
    // crash_directory, joined like app_path; by default "Wendrel" in the system's temporary directory.
    std::string crashDirectory;

    // restart_delay: pause between a non-zero end and the next start (0: at once).
    std::chrono::milliseconds restartDelay{0};
    // restart_delay_max: the delay doubles after each further non-zero end in a row up to this cap.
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
    // on_crash: empty = none; joined under the configuration's directory as app_path is.
    std::string onCrash;

    // Not keys. Pause after a failed start: the first, doubled per further failure in a row, up to the cap.
    std::chrono::milliseconds firstRetryDelay{100};
    std::chrono::milliseconds maxRetryDelay{60000};
    // Reap every child that ends, not only the app (set when running as process 1).
    bool reapOrphans = false;
};

// What reading the configuration gave.
struct SettingsReading {
    // No value: a configuration error; nothing may be started.
    std::optional<Settings> settings;
    // For a configuration error: the one line to log, naming the file and what is wrong.
    std::string error;
    // Lines to log before going on (an unknown key, ...); there may be some also with an error.
    std::vector<std::string> warnings;
};

// Reads the configuration file at `configPath` (Wendrel.cfg beside the supervisor) into settings. Paths in it are
// joined under the directory of `configPath`. Every failure is a result: a file that is missing, unreadable, not a
// regular file, larger than 1 MiB or not UTF-8; no section [CONFIG], no or an empty app_path; a value that can not
// be read; an app_path naming the running supervisor itself. `arguments` is left empty.
//
// Values, as the keys of [CONFIG] are read (keys in any case, nothing around "=" trimmed, the first entry wins):
// - seconds: digits, optionally a point and 1 to 3 more ("0.5", "20"), at most 1000000;
// - counts: digits, at most 1000000;
// - booleans: yes/no, true/false, 1/0 in any case; log: startup or restarts in any case;
// - stop_signals: signal names separated by spaces or tabs, in any case, "SIG" allowed ("TERM HUP", "sigusr1");
//   at least one; never one that can not be caught or that the system sends about the process itself (KILL,
//   STOP, CHLD, SEGV, TSTP, ...);
// - restart_delay_max below restart_delay, and an empty crash_directory, are errors.
// Warnings: an entry of [CONFIG] with an unknown key (with a hint when it differs from a known key only by spaces),
// and a known key given again (its first entry counts).
SettingsReading readSettings(const std::string& configPath);

// The same for a configuration text already read; `configPath` names the file in messages, and its directory is
// where paths are joined. Does not look at the file system, except for the app_path check against the supervisor.
SettingsReading settingsFromText(const std::string& text, const std::string& configPath);

}  // namespace wendrel
