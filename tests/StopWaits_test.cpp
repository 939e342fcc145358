// How long the end of supervision waits: after a stop, the app and a pending
// on_crash call share one stop_timeout; after giving up, all calls share one
// call's time. Each on the real program or on real processes.
#include "installation.h"
#include "supervision.h"

#include <gtest/gtest.h>

namespace {

namespace fs = test::fs;
using test::Installation;
using namespace std::chrono_literals;

// An on_crash program that records each call N as calls/N.args and then hangs.
void installHangingNotifier(const fs::path& dir) {
    fs::create_directory(dir / "calls");
    test::writeFile(dir / "on-crash",
                    "#!/bin/sh\n"
                    "calls=\"$(dirname \"$0\")/calls\"\n"
                    "n=$(ls \"$calls\" | grep -c '\\.args$')\n"
                    "printf '%s\\n' \"$@\" > \"$calls/$((n + 1)).args\"\n"
                    "exec sleep 60\n");
    fs::permissions(dir / "on-crash", fs::perms::owner_all);
}

// An app that ignores SIGTERM, and an on_crash call that hangs from its first crash: the stop kills both at
// stop_timeout from the stop signal, the call as the app, not stop_timeout after the app's end.
TEST(StopWait, AppAndPendingCallShareOneStopTimeout) {
    Installation in(
        "[CONFIG]\napp_path=bin/app\ncrash_directory=crashes\non_crash=on-crash\nstop_timeout=2\nlog=restarts\n");
    installHangingNotifier(in.dir.path());
    auto wendrel = in.start("exit=3,catch=15+ready+wait");
    ASSERT_TRUE(test::waitUntil([&] { return fs::exists(in.dir / "calls/1.args") && in.appReady(2); }));
    const auto stopped = std::chrono::steady_clock::now();
    wendrel->signal(SIGTERM);
    EXPECT_EQ(wendrel->exitCode(), 128 + SIGKILL);
    const auto waited = std::chrono::steady_clock::now() - stopped;
    const std::string errors = in.errors();
    const std::size_t callKilled = errors.find("on_crash " + in.dir / "on-crash" + " still ran as supervision ended");
    const std::size_t appKilled = errors.find("killed with SIGKILL after stop_timeout 2 s");
    ASSERT_NE(callKilled, std::string::npos) << errors;
    ASSERT_NE(appKilled, std::string::npos) << errors;
    // Killed at the app's time, so before the app's end is logged: not given a stop_timeout of its own after it.
    EXPECT_LT(callKilled, appKilled) << errors;
    // Generous: one stop_timeout and a margin, well short of two.
    EXPECT_LT(waited, 3500ms);
}

// Giving up with calls that hang: the first call runs out its own time, and the gave-up call that waited for it
// gets only what is left of the one call's time that the exit waits, not a time of its own. In-process, with a
// short call time in place of 30 s.
TEST(StopWait, GivingUpWaitsOneCallsTimeForAllCalls) {
    test::TempDir dir;
    installHangingNotifier(dir.path());
    // Run 1's report is written while run 2 runs: its call starts a second before run 2 ends.
    test::Supervision run("sleep=300+exit=3,sleep=1300+exit=3");
    run.settings.onCrash = dir / "on-crash";
    run.settings.onCrashTimeout = 2s;
    run.settings.maxRestarts = 1;
    int status;
    {
        test::CapturedStderr captured(dir / "stderr");
        status = wendrel::superviseApp(run.settings);
    }
    EXPECT_EQ(status, 3);
    const std::string errors = test::readFile(dir / "stderr");
    const std::string ranOut = "on_crash " + dir / "on-crash" + " ran 2 s: killed";
    // Call 1 ran its 2 s; the gave-up call was killed as supervision ended, a second later, not after 2 s of its own.
    EXPECT_NE(errors.find(ranOut), std::string::npos) << errors;
    EXPECT_EQ(errors.find(ranOut), errors.rfind(ranOut)) << errors;
    EXPECT_NE(errors.find("on_crash " + dir / "on-crash" + " still ran as supervision ended: killed"),
              std::string::npos)
        << errors;
    ASSERT_TRUE(fs::exists(dir / "calls/2.args"));
    EXPECT_EQ(test::readFile(dir / "calls/2.args").substr(0, 8), "gave-up\n");
}

}  // namespace
