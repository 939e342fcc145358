// The shipped examples agree with the program: the commented Wendrel.cfg in
// doc/examples/ names every key, reads without a warning, and gives exactly
// the settings of a file that holds app_path alone.
#include "Settings.h"

#include "test_support.h"

#include <sstream>

namespace {

const char kConfigPath[] = "/opt/acme/Wendrel.cfg";

// The keys of [CONFIG], as the manual page lists them.
const char* const kKeys[] = {"app_path",     "restart_delay",   "restart_delay_max", "restart_reset_after",
                             "max_restarts", "stop_signals",    "stop_timeout",      "process_group",
                             "log",          "crash_directory", "max_reports"};

}  // namespace

TEST(Examples, CommentedConfigurationHoldsEveryKeyAtItsDefault) {
    const std::string text = test::readFile(EXAMPLES_DIR "/Wendrel.cfg");
    ASSERT_FALSE(text.empty());
    const wendrel::SettingsReading example = wendrel::settingsFromText(text, kConfigPath);
    ASSERT_TRUE(example.settings) << example.error;
    for (const std::string& warning : example.warnings) ADD_FAILURE() << warning;

    // Each key is an entry, or (where its default can not be written as a
    // value) the start of a comment row.
    for (const char* key : kKeys) {
        std::istringstream rows(text);
        bool named = false;
        for (std::string row; std::getline(rows, row);)
            named =
                named || row.rfind(std::string(key) + "=", 0) == 0 || row.rfind("# " + std::string(key) + " ", 0) == 0;
        EXPECT_TRUE(named) << key << " is not in the example";
    }

    const wendrel::SettingsReading bare = wendrel::settingsFromText("[CONFIG]\napp_path=bin/acme\n", kConfigPath);
    ASSERT_TRUE(bare.settings) << bare.error;
    const wendrel::Settings& a = *example.settings;
    const wendrel::Settings& b = *bare.settings;
    EXPECT_EQ(a.appPath, b.appPath);
    EXPECT_EQ(a.crashDirectory, b.crashDirectory);
    EXPECT_EQ(a.restartDelay.count(), b.restartDelay.count());
    EXPECT_EQ(a.restartDelayMax.count(), b.restartDelayMax.count());
    EXPECT_EQ(a.restartResetAfter.count(), b.restartResetAfter.count());
    EXPECT_EQ(a.maxRestarts, b.maxRestarts);
    EXPECT_EQ(a.stopSignals, b.stopSignals);
    EXPECT_EQ(a.stopTimeout.count(), b.stopTimeout.count());
    EXPECT_EQ(a.processGroup, b.processGroup);
    EXPECT_EQ(a.logRestarts, b.logRestarts);
    EXPECT_EQ(a.maxReports, b.maxReports);
}
