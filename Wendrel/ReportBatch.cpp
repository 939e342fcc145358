/*
 * Gathers entries until a deadline, writes them as one batch, and later tells of the second they
 * belong to. The caller asks due() when to wake and then calls deadlineReached(), which writes
 * before it tells, because the write supplies the path and offset passed on. One second may take
 * several writes, so its record outlives each batch.
 */
#include "ReportBatch.h"

#include <utility>

namespace wendrel {

ReportBatch::ReportBatch(Writer write, Written written, Tell tell)
    : write_(std::move(write)), written_(std::move(written)), tell_(std::move(tell)) {}

void ReportBatch::hold(const std::string& name, ReportEntry entry, std::optional<CrashEvent> event,
                       Clock::time_point now) {
    // An entry of another second: the one before is over.
    if (second_ && second_->name != name) flush(now);
    if (!second_) second_ = Second{name, now + kReportSecond, std::nullopt, 0, std::string(), 0};
    held_.hold(name, std::move(entry));
    if (event) {
        second_->event = std::move(event);
        ++second_->events;
    }
    if (held_.entryCount() >= kHeldEntriesMax)
        writeHeld();
    else
        due_ = now + kReportDelay;
}

void ReportBatch::runStarted(Clock::time_point now) {
    if (!held_.empty()) due_ = now + kReportDelay;
}

std::optional<ReportBatch::Clock::time_point> ReportBatch::due() const {
    // The second is told of once written: its time is looked at again after the write.
    if (due_) return due_;
    if (second_) return second_->overAt;
    return std::nullopt;
}

void ReportBatch::deadlineReached(Clock::time_point now) {
    if (due_ && *due_ <= now) writeHeld();
    // Entries still waiting put this off even past overAt; the write above clears due_, so both
    // can happen in one call.
    if (!due_ && second_ && second_->overAt <= now) tellSecond(now);
}

void ReportBatch::flush(Clock::time_point now, bool tell) {
    writeHeld();
    if (!tell) second_.reset();
    tellSecond(now);
}

void ReportBatch::writeHeld() {
    due_.reset();
    if (held_.empty()) return;
    const std::string reportName = held_.name();
    ReportOffsets offsets;
    // Entries written before in this second's report: where they begin, as this write moves them.
    const bool followed = second_ && second_->name == reportName && !second_->path.empty();
    if (followed) offsets.follow = second_->offset;
    const std::string path = write_(reportName, held_.take(), offsets);
    if (second_ && second_->name == reportName && !path.empty()) {
        // In the same file the second still begins at its earlier entries, wherever this write
        // moved them; otherwise it begins at those just written.
        second_->offset = followed && path == second_->path ? offsets.followed : offsets.newFrom;
        second_->path = path;
    }
    written_(path);
}

void ReportBatch::tellSecond(Clock::time_point now) {
    if (!second_) return;
    // Moved out and cleared first, so a tell_ that calls back into the batch finds no second to
    // tell again.
    Second second = std::move(*second_);
    second_.reset();
    if (!second.event) return;
    second.event->reportPath = second.path;
    second.event->reportOffset = second.path.empty() ? 0 : second.offset;
    // The event told of is not counted as folded: three events give 2.
    tell_(std::move(*second.event), second.events - 1, now);
}

}  // namespace wendrel
