#include "ReportBatch.h"

#include <utility>

namespace wendrel {

ReportBatch::ReportBatch(Writer write, Written written) : write_(std::move(write)), written_(std::move(written)) {}

void ReportBatch::hold(const std::string& name, ReportEntry entry, std::optional<CrashEvent> event,
                       Clock::time_point now) {
    if (!held_.empty() && name != held_.name()) flush(now);
    held_.hold(name, std::move(entry));
    if (event) {
        event_ = std::move(event);
        ++events_;
    }
    due_ = now + kReportDelay;
}

void ReportBatch::runStarted(Clock::time_point now) {
    if (!held_.empty()) due_ = now + kReportDelay;
}

void ReportBatch::deadlineReached(Clock::time_point now) {
    if (due_ && *due_ <= now) flush(now);
}

void ReportBatch::flush(Clock::time_point now, bool tell) {
    due_.reset();
    if (held_.empty()) return;
    const std::string name = held_.name();
    const std::string path = write_(name, held_.take());
    std::optional<CrashEvent> event = std::exchange(event_, std::nullopt);
    const unsigned long long events = std::exchange(events_, 0);
    if (!tell) event.reset();
    written_(path, std::move(event), events > 0 ? events - 1 : 0, now);
}

}  // namespace wendrel
