// The crash report of the current second, held back until the next run has
// gone a while, with the latest of its events for on_crash. Reports of one
// second share a file, so a crash loop faster than kReportDelay writes one
// report a second rather than one per end, and on_crash is told once of it.
//
// The batch decides only: time comes in as `now`, the write and what follows
// it (the status file, on_crash) go through the two functions it is given.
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

class ReportBatch {
public:
    using Clock = std::chrono::steady_clock;
    // Writes the report `name` of `entries`; returns its path, or "" when it could not be written.
    using Writer = std::function<std::string(const std::string& name, const std::vector<ReportEntry>& entries)>;
    // Told of each write at `now`: the report's path ("" when it could not be written), and the event to tell
    // on_crash of with the count of earlier ones folded into it (no event when none was held, or none is to be
    // told).
    using Written = std::function<void(const std::string& path, std::optional<CrashEvent> event,
                                       unsigned long long folded, Clock::time_point now)>;

    ReportBatch(Writer write, Written written);
    ReportBatch(const ReportBatch&) = delete;
    ReportBatch& operator=(const ReportBatch&) = delete;

    bool empty() const { return held_.empty(); }
    // The held report's name; meaningful while not empty.
    const std::string& name() const { return held_.name(); }

    // Holds `entry` for the report `name`; a held report of another name is written first. `event`, when given,
    // becomes the one on_crash is told of, and folds in the one held before. Due kReportDelay after `now`.
    void hold(const std::string& name, ReportEntry entry, std::optional<CrashEvent> event, Clock::time_point now);
    // A run started at `now`: a held report waits until it has gone kReportDelay.
    void runStarted(Clock::time_point now);

    // When the held report is to be written; no value when none is held.
    std::optional<Clock::time_point> due() const { return due_; }
    // Writes the held report if its time has come.
    void deadlineReached(Clock::time_point now);
    // Writes the held report now; on_crash is told of its event unless `tell` is false.
    void flush(Clock::time_point now, bool tell = true);

private:
    Writer write_;
    Written written_;
    HeldReport held_;
    std::optional<CrashEvent> event_;
    unsigned long long events_ = 0;  // held, the latest one included
    std::optional<Clock::time_point> due_;
};

}  // namespace wendrel
