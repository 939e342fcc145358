// The merge: earlier entries are kept as views into the earlier report, new
// ones as given, so that a merge into a large file copies none of it.
#include "ReportMerge.h"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <utility>

namespace wendrel {

namespace {

using report_format::Piece;

// Takes off one newline at most: "a\n" becomes "a", but "a\n\n" becomes "a\n", which add() then
// treats as more than one line.
std::string_view withoutFinalNewline(std::string_view text) {
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    return text;
}

// Whether `line` (no newline) is one of the lines of `text`.
bool hasLine(std::string_view text, std::string_view line) {
    // A final newline ends the last line and opens no further one: "a\n" holds the line "a" but no
    // empty line, and an empty text holds no line at all.
    while (!text.empty()) {
        std::size_t newline = text.find('\n');
        std::string_view candidate = text.substr(0, newline);
        if (candidate == line) return true;
        if (newline == std::string_view::npos) break;
        text.remove_prefix(newline + 1);
    }
    return false;
}

}  // namespace

ReportMerge::ReportMerge(std::string_view earlier, std::size_t newEntries) : earlier_(earlier) {
    if (earlier.empty()) return;  // held entries start so; no reader is needed
    if (earlier.size() >= kMostEarlierBytes) throw std::length_error("a report of 1 GiB or more is not merged into");
    const auto offsetOf = [earlier](std::string_view part) {
        return static_cast<std::uint32_t>(part.data() - earlier.data());
    };
    report_format::parseBackward(
        earlier,
        [this, newEntries](std::size_t entries) {
            if (entries + newEntries > 0) items_.reserve(entries + 1 + newEntries);
        },
        [&](const Piece& piece) {
            outputBytes_ += piece.output.size();
            Item item;
            item.kind = static_cast<std::uint8_t>(piece.kind);
            item.wrote = piece.wrote;
            item.bodyAt = offsetOf(piece.body);
            item.bodySize = static_cast<std::uint32_t>(piece.body.size());
            item.outputAt = piece.output.empty() ? item.bodyAt : offsetOf(piece.output);
            item.outputSize = static_cast<std::uint32_t>(piece.output.size());
            item.origin = item.outputAt;
            items_.push_back(std::move(item));
        });
    std::reverse(items_.begin(), items_.end());
}

Piece ReportMerge::earlierPiece(const Item& item) const {
    return Piece{item.pieceKind(), earlier_.substr(item.outputAt, item.outputSize),
                 earlier_.substr(item.bodyAt, item.bodySize), static_cast<std::size_t>(item.wrote)};
}

std::string_view ReportMerge::bodyOf(const Item& item) const {
    if (!item.added) return earlier_.substr(item.bodyAt, item.bodySize);
    if (item.pieceKind() == Piece::Kind::Text) return std::get<std::string>(item.added->entry);
    return item.added->written;  // a failed start's; an end's body is not needed
}

std::size_t ReportMerge::outputSizeOf(const Item& item) const {
    if (item.pieceKind() != Piece::Kind::End) return 0;
    return item.added ? std::get<RunEnd>(item.added->entry).errorOutput.size() : item.outputSize;
}

std::size_t ReportMerge::cutOutput(Item& item, std::size_t bytes) {
    if (!item.added) {
        if (item.wrote == 0) item.wrote = item.outputSize;
        bytes = report_format::lineStartFrom(earlier_.substr(item.outputAt, item.outputSize), bytes);
        item.outputAt += static_cast<std::uint32_t>(bytes);
        item.outputSize -= static_cast<std::uint32_t>(bytes);
        return bytes;
    }
    // A copy of its own size: the memory of the part cut goes.
    RunEnd& end = std::get<RunEnd>(item.added->entry);
    bytes = report_format::lineStartFrom(end.errorOutput, bytes);
    std::string(end.errorOutput, bytes).swap(end.errorOutput);
    return bytes;
}

// Cuts from the oldest end onwards. Were the limit 100 and the ends 60, 30 and 50 bytes, the
// excess of 40 would come off the first, leaving 20; if the next line start lay at 45, 15 would
// stay and the total would be 95.
void ReportMerge::bound() {
    for (; outputBytes_ > kCrashReportTailBytes && bounded_ < items_.size(); ++bounded_) {
        Item& item = items_[bounded_];
        const std::size_t size = outputSizeOf(item);
        if (size == 0) continue;
        const std::size_t cut = cutOutput(item, std::min(outputBytes_ - kCrashReportTailBytes, size));
        outputBytes_ -= cut;
        // Leaves bounded_ on this item, which still has output to lose next time; an end cut whole
        // is passed for good.
        if (cut < size) break;
    }
}

bool ReportMerge::add(ReportEntry entry) {
    Item item;
    std::string written;
    if (RunEnd* end = std::get_if<RunEnd>(&entry)) {
        // Kept as it will be written, so that the bound counts what the report keeps; the count of what the run
        // wrote is then counted the same way (with the newline added).
        std::string& output = end->errorOutput;
        end->errorBytes = std::max(end->errorBytes, output.size());
        if (!output.empty() && output.back() != '\n') {
            output += '\n';
            ++end->errorBytes;
        }
        item.kind = static_cast<std::uint8_t>(Piece::Kind::End);
        outputBytes_ += output.size();
    } else if (const FailedStart* start = std::get_if<FailedStart>(&entry)) {
        const std::string_view identity = report_format::identityOf(report_format::failedStartPiece(*start, written));
        auto same = std::find_if(items_.begin(), items_.end(), [&](const Item& other) {
            return other.pieceKind() == Piece::Kind::FailedStart &&
                   report_format::identityOf(Piece{Piece::Kind::FailedStart, {}, bodyOf(other)}) == identity;
        });
        if (same != items_.end()) {
            if (bodyOf(*same) == written) return false;
            same->added = std::make_unique<Added>(Added{std::move(entry), std::move(written)});
            bound();
            return true;
        }
        item.kind = static_cast<std::uint8_t>(Piece::Kind::FailedStart);
    } else {
        const std::string& text = std::get<std::string>(entry);
        if (text.empty()) return false;
        const std::string_view line = withoutFinalNewline(text);
        if (line.find('\n') == std::string_view::npos &&
            std::any_of(items_.begin(), items_.end(), [&](const Item& other) {
                return other.pieceKind() == Piece::Kind::Text && hasLine(bodyOf(other), line);
            }))
            return false;
        item.kind = static_cast<std::uint8_t>(Piece::Kind::Text);
    }
    // A new entry's output and body are made when written.
    item.added = std::make_unique<Added>(Added{std::move(entry), std::move(written)});
    items_.push_back(std::move(item));
    bound();
    return true;
}

std::vector<ReportEntry> ReportMerge::takeNew() {
    std::vector<ReportEntry> added;
    added.reserve(items_.size());
    // cppcheck-suppress constVariable ; the entries are moved out
    for (Item& item : items_)
        if (item.added) added.push_back(std::move(item.added->entry));
    *this = ReportMerge();
    return added;
}

std::vector<std::string_view> ReportMerge::parts() {
    static constexpr std::string_view kNewline = "\n";
    storage_.clear();
    std::vector<std::string_view> parts;
    auto addPart = [&parts](std::string_view part) {
        if (part.empty()) return;
        if (!parts.empty() && parts.back().data() + parts.back().size() == part.data())
            parts.back() = std::string_view(parts.back().data(), parts.back().size() + part.size());
        else
            parts.push_back(part);
    };
    const std::less<const char*> before;
    std::size_t size = 0;
    for (Item& item : items_) {
        Piece piece;
        if (!item.added)
            piece = earlierPiece(item);
        else if (const RunEnd* end = std::get_if<RunEnd>(&item.added->entry))
            piece = report_format::endPieceViewing(*end, storage_.emplace_back());
        else
            piece = Piece{item.pieceKind(), {}, bodyOf(item)};
        if (!parts.empty() && parts.back().back() != '\n') {
            addPart(kNewline);
            ++size;
        }
        if (size >= kNew) throw std::length_error("a report of 4 GiB or more is not written");
        item.start = static_cast<std::uint32_t>(size);
        size += piece.output.size() + piece.body.size();
        addPart(piece.output);
        addPart(piece.body);
        if (piece.kind != Piece::Kind::End) continue;
        // The count line as it stands after the body in the earlier report, when it does.
        std::string count = report_format::countLine(piece.output.size(), piece.wrote);
        size += count.size();
        const char* at = piece.body.data() + piece.body.size();
        const char* end = earlier_.data() + earlier_.size();
        if (!item.added && !before(at, earlier_.data()) && !before(end, at) &&
            static_cast<std::size_t>(end - at) >= count.size() && std::string_view(at, count.size()) == count)
            addPart(std::string_view(at, count.size()));
        else
            addPart(storage_.emplace_back(std::move(count)));
    }
    size_ = size;
    return parts;
}

// add() puts new items at the end of the list, so the first one without an origin marks where all
// of them begin.
std::size_t ReportMerge::newFrom() const {
    for (const Item& item : items_)
        if (item.origin == kNew) return item.start;
    return size_;
}

std::size_t ReportMerge::writtenFrom(std::size_t earlierOffset) const {
    for (const Item& item : items_) {
        if (item.origin == kNew) break;
        if (item.origin >= earlierOffset) return item.start;
        // Within a text, which stands as it is.
        if (item.pieceKind() == Piece::Kind::Text && !item.added && earlierOffset < item.origin + item.bodySize)
            return item.start + (earlierOffset - item.origin);
    }
    return newFrom();
}

std::size_t ReportMerge::settledSize() const {
    for (const Item& item : items_)
        if (item.pieceKind() != Piece::Kind::End || outputSizeOf(item) > 0) return item.start;
    return size_;
}

}  // namespace wendrel
