// Readiness and the watchdog through the whole program: a copy of the real
// binary reading its configuration, with the app that speaks the notify
// protocol (tests/helpers/notify_app.c) installed as bin/app.
#include "installation.h"

#include <csignal>

using namespace std::chrono_literals;
using test::Installation;
namespace fs = std::filesystem;

namespace {

const std::string kNotifyApp = std::string(HELPER_DIR) + "/notify_app";

// An installation whose app is the notify app, following `plan`.
struct NotifyInstallation : Installation {
    NotifyInstallation(const std::string& keys, const std::string& plan)
        : Installation("[CONFIG]\napp_path=bin/app\ncrash_directory=crashes\n" + keys) {
        fs::copy_file(kNotifyApp, dir / "bin/app", fs::copy_options::overwrite_existing);
        ::setenv("NOTIFY_PLAN", plan.c_str(), 1);
    }
    std::vector<std::string> reports() const { return test::filesIn(ownCrashes()); }
    std::string report(std::size_t i = 0) const { return test::readFile(ownCrashes() / reports().at(i)); }
    bool exists(const std::string& name) const { return fs::exists(records / name); }
};

// A field of /proc/PID/status in KiB ("VmHWM"); -1 when it can not be read.
long statusKiB(pid_t pid, const std::string& field) {
    const std::string text = test::readFile("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = text.find(field + ":");
    return at == std::string::npos ? -1 : std::atol(text.c_str() + at + field.size() + 1);
}

}  // namespace

// A datagram over 4 KiB is dropped whole, with one log line: the WATCHDOG=trigger it starts with is not heard. A
// flood of datagrams from a child of the app, as fast as the socket takes them, starves nothing: the app that stopped
// pinging is found hung on time, twice, and a stop in the middle of a flood ends supervision. Wendrel's memory does
// not grow with the datagrams it reads, and it logs nothing per datagram.
TEST(WatchdogProgram, ALargeDatagramIsDroppedAndAFloodStarvesNothing) {
    const std::string hangs = "env+say=READY=1+big=5000+flood=STATUS=busy+hang,";
    NotifyInstallation install("watchdog_timeout=1\nprocess_group=yes\nlog=restarts\n",
                               hangs + hangs + "env+flood=WATCHDOG=1+hang");
    auto wendrel = install.start("");
    ASSERT_TRUE(test::waitUntil([&] { return install.exists("env.2"); }, 30s));
    const long before = statusKiB(wendrel->pid(), "VmHWM");
    ASSERT_TRUE(test::waitUntil([&] { return install.exists("env.3"); }, 30s));
    // The last run pings in a flood of its own: it is not hung, and the stop comes while the flood goes on.
    std::this_thread::sleep_for(1500ms);
    const long after = statusKiB(wendrel->pid(), "VmHWM");
    wendrel->signal(SIGTERM);
    const int status = wendrel->wait(20s);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
    EXPECT_EQ(install.runs(), 3);

    std::string all;
    for (std::size_t i = 0; i < install.reports().size(); ++i) all += install.report(i);
    EXPECT_EQ(test::occurrences(all, "hung: no WATCHDOG=1 for 1.0 s\n"), 2u) << all;
    EXPECT_EQ(test::occurrences(all, "WATCHDOG=trigger"), 0u) << all;

    ASSERT_GT(before, 0);
    EXPECT_LE(after - before, 1024) << "VmHWM " << before << " KiB, then " << after << " KiB";

    const std::string errors = install.errors();
    EXPECT_EQ(test::occurrences(errors, "the app sent a notify datagram of more than 4096 bytes; such datagrams are dropped\n"),
              1u)
        << errors;
    EXPECT_EQ(test::occurrences(errors, "; ending it with SIGABRT\n"), 2u) << errors;
    // A few lines for each run (its hang, its end, the stacks of its two processes) and the stop: none per datagram.
    EXPECT_LE(test::occurrences(errors, "\n"), 20u) << errors;
}

// EXTEND_TIMEOUT_USEC gives a run more time to get ready under start_timeout: until that long after it came, when
// that is later. An extension that ends sooner than start_timeout shortens nothing; one the app outlives makes it
// hung, its report saying how long it had.
TEST(WatchdogProgram, ExtendTimeoutGivesMoreTimeToGetReady) {
    struct Case {
        std::string plan;
        int runs;
        std::string reason;  // the report's first line; none when there is no report
    };
    const Case cases[] = {
        // Margins of seconds: the app's own start may be slow on a loaded machine.
        {"say=EXTEND_TIMEOUT_USEC=4000000+sleep=2000+say=EXTEND_TIMEOUT_USEC=4000000+sleep=2000+say=READY=1+exit=0,"
         "exit=0",
         1, ""},
        {"say=EXTEND_TIMEOUT_USEC=200000+hang,exit=0", 2, "not ready after 1.5 s\n"},
        {"say=EXTEND_TIMEOUT_USEC=3000000+hang,exit=0", 2, "not ready after 3."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plan);
        NotifyInstallation install("ready=notify\nstart_timeout=1.5\n", c.plan);
        auto wendrel = install.start("");
        EXPECT_EQ(wendrel->exitCode(30s), 0) << install.errors();
        EXPECT_EQ(install.runs(), c.runs);
        if (c.reason.empty()) {
            EXPECT_TRUE(install.reports().empty());
            continue;
        }
        ASSERT_EQ(install.reports().size(), 1u);
        EXPECT_EQ(install.report().rfind(c.reason, 0), 0u) << install.report();
    }
}
