// The report format.
//
// A report is its entries, one after the other; an entry that does not end
// with a newline (only a text can) gets one before the next entry. A text is
// written as it stands. A run's end is:
//
//   <its error output: the last bytes the run wrote to standard error>
//   <a newline, if that output is not empty and does not end with one>
//   exit status 3                                  (how it ended)
//   app: /opt/tools/bin/app
//   app pid: 4242
//   run: 2                                         (1 for the first run)
//   started: 2026-06-13 14:00:00 +0200
//   ran: 0.012 s                                   (seconds, to the millisecond)
//   supervisor pid: 4200
//   error output: 1234 bytes
//
// The last line counts the bytes above the line of how it ended that are the
// run's error output, the added newline included. Reading a report back goes
// from its end: a line "error output: N bytes" below the six lines with those
// keys in that order and the line of how it ended marks an end, and N says
// where its output begins, whatever bytes the output holds; any other line is
// a text. Newlines and carriage returns inside the values are written as "\n"
// and "\r", so that every field is one line. A file that does not read back to
// exactly its own bytes is kept whole, as one text.
//
// Merging: a report written under a name that already has one holds the
// earlier report's entries first, then the new ones; a text equal to one
// already there (a final newline aside) is left out. Across all ends of a
// report at most kCrashReportTailBytes of error output are kept, the most
// recent: the oldest ends lose the start of their output first.
//
// The lock: the read, merge and replacement of a report, and the removal of
// old reports after it, happen under an exclusive advisory lock (flock) on
// the crash directory's own descriptor, so that supervisors sharing the
// directory never lose each other's entries. It is tried for up to
// kLockPatience; without it the report is written all the same.
#include "CrashReports.h"

#include "Date.h"
#include "OwnDirectory.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iterator>
#include <optional>
#include <utility>

namespace wendrel {

namespace {

// How long a write waits for another writer's lock before it goes on without.
constexpr std::chrono::milliseconds kLockPatience{200};

// The largest earlier report read back for a merge; anything larger is left
// alone and the new report is not written.
constexpr std::size_t kMaxReportBytes = std::size_t{16} * 1024 * 1024;

constexpr std::string_view kOutputKey = "error output: ";
constexpr std::string_view kOutputUnit = " bytes";

// The keys of an end's lines between how it ended and the output count, in the order written.
constexpr std::string_view kEndKeys[] = {"app: ", "app pid: ", "run: ", "started: ", "ran: ", "supervisor pid: "};

// One entry of a report as it stands in the file.
struct Piece {
    bool isEnd = false;
    std::string output;  // an end's error output; ends with a newline when not empty
    std::string lines;   // an end's lines from how it ended to the output count (not included); a text as it stands
};

// `value` on one line: newlines and carriage returns as "\n" and "\r".
std::string oneLine(std::string_view value) {
    std::string line;
    line.reserve(value.size());
    for (char c : value) {
        if (c == '\n')
            line += "\\n";
        else if (c == '\r')
            line += "\\r";
        else
            line += c;
    }
    return line;
}

std::string secondsText(std::chrono::milliseconds lasted) {
    long long ms = std::max<long long>(lasted.count(), 0);
    char text[48];
    (void)std::snprintf(text, sizeof text, "%lld.%03lld s", ms / 1000, ms % 1000);
    return text;
}

Piece pieceOfEnd(const RunEnd& end) {
    Piece piece;
    piece.isEnd = true;
    std::string_view output = end.errorOutput;
    if (output.size() > kCrashReportTailBytes) output.remove_prefix(output.size() - kCrashReportTailBytes);
    piece.output.assign(output);
    if (!output.empty() && output.back() != '\n') piece.output += '\n';
    const std::string values[] = {oneLine(end.appPath), std::to_string(end.appPid), std::to_string(end.run),
                                  oneLine(end.started), secondsText(end.lasted),    std::to_string(end.supervisorPid)};
    piece.lines = oneLine(end.howItEnded) + '\n';
    for (std::size_t i = 0; i < std::size(kEndKeys); ++i) {
        piece.lines += kEndKeys[i];
        piece.lines += values[i];
        piece.lines += '\n';
    }
    return piece;
}

void appendPiece(std::string& report, const Piece& piece) {
    if (!report.empty() && report.back() != '\n') report += '\n';
    if (!piece.isEnd) {
        report += piece.lines;
        return;
    }
    report += piece.output;
    report += piece.lines;
    report += kOutputKey;
    report += std::to_string(piece.output.size());
    report += kOutputUnit;
    report += '\n';
}

std::string reportOf(const std::vector<Piece>& pieces) {
    std::string report;
    for (const Piece& piece : pieces) appendPiece(report, piece);
    return report;
}

// Where the line that ends at `end` (just after its newline) begins.
std::size_t lineStartBefore(std::string_view text, std::size_t end) {
    if (end < 2) return 0;
    std::size_t newline = text.rfind('\n', end - 2);
    return newline == std::string_view::npos ? 0 : newline + 1;
}

// The count of "error output: N bytes"; no value for any other line.
std::optional<std::size_t> outputCountOf(std::string_view line) {
    if (line.size() <= kOutputKey.size() + kOutputUnit.size() || line.substr(0, kOutputKey.size()) != kOutputKey ||
        line.substr(line.size() - kOutputUnit.size()) != kOutputUnit)
        return std::nullopt;
    std::string_view digits = line.substr(kOutputKey.size(), line.size() - kOutputKey.size() - kOutputUnit.size());
    if (digits.size() > 12 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
    std::size_t count = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        count = count * 10 + static_cast<std::size_t>(c - '0');
    }
    return count;
}

// Reads the end whose last line ends at `end` into `piece` and sets `start` to
// where it begins. False if the lines before `end` are not an end's.
bool readEndBefore(std::string_view text, std::size_t end, Piece& piece, std::size_t& start) {
    if (end == 0 || text[end - 1] != '\n') return false;
    const std::size_t countStart = lineStartBefore(text, end);
    std::optional<std::size_t> count = outputCountOf(text.substr(countStart, end - 1 - countStart));
    if (!count) return false;
    std::size_t lineEnd = countStart;
    for (std::size_t i = std::size(kEndKeys); i-- > 0;) {
        if (lineEnd == 0) return false;
        std::size_t lineStart = lineStartBefore(text, lineEnd);
        if (lineEnd - 1 - lineStart < kEndKeys[i].size() || text.substr(lineStart, kEndKeys[i].size()) != kEndKeys[i])
            return false;
        lineEnd = lineStart;
    }
    if (lineEnd == 0) return false;
    const std::size_t howStart = lineStartBefore(text, lineEnd);
    if (*count > howStart) return false;
    start = howStart - *count;
    if (start > 0 && text[start - 1] != '\n') return false;
    piece.isEnd = true;
    piece.output.assign(text.substr(start, *count));
    piece.lines.assign(text.substr(howStart, countStart - howStart));
    return true;
}

// The entries of a report as written by appendPiece, read from its end. A
// report that does not read back to its own bytes is one text.
std::vector<Piece> piecesOf(std::string_view report) {
    std::vector<Piece> pieces;
    std::size_t position = report.size();
    if (position > 0 && report.back() != '\n') {
        std::size_t newline = report.rfind('\n');
        std::size_t start = newline == std::string_view::npos ? 0 : newline + 1;
        pieces.push_back(Piece{false, "", std::string(report.substr(start))});
        position = start;
    }
    while (position > 0) {
        Piece piece;
        std::size_t start = 0;
        if (!readEndBefore(report, position, piece, start)) {
            start = lineStartBefore(report, position);
            piece = Piece{false, "", std::string(report.substr(start, position - start))};
        }
        pieces.push_back(std::move(piece));
        position = start;
    }
    std::reverse(pieces.begin(), pieces.end());
    if (reportOf(pieces) != report) return {Piece{false, "", std::string(report)}};
    return pieces;
}

std::string_view withoutFinalNewline(std::string_view text) {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    return text;
}

// Drops the start of the oldest ends' output until all of them together keep at most kCrashReportTailBytes.
void boundOutput(std::vector<Piece>& pieces) {
    std::size_t total = 0;
    for (const Piece& piece : pieces) total += piece.output.size();
    for (Piece& piece : pieces) {
        if (total <= kCrashReportTailBytes) break;
        std::size_t cut = std::min(total - kCrashReportTailBytes, piece.output.size());
        piece.output.erase(0, cut);
        total -= cut;
    }
}

// Removes the oldest report files beyond `maxReports`, never `written` (the
// report just written, counted among them). Only names of the report form
// count; the oldest is the earliest instant a name denotes, ties by name.
void removeOldReports(const kt::OwnDirectory& directory, unsigned maxReports, const std::string& written) {
    if (maxReports == 0) return;
    std::optional<std::vector<std::string>> names = directory.entryNames();
    if (!names) return;
    std::vector<std::pair<std::chrono::system_clock::time_point, std::string>> others;
    for (std::string& name : *names) {
        if (name == written) continue;
        if (auto instant = kt::instantOfLocalDateText(name)) others.emplace_back(*instant, std::move(name));
    }
    if (others.size() + 1 <= maxReports) return;
    std::size_t excess = others.size() + 1 - maxReports;
    std::partial_sort(others.begin(), others.begin() + static_cast<std::ptrdiff_t>(excess), others.end());
    for (std::size_t i = 0; i < excess; ++i) (void)directory.removeFile(others[i].second);
}

bool isPlainName(const std::string& name) {
    return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos;
}

}  // namespace

CrashReports::CrashReports(std::string directory, unsigned maxReports, std::function<void(const std::string&)> warn)
    : directory_(std::move(directory)), maxReports_(maxReports), warn_(std::move(warn)) {}

namespace {

// Does what CrashReports::write promises; false with the reason in `failure` when the report was not written.
bool writeReport(const std::string& path, unsigned maxReports, const std::string& name,
                 const std::vector<ReportEntry>& entries, std::string& failure) {
    if (!isPlainName(name)) {
        failure = "\"" + name + "\" is not a report name";
        return false;
    }
    // Opened (and made, when missing) anew for each report: a directory removed meanwhile comes back.
    std::optional<kt::OwnDirectory> directory = kt::OwnDirectory::open(path, failure);
    if (!directory) return false;
    (void)directory->lock(kLockPatience);

    std::string reason;
    std::optional<std::string> earlier = directory->readFile(name, kMaxReportBytes, reason);
    if (!earlier) {
        failure = "the report " + name + " there can not be merged: " + reason;
        return false;
    }
    std::vector<Piece> pieces = piecesOf(*earlier);
    const std::size_t earlierCount = pieces.size();
    for (const ReportEntry& entry : entries) {
        if (entry.isEnd) {
            pieces.push_back(pieceOfEnd(entry.end));
            continue;
        }
        if (entry.text.empty()) continue;
        std::string_view text = withoutFinalNewline(entry.text);
        bool known = std::any_of(pieces.begin(), pieces.end(), [&](const Piece& piece) {
            return !piece.isEnd && withoutFinalNewline(piece.lines) == text;
        });
        if (!known) pieces.push_back(Piece{false, "", entry.text});
    }
    if (pieces.size() == earlierCount) return true;  // nothing new: the report already says it all
    boundOutput(pieces);
    if (!directory->replaceFile(name, reportOf(pieces), reason)) {
        failure = "writing failed: " + reason;
        return false;
    }
    removeOldReports(*directory, maxReports, name);
    return true;
}

}  // namespace

void CrashReports::write(const std::string& name, const std::vector<ReportEntry>& entries) {
    bool written = false;
    std::string failure;
    try {
        written = writeReport(directory_, maxReports_, name, entries, failure);
    } catch (const std::exception& error) {
        failure = error.what();
    } catch (...) {
        failure = "unknown failure";
    }
    if (written) {
        warned_ = false;
        return;
    }
    if (warned_) return;
    warned_ = true;
    try {
        if (warn_) warn_("crash reports not written to " + directory_ + ": " + failure);
    } catch (...) {
        // Reports never stop supervision, not even their warning.
    }
}

}  // namespace wendrel
