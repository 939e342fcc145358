// A run's process group ended safely (Linux, in PID namespaces): the id of a
// group being ended is never another's while it may still be signalled, and
// a group left with only zombies of process 1 is ended at once.
#include "namespaces.h"

#include <gtest/gtest.h>

namespace {

namespace fs = test::fs;
using test::Installation;
using namespace std::chrono_literals;
using test::startInNamespace;

// While a crashed run's group is being ended, a process that ends in it leaves the group's id free once process 1
// has collected it; another process takes that id (ns_last_pid) for a group of its own at once. Wendrel holds the
// run's leader uncollected until the group has nothing live left, so the id is taken only after Wendrel is done
// with the group: the process that took it is never signalled, neither with SIGTERM nor with the SIGKILL 2 s on.
TEST(GroupReuse, AGroupIdTakenDuringTheGraceIsNeverSignalled) {
    SKIP_WITHOUT_NAMESPACES();
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Installation in("[CONFIG]\napp_path=bin/app\ncrash_directory=crashes\nprocess_group=yes\nrestart_delay=0.5\n");
        const fs::path control = in.dir.path() / "control";
        auto wendrel = startInNamespace(in, control, "200", "worker+ready+until=go+exit=3,ready+wait");
        ASSERT_TRUE(test::waitUntil([&] { return in.appReady(1) && fs::exists(in.records / "worker.1"); }))
            << in.errors();
        const std::string group = test::readFile(in.records / "pid.1");
        test::writeFile(control / "group", group);
        test::writeFile(in.records / "go", "");
        // Run 2 starts once the group was let go: by then a SIGKILL to it would have been sent.
        ASSERT_TRUE(test::waitUntil([&] { return in.appReady(2); })) << in.errors();
        const bool takenByRun2 = test::readFile(in.records / "pid.2") == group;
        if (!takenByRun2) {
            EXPECT_TRUE(test::waitUntil([&] { return fs::exists(control / "taken"); }));
        }
        test::writeFile(control / "stop", "");
        EXPECT_EQ(wendrel->exitCode(), 128 + SIGTERM) << in.errors();
        if (!takenByRun2) {
            EXPECT_EQ(test::readFile(control / "taken.end"), "lived");
        }
    }
}

// Without a subreaper (the portable path), what ends in a run's group becomes a zombie of process 1, which here
// never collects it. A group of only zombies has ended: the stop does not wait for the group's SIGKILL at
// stop_timeout (20 s), nor for those zombies.
TEST(GroupReuse, AGroupOfZombiesOfProcessOneHasEnded) {
    SKIP_WITHOUT_NAMESPACES();
    Installation in("[CONFIG]\napp_path=bin/app\ncrash_directory=crashes\nprocess_group=yes\nstop_timeout=20\n");
    const fs::path control = in.dir.path() / "control";
    auto wendrel = startInNamespace(in, control, "0", "worker+ready+wait");
    ASSERT_TRUE(test::waitUntil([&] { return in.appReady(1) && fs::exists(in.records / "worker.1"); }))
        << in.errors();
    const auto stopped = std::chrono::steady_clock::now();
    test::writeFile(control / "stop", "");
    EXPECT_EQ(wendrel->exitCode(30s), 128 + SIGTERM) << in.errors();
    // Generous: half of stop_timeout, where the group's SIGKILL would come.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 10s);
}

}  // namespace
