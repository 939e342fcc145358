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
//   error output: 1234 bytes of 98765
//
// The last line counts the bytes above the line of how it ended that are the
// run's error output, the added newline included, and, when the run wrote
// more than is kept, how many it wrote (counted the same way): the kept part
// is the last of them, from a line start when one falls within its first
// 1 KiB. Reports written without the " of N" kept all their run wrote. The run's number counts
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
#include "ReportFormat.h"

#include "SecondsText.h"

#include <algorithm>
#include <iterator>
#include <optional>

namespace wendrel::report_format {

namespace {

constexpr std::string_view kOutputKey = "error output: ";
constexpr std::string_view kOutputUnit = " bytes";
constexpr std::string_view kOutputOf = " of ";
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
        // text, read in one step. (A plain find: a searcher's skip tables would take 4 KiB of stack, a page that
        // an idle supervisor, which reads an empty report at its start, would otherwise never touch.)
        for (std::string_view mark : {kEndMark, kFailedStartMark}) {
            for (std::size_t found = text_.find(mark); found != std::string_view::npos;
                 found = text_.find(mark, found + 1))
                if (found == 0 || text_[found - 1] == '\n') marks_.push_back(found);
        }
        std::sort(marks_.begin(), marks_.end());
    }

    std::size_t at() const { return at_; }
    // How many lines start with a mark: the most entries the report can hold.
    std::size_t markCount() const { return marks_.size(); }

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
        if (piece->kind == Piece::Kind::End) at_ -= countLine(piece->output.size(), piece->wrote).size();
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
        std::size_t wrote = 0;
        std::optional<std::size_t> count = outputCount(text_.substr(countStart, at_ - 1 - countStart), wrote);
        std::size_t howStart = 0;
        if (!count || !keyedLines(countStart, kEndKeys, howStart) || *count > howStart) return std::nullopt;
        const std::size_t start = howStart - *count;
        // The output begins the report or a line; when it is not empty, it ends with the newline before howStart.
        if (start > 0 && text_[start - 1] != '\n') return std::nullopt;
        return Piece{Piece::Kind::End, text_.substr(start, *count), text_.substr(howStart, countStart - howStart),
                     wrote};
    }

    // A failed start whose last line ends at at().
    std::optional<Piece> failedStart() const {
        std::size_t start = 0;
        if (!keyedLines(at_, kFailedStartKeys, start)) return std::nullopt;
        return Piece{Piece::Kind::FailedStart, {}, text_.substr(start, at_ - start)};
    }

    // A number as the writer writes it (no leading zero, at most 12 digits); none otherwise.
    static std::optional<std::size_t> number(std::string_view digits) {
        if (digits.empty() || digits.size() > 12 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
        std::size_t value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<std::size_t>(c - '0');
        }
        return value;
    }

    // The count of "error output: K bytes", or of "error output: K bytes of N" with N more than K (then `wrote`
    // is N), written as the writer writes it; none otherwise.
    static std::optional<std::size_t> outputCount(std::string_view line, std::size_t& wrote) {
        if (!startsWith(line, kOutputKey)) return std::nullopt;
        line.remove_prefix(kOutputKey.size());
        const std::size_t unit = line.find(kOutputUnit);
        if (unit == std::string_view::npos) return std::nullopt;
        std::optional<std::size_t> count = number(line.substr(0, unit));
        std::string_view rest = line.substr(unit + kOutputUnit.size());
        if (!count) return std::nullopt;
        wrote = 0;
        if (rest.empty()) return count;
        if (!startsWith(rest, kOutputOf)) return std::nullopt;
        std::optional<std::size_t> all = number(rest.substr(kOutputOf.size()));
        if (!all || *all <= *count) return std::nullopt;
        wrote = *all;
        return count;
    }

    std::string_view text_;
    std::size_t at_;
    std::vector<std::size_t> marks_;  // ascending; those at or past at() dropped as reading goes up
};

}  // namespace

void parseBackward(std::string_view report, const std::function<void(std::size_t)>& expect,
                   const std::function<void(const Piece&)>& take) {
    BackwardReader reader(report);
    if (expect) expect(reader.markCount());
    // Lines of text next to each other are one piece, so that the pieces stay few whatever the text: a text is
    // handed on once the piece above it is not one.
    std::optional<Piece> text;
    while (reader.at() > 0) {
        Piece piece = reader.next();
        if (piece.kind == Piece::Kind::Text) {
            if (text)
                text->body = report.substr(reader.at(), piece.body.size() + text->body.size());
            else
                text = piece;
            continue;
        }
        if (text) take(*text);
        text.reset();
        take(piece);
    }
    if (text) take(*text);
}

std::vector<Piece> parse(std::string_view report) {
    std::vector<Piece> pieces;
    parseBackward(
        report, [&pieces](std::size_t entries) { pieces.reserve(entries + 1); },
        [&pieces](const Piece& piece) { pieces.push_back(piece); });
    std::reverse(pieces.begin(), pieces.end());
    return pieces;
}

void append(std::string& report, const Piece& piece) {
    if (!report.empty() && report.back() != '\n') report += '\n';
    report += piece.output;
    report += piece.body;
    if (piece.kind == Piece::Kind::End) report += countLine(piece.output.size(), piece.wrote);
}

std::string countLine(std::size_t outputBytes, std::size_t wrote) {
    std::string line(kOutputKey);
    line += std::to_string(outputBytes);
    line += kOutputUnit;
    if (wrote > outputBytes) {
        line += kOutputOf;
        line += std::to_string(wrote);
    }
    line += '\n';
    return line;
}

std::size_t lineStartFrom(std::string_view output, std::size_t from) {
    if (from == 0 || from >= output.size() || output[from - 1] == '\n') return from;
    const std::size_t newline = output.substr(from, kLineStartReach).find('\n');
    return newline == std::string_view::npos ? from : from + newline + 1;
}

namespace {

// An end's lines after its output, appended to `storage`.
void appendEndLines(const RunEnd& end, std::string& storage) {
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
}

}  // namespace

Piece endPiece(const RunEnd& end, std::string& storage) {
    const std::string& output = end.errorOutput;
    storage.reserve(output.size() + 256);
    storage.assign(output);
    if (!output.empty() && output.back() != '\n') storage += '\n';
    const std::size_t outputSize = storage.size();
    // The run's count as the output's: with the newline added to it.
    const std::size_t wrote = std::max(end.errorBytes, output.size()) + (outputSize - output.size());
    appendEndLines(end, storage);
    std::string_view all = storage;
    return Piece{Piece::Kind::End, all.substr(0, outputSize), all.substr(outputSize), wrote > outputSize ? wrote : 0};
}

Piece endPieceViewing(const RunEnd& end, std::string& storage) {
    const std::string& output = end.errorOutput;
    if (!output.empty() && output.back() != '\n') return endPiece(end, storage);
    storage.clear();
    appendEndLines(end, storage);
    return Piece{Piece::Kind::End, output, storage, end.errorBytes > output.size() ? end.errorBytes : 0};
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

}  // namespace wendrel::report_format
