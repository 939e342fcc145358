// The shipped alerting rules (doc/examples/wendrel.rules.yml): promtool reads
// them, each alert fires at its count and not one below on the input series of
// tests/fixtures/wendrel.rules.test.yml, and what the README quotes of them is
// what the file says.
#include "test_support.h"

#include <cerrno>
#include <sstream>

namespace {

namespace fs = test::fs;

const std::string kRules = SOURCE_DIR "/doc/examples/wendrel.rules.yml";

// The first directory of PATH that holds an executable `name`, joined with it; "" when none does.
std::string findProgram(const char* name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

// Runs `argv` with both outputs into `output`; its exit code, or -1.
int run(const std::vector<std::string>& argv, const std::string& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> store(argv);
    std::vector<char*> args;
    for (auto& a : store) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(AlertRules, PromtoolChecksThemAndTheirTestsPass) {
    const std::string promtool = findProgram("promtool");
    if (promtool.empty()) GTEST_SKIP() << "promtool is not installed (Debian package prometheus): not checked";
    test::TempDir dir;
    EXPECT_EQ(run({promtool, "check", "rules", kRules}, dir / "check"), 0) << test::readFile(dir / "check");
    EXPECT_EQ(run({promtool, "test", "rules", SOURCE_DIR "/tests/fixtures/wendrel.rules.test.yml"}, dir / "test"), 0)
        << test::readFile(dir / "test");
}

// `text` with `indent` spaces taken off the start of each row that has them.
std::string dedented(const std::string& text, std::size_t indent) {
    std::istringstream in(text);
    std::string out;
    for (std::string row; std::getline(in, row);) {
        const bool indented = row.size() >= indent && row.find_first_not_of(' ') >= indent;
        out += (indented ? row.substr(indent) : row) + "\n";
    }
    return out;
}

// Each indented block of the README that names one of the rules is found word for word in the rules file, at
// whatever indent the rule has there.
TEST(AlertRules, TheReadmeQuotesTheRulesFile) {
    const std::string rules = test::readFile(kRules);
    ASSERT_FALSE(rules.empty());
    const std::size_t firstRule = rules.find("- alert: ");
    ASSERT_NE(firstRule, std::string::npos);
    const std::size_t ruleIndent = firstRule - (rules.rfind('\n', firstRule) + 1);
    std::istringstream readme(test::readFile(SOURCE_DIR "/README.md"));
    std::vector<std::string> blocks(1);
    for (std::string row; std::getline(readme, row);) {
        if (row.compare(0, 4, "    ") == 0)
            blocks.back() += row.substr(4) + "\n";
        else if (row.empty() && !blocks.back().empty())
            blocks.back() += "\n";  // an empty row within a block, or the one after it
        else if (!row.empty() && !blocks.back().empty())
            blocks.emplace_back();
    }
    int quotes = 0;
    for (std::string& block : blocks) {
        while (block.size() > 1 && block.compare(block.size() - 2, 2, "\n\n") == 0) block.pop_back();
        if (block.find("alert: Wendrel") == std::string::npos) continue;
        ++quotes;
        EXPECT_NE(dedented(rules, ruleIndent).find(block), std::string::npos)
            << "the README quotes what the rules file does not say:\n"
            << block;
    }
    EXPECT_GT(quotes, 0) << "the README quotes no rule";
}

}  // namespace
