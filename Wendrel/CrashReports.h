// Crash reports: small text files in the crash directory, one per second in
// which something went wrong, named by that second's local date and time.
// The entries and their format are in ReportFormat.h, the merge of new
// entries into a report in ReportMerge.h, which reports go in
// ReportRetention.h.
#pragma once

#include "ReportFormat.h"
#include "ReportMerge.h"
#include "ReportRetention.h"
#include "Warning.h"

#include "OwnDirectory.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace wendrel {

// The largest file under a report's name that a write merges into. A larger
// one counts as taken, as a FIFO or a directory there does.
constexpr std::size_t kMergedReportBytes = std::size_t{1024} * 1024;

// Where entries stand in a report as written, for a reader that has read up to some point of it.
struct ReportOffsets {
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t follow = kNone;  // given: an entry's start in the report as it stood before the write, as
                                 // newFrom or followed gave it (kNone: none)
    std::size_t newFrom = 0;     // where the write's new entries begin (the report's size when none is new)
    std::size_t followed = 0;    // where what stood from `follow` on now begins (newFrom when nothing or none)
};

// Writes reports into one crash directory. Never throws and never blocks for long: reports never stop supervision.
class CrashReports {
public:
    // `directory`: where reports go. `maxReports`: the most report files kept there (0: no limit). `warn` receives
    // one line (without a newline) when reports can not be written, naming the directory and the reason; it is
    // called once, and again only after reports could be written in between. It is also called, once for each
    // name, when a report's name is taken and the report goes under another name.
    CrashReports(std::string directory, unsigned maxReports, std::function<void(const std::string&)> warn);

    // Writes `entries` (in order) as the report named `name` (a local date text). A report already there under that
    // name is merged (ReportMerge): its entries come first. When the name is taken by something that can not be
    // merged into (not a regular file, or larger than kMergedReportBytes), the report goes under the first free
    // name of the form "NAME (2)", "NAME (3)", ... Returns the path of the report that holds the entries, or ""
    // when none could be written. See the implementation file for the lock.
    // With `offsets`: where in the report written the entries begin (ReportOffsets).
    std::string write(const std::string& name, std::vector<ReportEntry> entries, ReportOffsets* offsets = nullptr);

    // The names a write reads of a listing for the retention, and each later step: a directory of up to
    // kNamesPerWrite names is listed within the write, a larger one in steps between writes (listingStep), so
    // that neither ever holds up supervision for long.
    static constexpr std::size_t kNamesPerWrite = 4096;
    static constexpr std::size_t kNamesPerStep = 256;
    // Whether a listing is under way, to be taken on by listingStep().
    bool listingUnderWay() const { return pending_.has_value(); }
    // When the next step is due: at once while a listing is under way, else never.
    std::optional<ReportRetention::Clock::time_point> due() const {
        if (!pending_) return std::nullopt;
        return ReportRetention::Clock::now();
    }
    // Reads the next kNamesPerStep names of the listing under way; at its end, removes what the retention no
    // longer keeps, as after a write.
    void listingStep();
    // Takes the listing under way to its end, as its steps would (supervision is over: no step is to come).
    void finishListing();

private:
    // A listing under way: the directory, opened for it (without the lock), and the names still to read.
    struct PendingListing {
        kt::OwnDirectory directory;
        kt::OwnDirectory::Entries entries;
        ReportRetention::Listing listing;
        bool withTimes;  // the second listing, with each report's time
    };

    // `retryWhole` is set when a write that copied a settled prefix failed for want of it: `entries` then hold
    // the entries as merged, to be written again.
    bool writeReport(const std::string& name, std::vector<ReportEntry>& entries, std::string& path,
                     std::string& failure, ReportOffsets* offsets, bool& retryWhole);
    // Starts a listing; none when the directory can not be listed (the retention is told so).
    void startListing();
    // Reads up to `most` names of the listing under way; true once it is over (taken in by the retention).
    bool listSome(std::size_t most);
    // Removes what the retention no longer keeps, after a write (`byWrite`) or at a listing's end.
    void removeOldReports(const kt::OwnDirectory& directory, const std::string& written, bool byWrite);

    std::string directory_;
    // The report this writer wrote last and how far it begins with settled entries (ReportMerge::settledSize):
    // a merge into that very file reads only what follows them, and copies them as they stand.
    std::string lastTarget_;
    kt::OwnDirectory::Prefix lastSettled_;
    ReportRetention retention_;
    std::optional<PendingListing> pending_;
    std::string lastWritten_;  // the report written last, which a removal keeps
    RepeatedWarning warning_;
    std::string takenWarned_;  // the last taken name said in a warning
};

// The entries held for one report until it is written, merged as the report will merge them (ReportMerge): what
// is held never exceeds what the report will keep.
class HeldReport {
public:
    bool empty() const { return merge_.empty(); }
    // How many entries are held.
    std::size_t entryCount() const { return merge_.entryCount(); }
    // The report's name; meaningful while not empty.
    const std::string& name() const { return name_; }
    // Holds `entry` for the report `name`. A batch of another name must be taken first.
    void hold(const std::string& name, ReportEntry entry) {
        if (merge_.empty()) name_ = name;
        merge_.add(std::move(entry));
    }
    // Hands the entries over, in the order held, and starts empty.
    std::vector<ReportEntry> take() { return merge_.takeNew(); }

private:
    std::string name_;
    ReportMerge merge_;
};

}  // namespace wendrel
