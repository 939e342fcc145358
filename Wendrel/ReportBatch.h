// The crash report of the current second, held back until the next run has
// gone a while, and the on_crash call of each report second. Reports of one
// second share a file, so a crash loop faster than kReportDelay writes one
// report a second rather than one per end. on_crash is told once of each
// report second, once that second is over and all its entries are written:
// of the latest of its events, with the others folded in, and of where in
// the report the second's entries begin.
//
// The batch decides only: time comes in as `now`, the write and what follows
// it (the status file, on_crash) go through the functions it is given.
#pragma once

#include "CrashNotifier.h"
#include "CrashReports.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace wendrel {

// How long a held report waits: after the last entry held, and after the start of the next run.
constexpr std::chrono::milliseconds kReportDelay{50};
// A report second is over this long after its first entry was held, at the latest.
constexpr std::chrono::milliseconds kReportSecond{1000};
// The most entries held: a batch that reaches it is written at once (and its second told of when it is over, as
// ever), so that what a fast crash loop holds is bounded by this, not by its rate of ends a second.
constexpr std::size_t kHeldEntriesMax = 128;

class ReportBatch {
public:
    using Clock = std::chrono::steady_clock;
    // Writes the report `name` of `entries`; returns its path, or "" when it could not be written. Sets `offsets`
    // as CrashReports::write does.
    using Writer = std::function<std::string(const std::string& name, std::vector<ReportEntry> entries,
                                             ReportOffsets& offsets)>;
    // Told of each write: the report's path ("" when it could not be written).
    using Written = std::function<void(const std::string& path)>;
    // Told at `now` of the event on_crash is to be told of for a report second (its report's path and offset
    // set), with the count of earlier events of that second folded into it.
    using Tell = std::function<void(CrashEvent event, unsigned long long folded, Clock::time_point now)>;

    ReportBatch(Writer write, Written written, Tell tell);
    ReportBatch(const ReportBatch&) = delete;
    ReportBatch& operator=(const ReportBatch&) = delete;

    bool empty() const { return held_.empty(); }
    // The held report's name; meaningful while not empty.
    const std::string& name() const { return held_.name(); }

    // Holds `entry` for the report `name`; a held report of another name is written first, and its second told
    // of. `event`, when given, becomes the one on_crash is told of for this second, and folds in the one held
    // before. Due kReportDelay after `now`, or written now once kHeldEntriesMax entries are held.
    void hold(const std::string& name, ReportEntry entry, std::optional<CrashEvent> event, Clock::time_point now);
    // A run started at `now`: a held report waits until it has gone kReportDelay.
    void runStarted(Clock::time_point now);

    // When the held report is to be written, or a second told of; no value when neither is to come.
    std::optional<Clock::time_point> due() const;
    // Writes the held report, and tells of its second, if their time has come.
    void deadlineReached(Clock::time_point now);
    // Writes the held report now, and tells of its second unless `tell` is false (then it is never told of).
    void flush(Clock::time_point now, bool tell = true);

private:
    // The second being told of: what its call will say.
    struct Second {
        std::string name;
        Clock::time_point overAt;
        std::optional<CrashEvent> event;
        unsigned long long events = 0;  // held, the latest one included
        std::string path;               // of its report, once written
        std::size_t offset = 0;         // where its entries begin there
    };
    void writeHeld();
    void tellSecond(Clock::time_point now);

    Writer write_;
    Written written_;
    Tell tell_;
    HeldReport held_;
    std::optional<Clock::time_point> due_;
    std::optional<Second> second_;
};

}  // namespace wendrel
