// What Wendrel tells its own service manager: once-only messages, status lines,
// the pace of WATCHDOG=1, whose watchdog it is, and failed sends. Datagrams
// are recorded; tests/NotifySocket_test.cpp sends real ones.
#include "ManagerNotifier.h"

#include <gtest/gtest.h>

namespace {

using namespace wendrel;
using Clock = ManagerNotifier::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Every time a test uses is an offset from this fixed point, passed in as an argument, so the pace
// is checked without sleeping.
const Clock::time_point t0{seconds(1000)};

// Stands in for the socket and the log. The callbacks given to the notifier capture this object's
// address, so a Harness must stay where it was constructed.
struct Harness {
    std::vector<std::string> sent;
    std::vector<std::string> log;
    // Read anew at each send, so a test can make sends fail and succeed again in mid-course.
    bool failing = false;
    std::unique_ptr<ManagerNotifier> notifier;

    explicit Harness(ManagerEnvironment environment) {
        notifier = std::make_unique<ManagerNotifier>(
            environment,
            [this](const std::string& address, std::string_view datagram, std::string& failure) {
                if (failing) {
                    failure = "Connection refused";
                    return false;
                }
                // Address and datagram are kept as one string with a space between, so one
                // comparison checks both. A send that fails leaves nothing here.
                sent.push_back(address + " " + std::string(datagram));
                return true;
            },
            [this](const std::string& line) { log.push_back(line); }, t0);
    }
};

ManagerEnvironment environment(std::optional<std::string> socket, std::optional<std::string> usec = std::nullopt,
                               std::optional<std::string> pid = std::nullopt) {
    // 4242 plays the process's own pid, which the pid text is compared with. An unset variable
    // (nullopt) and an empty one stay distinct: for the pid they give opposite results.
    return ManagerEnvironment{std::move(socket), std::move(usec), std::move(pid), 4242};
}

TEST(ManagerNotifier, ReadyStatusAndStoppingEachSaidOnceOrWhenChanged) {
    Harness h(environment("/run/manager/notify"));
    ASSERT_TRUE(h.notifier->enabled());
    EXPECT_FALSE(h.notifier->due());
    h.notifier->status("starting, run 1");
    h.notifier->ready("running, run 1");
    h.notifier->ready("running, run 1");
    // The text that went up with READY=1 counts as the last status, so repeating it through
    // status() sends nothing. The eight calls here make four datagrams.
    h.notifier->status("running, run 1");
    h.notifier->status("pausing 4 s after exit status 3");
    h.notifier->status("pausing 4 s after exit status 3");
    h.notifier->stopping();
    h.notifier->stopping();
    EXPECT_EQ(h.sent,
              (std::vector<std::string>{
                  "/run/manager/notify STATUS=starting, run 1", "/run/manager/notify READY=1\nSTATUS=running, run 1",
                  "/run/manager/notify STATUS=pausing 4 s after exit status 3", "/run/manager/notify STOPPING=1"}));
    Harness plain(environment("@manager"));
    plain.notifier->ready();
    EXPECT_EQ(plain.sent, (std::vector<std::string>{"@manager READY=1"}));
}

TEST(ManagerNotifier, WithoutASocketNothingIsSent) {
    for (auto socket : {std::optional<std::string>(), std::optional<std::string>("")}) {
        // The timeout is a valid one, so it is the lack of a socket alone that leaves the watchdog
        // off.
        Harness h(environment(socket, "2000000"));
        EXPECT_FALSE(h.notifier->enabled());
        EXPECT_FALSE(h.notifier->watchdogInterval());
        EXPECT_FALSE(h.notifier->due());
        h.notifier->ready("running");
        h.notifier->status("x");
        h.notifier->stopping();
        h.notifier->deadlineReached(t0 + seconds(100));
        EXPECT_TRUE(h.sent.empty());
    }
}

TEST(ManagerNotifier, PingsEveryHalfTheManagersTimeoutFromWhenItIsServed) {
    Harness h(environment("/run/n", "2000000"));
    ASSERT_EQ(h.notifier->watchdogInterval(), std::chrono::microseconds(1000000));
    EXPECT_EQ(h.notifier->due(), t0 + seconds(1));
    // One millisecond early sends nothing: the call checks the time itself, and the caller need
    // not have waited exactly until due().
    h.notifier->deadlineReached(t0 + milliseconds(999));
    EXPECT_TRUE(h.sent.empty());
    h.notifier->deadlineReached(t0 + seconds(1));
    EXPECT_EQ(h.sent, (std::vector<std::string>{"/run/n WATCHDOG=1"}));
    EXPECT_EQ(h.notifier->due(), t0 + seconds(2));
    // A loop that was held up pings once, and the pace counts from then.
    h.notifier->deadlineReached(t0 + seconds(5));
    // At 5 s the pings of 2, 3, 4 and 5 s were all due, yet only one is added to the first.
    EXPECT_EQ(h.sent.size(), 2u);
    EXPECT_EQ(h.notifier->due(), t0 + seconds(6));
}

TEST(ManagerNotifier, TheWatchdogIsKeptOnlyWhenItIsWendrelsOwn) {
    struct Case {
        std::optional<std::string> usec, pid;
        bool watched;
    };
    // An unset pid counts as Wendrel's own, an empty or partly numeric one does not. The twenty
    // nines exceed 64 bits and are refused rather than cut down. A timeout of 1 still gives an
    // interval, though half of it in whole microseconds would be 0.
    for (const Case& c :
         {Case{"2000000", std::nullopt, true}, Case{"2000000", "4242", true}, Case{"2000000", "4243", false},
          Case{"2000000", "", false}, Case{"2000000", "42x", false}, Case{std::nullopt, "4242", false},
          Case{"0", std::nullopt, false}, Case{"-5", std::nullopt, false}, Case{"abc", std::nullopt, false},
          Case{"99999999999999999999", std::nullopt, false}, Case{"1", std::nullopt, true}}) {
        SCOPED_TRACE(c.usec.value_or("(unset)") + " pid " + c.pid.value_or("(unset)"));
        Harness h(environment("/run/n", c.usec, c.pid));
        EXPECT_EQ(h.notifier->watchdogInterval().has_value(), c.watched);
        EXPECT_EQ(h.notifier->due().has_value(), c.watched);
        EXPECT_TRUE(h.notifier->enabled());  // READY=1 and the rest go up all the same
    }
}

TEST(ManagerNotifier, AFailedSendIsOneLineUntilOneSucceedsAgain) {
    Harness h(environment("/run/n", "2000000"));
    h.failing = true;
    h.notifier->ready();
    h.notifier->status("running, run 1");
    // Third failure in a row, of a third kind of message: the single log line covers them all.
    h.notifier->deadlineReached(t0 + seconds(1));
    EXPECT_EQ(h.log, (std::vector<std::string>{"can not notify the service manager at /run/n: Connection refused"}));
    h.failing = false;
    // This success ends the streak, so the failure of stopping() below is logged anew. The READY=1
    // and status that failed earlier are not sent after all: only the ping is recorded.
    h.notifier->deadlineReached(t0 + seconds(2));
    h.failing = true;
    h.notifier->stopping();
    EXPECT_EQ(h.log.size(), 2u);
    EXPECT_EQ(h.sent, (std::vector<std::string>{"/run/n WATCHDOG=1"}));
}

}  // namespace
