// The merge of entries into a report, without files: the held batch's bound,
// and a batch that merges as its entries would one by one.
#include "report_entries.h"
#include "CrashReports.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using wendrel::FailedStart;
using wendrel::ReportEntry;
using wendrel::ReportMerge;
using wendrel::RunEnd;

namespace {

using test::failedStart;
using test::runEnd;

const std::string kName = "2030-06-13 14:00:00 +0200";
constexpr std::size_t k = 1024;


// The report a merge gives.
std::string written(ReportMerge& merge) {
    std::string report;
    for (std::string_view part : merge.parts()) report += part;
    return report;
}

}  // namespace

// What is held for one report never exceeds what will be written: the ends' output is trimmed as it comes, from the
// oldest, and repeated failed starts and texts are held once.
TEST(HeldReport, HoldsNoMoreThanTheReportWillKeep) {
    wendrel::HeldReport held;
    EXPECT_TRUE(held.empty());
    held.hold(kName, runEnd(std::string(100 * k, 'a'), "first"));  // over the bound alone: its tail
    held.hold(kName, failedStart("cannot start: busy", 1));
    held.hold(kName, runEnd(std::string(40 * k, 'b'), "second"));
    held.hold(kName, failedStart("cannot start: busy", 2, "later"));
    held.hold(kName, std::string("note"));
    held.hold(kName, std::string("note"));
    held.hold(kName, runEnd(std::string(30 * k, 'c'), "third"));
    EXPECT_EQ(held.name(), kName);

    std::vector<ReportEntry> entries = held.take();
    EXPECT_TRUE(held.empty());
    ASSERT_EQ(entries.size(), 5u);
    // The output is held as it will be written, with its newline: 64 KiB in all.
    const std::string& first = std::get<RunEnd>(entries[0]).errorOutput;
    EXPECT_EQ(first, "");
    EXPECT_LT(first.capacity(), k);  // the memory of what was cut goes too
    EXPECT_EQ(std::get<FailedStart>(entries[1]).triesInRow, 2u);
    EXPECT_EQ(std::get<FailedStart>(entries[1]).when, "later");
    EXPECT_EQ(std::get<RunEnd>(entries[2]).errorOutput, std::string(34 * k - 2, 'b') + "\n");
    EXPECT_EQ(std::get<std::string>(entries[3]), "note");
    EXPECT_EQ(std::get<RunEnd>(entries[4]).errorOutput, std::string(30 * k, 'c') + "\n");
}

// Written after what a file already holds, a held batch gives the report that its entries written one by one
// would have given, each write reading back the report the one before it wrote.
TEST(ReportMerge, ABatchMergesAsItsEntriesOneByOne) {
    const std::vector<ReportEntry> entries = {
        runEnd(std::string(100 * k, 'a'), "first"),
        failedStart("cannot start: busy", 1),
        runEnd(std::string(40 * k, 'b') + "\n", "second"),
        failedStart("cannot start: busy", 2, "later"),
        std::string("note"),
        std::string("two\nlines\n"),
        std::string("note\n"),
        std::string("two\nlines\n"),
        std::string(),
        failedStart("cannot start: gone", 1),
        runEnd("", "killed by signal 9 (Killed)"),
        runEnd(std::string(30 * k, 'c'), "third"),
    };
    std::string earlierEnd, earlierStart, storage;
    wendrel::report_format::append(earlierEnd,
                                   wendrel::report_format::endPiece(runEnd(std::string(50 * k, 'e'), "0"), storage));
    wendrel::report_format::append(earlierStart,
                                   wendrel::report_format::failedStartPiece(failedStart("cannot start: gone", 1),
                                                                            storage));
    const std::string earlierReports[] = {"", "a note\nnote", earlierEnd + earlierStart, "foreign, unended"};
    for (const std::string& earlier : earlierReports) {
        std::string oneByOne = earlier;
        for (const ReportEntry& entry : entries) {
            ReportMerge merge(oneByOne);
            if (merge.add(entry)) oneByOne = written(merge);
        }
        wendrel::HeldReport held;
        for (const ReportEntry& entry : entries) held.hold(kName, entry);
        ReportMerge merge(earlier);
        for (ReportEntry& entry : held.take()) merge.add(std::move(entry));
        EXPECT_EQ(written(merge), oneByOne) << earlier.substr(0, 20);
    }
}

// The line that counts an end's output, as written and as read back: " of N" only when the run wrote more than is
// kept; a report written without it still reads as an end, and any other form is a text.
TEST(ReportFormat, CountsWhatARunWroteAndWhatIsKept) {
    struct Case {
        const char* what;
        std::string output;
        std::size_t errorBytes;
        std::string countLine;
    } written[] = {
        {"all kept", "abc\n", 4, "error output: 4 bytes\n"},
        {"all kept, a newline added and counted", "abc", 3, "error output: 4 bytes\n"},
        {"no count given: all of it", "abc", 0, "error output: 4 bytes\n"},
        {"the last part kept", "xyz\n", 100, "error output: 4 bytes of 100\n"},
        {"the last part kept, a newline added", "xyz", 100, "error output: 4 bytes of 101\n"},
        {"nothing", "", 0, "error output: 0 bytes\n"},
    };
    for (const Case& c : written) {
        RunEnd end = runEnd(c.output, "exit status 3");
        end.errorBytes = c.errorBytes;
        std::string storage, report;
        wendrel::report_format::append(report, wendrel::report_format::endPiece(end, storage));
        EXPECT_EQ(report.substr(report.rfind("error output: ")), c.countLine) << c.what;
        const auto pieces = wendrel::report_format::parse(report);
        ASSERT_EQ(pieces.size(), 1u) << c.what;
        EXPECT_EQ(pieces[0].kind, wendrel::report_format::Piece::Kind::End) << c.what;
    }

    std::string storage;
    wendrel::report_format::Piece end = wendrel::report_format::endPiece(runEnd("", "exit status 3"), storage);
    const std::string body(end.body);
    struct Read {
        std::string countLine;
        bool isEnd;
        std::size_t wrote;
    } read[] = {
        {"error output: 0 bytes\n", true, 0},
        {"error output: 0 bytes of 100000\n", true, 100000},
        {"error output: 0 bytes of 0\n", false, 0},
        {"error output: 0 bytes of 07\n", false, 0},
        {"error output: 0 bytes of \n", false, 0},
        {"error output: 0 bytes of 12 \n", false, 0},
        {"error output: 0 bytes or 12\n", false, 0},
    };
    for (const Read& r : read) {
        const std::string report = body + r.countLine;
        const auto pieces = wendrel::report_format::parse(report);
        std::string again;
        for (const auto& piece : pieces) wendrel::report_format::append(again, piece);
        EXPECT_EQ(again, report) << r.countLine;
        const bool isEnd = pieces.size() == 1 && pieces[0].kind == wendrel::report_format::Piece::Kind::End;
        EXPECT_EQ(isEnd, r.isEnd) << r.countLine;
        if (isEnd) {
            EXPECT_EQ(pieces[0].wrote, r.wrote) << r.countLine;
        }
    }
}

// A merge that drops the start of an earlier end's output keeps the count of what its run wrote, in a report
// written before the count was there too, and keeps its output from a line start near the cut.
TEST(ReportMerge, DroppedOutputKeepsItsCountAndStartsAtALine) {
    std::string line = std::string(99, 'l') + "\n";  // 100 bytes a line
    std::string lines;
    for (int i = 0; i < 400; ++i) lines += line;  // 40,000 bytes
    std::string storage;
    std::string oldFormat;
    wendrel::report_format::append(oldFormat, wendrel::report_format::endPiece(runEnd(lines, "first"), storage));
    ASSERT_NE(oldFormat.find("error output: 40000 bytes\n"), std::string::npos);

    ReportMerge merge(oldFormat);
    RunEnd second = runEnd(std::string(30 * k + 50, 's') + "\n", "second");  // needs 5,235 bytes of the first's
    second.errorBytes = 200000;
    ASSERT_TRUE(merge.add(second));
    const std::string report = written(merge);
    const auto pieces = wendrel::report_format::parse(report);
    ASSERT_EQ(pieces.size(), 2u);
    // Cut at a line start: 5,300 bytes dropped, not 5,235.
    EXPECT_EQ(pieces[0].output.size(), 40000u - 5300u);
    EXPECT_EQ(pieces[0].wrote, 40000u);
    EXPECT_EQ(pieces[1].output.size(), 30 * k + 51);
    EXPECT_EQ(pieces[1].wrote, 200000u);
    EXPECT_NE(report.find("error output: 34700 bytes of 40000\n"), std::string::npos);
    EXPECT_NE(report.find("error output: 30771 bytes of 200000\n"), std::string::npos);

    // Without a line start within 1 KiB of the cut: cut where the bound says.
    ReportMerge unbroken(report);
    ASSERT_TRUE(unbroken.add(runEnd(std::string(64 * k - 2000, 'u'), "third")));
    const auto after = wendrel::report_format::parse(written(unbroken));
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0].output.size(), 0u);
    EXPECT_EQ(after[0].wrote, 40000u);
    EXPECT_EQ(after[1].output.size(), 1999u) << "the next line start is 1,998 bytes on";
    EXPECT_EQ(after[1].wrote, 200000u);
}

// Where the new entries of a merge begin, and where what a reader had read up to now stands.
TEST(ReportMerge, SaysWhereNewEntriesAndEarlierOnesBegin) {
    std::string storage, earlier = "a note\n";
    wendrel::report_format::append(earlier, wendrel::report_format::endPiece(runEnd(std::string(60 * k, 'e'), "1"),
                                                                             storage));
    const std::size_t endAt = 7;  // after the note
    ReportMerge merge(earlier);
    ASSERT_TRUE(merge.add(runEnd(std::string(10 * k, 'n'), "2")));
    const std::string report = written(merge);
    const auto pieces = wendrel::report_format::parse(report);
    ASSERT_EQ(pieces.size(), 3u);
    // The first end lost the start of its output: it begins where it did, and the new one after it.
    EXPECT_EQ(merge.writtenFrom(endAt), endAt);
    EXPECT_EQ(report.substr(merge.newFrom()), std::string(pieces[2].output) + std::string(pieces[2].body) +
                                                  "error output: 10241 bytes\n");
    EXPECT_EQ(merge.writtenFrom(3), 3u) << "within the text";
    EXPECT_EQ(merge.writtenFrom(endAt + 1), merge.newFrom()) << "past the start of the last earlier entry";
    EXPECT_EQ(merge.writtenFrom(0), 0u);
}
