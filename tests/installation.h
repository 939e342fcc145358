// Whole-program tests: a copy of the supervisor installed in a fresh
// directory with the fixture app and a configuration, run as a real process.
#pragma once

#include "File.h"

#include "test_support.h"

#include <map>
#include <memory>
#include <set>
#include <sys/stat.h>

namespace test {

inline const std::string kFixtureApp = std::string(HELPER_DIR) + "/fixture_app";

// The real crash directory: the whole program always uses it. Removes what a
// test added there, and the directory itself if the test made it.
class CrashDirectoryGuard {
public:
    CrashDirectoryGuard() : existed_(fs::exists(path())), before_(reports()) {}
    ~CrashDirectoryGuard() {
        std::error_code ignored;
        for (const auto& report : reports())
            if (!before_.count(report.first)) fs::remove(path() / report.first, ignored);
        if (!existed_) fs::remove(path(), ignored);
    }
    static fs::path path() { return fs::path(kt::systemTemporaryDirectory()) / "Wendrel"; }
    // Reports written since the guard was made: new names, and names written
    // anew (another supervisor may have reported in the same second before).
    std::set<std::string> added() const {
        std::set<std::string> added;
        for (const auto& report : reports()) {
            auto before = before_.find(report.first);
            if (before == before_.end() || before->second != report.second) added.insert(report.first);
        }
        return added;
    }

private:
    // Each report's name with its inode: an atomic rewrite gives a new one.
    static std::map<std::string, ino_t> reports() {
        std::map<std::string, ino_t> found;
        for (const std::string& name : test::filesIn(path())) {
            struct stat st;
            if (::stat((path() / name).c_str(), &st) == 0) found[name] = st.st_ino;
        }
        return found;
    }
    bool existed_;
    std::map<std::string, ino_t> before_;
};

// An installation: a copy of the supervisor in a fresh directory, the fixture
// app at bin/app beside it, and a configuration.
struct Installation {
    TempDir dir;
    TempDir records;
    CrashDirectoryGuard crashes;

    explicit Installation(const std::string& config = "[CONFIG]\napp_path=bin/app\n") {
        fs::copy_file(WENDREL_BINARY, dir / "Wendrel");
        fs::create_directory(dir / "bin");
        fs::copy_file(kFixtureApp, dir / "bin/app");
        test::writeFile(dir / "Wendrel.cfg", config);
    }
    // Apps a stopped or killed supervisor left running (each leads its own
    // process group) are ended with their groups, so that a failed test leaves nothing behind.
    ~Installation() {
        for (int run = 1; fs::exists(records / ("pid." + std::to_string(run))); ++run) {
            pid_t pid = std::atoi(test::readFile(records / ("pid." + std::to_string(run))).c_str());
            if (pid > 1 && ::getpgid(pid) == pid) ::kill(-pid, SIGKILL);
        }
    }
    Installation(const Installation&) = delete;
    Installation& operator=(const Installation&) = delete;

    std::string wendrel() const { return dir / "Wendrel"; }
    std::string errors() const { return test::readFile(records / "stderr"); }
    int runs() const { return std::atoi(test::readFile(records / "runs").c_str()); }

    // The crash directory of a configuration with "crash_directory=crashes".
    fs::path ownCrashes() const { return dir.path() / "crashes"; }

    // Starts the installed supervisor on the fixture app with `plan`; its
    // standard error goes to the file records/stderr, or to `stderrFd`.
    std::unique_ptr<test::Process> start(const std::string& plan, std::vector<std::string> argv = {},
                                         const std::string& workingDirectory = "", int stderrFd = -1,
                                         bool newProcessGroup = false) {
        if (argv.empty()) argv.push_back(wendrel());
        return std::make_unique<test::Process>(
            wendrel(), argv, std::vector<std::string>{"FIXTURE_DIR=" + records.path().string(), "FIXTURE_PLAN=" + plan},
            records / "stderr", workingDirectory, stderrFd, newProcessGroup);
    }
    bool appReady(int run) const { return fs::exists(records / ("ready." + std::to_string(run))); }
};

}  // namespace test
