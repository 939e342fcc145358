// Readiness and the watchdog on real processes: an app that speaks the notify
// protocol (tests/helpers/notify_app.c), and a shell script that says READY=1
// with the system's systemd-notify.
#include "supervision.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>

using test::Supervision;
using namespace std::chrono_literals;

// The notify socket's test hook (Frameworks/Platform/notify_socket.posix.cpp): an error number fails each read.
extern "C" int (*notifyReceiveErrorForTesting)();

namespace {

// Reads of the notify socket fail while failReads is set; failedReads counts them.
std::atomic<bool> failReads{false};
std::atomic<long> failedReads{0};
int failingRead() {
    if (!failReads) return 0;
    ++failedReads;
    return ENOBUFS;
}

const std::string kNotifyApp = std::string(HELPER_DIR) + "/notify_app";

// The notify app with its plan, under the watchdog's keys.
struct NotifySupervision : Supervision {
    explicit NotifySupervision(const std::string& plan) : Supervision("") {
        ::setenv("NOTIFY_PLAN", plan.c_str(), 1);
        settings.appPath = kNotifyApp;
    }
    std::string allReports() const {
        std::string all;
        for (std::size_t i = 0; i < reports().size(); ++i) all += report(i);
        return all;
    }
};

// Sends `text` as one datagram to the socket at `path`, from this process.
[[maybe_unused]] void sendFromHere(const std::string& path, const std::string& text) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::close(fd);
}

// The lines of a record file.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace

// A run that pinged and then hangs is ended with SIGABRT and started again; its report says why first, then
// what its SIGABRT handler printed and how it died.
TEST(SupervisorWatchdog, HungRunIsAbortedReportedAndRestarted) {
    struct Case {
        std::string plan;
        bool notify;
        std::string reason;
    };
    const Case cases[] = {
        {"say=READY=1+ping=3:100+hang,exit=0", false, "hung: no WATCHDOG=1 for 0.5 s"},
        {"say=READY=1+say=WATCHDOG=trigger+hang,exit=0", false, "hung: WATCHDOG=trigger"},
        // The app sets its own timeout; with ready=notify alone nothing else would watch it.
        {"say=WATCHDOG_USEC=300000|READY=1+hang,exit=0", true, "hung: no WATCHDOG=1 for 0.3 s"},
        {"hang,exit=0", true, "not ready after 0.4 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plan);
        NotifySupervision run(c.plan);
        if (!c.notify) run.settings.watchdogTimeout = 500ms;
        run.settings.readyNotify = c.notify;
        if (c.notify) run.settings.startTimeout = 400ms;
        test::CapturedStderr quiet("/dev/null");
        ASSERT_EQ(wendrel::superviseApp(run.settings), 0);
        EXPECT_EQ(run.runs(), 2);
        ASSERT_EQ(run.reports().size(), 1u);
        const std::string report = run.report();
        EXPECT_EQ(report.rfind(c.reason + "\n", 0), 0u) << report;
        EXPECT_NE(report.find("notify_app: stack of a hung run\n"), std::string::npos) << report;
        EXPECT_NE(report.find("killed by signal " + std::to_string(SIGABRT)), std::string::npos) << report;
    }
}

// An app that ignores the watchdog's signal is killed after stop_timeout (2 s when 0); a hang is a failed end
// whatever the status, counted for max_restarts.
TEST(SupervisorWatchdog, HangCountsForMaxRestartsAndKillFollowsTheSignal) {
    NotifySupervision run("say=READY=1+hang");
    run.settings.watchdogTimeout = 200ms;
    run.settings.watchdogSignal = {SIGUSR2};
    ::signal(SIGUSR2, SIG_IGN);  // the app starts with it ignored
    run.settings.stopTimeout = 100ms;
    run.settings.maxRestarts = 1;
    const int status = wendrel::superviseApp(run.settings);
    ::signal(SIGUSR2, SIG_DFL);
    EXPECT_EQ(status, 128 + SIGKILL);
    EXPECT_EQ(run.runs(), 2);
    const std::string all = run.allReports();
    EXPECT_NE(all.find("hung: no WATCHDOG=1 for 0.2 s\n"), std::string::npos) << all;
    EXPECT_NE(all.find("killed with SIGKILL 0.1 s after SIGUSR2"), std::string::npos) << all;
    EXPECT_NE(all.find("gave up"), std::string::npos) << all;
}

// A run that said STOPPING=1 is not judged: its silence while it stops is no hang.
TEST(SupervisorWatchdog, StoppingRunIsNotHung) {
    NotifySupervision run("say=READY=1+say=STOPPING=1+sleep=800+exit=0");
    run.settings.watchdogTimeout = 200ms;
    EXPECT_EQ(wendrel::superviseApp(run.settings), 0);
    EXPECT_EQ(run.runs(), 1);
    EXPECT_TRUE(run.reports().empty());
}

// A run found hung before a stop came is reported as hung however it ends: of watchdog_signal after the stop was
// passed on, or killed when the wait after watchdog_signal runs out, which the stop never lengthens (with
// stop_timeout=0 the stop alone would wait for ever). The hang is the report's first line and its on_crash event.
TEST(SupervisorWatchdog, RunFoundHungBeforeAStopIsReportedAsHung) {
    struct Case {
        std::string plan;
        int status;
        std::string end;
        bool told;  // on_crash gets to run: the stop's 2 s for the call are not spent on the app's end
    };
    const Case cases[] = {
        {"say=READY=1+onabort=stop+hang", 128 + SIGABRT, "killed by signal " + std::to_string(SIGABRT), true},
        {"say=READY=1+onabort=ever+hang", 128 + SIGKILL, "killed with SIGKILL 2 s after SIGABRT", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plan);
        NotifySupervision run(c.plan);
        run.settings.watchdogTimeout = 300ms;
        test::TempDir calls;
        run.settings.onCrash = (calls.path() / "on_crash").string();
        test::writeFile(run.settings.onCrash, "#!/bin/sh\necho \"$WENDREL_EVENT\" >> \"$0.events\"\n");
        ::chmod(run.settings.onCrash.c_str(), 0755);
        std::atomic<bool> done{false};
        // The stop comes once the app got watchdog_signal, that is once the hang was judged.
        std::thread stopper([&] {
            if (test::waitUntil([&] { return done || run.exists("abort.1"); }, 20s) && !done)
                ::kill(::getpid(), SIGTERM);
            // Should the app never be killed, it is, so that the test fails rather than waits for ever.
            if (!test::waitUntil([&] { return done.load(); }, 15s))
                ::kill(static_cast<pid_t>(std::atoll(test::readFile(run.records / "pid.1").c_str())), SIGKILL);
        });
        int status;
        {
            test::CapturedStderr quiet("/dev/null");
            status = wendrel::superviseApp(run.settings);
        }
        done = true;
        stopper.join();
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(run.runs(), 1);
        ASSERT_EQ(run.reports().size(), 1u);
        const std::string report = run.report();
        EXPECT_EQ(report.rfind("hung: no WATCHDOG=1 for 0.3 s\n", 0), 0u) << report;
        EXPECT_NE(report.find("notify_app: stack of a hung run\n"), std::string::npos) << report;
        EXPECT_NE(report.find(c.end), std::string::npos) << report;
        if (c.told) {
            EXPECT_EQ(test::readFile(run.settings.onCrash + ".events"), "hung\n");
        }
    }
}

// A notify socket that stays readable while every read fails does not keep the loop turning: after a failed read it
// is left alone for a pause, doubled for each failure in a row, and read again after it; the failure is said once.
TEST(SupervisorWatchdog, ASocketWhoseReadsFailIsReadAgainAfterPausesWithoutSpinning) {
    NotifySupervision run("env+say=STATUS=starting up+sleep=1000+say=WATCHDOG=trigger+hang,exit=0");
    run.settings.watchdogTimeout = 30s;
    failedReads = 0;
    failReads = true;
    notifyReceiveErrorForTesting = failingRead;
    long failedMeanwhile = 0;
    std::thread reader([&] {
        // The first datagram waits in the socket while every read fails, for about a second.
        test::waitUntil([&] { return run.exists("env.1"); });
        std::this_thread::sleep_for(1s);
        failedMeanwhile = failedReads;
        failReads = false;
    });
    const std::string log = (run.records.path() / "stderr").string();
    int status;
    {
        test::CapturedStderr captured(log);
        status = wendrel::superviseApp(run.settings);
    }
    reader.join();
    notifyReceiveErrorForTesting = nullptr;
    EXPECT_EQ(status, 0);
    // A loop that polled the socket at once again would have read it hundreds of thousands of times.
    EXPECT_GE(failedMeanwhile, 1);
    EXPECT_LE(failedMeanwhile, 20);
    const std::string errors = test::readFile(log);
    const std::string line = "cannot read the app's notify socket: can not read a datagram: ";
    EXPECT_NE(errors.find(line), std::string::npos) << errors;
    EXPECT_EQ(errors.find(line), errors.rfind(line)) << errors;
    // Read again once the reads work: the trigger the app sent meanwhile is heard.
    EXPECT_EQ(run.runs(), 2);
    ASSERT_EQ(run.reports().size(), 1u);
    EXPECT_EQ(run.report().rfind("hung: WATCHDOG=trigger\n", 0), 0u) << run.report();
}

// Pings sent while reading pauses after failed reads are read before a hang is judged: here the reads fail five
// times (pauses of 0.1, 0.2, 0.4, 0.8 and 1.6 s), then work again; the watchdog's time runs out during the last
// pause, about a second before it ends, while the app keeps pinging every 0.2 s. It is not hung.
TEST(SupervisorWatchdog, PingsWaitingOutAReadPauseAreReadBeforeAHangIsJudged) {
    std::string plan = "say=WATCHDOG=1";
    for (int ping = 0; ping < 30; ++ping) plan += "+sleep=200+say=WATCHDOG=1";
    NotifySupervision run(plan + "+exit=0");
    run.settings.watchdogTimeout = 2500ms;
    failedReads = 0;
    failReads = false;
    notifyReceiveErrorForTesting = failingRead;
    std::thread breaker([&] {
        // A ping or two is read first, so that the watchdog runs; then five reads fail.
        std::this_thread::sleep_for(500ms);
        failReads = true;
        test::waitUntil([&] { return failedReads >= 5; }, 20s);
        failReads = false;
    });
    const int status = wendrel::superviseApp(run.settings);
    breaker.join();
    notifyReceiveErrorForTesting = nullptr;
    EXPECT_EQ(failedReads, 5);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(run.runs(), 1);
    EXPECT_TRUE(run.reports().empty()) << run.allReports();
}

// The app is given the socket and the timeout; what a service manager gave Wendrel never reaches the app.
TEST(SupervisorWatchdog, AppEnvironmentNamesOnlyWendrelsOwnSocket) {
    ::setenv("NOTIFY_SOCKET", "/nonexistent/manager.sock", 1);
    ::setenv("WATCHDOG_PID", "1", 1);
    {
        NotifySupervision run("env+exit=0");
        EXPECT_EQ(wendrel::superviseApp(run.settings), 0);
        EXPECT_EQ(linesOf(test::readFile(run.records / "env.1")), (std::vector<std::string>{"-", "-", "-"}));
    }
    NotifySupervision run("env+exit=0");
    run.settings.watchdogTimeout = 1500ms;
    EXPECT_EQ(wendrel::superviseApp(run.settings), 0);
    const std::vector<std::string> env = linesOf(test::readFile(run.records / "env.1"));
    ASSERT_EQ(env.size(), 3u);
    EXPECT_EQ(env[0].rfind('/', 0), 0u);
    EXPECT_EQ(env[0].substr(env[0].size() - 7), "/notify");
    EXPECT_EQ(env[1], "1500000");
    EXPECT_EQ(env[2], "-");  // the app's id is not known before its start
    EXPECT_FALSE(std::filesystem::exists(env[0])) << "the socket is removed at the end";
}

// Debian's systemd-notify, run from a shell script (a child of the app), says READY=1 and gets its barrier
// answered: it exits 0 at once.
TEST(SupervisorWatchdog, SystemdNotifyFromAShellScriptMakesTheRunReady) {
    if (::access("/usr/bin/systemd-notify", X_OK) != 0 && ::access("/bin/systemd-notify", X_OK) != 0)
        GTEST_SKIP() << "no systemd-notify here";
    Supervision run("");
    run.settings.appPath = NOTIFY_READY_SCRIPT;
    run.settings.readyNotify = true;
    run.settings.startTimeout = 10s;
    std::thread stopper([&] {
        for (int i = 0; i < 3000 && !run.exists("notify.rc"); ++i) std::this_thread::sleep_for(5ms);
        ::kill(::getpid(), SIGTERM);
    });
    EXPECT_EQ(wendrel::superviseApp(run.settings), 128 + SIGTERM);
    stopper.join();
    EXPECT_EQ(test::readFile(run.records / "notify.rc"), "0\n");
    EXPECT_TRUE(run.reports().empty());
}

#if defined(__linux__) && !defined(WENDREL_PORTABLE)
// Pings from a process outside the app's tree (this test's own) do not keep a hung app alive.
TEST(SupervisorWatchdog, PingsFromOutsideTheAppsTreeAreDropped) {
    NotifySupervision run("env+say=READY=1+hang,exit=0");
    run.settings.watchdogTimeout = 400ms;
    std::atomic<bool> done{false};
    std::thread stranger([&] {
        for (int i = 0; i < 2000 && !run.exists("env.1"); ++i) std::this_thread::sleep_for(5ms);
        const std::string path = linesOf(test::readFile(run.records / "env.1")).at(0);
        while (!done) {
            sendFromHere(path, "WATCHDOG=1");
            std::this_thread::sleep_for(50ms);
        }
    });
    test::CapturedStderr quiet("/dev/null");
    EXPECT_EQ(wendrel::superviseApp(run.settings), 0);
    done = true;
    stranger.join();
    EXPECT_EQ(run.runs(), 2);
    EXPECT_NE(run.allReports().find("hung: no WATCHDOG=1 for 0.4 s"), std::string::npos);
}
#endif

// Under a service manager (this test's own datagram socket as Wendrel's NOTIFY_SOCKET): READY=1 once the first
// run started, STATUS= lines of the state, WATCHDOG=1 while supervision turns, STOPPING=1 when a stop begins.
TEST(SupervisorWatchdog, TellsTheServiceManagerAboveOfItsState) {
    test::TempDir managerDir;
    const std::string path = (managerDir.path() / "notify").string();
    int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    timeval wait{0, 100000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
    ::setenv("WATCHDOG_USEC", "200000", 1);
    ::unsetenv("WATCHDOG_PID");

    NotifySupervision run("exit=3,env+sleep=60000");
    run.settings.restartDelay = 300ms;
    std::vector<std::string> received;
    std::atomic<bool> done{false};
    std::thread manager([&] {
        char buffer[4096];
        bool stopSent = false;
        while (!done) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) continue;
            received.emplace_back(buffer, static_cast<std::size_t>(n));
            // Four pings after the second run started: then the stop.
            if (!stopSent && run.exists("env.2") &&
                std::count(received.begin(), received.end(), "WATCHDOG=1") >= 6) {
                stopSent = true;
                ::kill(::getpid(), SIGTERM);
            }
        }
    });
    test::CapturedStderr quiet("/dev/null");
    EXPECT_EQ(wendrel::superviseApp(run.settings), 128 + SIGTERM);
    std::this_thread::sleep_for(100ms);
    done = true;
    manager.join();
    ::close(fd);
    EXPECT_EQ(::getenv("NOTIFY_SOCKET"), nullptr) << "taken out of Wendrel's environment";
    EXPECT_EQ(linesOf(test::readFile(run.records / "env.2")), (std::vector<std::string>{"-", "-", "-"}));

    std::vector<std::string> told;  // all but the pings, in order
    for (const std::string& datagram : received)
        if (datagram != "WATCHDOG=1") told.push_back(datagram);
    ASSERT_GE(told.size(), 4u);
    EXPECT_EQ(told.front(), "STATUS=running, run 1") << ::testing::PrintToString(told);
    EXPECT_EQ(std::count(told.begin(), told.end(), "READY=1\nSTATUS=running, run 1"), 1)
        << ::testing::PrintToString(told);
    EXPECT_NE(std::find_if(told.begin(), told.end(),
                           [](const std::string& d) { return d.rfind("STATUS=pausing 0.3 s after exit status 3", 0) == 0; }),
              told.end())
        << ::testing::PrintToString(told);
    EXPECT_NE(std::find(told.begin(), told.end(), "STATUS=running, run 2"), told.end());
    EXPECT_EQ(std::count(told.begin(), told.end(), "STOPPING=1"), 1) << ::testing::PrintToString(told);
    EXPECT_GE(std::count(received.begin(), received.end(), "WATCHDOG=1"), 6);
}

// The status file: state "starting" until READY=1, then wendrel_ready 1, the last ping, and the app's STATUS= text
// escaped in a label; a hang is counted.
TEST(SupervisorWatchdog, StatusFileShowsReadinessPingsStatusAndHangs) {
    NotifySupervision run("say=STATUS=warming \"up\"+sleep=300+say=READY=1|WATCHDOG=1|STATUS=serving+sleep=300+hang,"
                          "say=READY=1|STOPPING=1+env+sleep=60000");  // run 2 is not judged
    run.settings.readyNotify = true;
    run.settings.watchdogTimeout = 200ms;
    run.settings.statusFile = (run.records.path() / "status.prom").string();
    std::vector<std::string> seen;
    std::thread reader([&] {
        for (int i = 0; i < 6000 && !run.exists("env.2"); ++i) {
            std::error_code error;
            if (std::filesystem::exists(run.settings.statusFile, error)) seen.push_back(test::readFile(run.settings.statusFile));
            std::this_thread::sleep_for(5ms);
        }
        std::this_thread::sleep_for(200ms);
        ::kill(::getpid(), SIGTERM);
    });
    test::CapturedStderr quiet("/dev/null");
    EXPECT_EQ(wendrel::superviseApp(run.settings), 128 + SIGTERM);
    reader.join();
    const auto anySays = [&](const std::vector<std::string>& parts) {
        return std::any_of(seen.begin(), seen.end(), [&](const std::string& text) {
            return std::all_of(parts.begin(), parts.end(),
                               [&](const std::string& p) { return text.find(p) != std::string::npos; });
        });
    };
    EXPECT_TRUE(anySays({"state=\"starting\"} 1", "wendrel_ready{", "} 0\n", "status=\"warming \\\"up\\\"\"} 1"}));
    EXPECT_TRUE(anySays({"state=\"running\"} 1", "status=\"serving\"} 1", "wendrel_last_watchdog_time_seconds{"}));
    const std::string last = test::readFile(run.settings.statusFile);
    EXPECT_NE(last.find("wendrel_hangs_total{"), std::string::npos);
    EXPECT_NE(last.find("} 1\n", last.find("wendrel_hangs_total{")), std::string::npos) << last;
}
