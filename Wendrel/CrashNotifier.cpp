/*
 * Runs a program for crash events, one call at a time, through start and kill functions supplied
 * by the owner. An event starts a call at once or waits in a single slot, where a newer one
 * replaces it and raises a count. The owner must report a call's end through callEnded(), which
 * frees the slot and starts the waiting event, and must call deadlineReached() when due() comes.
 * Once finishBy() has set a limit, that limit caps the running call and whatever waits.
 */
#include "CrashNotifier.h"

#include "SecondsText.h"

#include <algorithm>
#include <utility>

namespace wendrel {

const char* eventName(CrashEvent::Kind kind) {
    switch (kind) {
        case CrashEvent::Kind::Crash: return "crash";
        case CrashEvent::Kind::FailedStart: return "failed-start";
        case CrashEvent::Kind::GaveUp: return "gave-up";
        case CrashEvent::Kind::Hung: return "hung";
    }
    return "crash";
}

CrashNotifier::CrashNotifier(std::string program, std::string appPath, std::string configPath,
                             std::function<void(const std::string&)> log, Starter start, Killer kill,
                             std::chrono::milliseconds timeout)
    : program_(std::move(program)),
      appPath_(std::move(appPath)),
      configPath_(std::move(configPath)),
      log_(std::move(log)),
      start_(std::move(start)),
      kill_(std::move(kill)),
      timeout_(timeout) {}

CrashNotifier::~CrashNotifier() {
    if (running_ && !killed_) kill_(id_);
}

void CrashNotifier::notify(CrashEvent event, Clock::time_point now, unsigned long long alsoFolded) {
    if (!enabled() || (finishing_ && limit_ && now >= *limit_)) return;
    if (!running_) {
        startCall(event, alsoFolded, now);
        return;
    }
    // The call that runs tells of earlier events; this one waits, and replaces one that waited.
    if (waiting_) folded_ += 1;
    // With a call running, three events with alsoFolded 0 leave folded_ at 2: the third waits and
    // its call reports two others.
    folded_ += alsoFolded;
    waiting_ = std::move(event);
}

void CrashNotifier::callEnded(const kt::Termination& end, Clock::time_point now) {
    if (!running_) return;
    running_ = false;
    // A killed call was logged in deadlineReached(), so its end adds no second line.
    if (!killed_ && end.status() != 0) log_("on_crash " + program_ + " ended: " + end.description());
    killed_ = false;
    if (!waiting_) return;
    CrashEvent next = std::move(*waiting_);
    waiting_.reset();
    // Zeroed even if the limit then drops the event, so the count can't leak into a later one.
    const unsigned long long folded = std::exchange(folded_, 0);
    if (finishing_ && limit_ && now >= *limit_) return;
    startCall(next, folded, now);
}

std::optional<CrashNotifier::Clock::time_point> CrashNotifier::due() const {
    // A killed call stays running until callEnded(), but has no deadline left, so the kill isn't
    // repeated.
    if (!running_ || killed_) return std::nullopt;
    return limit_ ? std::min(killAt_, *limit_) : killAt_;
}

void CrashNotifier::deadlineReached(Clock::time_point now) {
    if (!running_ || killed_) return;
    // Tested first: a call past both times is logged as timed out, and callEnded() then drops the
    // waiting event.
    if (now >= killAt_) {
        log_("on_crash " + program_ + " ran " + secondsText(timeout_, SecondsForm::Short) + ": killed");
    } else if (limit_ && now >= *limit_) {
        log_("on_crash " + program_ + " still ran as supervision ended: killed");
        waiting_.reset();
        folded_ = 0;
    } else {
        return;
    }
    killed_ = true;
    kill_(id_);
}

void CrashNotifier::finishBy(std::optional<Clock::time_point> limit, Clock::time_point now) {
    // One call's time for all that runs and waits, not each its own.
    if (!limit) limit = now + timeout_;
    // The first call sets the limit; later ones can bring it forward but not extend it.
    if (!finishing_ || (limit && (!limit_ || *limit < *limit_))) limit_ = limit;
    finishing_ = true;
    if (limit_ && now >= *limit_) {
        waiting_.reset();
        folded_ = 0;
    }
    deadlineReached(now);
}

void CrashNotifier::startCall(const CrashEvent& event, unsigned long long folded, Clock::time_point now) {
    const std::string name = eventName(event.kind);
    const std::string run = std::to_string(event.run);
    std::vector<std::string> arguments{name, event.reportPath, event.howItEnded, run};
    std::vector<std::string> environment{
        "WENDREL_EVENT=" + name,
        "WENDREL_REPORT=" + event.reportPath,
        "WENDREL_END=" + event.howItEnded,
        "WENDREL_RUN=" + run,
        "WENDREL_APP=" + appPath_,
        "WENDREL_APP_PID=" + (event.appPid != 0 ? std::to_string(event.appPid) : std::string()),
        "WENDREL_EVENTS_FOLDED=" + std::to_string(folded),
        "WENDREL_REPORT_OFFSET=" + std::to_string(event.reportOffset),
        "WENDREL_CONFIG=" + configPath_,
    };
    // On a StartError running_ stays false, so this event is lost but the next notify() starts a
    // call.
    try {
        id_ = start_(program_, arguments, environment);
    } catch (const kt::StartError& failure) {
        log_(std::string("on_crash: ") + failure.what());
        return;
    }
    running_ = true;
    killed_ = false;
    killAt_ = now + timeout_;
}

}  // namespace wendrel
