// The retention of reports as a table: names come from a directory kept as a
// set of names, and time is given, so that no file and no clock is needed.
#include "ReportRetention.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace std::chrono_literals;
using wendrel::ReportRetention;

namespace {

using FileTime = ReportRetention::FileTime;

// The time a writer with a right clock gave a file of `name`: the instant the name denotes, or none.
FileTime timeOfName(const std::string& name) {
    auto denotes = wendrel::reportNameOf(name);
    return denotes && denotes->instant ? *denotes->instant : FileTime{};
}

// A directory of names, each with its file's modification time, and a retention that lists it and removes from
// it as the writer does.
struct Directory {
    std::map<std::string, FileTime> files;
    ReportRetention retention;
    ReportRetention::Clock::time_point now{};
    FileTime wall{};  // the wall clock a write stamps its file with; unset: the time its name says
    int listings = 0;
    int timedListings = 0;  // listings that asked for the files' times

    explicit Directory(unsigned maxReports) : retention(maxReports) {}

    // Files of these names, stamped as their names say.
    void add(const std::set<std::string>& present) {
        for (const std::string& name : present) files[name] = timeOfName(name);
    }
    std::set<std::string> names() const {
        std::set<std::string> all;
        for (const auto& file : files) all.insert(file.first);
        return all;
    }

    // As the writer lists: the names alone, then again with the files' times when the retention needs them.
    void list() {
        ++listings;
        ReportRetention::Listing listing = retention.newListing();
        for (const auto& file : files) listing.noteName(file.first);
        if (listing.timesNeeded()) {
            ++timedListings;
            listing = retention.newListing();
            for (const auto& file : files) listing.note(file.first, file.second);
        }
        retention.listed(std::move(listing), true, now);
    }

    // A report written under `name` at `now`, then the removal of old ones: a listing when the retention needs one,
    // once at most.
    void write(const std::string& name) {
        if (retention.listingDue(now)) list();
        const bool added = files.count(name) == 0;
        files[name] = wall == FileTime{} ? timeOfName(name) : wall;
        retention.written(name, added);
        for (bool listedNow = false;; listedNow = true) {
            bool listingNeeded = false;
            for (const std::string& gone : retention.excess(name, listingNeeded)) files.erase(gone);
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

// Files stamped as their names say (a clock that never stepped): the oldest go, by that time, then by copy and name.
TEST(ReportRetention, KeepsTheNewestByTheirFilesTimes) {
    const std::set<std::string> others = {"notes.txt", "2030-01-01 10:00:00 +0000.bak", "2030-1-01 00:00:00 +00000",
                                          at(0) + " (101)", at(0) + " (02)", at(0) + " (1)"};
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
        // A name of the form whose date can not be read is a report all the same: counted, and (with no time to
        // tell) the oldest.
        {"unreadable dates count", 2, {"2030-13-01 00:00:00 +0000", "0000-00-00 00:00:00 +0000", at(1)}, at(2),
         {at(1), at(2)}},
        {"offsets of a whole day are read", 2, {at(1, 0, "-2400"), at(2, 0, "+2459"), at(3)}, at(4),
         {at(1, 0, "-2400"), at(4)}},
    };
    for (const Case& c : cases) {
        Directory dir(c.maxReports);
        dir.add(c.present);
        dir.add(others);
        dir.write(c.written);
        std::set<std::string> expected = c.kept;
        expected.insert(others.begin(), others.end());
        EXPECT_EQ(dir.names(), expected) << c.what;
    }
}

// The wall clock set back: names sort in the past, files are stamped earlier than older ones. What this writer
// wrote goes by the order it wrote, the rest by their files' times, never by the date a name says.
TEST(ReportRetention, AClockSetBackNeverMakesTheLatestReportsGo) {
    const auto day = std::chrono::hours(24);
    struct Case {
        const char* what;
        bool earlierByThisWriter;  // the reports before the step: this writer's own, or another's found listed
    } cases[] = {{"written before the step by this writer", true}, {"found in the directory", false}};
    for (const Case& c : cases) {
        Directory dir(5);
        std::vector<std::string> before, after;
        for (int i = 0; i < 4; ++i) before.push_back(at(30, i));
        if (c.earlierByThisWriter) {
            for (const std::string& name : before) dir.write(name);
        } else {
            dir.add({before.begin(), before.end()});
        }
        // A day back: each second's name is a day older than the reports already there, and so is its file.
        dir.wall = timeOfName(at(30, 4)) - day;
        for (int i = 0; i < 6; ++i) {
            after.push_back("2029-12-31 10:30:0" + std::to_string(i + 4) + " +0000");
            dir.now += 1s;
            dir.wall += 1s;
            dir.write(after.back());
        }
        EXPECT_EQ(dir.names(), std::set<std::string>(after.begin() + 1, after.end())) << c.what;
    }
    // Another writer's files: by their times, whatever their names say. Here the file named in the future was
    // written first.
    Directory dir(2);
    dir.files = {{at(50), timeOfName(at(1))}, {at(2), timeOfName(at(2))}};
    dir.write(at(3));
    EXPECT_EQ(dir.names(), (std::set<std::string>{at(2), at(3)}));
}

// Between listings the count follows this writer's own reports; a listing comes every minute at most, or when the
// oldest known are all gone, so that one write's cost does not grow with the reports present.
TEST(ReportRetention, ListsOnlyWhenDueOrWhenTheOldestKnownAreGone) {
    // More reports than a listing keeps in mind: the first write removes the oldest known, lists again, and goes on.
    const int kPresent = static_cast<int>(ReportRetention::kOldestKept) + 100;
    Directory dir(10);
    for (int i = 0; i < kPresent; ++i) dir.add({at(i / 60, i % 60)});
    dir.write(at(59, 59));
    EXPECT_EQ(dir.listings, 2);
    ASSERT_EQ(dir.files.size(), 10u);
    EXPECT_EQ(*dir.names().begin(), at((kPresent - 9) / 60, (kPresent - 9) % 60));

    // Within the minute, no listing: the reports written meanwhile are counted, the oldest go.
    const std::string first = *dir.names().begin();
    dir.now += 59s;
    dir.write("2030-01-01 11:00:00 +0000");
    EXPECT_EQ(dir.listings, 2);
    EXPECT_EQ(dir.files.size(), 10u);
    EXPECT_EQ(dir.files.count(first), 0u);

    // A report another writer added is found at the next listing, a minute after the last.
    dir.add({"2030-01-01 11:00:01 +0000"});
    dir.now += 1s;
    dir.write("2030-01-01 11:00:02 +0000");
    EXPECT_EQ(dir.listings, 3);
    EXPECT_EQ(dir.files.size(), 10u);
}

// While the reports present leave room for another, a listing reads no file's time; the write that leaves none
// lists again with the times, and the oldest by its file's time goes, not the oldest by its name.
TEST(ReportRetention, AsksForTheFilesTimesOnlyWhenAReportIsToGo) {
    Directory dir(4);
    dir.files = {{at(1), timeOfName(at(3))}, {at(2), timeOfName(at(2))}, {at(3), timeOfName(at(1))}};
    dir.write(at(10));
    EXPECT_EQ(dir.listings, 1);
    EXPECT_EQ(dir.timedListings, 0);
    EXPECT_EQ(dir.files.size(), 4u);
    dir.now += 1s;
    dir.write(at(11));
    EXPECT_EQ(dir.listings, 2);
    EXPECT_EQ(dir.timedListings, 1);
    EXPECT_EQ(dir.names(), (std::set<std::string>{at(1), at(2), at(10), at(11)}));

    Directory unlimited(0);
    unlimited.add({at(1), at(2), at(3)});
    unlimited.write(at(10));
    EXPECT_EQ(unlimited.timedListings, 0);
    EXPECT_EQ(unlimited.files.size(), 4u);
}

// A listing that could not be finished leaves what was known, and counts as a listing for its time.
TEST(ReportRetention, AnUnfinishedListingKeepsWhatWasKnown) {
    ReportRetention retention(1);
    ReportRetention::Clock::time_point now{};
    ReportRetention::Listing first = retention.newListing();
    for (const std::string& name : {at(1), at(2)}) EXPECT_TRUE(first.note(name, timeOfName(name)));
    EXPECT_FALSE(first.note("notes.txt", FileTime{}));
    retention.listed(std::move(first), true, now);
    ReportRetention::Listing broken = retention.newListing();
    broken.note(at(3), timeOfName(at(3)));
    retention.listed(std::move(broken), false, now + 120s);
    EXPECT_FALSE(retention.listingDue(now + 179s));
    EXPECT_TRUE(retention.listingDue(now + 180s));
    bool listingNeeded = true;
    EXPECT_EQ(retention.excess(at(2), listingNeeded), std::vector<std::string>{at(1)});
    EXPECT_FALSE(listingNeeded);
}
