// The merge: earlier entries are kept as views into the earlier report, new
// ones as given, so that a merge into a large file copies none of it.
#include "ReportMerge.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace wendrel {

namespace {

using report_format::Piece;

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

}  // namespace

ReportMerge::ReportMerge(std::string_view earlier) : earlier_(earlier) {
    for (const Piece& piece : report_format::parse(earlier)) {
        outputBytes_ += piece.output.size();
        items_.push_back(Item{piece, std::nullopt, std::string()});
    }
}

std::string_view ReportMerge::bodyOf(const Item& item) const {
    if (!item.added) return item.piece.body;
    if (item.piece.kind == Piece::Kind::Text) return std::get<std::string>(*item.added);
    return item.written;  // a failed start's; an end's body is not needed
}

std::size_t ReportMerge::outputSizeOf(const Item& item) const {
    if (item.piece.kind != Piece::Kind::End) return 0;
    return item.added ? std::get<RunEnd>(*item.added).errorOutput.size() : item.piece.output.size();
}

void ReportMerge::cutOutput(Item& item, std::size_t bytes) {
    if (!item.added) {
        item.piece.output.remove_prefix(bytes);
        return;
    }
    // A copy of its own size: the memory of the part cut goes.
    std::string& output = std::get<RunEnd>(*item.added).errorOutput;
    std::string(output, bytes).swap(output);
}

void ReportMerge::bound() {
    for (; outputBytes_ > kCrashReportTailBytes && bounded_ < items_.size(); ++bounded_) {
        Item& item = items_[bounded_];
        const std::size_t size = outputSizeOf(item);
        if (size == 0) continue;
        const std::size_t cut = std::min(outputBytes_ - kCrashReportTailBytes, size);
        cutOutput(item, cut);
        outputBytes_ -= cut;
        if (cut < size) break;
    }
}

bool ReportMerge::add(ReportEntry entry) {
    Item item;
    if (RunEnd* end = std::get_if<RunEnd>(&entry)) {
        // Kept as it will be written, so that the bound counts what the report keeps.
        std::string& output = end->errorOutput;
        if (!output.empty() && output.back() != '\n') output += '\n';
        item.piece.kind = Piece::Kind::End;
        outputBytes_ += output.size();
    } else if (const FailedStart* start = std::get_if<FailedStart>(&entry)) {
        item.piece = report_format::failedStartPiece(*start, item.written);
        const std::string_view identity = report_format::identityOf(item.piece);
        auto same = std::find_if(items_.begin(), items_.end(), [&](const Item& other) {
            return other.piece.kind == Piece::Kind::FailedStart &&
                   report_format::identityOf(Piece{Piece::Kind::FailedStart, {}, bodyOf(other)}) == identity;
        });
        if (same != items_.end()) {
            if (bodyOf(*same) == item.written) return false;
            same->added = std::move(entry);
            same->written = std::move(item.written);
            bound();
            return true;
        }
    } else {
        const std::string& text = std::get<std::string>(entry);
        if (text.empty()) return false;
        const std::string_view line = withoutFinalNewline(text);
        if (line.find('\n') == std::string_view::npos &&
            std::any_of(items_.begin(), items_.end(), [&](const Item& other) {
                return other.piece.kind == Piece::Kind::Text && hasLine(bodyOf(other), line);
            }))
            return false;
        item.piece.kind = Piece::Kind::Text;
    }
    item.piece.output = item.piece.body = {};  // a new entry's are made when written
    item.added = std::move(entry);
    items_.push_back(std::move(item));
    bound();
    return true;
}

std::vector<ReportEntry> ReportMerge::takeNew() {
    std::vector<ReportEntry> added;
    for (Item& item : items_)
        if (item.added) added.push_back(std::move(*item.added));
    *this = ReportMerge();
    return added;
}

std::vector<std::string_view> ReportMerge::parts() {
    static constexpr std::string_view kNewline = "\n";
    storage_.clear();
    std::vector<std::string_view> parts;
    auto add = [&parts](std::string_view part) {
        if (part.empty()) return;
        if (!parts.empty() && parts.back().data() + parts.back().size() == part.data())
            parts.back() = std::string_view(parts.back().data(), parts.back().size() + part.size());
        else
            parts.push_back(part);
    };
    const std::less<const char*> before;
    for (const Item& item : items_) {
        Piece piece = item.piece;
        if (item.added) {
            if (const RunEnd* end = std::get_if<RunEnd>(&*item.added))
                piece = report_format::endPiece(*end, storage_.emplace_back());
            else
                piece = Piece{piece.kind, {}, bodyOf(item)};
        }
        if (!parts.empty() && parts.back().back() != '\n') add(kNewline);
        add(piece.output);
        add(piece.body);
        if (piece.kind != Piece::Kind::End) continue;
        // The count line as it stands after the body in the earlier report, when it does.
        std::string count = report_format::countLine(piece.output.size());
        const char* at = piece.body.data() + piece.body.size();
        const char* end = earlier_.data() + earlier_.size();
        if (!item.added && !before(at, earlier_.data()) && !before(end, at) &&
            static_cast<std::size_t>(end - at) >= count.size() && std::string_view(at, count.size()) == count)
            add(std::string_view(at, count.size()));
        else
            add(storage_.emplace_back(std::move(count)));
    }
    return parts;
}

}  // namespace wendrel
