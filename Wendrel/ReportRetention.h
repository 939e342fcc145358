// Which crash reports go so that at most max_reports stay. Decides only: the
// directory's names and their times come in from a listing and the time
// comes in as `now`; the writer lists and removes.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace wendrel {

// The most copies of one second's report name: "NAME (2)" to "NAME (kMaxReportCopies)".
constexpr unsigned kMaxReportCopies = 100;

// What a report's name denotes: "NAME" (a local date text) is copy 1 of its instant, "NAME (N)" copy N.
struct ReportName {
    // None when the name has the form of a date text but can not be read as one (a field out of range, as
    // "0000-00-00 00:00:00 +0000" where the local time could not be had): still a report's name.
    std::optional<std::chrono::system_clock::time_point> instant;
    unsigned copy = 1;
};

// The instant and copy of a report's name; none for a name of any other form.
std::optional<ReportName> reportNameOf(const std::string& name);

class ReportRetention {
public:
    using Clock = std::chrono::steady_clock;
    using FileTime = std::chrono::system_clock::time_point;

private:
    // A report file found by a listing, and not one of this writer's own.
    struct Known {
        FileTime modified;
        ReportName denotes;
        std::string name;
        bool operator<(const Known& other) const;
    };

public:
    // How often the directory is listed again, at most.
    static constexpr std::chrono::seconds kListingInterval{60};
    // How many of the oldest reports a listing keeps in mind.
    static constexpr std::size_t kOldestKept = 256;
    // How many of its own reports this writer keeps in mind, the latest written.
    static constexpr std::size_t kOwnKept = 4096;

    // `maxReports`: the most report files kept (0: no limit).
    explicit ReportRetention(unsigned maxReports) : maxReports_(maxReports) {}

    // Whether the directory is to be listed before a write at `now`: at the first write, then every
    // kListingInterval at most.
    bool listingDue(Clock::time_point now) const { return !listed_ || now - listedAt_ >= kListingInterval; }

    // The report names one listing found: their count, which of this writer's own are there, and the oldest
    // kOldestKept of the others.
    class Listing {
    public:
        // Notes one name found in the directory, last modified at `modified`. Returns false when it is not a
        // report's name.
        bool note(const std::string& name, FileTime modified);
        // Notes one name without its file's time, which is enough while timesNeeded() is false. Returns false as
        // note() does.
        bool noteName(const std::string& name);
        // Whether the reports noted leave no room for another, so that which of them is oldest will be asked: a
        // listing of names alone is then made again with each report's time. A directory of many reports and room
        // for more costs no look at each file.
        bool timesNeeded() const { return maxReports_ != 0 && count_ >= maxReports_; }

    private:
        friend class ReportRetention;
        Listing(const std::set<std::string>& own, unsigned maxReports) : own_(&own), maxReports_(maxReports) {}
        // Counts the report `name`; true when it is another's, false when it is this writer's own.
        bool countIsOthers(const std::string& name);
        const std::set<std::string>* own_;
        unsigned maxReports_;
        std::size_t count_ = 0;
        std::set<std::string> ownFound_;
        std::vector<Known> oldest_;  // a heap, its newest on top
    };

    // A listing to fill, then hand to listed(). Until then the listing is under way: reports may be written
    // meanwhile (written()), and none is named for removal (excess()), so that the count it takes in is exact.
    Listing newListing();

    // Takes in a listing made at `now`. When it could not be finished (`complete` false), what was known stays and
    // only the time of the listing counts. Reports this writer wrote while it was under way count once, whether
    // or not the listing came to them.
    void listed(Listing listing, bool complete, Clock::time_point now);
    // The listing under way is given up, none taken in: what was known stays, and removals go on.
    void abandonListing();

    // Notes a report written under `name`, between listings or during one: `added` when the name was free (one
    // more report), else merged into. Either way it is this writer's latest.
    void written(const std::string& name, bool added);

    // Takes the names of the reports to remove so that at most maxReports stay, never `keep`: first the others',
    // oldest first by their files' times (then the instant the name denotes, its copy, its name), then this
    // writer's own, in the order it wrote them. A name's date decides nothing while the files' times tell, so
    // that a clock set back does not make the latest reports look old. They count as gone whether or not their
    // removal works. Sets `listingNeeded` when too many stay and another's report may be there that none known
    // is: only a listing can tell which go next. None while a listing is under way.
    std::vector<std::string> excess(const std::string& keep, bool& listingNeeded);

private:
    unsigned maxReports_;
    bool listed_ = false;
    Clock::time_point listedAt_;
    std::size_t count_ = 0;        // report files present
    std::vector<Known> oldest_;    // the oldest of the others' (at most kOldestKept), oldest first
    std::deque<std::string> own_;  // this writer's reports, in the order last written, without repeats
    std::set<std::string> ownNames_;
    bool listingUnderWay_ = false;
    std::set<std::string> writtenSince_;  // this writer's reports written while the listing is under way
    std::set<std::string> addedSince_;    // those of them whose names were free
};

}  // namespace wendrel
