// Shared pieces of the relaunch-loop tests: one supervision of the fixture
// app with a crash directory of its own, our standard error sent to a file,
// and a watcher of the reports that appear in a directory.
#pragma once

#include "Supervisor.h"

#include "test_support.h"

#include <atomic>
#include <map>
#include <mutex>
#include <sys/stat.h>

namespace test {

inline const std::string kFixture = std::string(HELPER_DIR) + "/fixture_app";

// One supervision of the fixture app: its record directory, the crash
// directory, and the app's plan (see tests/helpers/fixture_app.c).
struct Supervision {
    TempDir records;
    TempDir crashes;
    wendrel::SupervisorSettings settings;

    explicit Supervision(const std::string& plan, std::vector<std::string> arguments = {}) {
        ::setenv("FIXTURE_DIR", records.path().c_str(), 1);
        ::setenv("FIXTURE_PLAN", plan.c_str(), 1);
        settings.appPath = kFixture;
        settings.arguments = std::move(arguments);
        settings.crashDirectory = crashes.path().string();
    }
    int runs() const { return std::atoi(readFile(records / "runs").c_str()); }
    std::vector<std::string> reports() const { return filesIn(crashes.path()); }
    std::string report(std::size_t i = 0) const { return readFile(crashes.path() / reports().at(i)); }
    // A record file of the app's, and one for the app to wait for ("until=NAME").
    bool exists(const std::string& name) const { return fs::exists(records / name); }
    void create(const std::string& name) const { writeFile(records / name, ""); }
};

// Sends our own standard error to a file while it lives, so that the copy of
// the app's error output can be read back (or dropped, into /dev/null).
class CapturedStderr {
public:
    explicit CapturedStderr(const std::string& file) {
        saved_ = ::dup(2);
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~CapturedStderr() {
        ::dup2(saved_, 2);
        ::close(saved_);
    }
    CapturedStderr(const CapturedStderr&) = delete;
    CapturedStderr& operator=(const CapturedStderr&) = delete;

private:
    int saved_;
};

// Notes, from another thread, each time a report whose text starts with
// `prefix` appears in a directory: under a new name, or replacing the file of
// a name (a new inode). The temporary files of atomic writes (".NAME.tmp...")
// are not reports. Polls every millisecond, fast next to the retry pauses it
// is used to observe.
class ReportWatcher {
public:
    explicit ReportWatcher(fs::path directory, std::string prefix = "")
        : directory_(std::move(directory)), prefix_(std::move(prefix)), thread_([this] { watch(); }) {}
    ~ReportWatcher() {
        stop_ = true;
        thread_.join();
    }
    ReportWatcher(const ReportWatcher&) = delete;
    ReportWatcher& operator=(const ReportWatcher&) = delete;

    // The times at which such a report appeared, first to last.
    std::vector<std::chrono::steady_clock::time_point> times() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return times_;
    }

private:
    void watch() {
        std::map<std::string, ino_t> seen;
        while (!stop_) {
            for (const std::string& name : filesIn(directory_)) {
                if (name.front() == '.') continue;
                // The inode and the text come from one open file, so that a
                // replacement between the two cannot be counted twice.
                int fd = ::open((directory_ / name).c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) continue;
                struct stat st;
                char head[256];
                ssize_t n = ::fstat(fd, &st) == 0 && seen[name] != st.st_ino ? ::read(fd, head, sizeof head) : -1;
                ::close(fd);
                if (n < 0) continue;
                seen[name] = st.st_ino;
                if (std::string(head, static_cast<std::size_t>(n)).rfind(prefix_, 0) != 0) continue;
                std::lock_guard<std::mutex> lock(mutex_);
                times_.push_back(std::chrono::steady_clock::now());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    fs::path directory_;
    std::string prefix_;
    mutable std::mutex mutex_;
    std::vector<std::chrono::steady_clock::time_point> times_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace test
