// The crash report format: the entries of a report, how each is written, and
// how any bytes are read back as entries. Pure: no file and no clock. The
// format itself is described in ReportFormat.cpp; the merge of new entries
// into a report is in ReportMerge.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace wendrel {

// The most bytes of error output one report keeps: the most recent ones.
constexpr std::size_t kCrashReportTailBytes = std::size_t{64} * 1024;
// Error output kept without its start begins at a line start, when one falls within its first this many bytes.
constexpr std::size_t kLineStartReach = 1024;

// How one run ended, with what identifies it.
struct RunEnd {
    std::string errorOutput;  // the last bytes the run wrote to standard error
    std::size_t errorBytes = 0;  // all the bytes it wrote there; more than errorOutput holds when some were dropped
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

// One entry of a report: a run's end, a failed start, or a text written as it stands (a note such as giving up).
using ReportEntry = std::variant<RunEnd, FailedStart, std::string>;

namespace report_format {

// One entry of a report as it stands in a file: views into the file's bytes or into strings that outlive it.
struct Piece {
    enum class Kind { Text, End, FailedStart } kind = Kind::Text;
    std::string_view output;  // an end's error output: empty, or ends with a newline
    std::string_view body;    // an end's lines from how it ended to the output count (not included); a failed
                              // start's lines; a text as it stands (a run of lines, the last one maybe unended)
    std::size_t wrote = 0;    // an end's: the bytes its run wrote, counted as `output` is, when more than it holds
};

// Splits any bytes into pieces such that appending them in order gives back exactly those bytes. Reads from the
// end; takes time and memory linear in the size.
std::vector<Piece> parse(std::string_view report);

// The pieces parse() gives, handed to `take` one by one from the last to the first, without a vector of them all.
// `expect` is told first how many there will be in a report of entries alone (texts among them may add as many
// again, and one more).
void parseBackward(std::string_view report, const std::function<void(std::size_t)>& expect,
                   const std::function<void(const Piece&)>& take);

// Appends `piece` to `report`: a newline first when `report` ends without one, then the piece.
void append(std::string& report, const Piece& piece);

// The line that ends an end's entry and counts its output: "error output: K bytes\n", or, when the run wrote
// more than is kept, "error output: K bytes of N\n".
std::string countLine(std::size_t outputBytes, std::size_t wrote = 0);

// Where output that lost its start at `from` is to begin instead: at the first line start at or after `from`
// within kLineStartReach bytes, else at `from`. `from` is a line start when the byte before it is a newline.
std::size_t lineStartFrom(std::string_view output, std::size_t from);

// An end's or a failed start's entry as written, into `storage` (pieces view it). An end's output gets a newline
// when it lacks one; it is written whole (the bound on output is the merge's).
Piece endPiece(const RunEnd& end, std::string& storage);
Piece failedStartPiece(const FailedStart& start, std::string& storage);
// As endPiece, but an output that ends its last line (or is empty) is viewed where it stands in `end`, not copied:
// the piece then views `end` as well as `storage`.
Piece endPieceViewing(const RunEnd& end, std::string& storage);

// What tells one failed start's piece apart from another's: all but its count of tries and its time.
std::string_view identityOf(const Piece& failedStart);

}  // namespace report_format

}  // namespace wendrel
