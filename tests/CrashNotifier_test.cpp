// The on_crash notifier's decisions: what each call is given, folding events
// while a call runs, the kill after its time, its log lines, and the end of
// supervision. Processes are stood in for; tests/Monitoring_test.cpp runs real ones.
#include "CrashNotifier.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>

namespace {

using namespace wendrel;
using Clock = CrashNotifier::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// One start as the notifier asked for it. Arguments are compared in order, while the map makes the
// order of the environment's entries irrelevant.
struct Call {
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
};

// A notifier whose calls are recorded, and whose starts can be made to fail.
struct Harness {
    std::vector<Call> calls;
    std::vector<long long> killed;
    std::vector<std::string> log;
    // Read at each start, so a test can let some calls start and then make later ones fail.
    bool failStart = false;
    // Declared last, so it is destroyed first: its destructor kills a call still running, through
    // a callback that appends to killed, which must still exist then. A pointer also lets a test
    // destroy it early and look at the records afterwards.
    std::unique_ptr<CrashNotifier> notifier;

    explicit Harness(const std::string& program = "/opt/acme/on-crash") {
        notifier = std::make_unique<CrashNotifier>(
            program, "/opt/acme/bin/worker", "/opt/acme/Wendrel.cfg", [this](const std::string& line) { log.push_back(line); },
            [this](const std::string& path, const std::vector<std::string>& arguments,
                   const std::vector<std::string>& environment) -> long long {
                // Thrown before anything is recorded, so a failed start adds nothing to calls.
                if (failStart) throw kt::StartError("cannot start " + path + ": Permission denied", EACCES);
                Call call{arguments, {}};
                for (const std::string& entry : environment) {
                    // Splits at the first '=', so a value may itself contain one.
                    std::size_t eq = entry.find('=');
                    call.environment[entry.substr(0, eq)] = entry.substr(eq + 1);
                }
                calls.push_back(call);
                // Ids follow the count of started calls: the first is 1001, the second 1002. The
                // tests use these numbers for isCall and killed.
                return 1000 + static_cast<long long>(calls.size());
            },
            [this](long long id) { killed.push_back(id); });
    }
    std::string folded(std::size_t call) const { return calls.at(call).environment.at("WENDREL_EVENTS_FOLDED"); }
    std::string run(std::size_t call) const { return calls.at(call).arguments.at(3); }
};

// The process id is derived from the run, so crash(3) has 4203. The report offset is left out and
// is expected as "0" in the environment.
CrashEvent crash(unsigned long long run) {
    return {CrashEvent::Kind::Crash, "/tmp/Wendrel/2026-12-14 03:00:00 +0000", "exit status 3", run,
            4200 + (long long)run};
}

const kt::Termination kClean{false, 0};
const kt::Termination kFailed{false, 2};
const kt::Termination kKilled{true, 9};

// The notifier is told the time in each call, so the tests step through its 30 s limits without
// waiting. Every instant below is an offset from this one.
const Clock::time_point t0{seconds(1000)};

TEST(CrashNotifier, EachEventsArgumentsAndEnvironment) {
    // A failed start has no process: its pid of 0 becomes an empty WENDREL_APP_PID, not "0".
    const struct {
        CrashEvent event;
        std::vector<std::string> arguments;
        std::string appPid;
        std::string offset;
    } cases[] = {
        {crash(3), {"crash", "/tmp/Wendrel/2026-12-14 03:00:00 +0000", "exit status 3", "3"}, "4203", "0"},
        {{CrashEvent::Kind::FailedStart, "", "cannot start /opt/acme/bin/worker: Permission denied", 1, 0},
         {"failed-start", "", "cannot start /opt/acme/bin/worker: Permission denied", "1"},
         "",
         "0"},
        {{CrashEvent::Kind::GaveUp, "/r", "killed by signal 11 (Segmentation fault)", 7, 77, 4096},
         {"gave-up", "/r", "killed by signal 11 (Segmentation fault)", "7"},
         "77",
         "4096"},
    };
    for (const auto& c : cases) {
        Harness h;
        h.notifier->notify(c.event, t0);
        ASSERT_EQ(h.calls.size(), 1u);
        EXPECT_EQ(h.calls[0].arguments, c.arguments);
        const std::map<std::string, std::string> expected{
            {"WENDREL_EVENT", c.arguments[0]}, {"WENDREL_REPORT", c.arguments[1]},      {"WENDREL_END", c.arguments[2]},
            {"WENDREL_RUN", c.arguments[3]},   {"WENDREL_APP", "/opt/acme/bin/worker"}, {"WENDREL_APP_PID", c.appPid},
            {"WENDREL_EVENTS_FOLDED", "0"},    {"WENDREL_CONFIG", "/opt/acme/Wendrel.cfg"},
            {"WENDREL_REPORT_OFFSET", c.offset},
        };
        // Whole maps are compared, so a variable too many fails as much as a missing one.
        EXPECT_EQ(h.calls[0].environment, expected);
    }
}

TEST(CrashNotifier, EventsWhileACallRunsAreFoldedIntoOneMoreCallWithTheLatest) {
    Harness h;
    CrashNotifier& n = *h.notifier;
    // Nothing is running, so this starts call 1001 at once; the three events after it have to
    // wait.
    n.notify(crash(1), t0);
    n.notify(crash(2), t0 + milliseconds(10));
    n.notify(crash(3), t0 + milliseconds(20), 2);  // a report that merged two more ends
    n.notify(crash(4), t0 + milliseconds(30));
    ASSERT_EQ(h.calls.size(), 1u);
    EXPECT_TRUE(n.isCall(1001));
    EXPECT_FALSE(n.isCall(1002));

    // The waiting event is started from within callEnded, so the second call is there as soon as
    // it returns.
    n.callEnded(kClean, t0 + seconds(1));
    ASSERT_EQ(h.calls.size(), 2u);
    EXPECT_EQ(h.run(1), "4");
    EXPECT_EQ(h.folded(1), "4");  // runs 2 and 3, and the two merged into 3
    EXPECT_TRUE(n.isCall(1002));

    // Nothing came meanwhile: no call after this one, and the count starts again.
    n.callEnded(kClean, t0 + seconds(2));
    EXPECT_TRUE(n.idle());
    n.notify(crash(5), t0 + seconds(3));
    EXPECT_EQ(h.folded(2), "0");
    EXPECT_TRUE(h.log.empty());
}

TEST(CrashNotifier, ACallIsKilledAfterItsTimeWithOneLineAndTheWaitingEventFollows) {
    Harness h;
    CrashNotifier& n = *h.notifier;
    n.notify(crash(1), t0);
    ASSERT_TRUE(n.due());
    EXPECT_EQ(*n.due(), t0 + kCrashCallTimeout);
    // An event that arrives during a call waits and does not extend the running call's time, still
    // counted from t0.
    n.notify(crash(2), t0 + seconds(5));

    n.deadlineReached(t0 + kCrashCallTimeout - milliseconds(1));
    EXPECT_TRUE(h.killed.empty());
    n.deadlineReached(t0 + kCrashCallTimeout);
    EXPECT_EQ(h.killed, std::vector<long long>{1001});
    EXPECT_FALSE(n.due());  // its end is waited for, not killed twice

    n.callEnded(kKilled, t0 + kCrashCallTimeout + milliseconds(1));
    EXPECT_EQ(h.log, std::vector<std::string>{"on_crash /opt/acme/on-crash ran 30 s: killed"});
    ASSERT_EQ(h.calls.size(), 2u);
    // The follower's time counts from the moment the killed call's end was reported, 30.001 s
    // after t0, so it is due at 60.001 s.
    EXPECT_EQ(*n.due(), t0 + kCrashCallTimeout + milliseconds(1) + kCrashCallTimeout);
}

TEST(CrashNotifier, AFailedStartOrANonZeroEndIsOneLineAndNothingIsTriedAgain) {
    Harness h;
    CrashNotifier& n = *h.notifier;
    n.notify(crash(1), t0);
    n.callEnded(kFailed, t0 + seconds(1));
    n.notify(crash(2), t0 + seconds(2));
    // The same signal as the notifier's own kill, but no deadline was reached, so it is logged as
    // an ordinary bad end.
    n.callEnded(kKilled, t0 + seconds(3));
    h.failStart = true;
    // The StartError is caught inside notify and becomes a log line; the event is not kept for
    // another try.
    n.notify(crash(3), t0 + seconds(4));
    EXPECT_TRUE(n.idle());
    EXPECT_EQ(h.log, (std::vector<std::string>{
                         "on_crash /opt/acme/on-crash ended: exit status 2",
                         "on_crash /opt/acme/on-crash ended: killed by signal 9 (Killed)",
                         "on_crash: cannot start /opt/acme/on-crash: Permission denied",
                     }));
    EXPECT_EQ(h.calls.size(), 2u);
}

TEST(CrashNotifier, AtTheEndWithALimitWhatRunsIsKilledThenAndWhatWaitsIsDropped) {
    Harness h;
    CrashNotifier& n = *h.notifier;
    n.notify(crash(1), t0);
    n.notify(crash(2), t0 + seconds(1));
    const auto limit = t0 + seconds(3);
    // Brings the running call's deadline forward from 30 s to 3 s after t0.
    n.finishBy(limit, t0 + seconds(1));
    EXPECT_EQ(*n.due(), limit);
    n.deadlineReached(limit);
    EXPECT_EQ(h.killed, std::vector<long long>{1001});
    // The end comes 5 ms past the limit, so the event of run 2 is dropped instead of started.
    n.callEnded(kKilled, limit + milliseconds(5));
    EXPECT_TRUE(n.idle());
    EXPECT_EQ(h.calls.size(), 1u);
    EXPECT_EQ(h.log, std::vector<std::string>{"on_crash /opt/acme/on-crash still ran as supervision ended: killed"});
}

TEST(CrashNotifier, AtTheEndWithinTheLimitTheWaitingCallStillRuns) {
    Harness h;
    CrashNotifier& n = *h.notifier;
    n.notify(crash(1), t0);
    n.notify(crash(2), t0 + seconds(1));
    n.finishBy(t0 + seconds(3), t0 + seconds(1));
    n.callEnded(kClean, t0 + seconds(2));
    ASSERT_EQ(h.calls.size(), 2u);
    // Started at 2 s, the call would have until 32 s by its own time.
    EXPECT_EQ(*n.due(), t0 + seconds(3));  // the limit comes before its own time
}

TEST(CrashNotifier, AfterGivingUpTheCallsShareOneCallsTime) {
    Harness h;
    CrashNotifier& n = *h.notifier;
    n.notify(crash(1), t0);
    n.notify({CrashEvent::Kind::GaveUp, "/r", "exit status 3", 2, 4202}, t0 + seconds(1));
    // With no limit given, the calls still to come get one call's time from now: until 31 s after
    // t0. The second call, started at 20 s, thus has 11 s left and not until 50 s.
    n.finishBy(std::nullopt, t0 + seconds(1));
    n.callEnded(kClean, t0 + seconds(20));
    ASSERT_EQ(h.calls.size(), 2u);
    EXPECT_EQ(h.calls[1].arguments[0], "gave-up");
    // What is left of the one 30 s, not a second 30 s of its own.
    EXPECT_EQ(*n.due(), t0 + seconds(1) + kCrashCallTimeout);
    n.callEnded(kClean, t0 + seconds(25));
    EXPECT_TRUE(n.idle());
}

TEST(CrashNotifier, AfterGivingUpAHangingCallLeavesNoTimeForTheNext) {
    Harness h;
    CrashNotifier& n = *h.notifier;
    n.notify(crash(1), t0);
    n.notify({CrashEvent::Kind::GaveUp, "/r", "exit status 3", 2, 4202}, t0 + seconds(1));
    n.finishBy(std::nullopt, t0 + seconds(1));
    const auto limit = t0 + seconds(1) + kCrashCallTimeout;
    n.deadlineReached(limit);
    EXPECT_EQ(h.killed, std::vector<long long>{1001});
    // The shared time is used up, so even the gave-up event, which was waiting, gets no call.
    n.callEnded(kKilled, limit + milliseconds(5));
    EXPECT_TRUE(n.idle());
    EXPECT_EQ(h.calls.size(), 1u);
}

TEST(CrashNotifier, WithoutAProgramNothingIsCalledAndACallLeftRunningIsKilled) {
    {
        Harness h("");
        h.notifier->notify(crash(1), t0);
        EXPECT_TRUE(h.calls.empty());
        EXPECT_TRUE(h.notifier->idle());
    }
    Harness h;
    h.notifier->notify(crash(1), t0);
    // Destroying the notifier with call 1001 still running must kill it, as nobody would be left
    // to enforce its deadline.
    h.notifier.reset();
    EXPECT_EQ(h.killed, std::vector<long long>{1001});
}

}  // namespace
