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

// An installation: a copy of the supervisor in a fresh directory, the fixture
// app at bin/app beside it, and a configuration. The default configuration
// keeps reports in the installation's own crash directory, so that no test
// shares the system's with another suite running at the same time.
struct Installation {
    TempDir dir;
    TempDir records;

    explicit Installation(const std::string& config = "[CONFIG]\napp_path=bin/app\ncrash_directory=crashes\n") {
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
