// The shipped examples and documents agree with the program's table of keys:
// the commented Wendrel.cfg in doc/examples/ names every key and reads
// without a warning, its directories are the ones the systemd unit gives the
// service, and the README and the manual page name every key with its default.
#include "Settings.h"

#include "test_support.h"

#include <sstream>

namespace {

using wendrel::KeyDefault;
using wendrel::SettingKey;

const char kConfigPath[] = "/opt/acme/Wendrel.cfg";

std::vector<std::string> rowsOf(const std::string& text) {
    std::vector<std::string> rows;
    std::istringstream in(text);
    for (std::string row; std::getline(in, row);) rows.push_back(row);
    return rows;
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// `text` without the bytes in `drop`, with every run of spaces made one.
std::string plain(const std::string& text, const std::string& drop) {
    std::string out;
    for (char c : text) {
        if (drop.find(c) != std::string::npos) continue;
        if (c == ' ' && !out.empty() && out.back() == ' ') continue;
        out += c;
    }
    return out;
}

// The value of `key=` in the rows of a unit, or "" when there is none.
std::string unitValue(const std::vector<std::string>& rows, const std::string& key) {
    for (const std::string& row : rows)
        if (startsWith(row, key + "=")) return row.substr(key.size() + 1);
    return "";
}

}  // namespace

TEST(Examples, ServiceConfigurationNamesEveryKeyAndReadsCleanly) {
    const std::string text = test::readFile(EXAMPLES_DIR "/Wendrel.cfg");
    ASSERT_FALSE(text.empty());
    const wendrel::SettingsReading example = wendrel::settingsFromText(text, kConfigPath);
    ASSERT_TRUE(example.settings) << example.error;
    for (const std::string& warning : example.warnings) ADD_FAILURE() << warning;

    // Each key is an entry, or a commented-out one.
    const std::vector<std::string> rows = rowsOf(text);
    for (const SettingKey& key : wendrel::settingKeys()) {
        const std::string entry = std::string(key.name) + "=";
        const bool named = std::any_of(rows.begin(), rows.end(), [&](const std::string& row) {
            return startsWith(row, entry) || startsWith(row, "#" + entry);
        });
        EXPECT_TRUE(named) << key.name << " is not in the example";
    }

    // Reports and the status file go where the unit gives the service directories of its own.
    const std::vector<std::string> unit = rowsOf(test::readFile(EXAMPLES_DIR "/acme.service"));
    const std::string state = unitValue(unit, "StateDirectory");
    const std::string runtime = unitValue(unit, "RuntimeDirectory");
    ASSERT_FALSE(state.empty());
    ASSERT_FALSE(runtime.empty());
    EXPECT_TRUE(startsWith(example.settings->crashDirectory, "/var/lib/" + state + "/"))
        << example.settings->crashDirectory;
    EXPECT_TRUE(startsWith(example.settings->statusFile, "/run/" + runtime + "/")) << example.settings->statusFile;
}

TEST(Examples, ReadmeAndManualPageNameEveryKeyWithItsDefault) {
    const std::vector<std::string> readme = rowsOf(test::readFile(SOURCE_DIR "/README.md"));
    const std::vector<std::string> manual = rowsOf(test::readFile(SOURCE_DIR "/doc/Wendrel.1.in"));
    ASSERT_FALSE(readme.empty());
    ASSERT_FALSE(manual.empty());
    for (const SettingKey& key : wendrel::settingKeys()) {
        SCOPED_TRACE(key.name);
        const std::string shown = key.defaultIs == KeyDefault::Required ? "required" : key.defaultText;

        // The README's table: | `key` | default | meaning |, backquotes aside.
        const std::string cell = "| `" + std::string(key.name) + "` | ";
        const auto row = std::find_if(readme.begin(), readme.end(),
                                      [&](const std::string& r) { return startsWith(r, cell); });
        if (row == readme.end()) {
            ADD_FAILURE() << "no row in the README's table of keys";
        } else {
            const std::string rest = row->substr(cell.size());
            EXPECT_EQ(plain(rest.substr(0, rest.find(" |")), "`"), shown) << *row;
        }

        // The manual page's tag: .BR key " (default VALUE)", quotes, escapes and spacing aside.
        const std::string tag = plain(".BR " + std::string(key.name) + " (", "");
        const auto item = std::find_if(manual.begin(), manual.end(), [&](const std::string& r) {
            return startsWith(plain(r, "\"\\"), tag);
        });
        if (item == manual.end()) {
            ADD_FAILURE() << "no tag in the manual page's list of keys";
        } else {
            std::string rest = plain(*item, "\"\\").substr(tag.size());
            if (startsWith(rest, "default: ")) rest.erase(0, 9);
            else if (startsWith(rest, "default ")) rest.erase(0, 8);
            EXPECT_TRUE(startsWith(rest, shown) && plain(rest.substr(shown.size()), " ") == ")") << *item;
        }
    }
}
