// The relaunch loop's pure pieces: the pacing of starts, the bounded tail,
// what follows an end, stop_timeout's rule, and the held report batch.
#include "AfterEnd.h"
#include "ExitStatus.h"
#include "LoopParts.h"
#include "ReportBatch.h"

#include <gtest/gtest.h>

#include <vector>

using std::chrono::milliseconds;
using namespace std::chrono_literals;

TEST(DoublingPacer, DoublesUpToTheCapAndStartsOverAfterAReset) {
    struct Case {
        long first, cap;
        std::vector<long> pauses;  // successive next() results
    } cases[] = {
        {100, 60000, {100, 200, 400, 800, 1600, 3200, 6400, 12800, 25600, 51200, 60000, 60000}},
        {100, 400, {100, 200, 400, 400}},
        {1000, 1000, {1000, 1000, 1000}},  // a cap equal to the first pause: no doubling
        {1000, 500, {1000, 1000}},         // a cap below the first pause is the first pause
        {0, 60000, {0, 0, 0}},             // no pause stays no pause
        {300, 1000, {300, 600, 1000, 1000}},
    };
    for (const Case& c : cases) {
        wendrel::DoublingPacer pacer{milliseconds(c.first), milliseconds(c.cap)};
        for (int round = 0; round < 2; ++round) {
            std::vector<long> seen;
            for (std::size_t i = 0; i < c.pauses.size(); ++i) seen.push_back(static_cast<long>(pacer.next().count()));
            EXPECT_EQ(seen, c.pauses) << c.first << ".." << c.cap << " round " << round;
            pacer.reset();
        }
    }
}

TEST(DoublingPacer, LargestPausesDoNotOverflow) {
    const milliseconds huge = milliseconds::max() / 2 + milliseconds(1);
    wendrel::DoublingPacer pacer{huge, milliseconds::max()};
    EXPECT_EQ(pacer.next(), huge);
    EXPECT_EQ(pacer.next(), milliseconds::max());
    EXPECT_EQ(pacer.next(), milliseconds::max());
}

TEST(ErrorTail, KeepsTheLastBytesAcrossTheLimitAndTwiceTheLimit) {
    constexpr std::size_t kLimit = std::size_t{64} * 1024;
    // Appends of these sizes, one after another; the tail is the last kLimit bytes of all of them.
    const std::vector<std::vector<std::size_t>> cases = {
        {},
        {1},
        {kLimit - 1, 1},
        {kLimit - 1, 2},
        {kLimit},
        {kLimit + 1},
        {2 * kLimit},
        {2 * kLimit - 1, 1, 1},  // the trim at twice the limit
        {kLimit, kLimit, 1},
        {3, 2 * kLimit + 5, 7},
        std::vector<std::size_t>(130, 1000),  // many small appends across both edges
    };
    for (const auto& sizes : cases) {
        wendrel::ErrorTail tail(kLimit);
        std::string all;
        for (std::size_t size : sizes) {
            std::string piece;
            for (std::size_t i = 0; i < size; ++i) piece += static_cast<char>('a' + (all.size() + i) % 26);
            all += piece;
            tail.append(piece);
        }
        std::string expected = all.size() > kLimit ? all.substr(all.size() - kLimit) : all;
        EXPECT_EQ(tail.take(), expected) << sizes.size() << " appends, " << all.size() << " bytes";
        EXPECT_EQ(tail.take(), "") << "take() starts over";
    }
}

namespace {

using wendrel::AfterEnd;
using wendrel::EndKind;
using wendrel::RestartPolicy;
using Next = AfterEnd::Next;

// A streak of `restarts` restarts and `failedStarts` failed starts in a row, as the loop counts them.
wendrel::Streak streakOf(const wendrel::Settings& policy, unsigned restarts, unsigned long long failedStarts) {
    wendrel::Streak streak(policy);
    for (; streak.restarts < restarts; ++streak.restarts) streak.restartPauses.next();
    for (; streak.failedStarts < failedStarts; ++streak.failedStarts) streak.retryPauses.next();
    return streak;
}

}  // namespace

TEST(AfterEnd, FollowsEachEndAsThePolicyAndTheStreakSay) {
    struct Case {
        const char* name;
        EndKind kind;
        int status;
        milliseconds lasted;
        RestartPolicy restart;
        unsigned maxRestarts;
        milliseconds resetAfter;
        unsigned restartsBefore;
        unsigned long long failedBefore;
        Next next;
        milliseconds pause;  // for Restart
        unsigned restartsAfter;
        unsigned long long failedAfter;
    };
    const auto never = RestartPolicy::Never, onFailure = RestartPolicy::OnFailure, always = RestartPolicy::Always;
    const Case cases[] = {
        // Failed starts: 127 or 126 with restart=never, else the retry pause, doubled per failed start in a row.
        {"not found, never", EndKind::FailedStart, wendrel::kExitNotFound, 0ms, never, 3, 10s, 1, 0, Next::Exit, 0ms, 1,
         1},
        {"not runnable, on-failure", EndKind::FailedStart, wendrel::kExitNotRunnable, 0ms, onFailure, 3, 10s, 1, 0,
         Next::Restart, 100ms, 1, 1},
        {"fourth failed start, always", EndKind::FailedStart, 127, 0ms, always, 3, 10s, 0, 3, Next::Restart, 800ms, 0,
         4},
        {"many failed starts: the cap", EndKind::FailedStart, 127, 0ms, onFailure, 3, 10s, 0, 40, Next::Restart,
         60000ms, 0, 41},
        // A stop, an end asked for, a clean end without restart=always: the exit, the streak as it was.
        {"stopped, always", EndKind::Stopped, 143, 50ms, always, 3, 10s, 2, 0, Next::Exit, 0ms, 2, 0},
        {"asked, always", EndKind::Asked, 129, 50ms, always, 3, 10s, 2, 0, Next::Exit, 0ms, 2, 0},
        {"clean, on-failure", EndKind::Clean, 0, 50ms, onFailure, 3, 10s, 2, 0, Next::Exit, 0ms, 2, 0},
        {"clean, never", EndKind::Clean, 0, 50ms, never, 3, 10s, 0, 0, Next::Exit, 0ms, 0, 0},
        {"crash, never, long run", EndKind::Crash, 3, 1h, never, 3, 10s, 2, 0, Next::Exit, 0ms, 2, 0},
        // Restarts: restart_delay doubled per restart in the streak, up to restart_delay_max.
        {"clean, always", EndKind::Clean, 0, 50ms, always, 3, 10s, 0, 0, Next::Restart, 1000ms, 1, 0},
        {"first crash", EndKind::Crash, 3, 50ms, onFailure, 3, 10s, 0, 0, Next::Restart, 1000ms, 1, 0},
        {"third crash", EndKind::Crash, 139, 50ms, onFailure, 3, 10s, 2, 0, Next::Restart, 4000ms, 3, 0},
        {"no max_restarts: the cap", EndKind::Crash, 3, 50ms, onFailure, 0, 10s, 7, 0, Next::Restart, 8000ms, 8, 0},
        // max_restarts reached: giving up with the end's status, unless a long run started the streak over.
        {"max_restarts reached", EndKind::Crash, 139, 50ms, onFailure, 3, 10s, 3, 0, Next::GiveUp, 0ms, 3, 0},
        {"just short of restart_reset_after", EndKind::Crash, 3, 9999ms, always, 3, 10s, 3, 0, Next::GiveUp, 0ms, 3, 0},
        {"restart_reset_after reached", EndKind::Crash, 3, 10s, onFailure, 3, 10s, 3, 0, Next::Restart, 1000ms, 1, 0},
        {"clean, always, after a long run", EndKind::Clean, 0, 1h, always, 3, 10s, 3, 0, Next::Restart, 1000ms, 1, 0},
        {"restart_reset_after 0 never resets", EndKind::Crash, 3, 1h, onFailure, 3, 0ms, 3, 0, Next::GiveUp, 0ms, 3, 0},
    };
    for (const Case& c : cases) {
        wendrel::Settings policy;
        policy.restart = c.restart;
        policy.maxRestarts = c.maxRestarts;
        policy.restartResetAfter = c.resetAfter;
        policy.restartDelay = 1000ms;
        policy.restartDelayMax = 8000ms;
        const AfterEnd after = wendrel::afterEnd(wendrel::Ending{c.kind, c.status, c.lasted}, policy,
                                                 streakOf(policy, c.restartsBefore, c.failedBefore));
        EXPECT_EQ(after.next, c.next) << c.name;
        if (c.next == Next::Restart)
            EXPECT_EQ(after.pause, c.pause) << c.name;
        else
            EXPECT_EQ(after.status, c.status) << c.name;
        EXPECT_EQ(after.streak.restarts, c.restartsAfter) << c.name;
        EXPECT_EQ(after.streak.failedStarts, c.failedAfter) << c.name;
    }
}

TEST(AfterEnd, TheStreakPacesTheNextEndAndAStartEndsTheFailedStarts) {
    wendrel::Settings policy;
    policy.restartDelay = 0ms;  // 0 stays 0: restarts at once
    wendrel::Streak streak(policy);
    for (int i = 0; i < 3; ++i) {
        const AfterEnd after = wendrel::afterEnd({EndKind::Crash, 3, 50ms}, policy, streak);
        ASSERT_EQ(after.next, Next::Restart);
        EXPECT_EQ(after.pause, 0ms);
        streak = after.streak;
    }
    for (milliseconds expected : {100ms, 200ms, 400ms}) {
        const AfterEnd after = wendrel::afterEnd({EndKind::FailedStart, 127, 0ms}, policy, streak);
        EXPECT_EQ(after.pause, expected);
        streak = after.streak;
    }
    streak.runStarted();
    EXPECT_EQ(streak.failedStarts, 0u);
    EXPECT_EQ(streak.restarts, 3u);  // only a long run starts the restarts over
    EXPECT_EQ(wendrel::afterEnd({EndKind::FailedStart, 127, 0ms}, policy, streak).pause, 100ms);
}

TEST(StopWait, ZeroWaitsForEverForTheAppAndTheGraceForTheRest) {
    using wendrel::AfterStop;
    EXPECT_EQ(wendrel::stopWait(0ms, AfterStop::AppEnd), std::nullopt);
    EXPECT_EQ(wendrel::stopWait(0ms, AfterStop::Other), wendrel::kLeftoverGrace);
    EXPECT_EQ(wendrel::stopWait(20s, AfterStop::AppEnd), 20s);
    EXPECT_EQ(wendrel::stopWait(20s, AfterStop::Other), 20s);
    EXPECT_EQ(wendrel::stopWait(1ms, AfterStop::Other), 1ms);
}

// What a tail keeps when bytes were dropped starts at a line start within its reach, and it counts all bytes.
TEST(ErrorTail, StartsAtALineWithinItsReachAndCountsAllBytes) {
    struct Case {
        const char* what;
        std::vector<std::string> appends;
        std::string kept;
    } cases[] = {
        {"nothing dropped: as written", {"ab\ncd"}, "ab\ncd"},
        {"dropped mid-line: from the next line", {"aaaa\nbbbbbbbb\ncc"}, "bbbbbbbb\ncc"},
        {"dropped at a line start: all of the last bytes", {"aaa\n", "bbbbbbbb\nccccc"}, "bbbbbbbb\nccccc"},
        {"no line start within reach: the last bytes", {"aaaaaa", "bbbbb\ncccc"}, "aaaabbbbb\ncccc"},
        {"dropped by a trim at twice the limit", {"aaaa\n", "aaaaaaaaaaaaaaaa", "aaaa\nbbbbbbbbb"}, "bbbbbbbbb"},
        {"one large append", {"zzzzzzzzzzzzzzzzzzzz\nyyyyyyyy\nxx"}, "yyyyyyyy\nxx"},
    };
    for (const Case& c : cases) {
        wendrel::ErrorTail tail(14, 5);
        std::size_t all = 0;
        for (const std::string& bytes : c.appends) {
            tail.append(bytes);
            all += bytes.size();
        }
        EXPECT_EQ(tail.wrote(), all) << c.what;
        EXPECT_EQ(tail.take(), c.kept) << c.what;
        EXPECT_EQ(tail.wrote(), 0u) << c.what;
    }
}

namespace {

using wendrel::CrashEvent;
using wendrel::ReportBatch;
using Clock = ReportBatch::Clock;

// A plain entry of the report.
wendrel::ReportEntry note(const std::string& text) {
    return text;
}

CrashEvent crash(unsigned long long run) {
    return {CrashEvent::Kind::Crash, std::string(), "exit status 3", run, 4200 + static_cast<long long>(run)};
}

// A batch whose writes and calls are recorded. Each write's new entries begin 100 bytes further on, and what a
// write follows moves up by 10 bytes.
struct Batch {
    struct Written {
        std::string name;
        std::size_t entries;
        std::string path;
        std::size_t follow;
    };
    struct Told {
        CrashEvent event;
        unsigned long long folded;
        Clock::time_point at;
    };
    std::vector<Written> written;
    std::vector<Told> told;
    bool failWrite = false;
    ReportBatch batch{
        [this](const std::string& name, const std::vector<wendrel::ReportEntry>& entries,
               wendrel::ReportOffsets& offsets) {
            written.push_back({name, entries.size(), "", offsets.follow});
            offsets.newFrom = 100 * written.size();
            offsets.followed = offsets.follow == wendrel::ReportOffsets::kNone ? offsets.newFrom : offsets.follow - 10;
            return failWrite ? std::string() : "/tmp/Wendrel/" + name;
        },
        [this](const std::string& path) { written.back().path = path; },
        [this](CrashEvent event, unsigned long long folded, Clock::time_point now) {
            told.push_back({std::move(event), folded, now});
        }};
};

const Clock::time_point t0{std::chrono::seconds(1000)};

}  // namespace

// However fast the ends come, at most kHeldEntriesMax entries are held: the batch that reaches it is written at
// once, and the second is still told of once, when it is over, with every event of it folded into the last.
TEST(ReportBatch, ABatchThatReachesTheMostHeldIsWrittenAtOnce) {
    Batch b;
    const std::size_t most = wendrel::kHeldEntriesMax;
    for (std::size_t i = 1; i <= 2 * most + 1; ++i)
        b.batch.hold("12:00:00", note("run " + std::to_string(i)), crash(i), t0 + std::chrono::microseconds(i));
    ASSERT_EQ(b.written.size(), 2u);
    EXPECT_EQ(b.written[0].entries, most);
    EXPECT_EQ(b.written[1].entries, most);
    EXPECT_EQ(b.written[1].follow, 100u) << "a later write of the second follows the first's entries";
    EXPECT_FALSE(b.batch.empty());
    EXPECT_TRUE(b.told.empty());
    b.batch.deadlineReached(t0 + 2s);
    ASSERT_EQ(b.written.size(), 3u);
    EXPECT_EQ(b.written[2].entries, 1u);
    ASSERT_EQ(b.told.size(), 1u);
    EXPECT_EQ(b.told[0].event.run, 2 * most + 1);
    EXPECT_EQ(b.told[0].folded, 2 * most);
}

TEST(ReportBatch, WaitsUntilTheNextRunHasGoneAWhileAndTellsOfEachSecondOnceWhenItIsOver) {
    Batch b;
    EXPECT_FALSE(b.batch.due());
    b.batch.runStarted(t0);
    EXPECT_FALSE(b.batch.due()) << "nothing held, nothing due";

    b.batch.hold("12:00:00", note("run 1"), crash(1), t0);
    EXPECT_EQ(b.batch.due(), t0 + wendrel::kReportDelay);
    b.batch.runStarted(t0 + 10ms);
    b.batch.hold("12:00:00", note("run 2"), crash(2), t0 + 20ms);
    b.batch.hold("12:00:00", note("a note"), std::nullopt, t0 + 25ms);
    b.batch.runStarted(t0 + 30ms);
    EXPECT_EQ(b.batch.due(), t0 + 30ms + wendrel::kReportDelay) << "the start of the next run counts";
    b.batch.deadlineReached(t0 + 79ms);
    EXPECT_TRUE(b.written.empty());
    b.batch.deadlineReached(t0 + 80ms);
    ASSERT_EQ(b.written.size(), 1u);
    EXPECT_EQ(b.written[0].name, "12:00:00");
    EXPECT_EQ(b.written[0].entries, 3u);
    EXPECT_EQ(b.written[0].path, "/tmp/Wendrel/12:00:00");
    EXPECT_EQ(b.written[0].follow, wendrel::ReportOffsets::kNone);
    EXPECT_TRUE(b.batch.empty());
    EXPECT_TRUE(b.told.empty()) << "the second is not over";
    EXPECT_EQ(b.batch.due(), t0 + wendrel::kReportSecond);

    // A second write in the same second follows where the first one's entries begin.
    b.batch.hold("12:00:00", note("run 3"), crash(3), t0 + 500ms);
    b.batch.deadlineReached(t0 + 550ms);
    ASSERT_EQ(b.written.size(), 2u);
    EXPECT_EQ(b.written[1].follow, 100u);
    b.batch.deadlineReached(t0 + 999ms);
    EXPECT_TRUE(b.told.empty());
    b.batch.deadlineReached(t0 + 1s);
    ASSERT_EQ(b.told.size(), 1u);
    EXPECT_EQ(b.told[0].event.run, 3u) << "the latest event is told";
    EXPECT_EQ(b.told[0].folded, 2u);
    EXPECT_EQ(b.told[0].event.reportPath, "/tmp/Wendrel/12:00:00");
    EXPECT_EQ(b.told[0].event.reportOffset, 90u) << "where the second's first entries now begin";
    EXPECT_FALSE(b.batch.due());

    // An entry of another second: the one before is over, written and told of at once.
    b.batch.hold("12:00:01", note("run 4"), crash(4), t0 + 1100ms);
    b.batch.hold("12:00:02", note("run 5"), crash(5), t0 + 1200ms);
    ASSERT_EQ(b.written.size(), 3u);
    ASSERT_EQ(b.told.size(), 2u);
    EXPECT_EQ(b.told[1].event.run, 4u);
    EXPECT_EQ(b.told[1].folded, 0u);
    EXPECT_EQ(b.told[1].event.reportOffset, 300u);
    EXPECT_EQ(b.told[1].at, t0 + 1200ms);
    EXPECT_EQ(b.batch.name(), "12:00:02");

    // A failed write is told as "" at offset 0; a second of no event is not told of.
    b.failWrite = true;
    b.batch.flush(t0 + 1300ms);
    ASSERT_EQ(b.told.size(), 3u);
    EXPECT_EQ(b.told[2].event.reportPath, "");
    EXPECT_EQ(b.told[2].event.reportOffset, 0u);
    b.failWrite = false;
    b.batch.hold("12:00:03", note("a note"), std::nullopt, t0 + 3s);
    b.batch.deadlineReached(t0 + 5s);
    b.batch.deadlineReached(t0 + 5s);
    EXPECT_EQ(b.written.size(), 5u);
    EXPECT_EQ(b.told.size(), 3u);

    // Written at once, and never told of when none is to be.
    b.batch.hold("12:00:06", note("run 6"), crash(6), t0 + 6s);
    b.batch.flush(t0 + 6s, false);
    EXPECT_EQ(b.written.size(), 6u);
    b.batch.deadlineReached(t0 + 8s);
    EXPECT_EQ(b.told.size(), 3u);
    b.batch.flush(t0 + 9s);
    EXPECT_EQ(b.written.size(), 6u) << "nothing held, nothing written";
}
