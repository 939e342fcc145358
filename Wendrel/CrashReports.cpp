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
//   supervisor started: 2026-06-13 13:00:00 +0200
//   error output: 1234 bytes
//
// The last line counts the bytes above the line of how it ended that are the
// run's error output, the added newline included. The run's number counts
// from the start of the supervisor that the two lines above it name. A failed
// start is:
//
//   cannot start /opt/tools/bin/app: Permission denied
//   app: /opt/tools/bin/app
//   supervisor pid: 4200
//   supervisor started: 2026-06-13 13:00:00 +0200
//   tries in a row: 3                              (failed starts in a row, this one included)
//   tried: 2026-06-13 14:00:00 +0200
//
// Newlines and carriage returns inside the values are written as "\n" and
// "\r", so that every field is one line.
//
// Reading a report back goes from its end, line by line. The lines of an
// end's keys in that order, below a line of how it ended, mark an end, and
// the count says where its output begins, whatever bytes the output holds; the
// lines of a failed start's keys below a line of its reason mark a failed
// start; any other line is a text. Any bytes read back this way give exactly
// themselves again when written: a foreign or damaged file is kept whole.
//
// Merging: a report written under a name that already has one holds the
// earlier report's entries first, then the new ones. A failed start like one
// already there (same reason, app and supervisor) takes its place, with its
// count of tries and time; a one-line text equal to a line of an earlier text
// is left out. Across all ends of a report at most kCrashReportTailBytes of
// error output are kept, the most recent: the oldest ends lose the start of
// their output first. Only a regular file of at most kMergedReportBytes is
// merged into; anything else under the name (a FIFO, a symbolic link, a
// directory, a larger file) counts as taken, and the report goes under the
// first free name of the form "NAME (2)", "NAME (3)", ... of the same second.
//
// The lock: the read, merge and replacement of a report, and the removal of
// old reports after it, happen under an exclusive advisory lock (flock) on
// the crash directory's own descriptor, so that supervisors sharing the
// directory never lose each other's entries. It is tried for up to
// kLockPatience; without it the report is written all the same.
//
// Retention (max_reports): only names of the report form count, "NAME (N)"
// included, and the oldest go first, by the instant the name denotes. The
// directory is listed at the first write and then at most every
// kListingInterval, or when the oldest reports known have all been removed;
// in between, the count is kept up to date with this writer's own reports, so
// that the cost of a write does not grow with the reports present. Several
// supervisors sharing the directory each count only their own reports between
// listings: the directory may hold up to max_reports plus what the others
// wrote within one interval, one report a second each at most for a crash
// loop (60 per other supervisor). A listing also removes this program's
// temporary files (".NAME.tmp.*") older than kStaleTemporary, which a writer
// killed mid-write leaves.
#include "CrashReports.h"
#include "Trust.h"

#include "Date.h"
#include "OwnDirectory.h"
#include "SecondsText.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <utility>

namespace wendrel {

namespace {

using report_format::Piece;

// How long a write waits for another writer's lock before it goes on without.
constexpr std::chrono::milliseconds kLockPatience{200};
// How often the crash directory is listed again, at most, for the retention and for stale temporary files.
constexpr std::chrono::seconds kListingInterval{60};
// The age past which a temporary file of this program's is left over from a writer that died.
constexpr std::chrono::seconds kStaleTemporary{60};
// The most copies of one second's name tried when it is taken: "NAME (2)" to "NAME (kMaxCopies)".
constexpr unsigned kMaxCopies = 100;
// How many of the oldest reports a listing keeps in mind for the retention.
constexpr std::size_t kOldestKept = 256;

constexpr std::string_view kOutputKey = "error output: ";
constexpr std::string_view kOutputUnit = " bytes";
// The keys of an end's lines between how it ended and the output count, in the order written.
constexpr std::string_view kEndKeys[] = {"app: ",     "app pid: ",       "run: ",
                                         "started: ", "ran: ", "supervisor pid: ", "supervisor started: "};
// The keys of a failed start's lines below its reason; the last two vary from one try to the next.
constexpr std::string_view kFailedStartKeys[] = {"app: ", "supervisor pid: ", "supervisor started: ",
                                                 "tries in a row: ", "tried: "};
constexpr std::size_t kFailedStartVaryingKeys = 2;

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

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

void appendField(std::string& lines, std::string_view key, std::string_view value) {
    lines += key;
    lines += value;
    lines += '\n';
}

// The last key of each entry's lines, which marks where an entry may end.
constexpr std::string_view kEndMark = kOutputKey;
constexpr std::string_view kFailedStartMark = kFailedStartKeys[std::size(kFailedStartKeys) - 1];

// A report read from its end: `at` is where the part not read yet ends.
class BackwardReader {
public:
    explicit BackwardReader(std::string_view text) : text_(text), at_(text.size()) {
        // Where lines that start with a mark begin: the only places an entry can end. Everything between them is
        // text, read in one step.
        for (std::string_view mark : {kEndMark, kFailedStartMark}) {
            const std::boyer_moore_horspool_searcher search(mark.begin(), mark.end());
            for (auto found = text_.begin();;) {
                found = std::search(found, text_.end(), search);
                if (found == text_.end()) break;
                const std::size_t offset = static_cast<std::size_t>(found - text_.begin());
                if (offset == 0 || text_[offset - 1] == '\n') marks_.push_back(offset);
                ++found;
            }
        }
        std::sort(marks_.begin(), marks_.end());
    }

    std::size_t at() const { return at_; }

    // The next piece up from at(), which moves up past it.
    Piece next() {
        // The last mark above at(), and where its line ends.
        while (!marks_.empty() && marks_.back() >= at_) marks_.pop_back();
        const std::size_t mark = marks_.empty() ? std::string_view::npos : marks_.back();
        std::size_t markLineEnd = 0;
        if (mark != std::string_view::npos) {
            std::size_t newline = text_.find('\n', mark);
            markLineEnd = newline == std::string_view::npos || newline >= at_ ? at_ : newline + 1;
        }
        std::optional<Piece> piece;
        if (markLineEnd == at_) {
            // The mark's line is the last one: an entry ends here, or that line is a text.
            if (text_[at_ - 1] == '\n') piece = startsWith(text_.substr(mark), kEndMark) ? end() : failedStart();
            if (!piece) piece = Piece{Piece::Kind::Text, {}, text_.substr(mark, at_ - mark)};
        } else {
            // Lines of text up to the mark's line (or the report's start).
            piece = Piece{Piece::Kind::Text, {}, text_.substr(markLineEnd, at_ - markLineEnd)};
        }
        at_ -= piece->output.size() + piece->body.size();
        if (piece->kind == Piece::Kind::End) at_ -= countLineSize(piece->output.size());
        return *piece;
    }

private:
    // Where the whole line that ends at `end` (just after its newline; `end` > 0) begins.
    std::size_t lineStart(std::size_t end) const {
        std::size_t newline = end >= 2 ? text_.rfind('\n', end - 2) : std::string_view::npos;
        return newline == std::string_view::npos ? 0 : newline + 1;
    }

    // Reads `keys` (the last one lowest) as the lines that end at `end`, each line starting with its key, and the
    // one line above them; sets `headStart` to where that line begins. False otherwise.
    template <std::size_t N>
    bool keyedLines(std::size_t end, const std::string_view (&keys)[N], std::size_t& headStart) const {
        for (std::size_t i = N; i-- > 0;) {
            if (end == 0) return false;
            std::size_t start = lineStart(end);
            if (!startsWith(text_.substr(start, end - start), keys[i])) return false;
            end = start;
        }
        if (end == 0) return false;
        headStart = lineStart(end);
        return true;
    }

    // An end whose count line ends at at(): its output, then its lines.
    std::optional<Piece> end() const {
        const std::size_t countStart = lineStart(at_);
        std::optional<std::size_t> count = outputCount(text_.substr(countStart, at_ - 1 - countStart));
        std::size_t howStart = 0;
        if (!count || !keyedLines(countStart, kEndKeys, howStart) || *count > howStart) return std::nullopt;
        const std::size_t start = howStart - *count;
        // The output begins the report or a line; when it is not empty, it ends with the newline before howStart.
        if (start > 0 && text_[start - 1] != '\n') return std::nullopt;
        return Piece{Piece::Kind::End, text_.substr(start, *count), text_.substr(howStart, countStart - howStart)};
    }

    // A failed start whose last line ends at at().
    std::optional<Piece> failedStart() const {
        std::size_t start = 0;
        if (!keyedLines(at_, kFailedStartKeys, start)) return std::nullopt;
        return Piece{Piece::Kind::FailedStart, {}, text_.substr(start, at_ - start)};
    }

    // The size of "error output: N bytes\n".
    static std::size_t countLineSize(std::size_t count) {
        return kOutputKey.size() + std::to_string(count).size() + kOutputUnit.size() + 1;
    }

    // The count of "error output: N bytes", written as the writer writes it (no leading zero); none otherwise.
    static std::optional<std::size_t> outputCount(std::string_view line) {
        if (!startsWith(line, kOutputKey) || !endsWith(line, kOutputUnit)) return std::nullopt;
        if (line.size() <= kOutputKey.size() + kOutputUnit.size()) return std::nullopt;
        std::string_view digits = line.substr(kOutputKey.size(), line.size() - kOutputKey.size() - kOutputUnit.size());
        if (digits.size() > 12 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
        std::size_t count = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            count = count * 10 + static_cast<std::size_t>(c - '0');
        }
        return count;
    }

    std::string_view text_;
    std::size_t at_;
    std::vector<std::size_t> marks_;  // ascending; those at or past at() dropped as reading goes up
};

std::string_view withoutFinalNewline(std::string_view text) {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    return text;
}

// Whether `line` (no newline) is one of the lines of `text`.
bool hasLine(std::string_view text, std::string_view line) {
    while (!text.empty()) {
        std::size_t newline = text.find('\n');
        std::string_view candidate = text.substr(0, newline);
        if (candidate == line) return true;
        if (newline == std::string_view::npos) break;
        text.remove_prefix(newline + 1);
    }
    return false;
}

// Drops the start of the oldest ends' output until all of them together keep at most kCrashReportTailBytes.
void boundOutput(std::vector<Piece>& pieces) {
    std::size_t total = 0;
    for (const Piece& piece : pieces) total += piece.output.size();
    for (Piece& piece : pieces) {
        if (total <= kCrashReportTailBytes) break;
        std::size_t cut = std::min(total - kCrashReportTailBytes, piece.output.size());
        piece.output.remove_prefix(cut);
        total -= cut;
    }
}

// The instant and copy number a report name denotes: "NAME" is copy 1, "NAME (N)" copy N (2 to kMaxCopies).
std::optional<std::pair<std::chrono::system_clock::time_point, unsigned>> reportNameParts(const std::string& name) {
    static constexpr std::size_t kDateSize = sizeof "YYYY-MM-DD HH:MM:SS +HHMM" - 1;
    unsigned copy = 1;
    if (name.size() > kDateSize) {
        std::string_view suffix = std::string_view(name).substr(kDateSize);
        if (suffix.size() < 4 || suffix.size() > 6 || !startsWith(suffix, " (") || suffix.back() != ')' ||
            suffix[2] == '0')
            return std::nullopt;
        copy = 0;
        for (char c : suffix.substr(2, suffix.size() - 3)) {
            if (c < '0' || c > '9') return std::nullopt;
            copy = copy * 10 + static_cast<unsigned>(c - '0');
        }
        if (copy < 2 || copy > kMaxCopies) return std::nullopt;
    }
    auto instant = kt::instantOfLocalDateText(name.substr(0, kDateSize));
    if (!instant) return std::nullopt;
    return std::make_pair(*instant, copy);
}

// A temporary file of this program's beside a report: "." + a report name + ".tmp." + a suffix.
bool isTemporaryName(const std::string& name) {
    if (name.empty() || name[0] != '.') return false;
    std::size_t tmp = name.find(".tmp.", 1);
    return tmp != std::string::npos && reportNameParts(name.substr(1, tmp - 1));
}

std::string copyName(const std::string& name, unsigned copy) {
    return copy == 1 ? name : name + " (" + std::to_string(copy) + ")";
}

// The report of `pieces` as the parts to write one after the other, as report_format::append would give them: what
// stands in `earlier` as it is written is not copied. Count lines not found there are made in `storage`.
std::vector<std::string_view> partsOf(const std::vector<Piece>& pieces, const std::string& earlier,
                                      std::deque<std::string>& storage) {
    static constexpr std::string_view kNewline = "\n";
    std::vector<std::string_view> parts;
    const std::less<const char*> before;
    auto add = [&parts](std::string_view part) {
        if (part.empty()) return;
        if (!parts.empty() && parts.back().data() + parts.back().size() == part.data())
            parts.back() = std::string_view(parts.back().data(), parts.back().size() + part.size());
        else
            parts.push_back(part);
    };
    for (const Piece& piece : pieces) {
        if (!parts.empty() && parts.back().back() != '\n') add(kNewline);
        add(piece.output);
        add(piece.body);
        if (piece.kind != Piece::Kind::End) continue;
        std::string count = std::string(kOutputKey) + std::to_string(piece.output.size()) + std::string(kOutputUnit);
        count += '\n';
        const char* at = piece.body.data() + piece.body.size();
        const char* end = earlier.data() + earlier.size();
        if (!before(at, earlier.data()) && !before(end, at) && static_cast<std::size_t>(end - at) >= count.size() &&
            std::string_view(at, count.size()) == count)
            add(std::string_view(at, count.size()));
        else
            add(storage.emplace_back(std::move(count)));
    }
    return parts;
}

bool isPlainName(const std::string& name) {
    return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos;
}

}  // namespace

namespace report_format {

std::vector<Piece> parse(std::string_view report) {
    std::vector<Piece> pieces;
    BackwardReader reader(report);
    while (reader.at() > 0) {
        Piece piece = reader.next();
        // Lines of text next to each other are one piece, so that the pieces stay few whatever the text.
        if (piece.kind == Piece::Kind::Text && !pieces.empty() && pieces.back().kind == Piece::Kind::Text)
            pieces.back().body = report.substr(reader.at(), piece.body.size() + pieces.back().body.size());
        else
            pieces.push_back(piece);
    }
    std::reverse(pieces.begin(), pieces.end());
    return pieces;
}

void append(std::string& report, const Piece& piece) {
    if (!report.empty() && report.back() != '\n') report += '\n';
    report += piece.output;
    report += piece.body;
    if (piece.kind != Piece::Kind::End) return;
    report += kOutputKey;
    report += std::to_string(piece.output.size());
    report += kOutputUnit;
    report += '\n';
}

Piece endPiece(const RunEnd& end, std::string& storage, std::size_t maxOutput) {
    std::string_view output = end.errorOutput;
    const bool addNewline = !output.empty() && output.back() != '\n';
    const std::size_t kept = std::min(output.size() + (addNewline ? 1 : 0), maxOutput);
    const std::size_t fromOutput = addNewline && kept > 0 ? kept - 1 : kept;
    storage.reserve(kept + 256);
    storage.assign(output.substr(output.size() - fromOutput));
    if (addNewline && kept > 0) storage += '\n';
    const std::size_t outputSize = storage.size();
    storage += oneLine(end.howItEnded);
    storage += '\n';
    const std::string values[] = {oneLine(end.appPath),
                                  std::to_string(end.appPid),
                                  std::to_string(end.run),
                                  oneLine(end.started),
                                  secondsText(end.lasted, SecondsForm::Fixed),
                                  std::to_string(end.supervisorPid),
                                  oneLine(end.supervisorStarted)};
    for (std::size_t i = 0; i < std::size(kEndKeys); ++i) appendField(storage, kEndKeys[i], values[i]);
    std::string_view all = storage;
    return Piece{Piece::Kind::End, all.substr(0, outputSize), all.substr(outputSize)};
}

Piece failedStartPiece(const FailedStart& start, std::string& storage) {
    storage = oneLine(start.reason);
    storage += '\n';
    const std::string values[] = {oneLine(start.appPath), std::to_string(start.supervisorPid),
                                  oneLine(start.supervisorStarted), std::to_string(start.triesInRow),
                                  oneLine(start.when)};
    for (std::size_t i = 0; i < std::size(kFailedStartKeys); ++i)
        appendField(storage, kFailedStartKeys[i], values[i]);
    return Piece{Piece::Kind::FailedStart, {}, storage};
}

std::string_view identityOf(const Piece& failedStart) {
    // All lines but the last kFailedStartVaryingKeys.
    std::string_view body = failedStart.body;
    for (std::size_t i = 0; i < kFailedStartVaryingKeys; ++i) {
        std::size_t newline = body.size() >= 2 ? body.rfind('\n', body.size() - 2) : std::string_view::npos;
        body = body.substr(0, newline == std::string_view::npos ? 0 : newline + 1);
    }
    return body;
}

}  // namespace report_format

bool CrashReports::Known::operator<(const Known& other) const {
    if (instant != other.instant) return instant < other.instant;
    if (copy != other.copy) return copy < other.copy;
    return name < other.name;
}

CrashReports::CrashReports(std::string directory, unsigned maxReports, std::function<void(const std::string&)> warn)
    : directory_(std::move(directory)), maxReports_(maxReports), warn_(std::move(warn)) {}

void CrashReports::list(const kt::OwnDirectory& directory) {
    std::size_t count = 0;
    std::vector<Known> oldest;  // a heap of at most kOldestKept, its newest on top
    const bool listed = directory.forEachEntry([&](const std::string& name) {
        if (auto parts = reportNameParts(name)) {
            ++count;
            Known known{parts->first, parts->second, name};
            if (oldest.size() == kOldestKept && !(known < oldest.front())) return;
            oldest.push_back(std::move(known));
            std::push_heap(oldest.begin(), oldest.end());
            if (oldest.size() > kOldestKept) {
                std::pop_heap(oldest.begin(), oldest.end());
                oldest.pop_back();
            }
        } else if (isTemporaryName(name)) {
            (void)directory.removeFileOlderThan(name, kStaleTemporary);
        }
    });
    listed_ = true;
    listedAt_ = std::chrono::steady_clock::now();
    if (!listed) return;  // what was known stays
    std::sort_heap(oldest.begin(), oldest.end());
    oldest_ = std::move(oldest);
    reportCount_ = count;
}

void CrashReports::noteWritten(const std::string& name) {
    auto parts = reportNameParts(name);
    if (!parts) return;
    ++reportCount_;
    Known known{parts->first, parts->second, name};
    // Newer than the oldest known while they are many: found again by the next listing when it matters.
    if (oldest_.size() >= kOldestKept && !(known < oldest_.back())) return;
    oldest_.insert(std::upper_bound(oldest_.begin(), oldest_.end(), known), std::move(known));
    if (oldest_.size() > kOldestKept) oldest_.pop_back();
}

void CrashReports::removeOldReports(const kt::OwnDirectory& directory, const std::string& written) {
    if (maxReports_ == 0) return;
    bool listedNow = false;
    while (reportCount_ > maxReports_) {
        auto oldest = std::find_if(oldest_.begin(), oldest_.end(), [&](const Known& k) { return k.name != written; });
        if (oldest == oldest_.end()) {
            // All the oldest known are gone: the count needs a listing to go on.
            if (listedNow) return;
            list(directory);
            listedNow = true;
            continue;
        }
        // Removed by another writer already, or not removable: either way no longer counted.
        (void)directory.removeFile(oldest->name);
        oldest_.erase(oldest);
        --reportCount_;
    }
}

bool CrashReports::writeReport(const std::string& name, const std::vector<ReportEntry>& entries, std::string& path,
                               std::string& failure) {
    if (!isPlainName(name)) {
        failure = "\"" + name + "\" is not a report name";
        return false;
    }
    // Opened (and made, when missing) anew for each report: a directory removed meanwhile comes back.
    std::optional<kt::OwnDirectory> directory = kt::OwnDirectory::open(directory_, crashDirectoryTrustProblem, failure);
    if (!directory) return false;
    (void)directory->lock(kLockPatience);
    if (!listed_ || std::chrono::steady_clock::now() - listedAt_ >= kListingInterval) list(*directory);

    // The first name that is free or holds a report to merge into.
    std::string earlier, target, takenReason;
    kt::OwnDirectory::ReadOutcome outcome = kt::OwnDirectory::ReadOutcome::Unfit;
    for (unsigned copy = 1; copy <= kMaxCopies && outcome == kt::OwnDirectory::ReadOutcome::Unfit; ++copy) {
        target = copyName(name, copy);
        earlier.clear();
        std::string reason;
        outcome = directory->readFile(target, kMergedReportBytes, earlier, reason);
        if (outcome == kt::OwnDirectory::ReadOutcome::Unfit && copy == 1) takenReason = reason;
    }
    if (outcome == kt::OwnDirectory::ReadOutcome::Unfit) {
        failure = "the name " + name + " and its copies up to (" + std::to_string(kMaxCopies) +
                  ") are taken; the first can not be merged into: " + takenReason;
        return false;
    }
    if (target != name && takenWarned_ != name) {
        takenWarned_ = name;
        say("crash report written to " + directory_ + " as \"" + target + "\": the report \"" + name +
            "\" there can not be merged into: " + takenReason);
    }

    std::vector<Piece> pieces = report_format::parse(earlier);
    std::deque<std::string> storage;  // what the new pieces view; a deque never moves what it holds
    // The output each new end keeps, the newest first: only that much is copied, however many ends there are.
    std::vector<std::size_t> outputKept(entries.size(), 0);
    for (std::size_t i = entries.size(), budget = kCrashReportTailBytes; i-- > 0;) {
        if (!entries[i].isEnd) continue;
        const std::string& output = entries[i].end.errorOutput;
        outputKept[i] = std::min(output.size() + (!output.empty() && output.back() != '\n' ? 1 : 0), budget);
        budget -= outputKept[i];
    }
    bool added = false;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ReportEntry& entry = entries[i];
        if (entry.isEnd) {
            pieces.push_back(report_format::endPiece(entry.end, storage.emplace_back(), outputKept[i]));
            added = true;
        } else if (entry.failedStart) {
            Piece piece = report_format::failedStartPiece(*entry.failedStart, storage.emplace_back());
            auto same = std::find_if(pieces.begin(), pieces.end(), [&](const Piece& p) {
                return p.kind == Piece::Kind::FailedStart &&
                       report_format::identityOf(p) == report_format::identityOf(piece);
            });
            if (same == pieces.end()) {
                pieces.push_back(piece);
                added = true;
            } else if (same->body != piece.body) {
                *same = piece;
                added = true;
            }
        } else if (!entry.text.empty()) {
            // A one-line text already there is not written again.
            std::string_view text = withoutFinalNewline(entry.text);
            bool known = text.find('\n') == std::string_view::npos &&
                         std::any_of(pieces.begin(), pieces.end(), [&](const Piece& p) {
                             return p.kind == Piece::Kind::Text && hasLine(p.body, text);
                         });
            if (!known) {
                pieces.push_back(Piece{Piece::Kind::Text, {}, storage.emplace_back(entry.text)});
                added = true;
            }
        }
    }
    path = directory_ + "/" + target;
    if (!added) return true;  // nothing new: the report already says it all
    boundOutput(pieces);
    std::string reason;
    if (!directory->replaceFile(target, partsOf(pieces, earlier, storage), reason)) {
        path.clear();
        failure = "writing failed: " + reason;
        return false;
    }
    if (outcome == kt::OwnDirectory::ReadOutcome::Missing) noteWritten(target);
    removeOldReports(*directory, target);
    return true;
}

std::string CrashReports::write(const std::string& name, const std::vector<ReportEntry>& entries) {
    std::string path, failure;
    bool written = false;
    try {
        written = writeReport(name, entries, path, failure);
    } catch (const std::exception& error) {
        failure = error.what();
    } catch (...) {
        failure = "unknown failure";
    }
    if (written) {
        warned_ = false;
        return path;
    }
    if (warned_) return std::string();
    warned_ = true;
    say("crash reports not written to " + directory_ + ": " + failure);
    return std::string();
}

void CrashReports::say(const std::string& warning) const {
    try {
        if (warn_) warn_(warning);
    } catch (...) {
        // Reports never stop supervision, not even their warnings.
    }
}

void HeldReport::hold(const std::string& name, ReportEntry entry) {
    if (entries_.empty()) name_ = name;
    if (entry.isEnd) {
        // The report keeps at most kCrashReportTailBytes of all ends' output, the most recent: so does the batch.
        std::string& output = entry.end.errorOutput;
        if (output.size() > kCrashReportTailBytes) std::string(output, output.size() - kCrashReportTailBytes).swap(output);
        outputBytes_ += output.size();
        for (ReportEntry& held : entries_) {
            if (outputBytes_ <= kCrashReportTailBytes) break;
            if (!held.isEnd || held.end.errorOutput.empty()) continue;
            std::string& old = held.end.errorOutput;
            const std::size_t cut = std::min(outputBytes_ - kCrashReportTailBytes, old.size());
            std::string(old, cut).swap(old);  // a copy of its own size: the memory of the part cut goes
            outputBytes_ -= cut;
        }
    } else if (entry.failedStart) {
        const FailedStart& start = *entry.failedStart;
        for (ReportEntry& held : entries_) {
            const std::optional<FailedStart>& like = held.failedStart;
            if (like && like->reason == start.reason && like->appPath == start.appPath &&
                like->supervisorPid == start.supervisorPid && like->supervisorStarted == start.supervisorStarted) {
                held.failedStart = std::move(entry.failedStart);
                return;
            }
        }
    } else {
        for (const ReportEntry& held : entries_)
            if (!held.isEnd && !held.failedStart && held.text == entry.text) return;
    }
    entries_.push_back(std::move(entry));
}

std::vector<ReportEntry> HeldReport::take() {
    outputBytes_ = 0;
    return std::exchange(entries_, {});
}

}  // namespace wendrel
