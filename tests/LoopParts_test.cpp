// The relaunch loop's pure pieces: the pacing of starts and the bounded tail.
#include "LoopParts.h"

#include <gtest/gtest.h>

#include <vector>

using std::chrono::milliseconds;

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
