// The retention of reports as a table: names come from a directory kept as a
// set of names, and time is given, so that no file and no clock is needed.
#include "ReportRetention.h"

#include <gtest/gtest.h>

#include <set>

using namespace std::chrono_literals;
using wendrel::ReportRetention;

namespace {

// A directory of names, and a retention that lists it and removes from it as the writer does.
struct Directory {
    std::set<std::string> names;
    ReportRetention retention;
    ReportRetention::Clock::time_point now{};
    int listings = 0;

    explicit Directory(unsigned maxReports) : retention(maxReports) {}

    void list() {
        ++listings;
        ReportRetention::Listing listing;
        for (const std::string& name : names) listing.note(name);
        retention.listed(std::move(listing), true, now);
    }

    // A report written under `name` at `now`, then the removal of old ones: a listing when the retention needs one,
    // once at most.
    void write(const std::string& name) {
        if (retention.listingDue(now)) list();
        if (names.insert(name).second) retention.written(name);
        for (bool listedNow = false;; listedNow = true) {
            bool listingNeeded = false;
            for (const std::string& gone : retention.excess(name, listingNeeded)) names.erase(gone);
            if (!listingNeeded || listedNow) return;
            list();
        }
    }
};

std::string at(int minute, int second = 0, const char* zone = "+0000") {
    char text[64];
    std::snprintf(text, sizeof text, "2030-01-01 10:%02d:%02d %s", minute, second, zone);
    return text;
}

}  // namespace

TEST(ReportRetention, KeepsTheNewestByTheInstantANameDenotes) {
    const std::set<std::string> others = {"notes.txt", "2030-01-01 10:00:00 +0000.bak", "2030-13-01 00:00:00 +0000",
                                          "2030-02-30 00:00:00 +0000", at(0) + " (101)", at(0) + " (02)",
                                          at(0) + " (1)"};
    struct Case {
        const char* what;
        unsigned maxReports;
        std::set<std::string> present;
        std::string written;
        std::set<std::string> kept;  // of `present` and `written`
    } cases[] = {
        {"by instant, not by text: 10:30 +0100 is 09:30 UTC", 2, {at(0), at(30, 0, "+0100"), at(5)}, at(10),
         {at(5), at(10)}},
        {"the same instant: ties go by copy, then by name", 3, {at(0, 0, "+0000") + " (2)", at(0), at(0, 0, "-0000")},
         at(10), {at(0) + " (2)", at(0, 0, "-0000"), at(10)}},
        {"the report written stays, even when its name is the oldest", 1, {at(1), at(2)}, at(0), {at(0)}},
        {"merged into a name present: not counted twice", 2, {at(1), at(2)}, at(2), {at(1), at(2)}},
        {"no limit", 0, {at(1), at(2), at(3)}, at(0), {at(0), at(1), at(2), at(3)}},
    };
    for (const Case& c : cases) {
        Directory dir(c.maxReports);
        dir.names = c.present;
        dir.names.insert(others.begin(), others.end());
        dir.write(c.written);
        std::set<std::string> expected = c.kept;
        expected.insert(others.begin(), others.end());
        EXPECT_EQ(dir.names, expected) << c.what;
    }
}

// Between listings the count follows this writer's own reports; a listing comes every minute at most, or when the
// oldest known are all gone, so that one write's cost does not grow with the reports present.
TEST(ReportRetention, ListsOnlyWhenDueOrWhenTheOldestKnownAreGone) {
    // More reports than a listing keeps in mind: the first write removes the oldest known, lists again, and goes on.
    const int kPresent = static_cast<int>(ReportRetention::kOldestKept) + 100;
    Directory dir(10);
    for (int i = 0; i < kPresent; ++i) dir.names.insert(at(i / 60, i % 60));
    dir.write(at(59, 59));
    EXPECT_EQ(dir.listings, 2);
    ASSERT_EQ(dir.names.size(), 10u);
    EXPECT_EQ(*dir.names.begin(), at((kPresent - 9) / 60, (kPresent - 9) % 60));

    // Within the minute, no listing: the reports written meanwhile are counted, the oldest go.
    const std::string first = *dir.names.begin();
    dir.now += 59s;
    dir.write("2030-01-01 11:00:00 +0000");
    EXPECT_EQ(dir.listings, 2);
    EXPECT_EQ(dir.names.size(), 10u);
    EXPECT_EQ(dir.names.count(first), 0u);

    // A report another writer added is found at the next listing, a minute after the last.
    dir.names.insert("2030-01-01 11:00:01 +0000");
    dir.now += 1s;
    dir.write("2030-01-01 11:00:02 +0000");
    EXPECT_EQ(dir.listings, 3);
    EXPECT_EQ(dir.names.size(), 10u);
}

// A listing that could not be finished leaves what was known, and counts as a listing for its time.
TEST(ReportRetention, AnUnfinishedListingKeepsWhatWasKnown) {
    ReportRetention retention(1);
    ReportRetention::Clock::time_point now{};
    ReportRetention::Listing first;
    for (const std::string& name : {at(1), at(2)}) EXPECT_TRUE(first.note(name));
    EXPECT_FALSE(first.note("notes.txt"));
    retention.listed(std::move(first), true, now);
    ReportRetention::Listing broken;
    broken.note(at(3));
    retention.listed(std::move(broken), false, now + 120s);
    EXPECT_FALSE(retention.listingDue(now + 179s));
    EXPECT_TRUE(retention.listingDue(now + 180s));
    bool listingNeeded = true;
    EXPECT_EQ(retention.excess(at(2), listingNeeded), std::vector<std::string>{at(1)});
    EXPECT_FALSE(listingNeeded);
}
