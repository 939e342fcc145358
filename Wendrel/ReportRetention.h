// Which crash reports go so that at most max_reports stay. Decides only: the
// directory's names come in from a listing and the time comes in as `now`;
// the writer lists and removes.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace wendrel {

// The most copies of one second's report name: "NAME (2)" to "NAME (kMaxReportCopies)".
constexpr unsigned kMaxReportCopies = 100;

// What a report's name denotes: "NAME" (a local date text) is copy 1 of its instant, "NAME (N)" copy N.
struct ReportName {
    std::chrono::system_clock::time_point instant;
    unsigned copy = 1;
};

// The instant and copy of a report's name; none for a name of any other form.
std::optional<ReportName> reportNameOf(const std::string& name);

class ReportRetention {
    // A report file known, by what its name denotes.
    struct Known {
        ReportName denotes;
        std::string name;
        bool operator<(const Known& other) const;
    };

public:
    using Clock = std::chrono::steady_clock;

    // How often the directory is listed again, at most.
    static constexpr std::chrono::seconds kListingInterval{60};
    // How many of the oldest reports a listing keeps in mind.
    static constexpr std::size_t kOldestKept = 256;

    // `maxReports`: the most report files kept (0: no limit).
    explicit ReportRetention(unsigned maxReports) : maxReports_(maxReports) {}

    // Whether the directory is to be listed before a write at `now`: at the first write, then every
    // kListingInterval at most.
    bool listingDue(Clock::time_point now) const { return !listed_ || now - listedAt_ >= kListingInterval; }

    // The report names one listing found: their count and the oldest kOldestKept of them.
    class Listing {
    public:
        // Notes one name found in the directory. Returns false when it is not a report's name.
        bool note(const std::string& name);

    private:
        friend class ReportRetention;
        std::size_t count_ = 0;
        std::vector<Known> oldest_;  // a heap, its newest on top
    };

    // Takes in a listing made at `now`. When it could not be finished (`complete` false), what was known stays and
    // only the time of the listing counts.
    void listed(Listing listing, bool complete, Clock::time_point now);

    // Notes a report written under a name that was free, between listings.
    void written(const std::string& name);

    // Takes the names of the reports to remove so that at most maxReports stay: the oldest known (by the instant
    // its name denotes, then its copy, then its name), never `keep`. They count as gone whether or not their
    // removal works. Sets `listingNeeded` when too many stay and none of them is known: only a listing can tell
    // which go next.
    std::vector<std::string> excess(const std::string& keep, bool& listingNeeded);

private:
    unsigned maxReports_;
    bool listed_ = false;
    Clock::time_point listedAt_;
    std::size_t count_ = 0;     // report files present
    std::vector<Known> oldest_;  // the oldest of them (at most kOldestKept), oldest first
};

}  // namespace wendrel
