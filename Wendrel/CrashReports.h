// Crash reports: small text files in the crash directory, one per second in
// which something went wrong, named by that second's local date and time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace wendrel {

// The most bytes of error output one report keeps: the most recent ones.
constexpr std::size_t kCrashReportTailBytes = std::size_t{64} * 1024;

// How one run ended, with what identifies it.
struct RunEnd {
    std::string errorOutput;  // the last kCrashReportTailBytes (at most) the run wrote to standard error
    std::string howItEnded;   // "exit status 3", "killed by signal 11 (Segmentation fault)"
    std::string appPath;
    long long appPid = 0;
    unsigned long long run = 0;  // 1 for the first run since the supervisor started
    std::string started;         // local date text of the run's start, in the form of report names
    std::chrono::milliseconds lasted{0};
    long long supervisorPid = 0;
};

// One entry of a report: a run's end, or a plain text (a failed start's description, a note such as giving up).
struct ReportEntry {
    bool isEnd = false;
    RunEnd end;        // when isEnd
    std::string text;  // otherwise: written as it stands
};

// Writes reports into one crash directory. Never throws and never blocks for long: reports never stop supervision.
class CrashReports {
public:
    // `directory`: where reports go. `maxReports`: the most report files kept there (0: no limit). `warn` receives
    // one line (without a newline) when reports can not be written, naming the directory and the reason; it is
    // called once, and again only after reports could be written in between.
    CrashReports(std::string directory, unsigned maxReports, std::function<void(const std::string&)> warn);

    // Writes `entries` (in order) as the report named `name` (a local date text). A report already there under that
    // name is merged: its entries come first. See the implementation file for the format and the lock.
    void write(const std::string& name, const std::vector<ReportEntry>& entries);

    const std::string& directory() const { return directory_; }

private:
    std::string directory_;
    unsigned maxReports_;
    std::function<void(const std::string&)> warn_;
    bool warned_ = false;
};

}  // namespace wendrel
