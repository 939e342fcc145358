// Crash reports under a clock set back and a zone of a whole day's offset, on
// the whole program: the latest reports stay, and max_reports holds.
#include "installation.h"

#include <csignal>

using namespace std::chrono_literals;
using test::Installation;
namespace fs = std::filesystem;

namespace {

// The time-shifting library of the faketime package, preloaded into the supervisor itself (the faketime command
// would stand between the test and the supervisor, and take its signals).
const char* const kFaketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

const std::string kConfig = "[CONFIG]\napp_path=bin/app\ncrash_directory=crashes\nrestart_delay=0.1\n";

// Starts the installed supervisor on a crash loop, through `wrapper` (argument vector before its path) when given,
// with `environment` added.
std::unique_ptr<test::Process> startCrashLoop(Installation& install, std::vector<std::string> wrapper,
                                              std::vector<std::string> environment) {
    environment.push_back("FIXTURE_DIR=" + install.records.path().string());
    environment.push_back("FIXTURE_PLAN=exit=1");
    std::vector<std::string> argv = wrapper;
    argv.push_back(install.wendrel());
    const std::string program = wrapper.empty() ? install.wendrel() : wrapper[0];
    return std::make_unique<test::Process>(program, argv, environment, install.records / "stderr");
}

std::vector<std::string> reportsIn(const Installation& install) {
    return fs::exists(install.ownCrashes()) ? test::filesIn(install.ownCrashes()) : std::vector<std::string>{};
}

}  // namespace

// Four reports of a first run, then the clock set a day back for a second run of 6 s with max_reports=5: its names
// sort before the first run's, yet the first run's go and the latest five stay.
TEST(ReportClock, AClockSetBackADayKeepsTheLatestReports) {
    if (test::kSanitized) GTEST_SKIP() << "a sanitized supervisor can not have the clock library preloaded";
    if (!fs::exists(kFaketime)) GTEST_SKIP() << "needs faketime (Debian package faketime) to set the clock back";
    Installation install(kConfig + "max_reports=5\n");
    auto first = startCrashLoop(install, {}, {});
    ASSERT_TRUE(test::waitUntil([&] { return reportsIn(install).size() >= 4; }, 20s)) << install.errors();
    first->signal(SIGTERM);
    ASSERT_GE(first->exitCode(), 0);
    const std::vector<std::string> before = reportsIn(install);

    auto second = startCrashLoop(install, {},
                                 {std::string("LD_PRELOAD=") + kFaketime, "FAKETIME=-1d", "FAKETIME_DONT_FAKE_MONOTONIC=1",
                                  "DONT_FAKE_MONOTONIC=1"});
    std::this_thread::sleep_for(6s);
    second->signal(SIGTERM);
    ASSERT_GE(second->exitCode(), 0) << install.errors();
    const std::vector<std::string> after = reportsIn(install);
    std::size_t fromTheSecondRun = 0;
    for (const std::string& name : after) {
        const bool earlier = std::find(before.begin(), before.end(), name) != before.end();
        if (!earlier) {
            ++fromTheSecondRun;
            EXPECT_LT(name, before.front()) << "the clock was not set back";
        }
    }
    EXPECT_EQ(after.size(), 5u) << install.errors();
    EXPECT_EQ(fromTheSecondRun, 5u) << "of " << after.size() << " reports kept";
}

// TZ=ABC+24: an offset of a whole day, "-2400" in every name. Such names are read, so max_reports=3 holds over a
// crash loop of 6 s.
TEST(ReportClock, AWholeDayOffsetKeepsMaxReports) {
    Installation install(kConfig + "max_reports=3\n");
    auto wendrel = startCrashLoop(install, {}, {"TZ=ABC+24"});
    std::this_thread::sleep_for(6s);
    wendrel->signal(SIGTERM);
    ASSERT_GE(wendrel->exitCode(), 0) << install.errors();
    const std::vector<std::string> reports = reportsIn(install);
    EXPECT_EQ(reports.size(), 3u);
    for (const std::string& name : reports) EXPECT_NE(name.find(" -2400"), std::string::npos) << name;
}
