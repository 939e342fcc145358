// Shared pieces of the relaunch-loop tests: one supervision of the fixture
// app with a crash directory of its own, our standard error sent to a file,
// and a watcher of the reports that appear in a directory.
#pragma once

#include "CrashReports.h"
#include "Supervisor.h"

#include "test_support.h"

#include <atomic>
#include <csignal>
#include <map>
#include <mutex>
#include <sys/stat.h>

namespace test {

inline const std::string kFixture = std::string(HELPER_DIR) + "/fixture_app";

// A report without the "key: value" lines that follow each end and failed
// start: what the runs wrote and how each ended or failed to start, for
// comparing with an expected text.
inline std::string withoutTrailers(const std::string& report) {
    static const char* const keys[] = {"app: ",          "app pid: ",          "run: ",
                                       "started: ",      "ran: ",              "supervisor pid: ",
                                       "supervisor started: ", "error output: ", "tries in a row: ",
                                       "tried: "};
    std::string kept;
    std::size_t start = 0;
    while (start < report.size()) {
        std::size_t end = report.find('\n', start);
        end = end == std::string::npos ? report.size() : end + 1;
        std::string line = report.substr(start, end - start);
        bool trailer = false;
        for (const char* key : keys) trailer = trailer || line.rfind(key, 0) == 0;
        if (!trailer) kept += line;
        start = end;
    }
    return kept;
}

// One supervision of the fixture app: its record directory, the crash
// directory, and the app's plan (see tests/helpers/fixture_app.c).
struct Supervision {
    TempDir records;
    TempDir crashes;
    wendrel::Settings settings;

    explicit Supervision(const std::string& plan, std::vector<std::string> arguments = {}) {
        ::setenv("FIXTURE_DIR", records.path().c_str(), 1);
        ::setenv("FIXTURE_PLAN", plan.c_str(), 1);
        settings.appPath = kFixture;
        settings.arguments = std::move(arguments);
        settings.crashDirectory = crashes.path().string();
        settings.stopSignals = {SIGTERM, SIGINT, SIGQUIT};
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

// Sends our standard error into a pipe while it lives; a thread reads it and
// notes when each line arrived. For observing the pace of what the loop logs.
class TimedLines {
public:
    TimedLines() {
        int ends[2];
        if (::pipe(ends) != 0) throw std::runtime_error("pipe");
        ::fcntl(ends[0], F_SETFD, FD_CLOEXEC);
        saved_ = ::dup(2);
        ::dup2(ends[1], 2);
        ::close(ends[1]);
        thread_ = std::thread([this, fd = ends[0]] { read(fd); });
    }
    ~TimedLines() {
        ::dup2(saved_, 2);  // the last write end goes: the reader sees the end
        ::close(saved_);
        thread_.join();
    }
    TimedLines(const TimedLines&) = delete;
    TimedLines& operator=(const TimedLines&) = delete;

    // When each line holding `text` arrived, first to last.
    std::vector<std::chrono::steady_clock::time_point> timesOf(const std::string& text) const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::chrono::steady_clock::time_point> times;
        for (const auto& line : lines_)
            if (line.second.find(text) != std::string::npos) times.push_back(line.first);
        return times;
    }

private:
    void read(int fd) {
        std::string partial;
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
            if (n < 0) {
                if (errno == EINTR) continue;
                break;
            }
            auto now = std::chrono::steady_clock::now();
            partial.append(buffer, static_cast<std::size_t>(n));
            for (std::size_t end; (end = partial.find('\n')) != std::string::npos; partial.erase(0, end + 1)) {
                std::lock_guard<std::mutex> lock(mutex_);
                lines_.emplace_back(now, partial.substr(0, end));
            }
        }
        ::close(fd);
    }

    int saved_ = -1;
    mutable std::mutex mutex_;
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> lines_;
    std::thread thread_;
};

}  // namespace test
