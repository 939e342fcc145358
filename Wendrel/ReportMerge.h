// The merge of new entries into a report, one rule for the writer and for the
// entries held before a write. Pure: no file and no clock.
#pragma once

#include "ReportFormat.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendrel {

// A report being made: the entries of an earlier report, then new entries merged in one by one:
// - a failed start like one there already (same reason, app and supervisor) takes its place, with its count of
//   tries and its time;
// - a one-line text equal to a line of a text there already is left out, and so is an empty text;
// - across all ends at most kCrashReportTailBytes of error output are kept, the most recent: the oldest ends lose
//   the start of their output first, up to a line start when one falls within kLineStartReach bytes, and an end
//   whose output is all gone stays; an end's count of what its run wrote stays.
// Merging entries one by one, or merging them into a batch first and the batch into the report, gives the same
// entries and counts of what the runs wrote; when outputs were cut, the kept output may differ by where a line
// starts (a batch bounds itself before it meets the report's earlier ends).
class ReportMerge {
public:
    // Starts from the report `earlier` (any bytes, read back as the format says), which must outlive this merge,
    // with room for `newEntries` entries to be added. An earlier report of kMostEarlierBytes or more throws
    // std::length_error.
    explicit ReportMerge(std::string_view earlier = {}, std::size_t newEntries = 0);

    // The largest earlier report a merge takes: its entries are kept as offsets of 32 bits.
    static constexpr std::size_t kMostEarlierBytes = std::size_t{1} << 30;

    // No entry at all, earlier or new.
    bool empty() const { return items_.empty(); }
    // How many entries it holds, earlier and new.
    std::size_t entryCount() const { return items_.size(); }

    // Merges `entry` in by the rules above. Returns false when the report already says it: nothing changed.
    bool add(ReportEntry entry);

    // Hands the new entries over, as merged and in order (an end's output as it will be written: bounded, and
    // ending with a newline unless empty), and starts empty.
    std::vector<ReportEntry> takeNew();

    // The report as parts to write one after the other, as report_format::append would give them: what stands in
    // the earlier report as it is written is not copied. The parts view the earlier report and this merge, until
    // its next change. A report of 4 GiB or more throws std::length_error.
    std::vector<std::string_view> parts();

    // After parts(): where in the report they make the new entries begin (its size when none is new) ...
    std::size_t newFrom() const;
    // ... and where what stood from `earlierOffset` on in the earlier report now begins (newFrom() when nothing
    // earlier stood there) ...
    std::size_t writtenFrom(std::size_t earlierOffset) const;
    // ... and how far the report begins with ends that keep no output: entries that no later merge changes or
    // looks at, so that a merge into the report can start after them (ReportMerge of what follows them gives the
    // same as of the whole).
    std::size_t settledSize() const;

private:
    // A new entry, with a new failed start as written: what its identity is read from.
    struct Added {
        ReportEntry entry;
        std::string written;
    };
    // One entry: an earlier one as offsets into the earlier report, or a new one apart, so that the many earlier
    // entries of a large report stay five words each.
    struct Item {
        std::unique_ptr<Added> added;       // a new entry (or one that takes an earlier one's place)
        std::uint64_t wrote : 56;           // an earlier end's count of what its run wrote (Piece::wrote)
        std::uint64_t kind : 8;             // a Piece::Kind
        std::uint32_t outputAt = 0;         // an earlier entry's output and body, in the earlier report
        std::uint32_t outputSize = 0;
        std::uint32_t bodyAt = 0;
        std::uint32_t bodySize = 0;
        std::uint32_t origin = kNew;        // where an earlier entry began in the earlier report
        std::uint32_t start = 0;            // where it begins in parts()
        Item() : wrote(0), kind(0) {}
        report_format::Piece::Kind pieceKind() const { return static_cast<report_format::Piece::Kind>(kind); }
    };
    static constexpr std::uint32_t kNew = static_cast<std::uint32_t>(-1);
    report_format::Piece earlierPiece(const Item& item) const;
    std::string_view bodyOf(const Item& item) const;
    std::size_t outputSizeOf(const Item& item) const;
    std::size_t cutOutput(Item& item, std::size_t bytes);
    void bound();

    std::string_view earlier_;
    std::vector<Item> items_;
    std::size_t outputBytes_ = 0;  // of all ends
    std::size_t bounded_ = 0;      // the items before this one keep no output
    std::deque<std::string> storage_;  // what parts() made; a deque never moves what it holds
    std::size_t size_ = 0;             // of what parts() made
};

}  // namespace wendrel
