// The merge of entries into a report, without files: the held batch's bound,
// and a batch that merges as its entries would one by one.
#include "CrashReports.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using wendrel::FailedStart;
using wendrel::ReportEntry;
using wendrel::ReportMerge;
using wendrel::RunEnd;

namespace {

const std::string kName = "2030-06-13 14:00:00 +0200";
constexpr std::size_t k = 1024;

RunEnd runEnd(std::string errorOutput, std::string howItEnded) {
    RunEnd end;
    end.errorOutput = std::move(errorOutput);
    end.howItEnded = std::move(howItEnded);
    end.appPath = "/opt/tools/bin/app";
    end.appPid = 4242;
    end.run = 2;
    end.started = "2030-06-13 13:59:58 +0200";
    end.lasted = 1234ms;
    end.supervisorPid = 4200;
    end.supervisorStarted = "2030-06-13 13:00:00 +0200";
    return end;
}

FailedStart failedStart(const std::string& reason, unsigned long long tries, const std::string& when = "then") {
    FailedStart start;
    start.reason = reason;
    start.appPath = "/x/app";
    start.supervisorPid = 4200;
    start.supervisorStarted = "2030-06-13 13:00:00 +0200";
    start.triesInRow = tries;
    start.when = when;
    return start;
}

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
