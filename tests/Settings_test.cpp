// Tests of the settings reader: every key of [CONFIG] with its default, good
// and bad values, the warnings for keys no one reads, the checks on the file
// itself, and an app_path that names the running program.
#include "Settings.h"

#include "File.h"
#include "FileIdentity.h"
#include "Path.h"
#include "Signal.h"

#include "test_support.h"

#include <sys/stat.h>

#include <type_traits>
#include <variant>

namespace {

namespace fs = std::filesystem;
using test::TempDir;
using wendrel::Settings;
using wendrel::SettingsReading;

// The configuration file the text cases are read as; nothing is looked up there.
const std::string kConfig = "/opt/acme/Wendrel.cfg";
// Value errors, app_path errors and warnings all begin with this, so the tables below write only
// what follows it.
const std::string kPrefix = "configuration file " + kConfig + ": ";

// One setting rendered as text, by its key, as its row in the table says:
// milliseconds for durations, names for signals, yes/no for booleans, the
// word for a choice.
std::string field(const Settings& s, const std::string& key) {
    // The match is exact, so a key must be spelled as its row spells it, although the reader
    // itself takes keys in any case.
    for (const wendrel::SettingKey& row : wendrel::settingKeys()) {
        if (row.name != key) continue;
        // The row's target is a variant of pointers to members of Settings. The lambda is compiled
        // once for each member type, and the branches must be `if constexpr` because code for one
        // type would not compile for another. A new member type needs a branch here, or it lands
        // in the last one, which casts to int.
        return std::visit(
            [&](auto member) -> std::string {
                const auto& value = s.*member;
                using T = std::decay_t<decltype(value)>;
                // Raw milliseconds let the tables show rounding and scaling exactly: 1.05 seconds
                // must come out as "1050".
                if constexpr (std::is_same_v<T, std::chrono::milliseconds>) {
                    return std::to_string(value.count());
                } else if constexpr (std::is_same_v<T, std::string>) {
                    return value;
                } else if constexpr (std::is_same_v<T, std::vector<int>>) {
                    // Elements are joined by one blank in stored order, so the expected texts also
                    // check order and the removal of repeats: "255  3 3" must be stored as 255, 3
                    // and is rendered "255 3".
                    std::string list;
                    // Signals and exit codes are both vectors of int, so the type can not tell
                    // them apart and the row's kind decides. With a signal kind the number goes
                    // through signalName; with another kind, 130 stays "130".
                    for (int n : value)
                        list += (list.empty() ? "" : " ") +
                                (row.kind == wendrel::KeyKind::SignalList || row.kind == wendrel::KeyKind::Signal ? kt::signalName(n) : std::to_string(n));
                    return list;
                } else if constexpr (std::is_same_v<T, unsigned>) {
                    return std::to_string(value);
                } else {  // a boolean or a choice
                    // The first word with the value is returned, so where a row lists several
                    // words for one value, their order decides the text the tests see.
                    for (const wendrel::KeyWord& w : row.words)
                        if (w.value == static_cast<int>(value)) return w.word;
                    // This serves a boolean whose row lists no word for its value. A choice has no
                    // such fallback and fails below.
                    if constexpr (std::is_same_v<T, bool>) return value ? "yes" : "no";
                    // ADD_FAILURE records the failure and carries on. The ASSERT macros can not be
                    // used in this function, because they return without a value.
                    ADD_FAILURE() << "no word for " << key;
                    return "";
                }
            },
            row.target);
    }
    // Reached when no row has this name, for example after a key was renamed in the table but not
    // in a test.
    ADD_FAILURE() << "no key " << key;
    return "";
}

// A default the table writes as a value is what a file without the key gives,
// and what a file with the key set to that text gives.
TEST(Settings, EachDefaultIsTheValueItsRowWrites) {
    // app_path has to be there, since a configuration without it is refused before any default
    // could be compared.
    const std::string base = "[CONFIG]\napp_path=bin/app\n";
    const SettingsReading without = wendrel::settingsFromText(base, kConfig);
    // The optional is dereferenced in the loop, so the test must stop here when the base text is
    // refused.
    ASSERT_TRUE(without.settings) << without.error;
    for (const wendrel::SettingKey& key : wendrel::settingKeys()) {
        // Rows whose default is described, not written, have no text to feed back. Their defaults
        // are the first rows of the table in the next test.
        if (key.defaultIs != wendrel::KeyDefault::Value) continue;
        const std::string line = std::string(key.name) + "=" + key.defaultText;
        // The default goes through the same parser as a user's value, so a default text the reader
        // would refuse also shows up here.
        const SettingsReading with = wendrel::settingsFromText(base + line + "\n", kConfig);
        ASSERT_TRUE(with.settings) << line << ": " << with.error;
        // Two parsed fields are compared, not the field with the text: a default written as "0.5"
        // would be compared as 500 with 500.
        EXPECT_EQ(field(*without.settings, key.name), field(*with.settings, key.name)) << line;
    }
}

// Each row is read as a configuration of its own after a valid app_path. A good row names the
// field to look at and its rendered value; a bad row leaves the key empty, because a refused text
// gives no settings to look into.
TEST(Settings, EachKeyReadsItsDefaultGoodValuesAndRefusesBadOnes) {
    // This default depends on the machine, so it is computed here instead of being written into
    // the table.
    const std::string systemCrashDirectory = kt::joinPathWithComponent(kt::systemTemporaryDirectory(), "Wendrel");
    struct Case {
        // May hold several rows split by a newline, which is how one key is tested against
        // another, or empty, which tests a default.
        std::string lines;  // rows after "[CONFIG]" and "app_path=bin/app"
        std::string key;
        std::string expected;  // the field, or after kPrefix the error
        // Defaults to false, so that good rows can leave it out.
        bool error = false;
    };
    const bool bad = true;
    // Some rows sit just at or past a limit. 1000000 seconds is 1000000000 ms and is taken, while
    // 1000000.001, one millisecond more, is refused. 18446744073709551617 is 2^64 + 1, which would
    // wrap to 1 in 64 bits; it must be reported as too large, not read as 1. "007" is decimal 7. A
    // value with a blank or tab at its edge gets the extra remark about spaces when it is refused,
    // and the tab is shown as \x09. Lists allow blanks at the edges, so " 255 3 " style values are
    // good.
    const Case cases[] = {
        // The defaults the table describes rather than writes (the others: see below).
        {"", "app_path", "/opt/acme/bin/app"},
        {"", "restart_delay_max", "0"},
        {"", "crash_directory", systemCrashDirectory},
        {"", "status_file", ""},
        {"", "on_crash", ""},

        // Seconds: whole, up to three decimals, leading zeros, the bound.
        {"restart_delay=1", "restart_delay", "1000"},
        {"restart_delay=0.5", "restart_delay", "500"},
        {"restart_delay=1.05", "restart_delay", "1050"},
        {"restart_delay=0.001", "restart_delay", "1"},
        {"restart_delay=007", "restart_delay", "7000"},
        {"restart_delay=1000000", "restart_delay", "1000000000"},
        {"restart_delay=1000000.000", "restart_delay", "1000000000"},
        {"restart_delay=fast", "", "restart_delay=fast: not a number of seconds", bad},
        {"restart_delay=", "", "restart_delay=: not a number of seconds", bad},
        {"restart_delay=-1", "", "restart_delay=-1: not a number of seconds", bad},
        {"restart_delay=+1", "", "restart_delay=+1: not a number of seconds", bad},
        {"restart_delay=.5", "", "restart_delay=.5: not a number of seconds", bad},
        {"restart_delay=1.", "", "restart_delay=1.: not a number of seconds", bad},
        {"restart_delay=1,5", "", "restart_delay=1,5: not a number of seconds", bad},
        {"restart_delay=1e3", "", "restart_delay=1e3: not a number of seconds", bad},
        {"restart_delay=1s", "", "restart_delay=1s: not a number of seconds", bad},
        {"restart_delay=0.0005", "", "restart_delay=0.0005: more than 3 decimals: seconds count to the millisecond",
         bad},
        {"restart_delay=1000000.001", "", "restart_delay=1000000.001: more than 1000000 seconds", bad},
        {"restart_delay=99999999999999999999999", "",
         "restart_delay=99999999999999999999999: more than 1000000 seconds", bad},
        {"restart_delay= 1", "", "restart_delay= 1: not a number of seconds (spaces around '=' are part of the value)",
         bad},
        {"restart_delay=1\t", "",
         "restart_delay=1\\x09: not a number of seconds (spaces around '=' are part of the value)", bad},

        // restart_delay_max follows restart_delay unless given, and is not below it.
        {"restart_delay=2", "restart_delay_max", "2000"},
        {"restart_delay=1\nrestart_delay_max=60", "restart_delay_max", "60000"},
        {"restart_delay_max=60", "restart_delay", "0"},
        {"restart_delay=2\nrestart_delay_max=2", "restart_delay_max", "2000"},
        {"restart_delay=2\nrestart_delay_max=1.5", "", "restart_delay_max=1.5: less than restart_delay=2", bad},
        {"restart_delay_max=soon", "", "restart_delay_max=soon: not a number of seconds", bad},

        {"restart_reset_after=0", "restart_reset_after", "0"},
        {"restart_reset_after=3600", "restart_reset_after", "3600000"},
        {"restart_reset_after=long", "", "restart_reset_after=long: not a number of seconds", bad},

        // Counts: whole numbers up to 1,000,000.
        {"max_restarts=20", "max_restarts", "20"},
        {"max_restarts=1000000", "max_restarts", "1000000"},
        {"max_restarts=many", "", "max_restarts=many: not a whole number", bad},
        {"max_restarts=1.5", "", "max_restarts=1.5: not a whole number", bad},
        {"max_restarts=-1", "", "max_restarts=-1: not a whole number", bad},
        {"max_restarts=", "", "max_restarts=: not a whole number", bad},
        {"max_restarts=1000001", "", "max_restarts=1000001: more than 1000000", bad},
        {"max_restarts=18446744073709551617", "", "max_restarts=18446744073709551617: more than 1000000", bad},
        {"max_reports=0", "max_reports", "0"},
        {"max_reports=5", "max_reports", "5"},
        {"max_reports=lots", "", "max_reports=lots: not a whole number", bad},

        // Stop signals: names in any case, "SIG" allowed, any number of blanks, repeats once.
        {"stop_signals=HUP", "stop_signals", "HUP"},
        {"stop_signals=term  usr1", "stop_signals", "TERM USR1"},
        {"stop_signals=\tSIGTERM SigInt ", "stop_signals", "TERM INT"},
        {"stop_signals=TERM TERM", "stop_signals", "TERM"},
        {"stop_signals=TERM KILL", "", "stop_signals=TERM KILL: KILL can not be a stop signal", bad},
        {"stop_signals=sigstop", "", "stop_signals=sigstop: STOP can not be a stop signal", bad},
        {"stop_signals=CHLD", "", "stop_signals=CHLD: CHLD can not be a stop signal", bad},
        {"stop_signals=SEGV", "", "stop_signals=SEGV: SEGV can not be a stop signal", bad},
        {"stop_signals=TSTP", "", "stop_signals=TSTP: TSTP can not be a stop signal", bad},
        {"stop_signals=TERM FOO", "", "stop_signals=TERM FOO: FOO is not a signal name", bad},
        {"stop_signals=15", "", "stop_signals=15: 15 is not a signal name", bad},
        {"stop_signals=SIG", "", "stop_signals=SIG: SIG is not a signal name", bad},
        {"stop_signals=TERM,INT", "", "stop_signals=TERM,INT: TERM,INT is not a signal name", bad},
        {"stop_signals=", "", "stop_signals=: no signal named; at least one is needed, such as TERM", bad},
        {"stop_signals=  ", "", "stop_signals=  : no signal named; at least one is needed, such as TERM", bad},

        {"stop_timeout=20", "stop_timeout", "20000"},
        {"stop_timeout=soon", "", "stop_timeout=soon: not a number of seconds", bad},

        // Booleans, in any case.
        {"process_group=yes", "process_group", "yes"},
        {"process_group=TRUE", "process_group", "yes"},
        {"process_group=1", "process_group", "yes"},
        {"process_group=No", "process_group", "no"},
        {"process_group=false", "process_group", "no"},
        {"process_group=0", "process_group", "no"},
        {"process_group=maybe", "", "process_group=maybe: not yes or no (yes/no, true/false or 1/0)", bad},
        {"process_group=on", "", "process_group=on: not yes or no (yes/no, true/false or 1/0)", bad},
        {"process_group=", "", "process_group=: not yes or no (yes/no, true/false or 1/0)", bad},

        {"log=restarts", "log", "restarts"},
        {"log=Restarts", "log", "restarts"},
        {"log=startup", "log", "startup"},
        {"log=verbose", "", "log=verbose: not startup or restarts", bad},

        {"restart=always", "restart", "always"},
        {"restart=NEVER", "restart", "never"},
        {"restart=On-Failure", "restart", "on-failure"},
        {"restart=on_failure", "", "restart=on_failure: not on-failure, always or never", bad},
        {"restart=", "", "restart=: not on-failure, always or never", bad},

        {"instance=one", "instance", "one"},
        {"instance=ANY", "instance", "any"},
        {"instance=yes", "", "instance=yes: not any or one", bad},
        {"supervisor_death=keep", "supervisor_death", "keep"},
        {"supervisor_death=Stop", "supervisor_death", "stop"},
        {"supervisor_death=no", "", "supervisor_death=no: not stop or keep", bad},
        {"restart=always ", "", "restart=always : not on-failure, always or never (spaces around '=' are part of the value)", bad},

        // Exit codes 0-255, in any order, repeats once.
        {"clean_exit_codes=0 130 143", "clean_exit_codes", "0 130 143"},
        {"clean_exit_codes=\t255  3 3 ", "clean_exit_codes", "255 3"},
        {"clean_exit_codes=007", "clean_exit_codes", "7"},
        {"clean_exit_codes=0 256", "", "clean_exit_codes=0 256: 256 is not an exit code (0 to 255)", bad},
        {"clean_exit_codes=-1", "", "clean_exit_codes=-1: -1 is not an exit code (0 to 255)", bad},
        {"clean_exit_codes=0,130", "", "clean_exit_codes=0,130: 0,130 is not an exit code (0 to 255)", bad},
        {"clean_exit_codes=99999999999999999999", "",
         "clean_exit_codes=99999999999999999999: 99999999999999999999 is not an exit code (0 to 255)", bad},
        {"clean_exit_codes=", "", "clean_exit_codes=: no exit code named; at least one is needed, such as 0", bad},

        // Paths are joined under the configuration's directory; crash_directory and status_file
        // starting with "/" are used as they stand, app_path and on_crash never.
        {"crash_directory=crashes", "crash_directory", "/opt/acme/crashes"},
        {"crash_directory=/var/crash", "crash_directory", "/var/crash"},
        {"crash_directory=", "", "crash_directory in section [CONFIG] is empty", bad},
        {"status_file=run/acme.prom", "status_file", "/opt/acme/run/acme.prom"},
        {"status_file=/run/acme/wendrel.prom", "status_file", "/run/acme/wendrel.prom"},
        {"status_file=", "", "status_file in section [CONFIG] is empty", bad},
        {"status_interval=0", "status_interval", "0"},
        {"status_interval=1", "status_interval", "1000"},
        {"status_interval=often", "", "status_interval=often: not a number of seconds", bad},
        {"on_crash=bin/upload", "on_crash", "/opt/acme/bin/upload"},
        {"on_crash=/usr/bin/upload", "on_crash", "/opt/acme/usr/bin/upload"},
        {"on_crash=", "", "on_crash in section [CONFIG] is empty", bad},

        {"watchdog_timeout=30", "watchdog_timeout", "30000"},
        {"watchdog_timeout=0.25", "watchdog_timeout", "250"},
        {"watchdog_timeout=30s", "", "watchdog_timeout=30s: not a number of seconds", bad},
        {"watchdog_timeout=-1", "", "watchdog_timeout=-1: not a number of seconds", bad},
        {"watchdog_timeout=", "", "watchdog_timeout=: not a number of seconds", bad},
        {"watchdog_signal=TERM", "watchdog_signal", "TERM"},
        {"watchdog_signal=sigkill", "watchdog_signal", "KILL"},
        {"watchdog_signal=Quit", "watchdog_signal", "QUIT"},
        {"watchdog_signal=USR1", "watchdog_signal", "USR1"},
        {"watchdog_signal=STOP", "", "watchdog_signal=STOP: STOP does not end an app", bad},
        {"watchdog_signal=SIGCONT", "", "watchdog_signal=SIGCONT: CONT does not end an app", bad},
        {"watchdog_signal=chld", "", "watchdog_signal=chld: CHLD does not end an app", bad},
        {"watchdog_signal=WINCH", "", "watchdog_signal=WINCH: WINCH does not end an app", bad},
        {"watchdog_signal=6", "", "watchdog_signal=6: 6 is not a signal name", bad},
        {"watchdog_signal=ABRT KILL", "", "watchdog_signal=ABRT KILL: ABRT KILL is not a signal name", bad},
        {"watchdog_signal= ABRT", "",
         "watchdog_signal= ABRT:  ABRT is not a signal name (spaces around '=' are part of the value)", bad},
        {"watchdog_signal=", "", "watchdog_signal=: no signal named; one is needed, such as ABRT", bad},
        {"ready=notify", "ready", "notify"},
        {"ready=Started", "ready", "started"},
        {"ready=yes", "", "ready=yes: not started or notify", bad},
        {"ready=", "", "ready=: not started or notify", bad},
        {"start_timeout=90", "start_timeout", "90000"},
        {"start_timeout=0.5", "start_timeout", "500"},
        {"start_timeout=never", "", "start_timeout=never: not a number of seconds", bad},
        {"start_timeout=1000001", "", "start_timeout=1000001: more than 1000000 seconds", bad},

        // Keys in any case; the first entry of a key counts; a long value is cut in the message.
        {"RESTART_DELAY=3", "restart_delay", "3000"},
        {"restart_delay=3\nrestart_delay=fast", "restart_delay", "3000"},
        {"log=" + std::string(200, 'x'), "", "log=" + std::string(100, 'x') + "...: not startup or restarts", bad},
    };
    for (const Case& c : cases) {
        // Adds the row's text to each failure below, without which a failure would not tell which
        // of the many rows it came from.
        SCOPED_TRACE(c.lines);
        // The fixed app_path comes first and is valid, so an error can only stem from the row's
        // own lines.
        const SettingsReading reading =
            wendrel::settingsFromText("[CONFIG]\napp_path=bin/app\n" + c.lines + "\n", kConfig);
        // The whole message is compared, prefix included. Changing the wording of an error in the
        // reader means changing its row here.
        if (c.error) {
            EXPECT_FALSE(reading.settings.has_value());
            EXPECT_EQ(reading.error, kPrefix + c.expected);
        } else {
            // ASSERT, because the lines below dereference the settings. A good row that is refused
            // therefore ends the test, and the rows after it are not tried.
            ASSERT_TRUE(reading.settings.has_value()) << reading.error;
            // On success the error stays empty, so a caller may go by either member.
            EXPECT_EQ(reading.error, "");
            EXPECT_EQ(field(*reading.settings, c.key), c.expected) << c.key;
            // None of the keys in the table may put anything into the arguments.
            EXPECT_TRUE(reading.settings->arguments.empty());
        }
    }
}

// An empty error in a row means the text must be read. The rows show that app_path counts only
// inside the section, that "app_path " with a blank is another key, that section and key names
// match in any case, and that an empty app_path is reported ahead of a bad restart_delay in the
// same text.
TEST(Settings, AppPathErrorsKeepTheirWording) {
    struct Case {
        const char* text;
        std::string error;
    } cases[] = {
        {"[OTHER]\napp_path=bin/app\n", "no section [CONFIG]"},
        {"app_path=bin/app\n[CONFIG]\n", "no key app_path in section [CONFIG]"},
        {"[CONFIG]\napp_path = bin/app\n", "no key app_path in section [CONFIG]"},
        {"[CONFIG]\napp_path=\n", "app_path in section [CONFIG] is empty"},
        {"[CONFIG]\napp_path=\nrestart_delay=fast\n", "app_path in section [CONFIG] is empty"},
        {"[config]\nAPP_PATH=/usr/bin/app\n", ""},
    };
    for (const Case& c : cases) {
        const SettingsReading reading = wendrel::settingsFromText(c.text, kConfig);
        EXPECT_EQ(reading.error, c.error.empty() ? "" : kPrefix + c.error) << c.text;
        // The error text and the settings must agree: settings are there exactly when the expected
        // error is empty.
        EXPECT_EQ(reading.settings.has_value(), c.error.empty()) << c.text;
    }
    // A configuration named without a directory gives nothing to join under, so app_path stays
    // "x", with no "./" or "/" put before it.
    EXPECT_EQ(wendrel::settingsFromText("[CONFIG]\napp_path=x\n", "Wendrel.cfg").settings->appPath, "x");
}

// A warning never stops the reading here: each row of the table must still give settings. Warnings
// come in the order of the entries in the text, and an empty list demands silence.
TEST(Settings, EntriesNoKeyReadsAreWarnedAbout) {
    using Warnings = std::vector<std::string>;
    const std::string hint = "; did you mean ";
    // The leading question mark ends the "did you mean" phrase; this tail is added when the key
    // differs from a known one by blanks, as in "max_ restarts".
    const std::string spaces = "? spaces around '=' are part of the key";
    // Misspelt keys get a hint up to two edits away. "restart_dealy" has two letters changed
    // against restart_delay and gets one; "rest" lacks three letters of restart and gets none, and
    // neither does "restart_delay_maximum", four letters longer than restart_delay_max. For a
    // repeated key, the warning shows the later spelling first, then the entry that counts with
    // its value.
    struct Case {
        std::string lines;  // rows after "[CONFIG]"
        Warnings warnings;  // each after kPrefix
    } cases[] = {
        {"app_path=a\n; a comment\nplain row\n", {}},
        {"app_path=a\ncolour=blue\n", {"unknown key \"colour\" in section [CONFIG] ignored"}},
        {"app_path=a\n=x\n", {"unknown key \"\" in section [CONFIG] ignored"}},
        {"app_path=a\n restart_delay=1\nRestart_Delay =2\n",
         {"unknown key \" restart_delay\" in section [CONFIG] ignored" + hint + "restart_delay" + spaces,
          "unknown key \"Restart_Delay \" in section [CONFIG] ignored" + hint + "restart_delay" + spaces}},
        {"app_path=a\nmax_ restarts=1\n",
         {"unknown key \"max_ restarts\" in section [CONFIG] ignored" + hint + "max_restarts" + spaces}},
        {"app_path=a\nrestart_delay=1\nRESTART_DELAY=2\n",
         {"RESTART_DELAY is given again in section [CONFIG]; the first entry, restart_delay=1, counts"}},
        // Keys of other sections are not ours to judge.
        {"app_path=a\n[OTHER]\ncolour=blue\n", {}},
        // A key starting with "#" or ";" is a commented-out entry.
        {"app_path=a\n#max_restarts=5\n;restart=always\n# log = restarts\n#app_path=b\n", {}},
        {"app_path=a\n #max_restarts=5\n", {"unknown key \" #max_restarts\" in section [CONFIG] ignored; a commented-out entry starts its row with # or ;"}},
        // A misspelt key: the closest known one within two edits, the first of equals.
        {"app_path=a\nrestart_dealy=2\n",
         {"unknown key \"restart_dealy\" in section [CONFIG] ignored" + hint + "restart_delay?"}},
        {"app_path=a\nMAX_RESTART=3\nrestarts=always\nstatusfile=x\nlogs=restarts\nclean_exit_code=1\n",
         {"unknown key \"MAX_RESTART\" in section [CONFIG] ignored" + hint + "max_restarts?",
          "unknown key \"restarts\" in section [CONFIG] ignored" + hint + "restart?",
          "unknown key \"statusfile\" in section [CONFIG] ignored" + hint + "status_file?",
          "unknown key \"logs\" in section [CONFIG] ignored" + hint + "log?",
          "unknown key \"clean_exit_code\" in section [CONFIG] ignored" + hint + "clean_exit_codes?"}},
        {"app_path=a\nrestart_delay_mx=2\nrestart_delya_max=2\n",
         {"unknown key \"restart_delay_mx\" in section [CONFIG] ignored" + hint + "restart_delay_max?",
          "unknown key \"restart_delya_max\" in section [CONFIG] ignored" + hint + "restart_delay_max?"}},
        {"app_path=a\nwatchdog_timout=5\nstart_timeuot=5\nwatchdog_signals=ABRT\n",
         {"unknown key \"watchdog_timout\" in section [CONFIG] ignored" + hint + "watchdog_timeout?",
          "unknown key \"start_timeuot\" in section [CONFIG] ignored" + hint + "start_timeout?",
          "unknown key \"watchdog_signals\" in section [CONFIG] ignored" + hint + "watchdog_signal?"}},
        // A key that does nothing with the others as they are.
        {"app_path=a\nstart_timeout=5\n",
         {"start_timeout=5 has no effect without ready=notify: a run is ready once started"}},
        {"app_path=a\nstart_timeout=5\nready=notify\n", {}},
        {"app_path=a\nrestart_delay_maximum=2\nrest=1\n",
         {"unknown key \"restart_delay_maximum\" in section [CONFIG] ignored",
          "unknown key \"rest\" in section [CONFIG] ignored"}},
    };
    for (const Case& c : cases) {
        // Unlike in the table above, app_path is not added here; each row brings its own.
        const SettingsReading reading = wendrel::settingsFromText("[CONFIG]\n" + c.lines, kConfig);
        // EXPECT is enough, since the settings are not looked into, and the warnings are still
        // compared when a row is refused.
        EXPECT_TRUE(reading.settings.has_value()) << c.lines;
        Warnings expected;
        for (const std::string& w : c.warnings) expected.push_back(kPrefix + w);
        // Comparing whole vectors checks number, order and wording at once, so an additional
        // warning fails a row just as a lost one does.
        EXPECT_EQ(reading.warnings, expected) << c.lines;
    }

    // A commented-out app_path is no app_path.
    EXPECT_EQ(wendrel::settingsFromText("[CONFIG]\n#app_path=bin/app\n", kConfig).error,
              kPrefix + "no key app_path in section [CONFIG]");

    // An app_path hidden by spaces is an error, and the warning says why.
    const SettingsReading spaced = wendrel::settingsFromText("[CONFIG]\napp_path =bin/app\n", kConfig);
    // With the blank the key reads "app_path ", so the real app_path counts as absent.
    EXPECT_EQ(spaced.error, kPrefix + "no key app_path in section [CONFIG]");
    // Warnings are filled in even when the reading fails. A caller that printed the error alone
    // would hide the reason for it.
    EXPECT_EQ(spaced.warnings,
              Warnings{kPrefix + "unknown key \"app_path \" in section [CONFIG] ignored" + hint + "app_path" + spaces});
}

// Configuration files in a fresh directory, read with readSettings.
class SettingsFile : public ::testing::Test {
protected:
    // Returned as a string because the expected messages are put together from it.
    std::string path(const std::string& name) const { return dir / name; }

    // The error reading `name` gives, after "cannot read configuration file <path>: ".
    std::string readError(const std::string& name) const {
        // The name is resolved by path() both for the reading and for the prefix, so the message
        // must repeat the path exactly as it was passed in.
        const SettingsReading reading = wendrel::readSettings(path(name));
        EXPECT_FALSE(reading.settings.has_value()) << name;
        const std::string prefix = "cannot read configuration file " + path(name) + ": ";
        // A message with another beginning is handed back whole and marked, so the caller's
        // comparison fails and shows it. Comparing with a message shorter than the prefix is fine:
        // it just differs.
        if (reading.error.compare(0, prefix.size(), prefix) != 0) return "unexpected: " + reading.error;
        return reading.error.substr(prefix.size());
    }

    // googletest builds a new fixture object for each test, so each has its own directory and
    // names such as Wendrel.cfg can not clash between tests.
    TempDir dir;
};

TEST_F(SettingsFile, ReadsARegularFileOrALinkToOne) {
    fs::create_directory(dir / "etc");
    // The text starts with a UTF-8 byte order mark. It must be dropped before the rows are parsed,
    // or the first row would not be the header [CONFIG] and app_path would be lost.
    test::writeFile(dir / "etc/real.cfg", "\xEF\xBB\xBF[CONFIG]\napp_path=bin/app\nrestart_delay=2\n");
    // The link lies one level above its target so that the two possible results differ: bin/app
    // beside the link, or etc/bin/app beside the real file.
    fs::create_symlink(dir / "etc/real.cfg", dir / "Wendrel.cfg");
    const SettingsReading reading = wendrel::readSettings(path("Wendrel.cfg"));
    ASSERT_TRUE(reading.settings.has_value()) << reading.error;
    // Joined under the directory of the path read, not of the link's target.
    EXPECT_EQ(reading.settings->appPath, path("bin/app"));
    EXPECT_EQ(reading.settings->restartDelay.count(), 2000);
}

// app_path is joined under the configuration's directory even when it starts with "/". This test
// covers the advice given when the joined path is missing but the path as written is there.
TEST_F(SettingsFile, AnAppPathFromTheRootThatOnlyExistsAsWrittenIsWarnedAbout) {
    const std::string system = dir / "usr/bin/tool";  // a system binary, outside the configuration's directory
    fs::create_directories(dir / "usr/bin");
    // An empty file will do, since the warning turns on whether the path exists and nothing is
    // run.
    test::writeFile(system, "");
    fs::create_directory(dir / "app");
    test::writeFile(dir / "app/Wendrel.cfg", "[CONFIG]\napp_path=" + system + "\n");
    const SettingsReading reading = wendrel::readSettings(path("app/Wendrel.cfg"));
    ASSERT_TRUE(reading.settings.has_value()) << reading.error;
    // With D for the test's directory, app_path is D/usr/bin/tool and the configuration is in
    // D/app, so the result is D/app followed by D/usr/bin/tool. The warning only advises; it does
    // not change the path.
    EXPECT_EQ(reading.settings->appPath, path("app") + system);  // still joined
    // Must hold before the first element is read below.
    ASSERT_EQ(reading.warnings.size(), 1u);
    // The suggested link takes the last part of app_path as its name, "tool", and lies beside the
    // configuration, so that the short app_path=tool then leads to the wanted program.
    EXPECT_EQ(reading.warnings[0], "configuration file " + path("app/Wendrel.cfg") + ": app_path=" + system +
                                       " is joined under the configuration's directory: " + path("app") + system +
                                       " does not exist, but " + system +
                                       " does; to run it, make a symbolic link beside the configuration (ln -s " +
                                       system + " " + path("app/tool") + ") and set app_path=tool");
    // Once the joined path is there (the link made), or when the path as written is not, nothing is said.
    fs::create_directories(path("app") + dir.path().string() + "/usr/bin");
    // Now the joined path exists too, and the unchanged configuration must be read without a
    // warning.
    test::writeFile(path("app") + system, "");
    EXPECT_TRUE(wendrel::readSettings(path("app/Wendrel.cfg")).warnings.empty());
    // Missing in both places: there is no other file to point to, so a link would not help.
    test::writeFile(dir / "app/Wendrel.cfg", "[CONFIG]\napp_path=/no/such/tool\n");
    EXPECT_TRUE(wendrel::readSettings(path("app/Wendrel.cfg")).warnings.empty());
}

// The file could be read and only a value is bad, so the message begins with "configuration file",
// not with the "cannot read" that readError expects.
TEST_F(SettingsFile, ValueErrorsNameTheFile) {
    test::writeFile(dir / "Wendrel.cfg", "[CONFIG]\napp_path=bin/app\nprocess_group=maybe\n");
    EXPECT_EQ(wendrel::readSettings(path("Wendrel.cfg")).error,
              "configuration file " + path("Wendrel.cfg") +
                  ": process_group=maybe: not yes or no (yes/no, true/false or 1/0)");
}

TEST_F(SettingsFile, RefusesWhatIsNotASmallRegularUtf8File) {
    const std::string valid = "[CONFIG]\napp_path=bin/app\n";
    // Padded with newlines, which add blank rows and no entries: the valid text has 26 bytes, so
    // 1048550 newlines bring it to exactly 1048576.
    test::writeFile(dir / "exact.cfg", valid + std::string(1024 * 1024 - valid.size(), '\n'));
    EXPECT_TRUE(wendrel::readSettings(path("exact.cfg")).settings.has_value()) << "exactly 1 MiB is read";
    // One byte past the limit, so the two files together pin the bound to the byte.
    test::writeFile(dir / "large.cfg", valid + std::string(1024 * 1024 + 1 - valid.size(), '\n'));
    EXPECT_EQ(readError("large.cfg"), "larger than 1 MiB");

    // This and the directory case carry the system's own error text, for ENOENT and EISDIR.
    EXPECT_EQ(readError("missing.cfg"), "No such file or directory");
    fs::create_directory(dir / "directory.cfg");
    EXPECT_EQ(readError("directory.cfg"), "Is a directory");
    // 0xE9 is an accented e in Latin-1. In UTF-8 it opens a sequence of three bytes, and the
    // newline after it can not continue one, so the text is invalid.
    test::writeFile(dir / "latin1.cfg", "[CONFIG]\napp_path=caf\xE9\n");
    EXPECT_EQ(readError("latin1.cfg"), "not valid UTF-8");

    // A FIFO with no writer would block a plain open, and a read for ever.
    ASSERT_EQ(::mkfifo(path("fifo.cfg").c_str(), 0600), 0);
    // The kind of file has to be found out without waiting for a writer. A reader that lost this
    // would hang the test here instead of failing it.
    EXPECT_EQ(readError("fifo.cfg"), "not a regular file (a FIFO)");
    // A device that never ends would be read until memory runs out.
    if (fs::exists("/dev/zero")) {
        // The link gives the device a name inside the test's directory, where readError looks. It
        // also shows that the type that counts is the one of the link's target.
        fs::create_symlink("/dev/zero", dir / "zero.cfg");
        EXPECT_EQ(readError("zero.cfg"), "not a regular file (a character device)");
    }
    fs::create_symlink(dir / "nowhere", dir / "dangling.cfg");
    // The link itself exists; the error is that of its missing target, the same as for a missing
    // file.
    EXPECT_EQ(readError("dangling.cfg"), "No such file or directory");
}

// Whoever can write the configuration chooses the program that is run, so owner and mode are
// checked for the file, for its directory and for a link. Each row sets up one combination and
// gives the refusal expected, or none.
TEST_F(SettingsFile, RefusesAConfigurationAnotherUserCouldHaveWritten) {
    // Root must be avoided as well, because files owned by root are accepted.
    const uid_t other = ::geteuid() == 65534 ? 65533 : 65534;  // neither us nor root
    const std::string self = std::to_string(::geteuid());
    // The common end of the refusals about ownership; the rows put before it what is owned: the
    // file, its directory or the link.
    const std::string notOurs = "owned by uid " + std::to_string(other) + ", neither this user (uid " + self + ") nor root";
    // A good configuration elsewhere, for the links.
    fs::create_directory(dir / "real");
    // This file and its directory are fine by themselves, so a refusal in a link case comes from
    // the link.
    test::writeFile(dir / "real/Wendrel.cfg", "[CONFIG]\napp_path=bin/app\n");
    struct Case {
        const char* what;
        // In a sticky directory only the owner of an entry, of the directory, or root can remove
        // or rename it. That is why 01777 is accepted where 0777 is not.
        unsigned directoryMode;
        unsigned fileMode;  // 0: the configuration is a link to real/Wendrel.cfg
        bool othersDirectory, othersFile;  // owned by `other`: the link itself when fileMode is 0
        std::string refusal;  // after "refused: ", with {dir} for the directory; empty: read
    } cases[] = {
        {"ours", 0755, 0644, false, false, ""},
        {"group-writable", 0775, 0664, false, false, ""},
        {"in a sticky directory anyone can write", 01777, 0644, false, false, ""},
        {"our link in a sticky directory", 01777, 0, false, false, ""},
        {"writable by others", 0755, 0666, false, false, "it is writable by others (mode 0666)"},
        {"in a directory anyone can write", 0777, 0644, false, false,
         "its directory {dir} is writable by others and not sticky (mode 0777)"},
        {"owned by another user", 0755, 0644, false, true, "it is " + notOurs},
        {"in another user's directory", 0755, 0644, true, false, "its directory {dir} is " + notOurs},
        {"in another user's sticky directory", 01777, 0644, true, false, "its directory {dir} is " + notOurs},
        {"another user's link in a sticky directory", 01777, 0, false, true, "it is a symbolic link " + notOurs},
    };
    bool skipped = false;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh directory for each row keeps the modes and owners of one case out of the next.
        const std::string directory = dir / ("case" + std::to_string(++n));
        const std::string config = directory + "/Wendrel.cfg";
        fs::create_directory(directory);
        if (c.fileMode) {
            test::writeFile(config, "[CONFIG]\napp_path=bin/app\n");
            // Set with chmod because the umask would take bits away from a mode asked for at
            // creation, such as the write bit for others in 0666.
            ASSERT_EQ(::chmod(config.c_str(), c.fileMode), 0);
        } else {
            // No chmod for a link: it would follow the link and change real/Wendrel.cfg, which the
            // other link cases share.
            fs::create_symlink(dir / "real/Wendrel.cfg", config);
        }
        ASSERT_EQ(::chmod(directory.c_str(), c.directoryMode), 0);
        // lchown changes the link itself, where chown would give away its target. A group of -1
        // leaves the group as it is. Each call is made only if its flag is set, so rows about our
        // own files never get here as failures.
        if ((c.othersFile && ::lchown(config.c_str(), other, static_cast<gid_t>(-1)) != 0) ||
            (c.othersDirectory && ::chown(directory.c_str(), other, static_cast<gid_t>(-1)) != 0)) {
            // The remaining rows still run; the skip is reported once, after the loop.
            skipped = true;  // only root gives files away
            continue;
        }
        const SettingsReading reading = wendrel::readSettings(config);
        if (c.refusal.empty()) {
            EXPECT_TRUE(reading.settings.has_value()) << reading.error;
            continue;
        }
        std::string refusal = c.refusal;
        // 5 is the length of "{dir}". Each row has it at most once, so one replacement is enough,
        // and rows without it stay as they are.
        if (const std::size_t at = refusal.find("{dir}"); at != std::string::npos) refusal.replace(at, 5, directory);
        EXPECT_FALSE(reading.settings.has_value());
        EXPECT_EQ(reading.error, "configuration file " + config + " refused: " + refusal +
                                     "; another user could choose the app it runs");
    }
    // Comes last, so the cases that need no root have been checked by then. A failure among them
    // still makes the test fail, not skip.
    if (skipped) GTEST_SKIP() << "files owned by another user need root to make; those cases were skipped";
}

// The running program is recognised by the file it is, not by its name: bin/self shares no name
// with the binary it links to.
TEST_F(SettingsFile, AnAppPathNamingTheRunningProgramIsAnError) {
    // In this test the running program is the test binary: a link to it
    // stands for an app_path that names the supervisor itself.
    fs::create_directory(dir / "bin");
    fs::create_symlink(SETTINGS_TEST_BINARY, dir / "bin/self");
    // A different program reached in the same way, through a link, shows that links as such are
    // not refused.
    fs::create_symlink(WENDREL_BINARY, dir / "bin/other");
    test::writeFile(dir / "self.cfg", "[CONFIG]\napp_path=bin/self\n");
    test::writeFile(dir / "other.cfg", "[CONFIG]\napp_path=bin/other\n");
    test::writeFile(dir / "missing.cfg", "[CONFIG]\napp_path=bin/missing\n");

    const SettingsReading self = wendrel::readSettings(path("self.cfg"));
    // The binary is asked about directly. If even that is not recognised, the refusal below can
    // not be expected, and the rest of the test is skipped.
    if (!kt::isRunningExecutable(SETTINGS_TEST_BINARY)) GTEST_SKIP() << "this system does not tell its executable";
    EXPECT_FALSE(self.settings.has_value());
    // The message shows app_path as written in the file, not the joined path.
    EXPECT_EQ(self.error, "configuration file " + path("self.cfg") + ": app_path=bin/self names Wendrel itself");
    // Another program, and an app that is not there (yet), are for the loop to start.
    EXPECT_TRUE(wendrel::readSettings(path("other.cfg")).settings.has_value());
    // A missing app must not make the configuration invalid, as it may be installed later.
    EXPECT_TRUE(wendrel::readSettings(path("missing.cfg")).settings.has_value());
}

}  // namespace
