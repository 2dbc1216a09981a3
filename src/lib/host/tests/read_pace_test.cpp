// Read_pace: how many reads a round of the loop hands on, the order in which queued reads get
// their turns, and queued reads that leave.

#include <algorithm>
#include <deque>
#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "host/read_pace.hpp"

namespace {

namespace asio = boost::asio;
using Https_server::Read_pace;

// A read asking for its turn; its wake timer is never waited on here, only its flag is looked at.
struct Asker {
    explicit Asker(asio::io_context& io) : wake(io) { place.wake = &wake; }
    asio::steady_timer wake;
    Read_pace::Place place;
    bool now = false;
};

struct Pace_case {
    const char* what;
    std::size_t per_round;
    std::size_t asking;             // take() in one round, in this order
    std::vector<std::size_t> leave; // queued askers that give up before the next round
    // Askers (by index) granted in each round after the first, round by round.
    std::vector<std::vector<std::size_t>> rounds;
};

class Pace : public ::testing::TestWithParam<Pace_case> {};

TEST_P(Pace, TurnsPerRoundInOrder) {
    const Pace_case& c = GetParam();
    asio::io_context io;
    Read_pace pace(io.get_executor(), c.per_round);
    std::deque<Asker> askers;
    for (std::size_t i = 0; i < c.asking; ++i) {
        askers.emplace_back(io);
        askers.back().now = pace.take(askers.back().place);
    }
    for (std::size_t i = 0; i < c.asking; ++i)
        EXPECT_EQ(askers[i].now, i < c.per_round) << c.what << ": asker " << i;
    for (std::size_t i : c.leave)
        pace.leave(askers[i].place);
    for (std::size_t r = 0; r < c.rounds.size(); ++r) {
        std::vector<bool> before;
        for (const Asker& a : askers)
            before.push_back(a.place.granted);
        ASSERT_EQ(io.run_one(), 1u) << c.what << ": round " << r + 1 << " never opened";
        std::vector<std::size_t> granted;
        for (std::size_t i = 0; i < askers.size(); ++i)
            if (askers[i].place.granted && !before[i])
                granted.push_back(i);
        EXPECT_EQ(granted, c.rounds[r]) << c.what << ": round " << r + 1;
    }
    EXPECT_EQ(pace.waiting(), 0u) << c.what;
    // The last round's turns open one more round, which grants nothing; then the pace is idle.
    io.run();
    for (std::size_t i = 0; i < askers.size(); ++i)
        if (!askers[i].now)
            EXPECT_NE(askers[i].place.granted,
                      std::find(c.leave.begin(), c.leave.end(), i) != c.leave.end())
                << c.what << ": asker " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Read_pace, Pace,
    ::testing::Values(
        Pace_case{"all within the round", 4, 3, {}, {}},
        Pace_case{"one round's worth", 2, 2, {}, {}},
        Pace_case{"the rest two a round, first come first", 2, 7, {}, {{2, 3}, {4, 5}, {6}}},
        Pace_case{"one a round", 1, 3, {}, {{1}, {2}}},
        Pace_case{"those that left are passed", 2, 7, {3, 4}, {{2, 5}, {6}}},
        Pace_case{"all queued leave", 1, 3, {1, 2}, {{}}}));

// A turn taken in a round that had none queued still holds the round: the next asker in it waits.
TEST(Read_pace, RoundFullOfImmediateTurns) {
    asio::io_context io;
    Read_pace pace(io.get_executor(), 1);
    Asker a(io), b(io);
    EXPECT_TRUE(pace.take(a.place));
    EXPECT_FALSE(pace.take(b.place));
    EXPECT_FALSE(b.place.granted);
    io.run_one();
    EXPECT_TRUE(b.place.granted);
    io.run();
    Asker c(io);
    EXPECT_TRUE(pace.take(c.place)); // a fresh round once idle
}

TEST(Read_pace, NeedsATurnARound) {
    asio::io_context io;
    EXPECT_THROW(Read_pace(io.get_executor(), 0), std::invalid_argument);
}

} // namespace
