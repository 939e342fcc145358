// Crash reports: small text files in the crash directory, one per second in
// which something went wrong, named by that second's local date and time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kt {
class OwnDirectory;
}

namespace wendrel {

// The most bytes of error output one report keeps: the most recent ones.
constexpr std::size_t kCrashReportTailBytes = std::size_t{64} * 1024;

// The largest file under a report's name that a write merges into. A larger
// one counts as taken, as a FIFO or a directory there does.
constexpr std::size_t kMergedReportBytes = std::size_t{1024} * 1024;

// How one run ended, with what identifies it.
struct RunEnd {
    std::string errorOutput;  // the last kCrashReportTailBytes (at most) the run wrote to standard error
    std::string howItEnded;   // "exit status 3", "killed by signal 11 (Segmentation fault)"
    std::string appPath;
    long long appPid = 0;
    unsigned long long run = 0;  // 1 for the first run since the supervisor started
    std::string started;         // local date text of the run's start, in the form of report names
    std::chrono::milliseconds lasted{0};
    long long supervisorPid = 0;    // the supervisor that counted the run
    std::string supervisorStarted;  // local date text of that supervisor's start
};

// A start that failed, with the supervisor that tried it.
struct FailedStart {
    std::string reason;  // "cannot start /opt/acme/bin/worker: Permission denied"
    std::string appPath;
    long long supervisorPid = 0;
    std::string supervisorStarted;  // local date text of the supervisor's start
    unsigned long long triesInRow = 0;  // failed starts in a row, this one included
    std::string when;                   // local date text of this try
};

// One entry of a report: a run's end, a failed start, or a plain text (a note such as giving up).
struct ReportEntry {
    bool isEnd = false;
    RunEnd end;                              // when isEnd
    std::optional<FailedStart> failedStart;  // when set (and not isEnd)
    std::string text;                        // otherwise: written as it stands
};

// Writes reports into one crash directory. Never throws and never blocks for long: reports never stop supervision.
class CrashReports {
public:
    // `directory`: where reports go. `maxReports`: the most report files kept there (0: no limit). `warn` receives
    // one line (without a newline) when reports can not be written, naming the directory and the reason; it is
    // called once, and again only after reports could be written in between. It is also called, once for each
    // name, when a report's name is taken and the report goes under another name.
    CrashReports(std::string directory, unsigned maxReports, std::function<void(const std::string&)> warn);

    // Writes `entries` (in order) as the report named `name` (a local date text). A report already there under that
    // name is merged: its entries come first. When the name is taken by something that can not be merged into (not
    // a regular file, or larger than kMergedReportBytes), the report goes under the first free name of the form
    // "NAME (2)", "NAME (3)", ... Returns the path of the report that holds the entries, or "" when none could be
    // written. See the implementation file for the format, the lock and the retention.
    std::string write(const std::string& name, const std::vector<ReportEntry>& entries);

private:
    // A report file this writer knows of, for the retention.
    struct Known {
        std::chrono::system_clock::time_point instant;  // what its name denotes
        unsigned copy = 1;                              // 2 for "NAME (2)", ...
        std::string name;
        bool operator<(const Known& other) const;
    };
    bool writeReport(const std::string& name, const std::vector<ReportEntry>& entries, std::string& path,
                     std::string& failure);
    void list(const kt::OwnDirectory& directory);
    void noteWritten(const std::string& name);
    void removeOldReports(const kt::OwnDirectory& directory, const std::string& written);
    void say(const std::string& warning) const;

    std::string directory_;
    unsigned maxReports_;
    std::function<void(const std::string&)> warn_;
    bool warned_ = false;
    std::string takenWarned_;  // the last taken name said in a warning

    // What the last listing found, kept up to date with this writer's own reports.
    bool listed_ = false;
    std::chrono::steady_clock::time_point listedAt_;
    std::size_t reportCount_ = 0;  // report files present
    std::vector<Known> oldest_;    // the oldest of them (a bounded number), oldest first
};

// The report format, as the writer uses it; apart so that it can be tested and fuzzed alone.
namespace report_format {

// One entry of a report as it stands in a file: views into the file's bytes or into strings that outlive it.
struct Piece {
    enum class Kind { Text, End, FailedStart } kind = Kind::Text;
    std::string_view output;  // an end's error output: empty, or ends with a newline
    std::string_view body;    // an end's lines from how it ended to the output count (not included); a failed
                              // start's lines; a text as it stands (a run of lines, the last one maybe unended)
};

// Splits any bytes into pieces such that appending them in order gives back exactly those bytes. Reads from the
// end; takes time and memory linear in the size.
std::vector<Piece> parse(std::string_view report);

// Appends `piece` to `report`: a newline first when `report` ends without one, then the piece.
void append(std::string& report, const Piece& piece);

// An end's or a failed start's entry as written, into `storage` (pieces view it). An end keeps at most the last
// `maxOutput` bytes of its output (with the newline added to output that lacks one).
Piece endPiece(const RunEnd& end, std::string& storage, std::size_t maxOutput = kCrashReportTailBytes);
Piece failedStartPiece(const FailedStart& start, std::string& storage);

// What tells one failed start's piece apart from another's: all but its count of tries and its time.
std::string_view identityOf(const Piece& failedStart);

}  // namespace report_format

// The entries held for one report until it is written, bounded as the report will be: the ends' output is trimmed
// as it comes to kCrashReportTailBytes in all, from the oldest end; a failed start like one held (same reason, app
// and supervisor) takes its place, with its count of tries; a text held already is not held again.
class HeldReport {
public:
    bool empty() const { return entries_.empty(); }
    // The report's name; meaningful while not empty.
    const std::string& name() const { return name_; }
    // Holds `entry` for the report `name`. A batch of another name must be taken first.
    void hold(const std::string& name, ReportEntry entry);
    // Hands the entries over, in the order held, and starts empty.
    std::vector<ReportEntry> take();
    // The bytes of error output held, for the bound above.
    std::size_t outputBytes() const { return outputBytes_; }

private:
    std::string name_;
    std::vector<ReportEntry> entries_;
    std::size_t outputBytes_ = 0;
};

}  // namespace wendrel
