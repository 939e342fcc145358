// The watchdog's judgement of one run at a time, as tables of steps: the run
// starts, says things, is asked whether it hung; no process, no clock.
#include "Watchdog.h"

#include <gtest/gtest.h>

namespace {

using namespace wendrel;
using Clock = Watchdog::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const Clock::time_point t0{seconds(1000)};

Clock::time_point at(long ms) {
    return t0 + milliseconds(ms);
}

// One step of a run, `ms` after t0. `what`: "start", "end", "stop" (stopBegun),
// "ask" (hung), or a datagram the run sends. `expected`: for "ask", the reason
// or "-"; for any other step, due() after it, in ms after t0, or "none".
struct Step {
    long ms;
    std::string what;
    std::string expected;
};

std::string dueText(const Watchdog& watchdog) {
    auto due = watchdog.due();
    return due ? std::to_string(std::chrono::duration_cast<milliseconds>(*due - t0).count()) : "none";
}

void play(const WatchdogKeys& keys, const std::vector<Step>& steps) {
    Watchdog watchdog(keys);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        SCOPED_TRACE("step " + std::to_string(i) + " at " + std::to_string(step.ms) + ": " + step.what);
        if (step.what == "ask") {
            EXPECT_EQ(watchdog.hung(at(step.ms)).value_or("-"), step.expected);
            continue;
        }
        if (step.what == "start") {
            watchdog.runStarted(at(step.ms));
        } else if (step.what == "end") {
            watchdog.runEnded();
        } else if (step.what == "stop") {
            watchdog.stopBegun();
        } else {
            auto message = parseNotifyMessage(step.what);
            ASSERT_TRUE(message);
            watchdog.message(*message, at(step.ms));
        }
        EXPECT_EQ(dueText(watchdog), step.expected);
    }
}

WatchdogKeys keys(long watchdogMs, Readiness ready = Readiness::Started, long startMs = 0) {
    return WatchdogKeys{milliseconds(watchdogMs), ready, milliseconds(startMs)};
}

TEST(Watchdog, AGapLongerThanTheTimeoutFromTheFirstPingIsAHang) {
    // Not watched before the first ping; each ping moves the deadline; a hang is told once.
    play(keys(1000), {{0, "start", "none"},
                      {5000, "ask", "-"},
                      {5000, "WATCHDOG=1", "6000"},
                      {5800, "WATCHDOG=1", "6800"},
                      {6799, "ask", "-"},
                      {6800, "ask", "hung: no WATCHDOG=1 for 1.0 s"},
                      {6800, "WATCHDOG=1", "none"},
                      {9000, "ask", "-"},
                      {9000, "end", "none"},
                      // The next run starts afresh.
                      {10000, "start", "none"},
                      {10000, "READY=1", "11000"},
                      {11500, "ask", "hung: no WATCHDOG=1 for 1.0 s"}});
}

TEST(Watchdog, ReadyStartsTheWatchAndPingsBeforeIt) {
    play(keys(2000), {{0, "start", "none"},
                      {300, "READY=1", "2300"},
                      {2299, "ask", "-"},
                      {2300, "ask", "hung: no WATCHDOG=1 for 2.0 s"}});
    // A second READY=1 does not move the deadline; only a ping does.
    play(keys(2000), {{0, "start", "none"},
                      {0, "WATCHDOG=1", "2000"},
                      {1500, "READY=1", "2000"},
                      {1900, "READY=1\nWATCHDOG=1", "3900"}});
}

TEST(Watchdog, TriggerIsAHangAtOnce) {
    play(keys(1000), {{0, "start", "none"},
                      {100, "WATCHDOG=1", "1100"},
                      {300, "WATCHDOG=trigger", "300"},
                      {300, "WATCHDOG=1", "300"},
                      {300, "ask", "hung: WATCHDOG=trigger"},
                      {300, "ask", "-"}});
    // Also without a timeout of its own.
    play(keys(0, Readiness::Notify),
         {{0, "start", "none"}, {50, "WATCHDOG=trigger", "50"}, {60, "ask", "hung: WATCHDOG=trigger"}});
}

TEST(Watchdog, NoHangIsJudgedWhileTheRunStops) {
    play(keys(1000), {{0, "start", "none"},
                      {0, "WATCHDOG=1", "1000"},
                      {500, "STOPPING=1", "none"},
                      {60000, "ask", "-"},
                      {60000, "WATCHDOG=trigger", "none"},
                      {60000, "ask", "-"}});
    play(keys(1000, Readiness::Notify, 5000), {{0, "start", "5000"},
                                               {100, "stop", "none"},
                                               {9000, "ask", "-"},
                                               {9000, "end", "none"},
                                               {9000, "start", "14000"}});
}

TEST(Watchdog, TheAppSetsItsOwnTimeoutCountedFromItsLastPing) {
    play(keys(1000), {{0, "start", "none"},
                      {0, "WATCHDOG=1", "1000"},
                      {500, "WATCHDOG_USEC=3000000", "3000"},
                      {2999, "ask", "-"},
                      {3000, "ask", "hung: no WATCHDOG=1 for 3.0 s"},
                      {3000, "end", "none"},
                      // The next run has the key's timeout again.
                      {4000, "start", "none"},
                      {4000, "WATCHDOG=1", "5000"}});
    // Without the key, an app that names a timeout is held to it.
    play(keys(0, Readiness::Notify), {{0, "start", "none"},
                                      {100, "WATCHDOG=1", "none"},
                                      {200, "READY=1\nWATCHDOG_USEC=500000", "600"},
                                      {600, "ask", "hung: no WATCHDOG=1 for 0.5 s"}});
}

TEST(Watchdog, ANotifyRunNotReadyByTheStartTimeoutIsEndedAndMayAskForMore) {
    play(keys(0, Readiness::Notify, 5000),
         {{0, "start", "5000"}, {4999, "ask", "-"}, {5000, "ask", "not ready after 5.0 s"}, {5000, "READY=1", "none"}});
    // EXTEND_TIMEOUT_USEC moves the deadline later, never earlier.
    play(keys(0, Readiness::Notify, 5000), {{0, "start", "5000"},
                                            {2000, "EXTEND_TIMEOUT_USEC=10000000", "12000"},
                                            {3000, "EXTEND_TIMEOUT_USEC=1000000", "12000"},
                                            {11999, "ask", "-"},
                                            {12000, "ask", "not ready after 12.0 s"}});
    // Ready in time: the start deadline goes, and with a watchdog the watch begins.
    play(keys(0, Readiness::Notify, 5000), {{0, "start", "5000"}, {1000, "READY=1", "none"}, {60000, "ask", "-"}});
    play(keys(1000, Readiness::Notify, 5000),
         {{0, "start", "5000"}, {1000, "READY=1", "2000"}, {1500, "EXTEND_TIMEOUT_USEC=9000000", "2000"}});
    // A ping while starting is watched as any other; the earlier deadline is due.
    play(keys(1000, Readiness::Notify, 5000),
         {{0, "start", "5000"}, {100, "WATCHDOG=1", "1100"}, {1100, "ask", "hung: no WATCHDOG=1 for 1.0 s"}});
    // Without a start timeout, a run may take for ever; ready=started has no start deadline.
    play(keys(0, Readiness::Notify), {{0, "start", "none"}, {999999, "ask", "-"}});
    play(keys(0, Readiness::Started, 5000), {{0, "start", "none"}, {999999, "ask", "-"}});
}

TEST(Watchdog, ReadinessStatusAndPingsOfTheRun) {
    Watchdog notify(keys(0, Readiness::Notify));
    EXPECT_TRUE(notify.listens());
    EXPECT_EQ(notify.appTimeout().count(), 0);
    EXPECT_FALSE(notify.message(*parseNotifyMessage("READY=1"), at(0)));  // no run yet: ignored
    notify.runStarted(at(0));
    EXPECT_TRUE(notify.starting());
    EXPECT_FALSE(notify.ready());
    EXPECT_FALSE(notify.readySince());
    EXPECT_FALSE(notify.message(*parseNotifyMessage("STATUS=loading\nWATCHDOG=1"), at(100)));
    EXPECT_EQ(notify.status(), "loading");
    EXPECT_EQ(notify.lastPing(), at(100));
    EXPECT_TRUE(notify.message(*parseNotifyMessage("READY=1\nSTATUS=serving"), at(200)));
    EXPECT_FALSE(notify.message(*parseNotifyMessage("READY=1"), at(300)));
    EXPECT_TRUE(notify.ready());
    EXPECT_FALSE(notify.starting());
    EXPECT_EQ(notify.readySince(), at(200));
    EXPECT_EQ(notify.status(), "serving");
    EXPECT_EQ(notify.lastPing(), at(100));
    notify.runEnded();
    EXPECT_FALSE(notify.ready());
    EXPECT_FALSE(notify.starting());
    notify.runStarted(at(1000));
    EXPECT_EQ(notify.status(), "");
    EXPECT_FALSE(notify.lastPing());

    Watchdog started(keys(1500));
    EXPECT_TRUE(started.listens());
    EXPECT_EQ(started.appTimeout().count(), 1500000);
    started.runStarted(at(0));
    EXPECT_TRUE(started.ready());
    EXPECT_EQ(started.readySince(), at(0));
    EXPECT_FALSE(started.message(*parseNotifyMessage("READY=1"), at(10)));

    EXPECT_FALSE(Watchdog(keys(0, Readiness::Started, 5000)).listens());
}

}  // namespace
