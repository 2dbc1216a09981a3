// Read_pace: how many reads a round of the loop hands on, the order in which queued reads get
// their turns (round-robin over addresses, first come within one), queued reads that leave, how
// long a queued read waited, and a pace destroyed with its round due.

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>

#include "listener/read_pace.hpp"

namespace {

namespace asio = boost::asio;
using Https_server::Read_pace;

asio::ip::address address_of(int n) {
    return asio::ip::make_address_v4(0x7f000001u + static_cast<unsigned>(n));
}

// A read asking for its turn; its wake timer is never waited on here, only its flag is looked at.
struct Asker {
    explicit Asker(asio::io_context& io, int from = 0) : wake(io) {
        place.wake = &wake;
        place.source = address_of(from);
    }
    asio::steady_timer wake;
    Read_pace::Place place;
    bool now = false;
};

struct Pace_case {
    const char* what;
    std::size_t per_round;
    std::vector<int> from;          // an asker's source address each, take() in this order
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
    for (int from : c.from) {
        askers.emplace_back(io, from);
        askers.back().now = pace.take(askers.back().place);
    }
    for (std::size_t i = 0; i < askers.size(); ++i)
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
        Pace_case{"all within the round", 4, {0, 0, 0}, {}, {}},
        Pace_case{"one round's worth", 2, {0, 0}, {}, {}},
        Pace_case{"the rest two a round, first come first",
                  2,
                  {0, 0, 0, 0, 0, 0, 0},
                  {},
                  {{2, 3}, {4, 5}, {6}}},
        Pace_case{"one a round", 1, {0, 0, 0}, {}, {{1}, {2}}},
        Pace_case{"those that left are passed", 2, {0, 0, 0, 0, 0, 0, 0}, {3, 4}, {{2, 5}, {6}}},
        Pace_case{"all queued leave", 1, {0, 0, 0}, {1, 2}, {{}}},
        // Between addresses: each address that has a read queued gets a turn in its round.
        Pace_case{"a late address does not wait behind a crowd",
                  2,
                  {0, 0, 0, 0, 0, 0, 1},
                  {},
                  {{2, 6}, {3, 4}, {5}}},
        Pace_case{"addresses take turns, first come within one",
                  1,
                  {0, 0, 0, 1, 1, 2},
                  {},
                  {{1}, {3}, {5}, {2}, {4}}},
        Pace_case{"an address whose turn came goes after the others",
                  2,
                  {0, 0, 1, 1, 2, 1, 2},
                  {},
                  {{2, 4}, {3, 6}, {5}}},
        Pace_case{
            "an address whose reads all left takes no turn", 1, {0, 1, 1, 2, 1}, {1, 2, 4}, {{3}}},
        Pace_case{"one address among many is one of them",
                  3,
                  {1, 2, 3, 0, 0, 0, 0, 0, 4, 5},
                  {},
                  {{3, 8, 9}, {4, 5, 6}, {7}}}));

// A read that costs more takes more of its round's turns (a handshake step against a record): a
// round hands on reads in turn order while their costs fit, and a cheaper read behind one that no
// longer fits does not pass it. A cost over the round's is one round's.
TEST(Read_pace, CostlyReadsTakeMoreOfTheRound) {
    asio::io_context io;
    Read_pace pace(io.get_executor(), 4);
    std::deque<Asker> askers;
    const std::vector<std::size_t> costs{1, 4, 1, 4, 1};
    for (std::size_t i = 0; i < costs.size(); ++i) {
        askers.emplace_back(io, static_cast<int>(i));
        askers.back().place.cost = costs[i];
        askers.back().now = pace.take(askers.back().place);
    }
    EXPECT_TRUE(askers[0].now);
    for (std::size_t i = 1; i < askers.size(); ++i)
        EXPECT_FALSE(askers[i].now) << "asker " << i << " took a turn the round had not left";
    const std::vector<std::vector<std::size_t>> rounds{{1}, {2}, {3}, {4}};
    for (std::size_t r = 0; r < rounds.size(); ++r) {
        std::vector<bool> before;
        for (const Asker& a : askers)
            before.push_back(a.place.granted);
        ASSERT_EQ(io.run_one(), 1u) << "round " << r + 1 << " never opened";
        std::vector<std::size_t> granted;
        for (std::size_t i = 0; i < askers.size(); ++i)
            if (askers[i].place.granted && !before[i])
                granted.push_back(i);
        EXPECT_EQ(granted, rounds[r]) << "round " << r + 1;
    }
    io.run();
    Asker dear(io);
    dear.place.cost = 9;
    EXPECT_TRUE(pace.take(dear.place)) << "a cost over the round's never went";
}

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

// A queued read's wait is measured from its queueing to its turn; one that went at once waited
// nothing.
TEST(Read_pace, QueuedReadKnowsHowLongItWaited) {
    asio::io_context io;
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    Read_pace pace(io.get_executor(), 1, [&now] { return now; });
    Asker a(io), b(io, 1), c(io, 2);
    EXPECT_TRUE(pace.take(a.place));
    EXPECT_FALSE(pace.take(b.place));
    now += std::chrono::milliseconds(3);
    EXPECT_FALSE(pace.take(c.place));
    now += std::chrono::milliseconds(5);
    io.run_one();
    EXPECT_TRUE(b.place.granted);
    EXPECT_EQ(b.place.waited, std::chrono::milliseconds(8));
    now += std::chrono::milliseconds(1);
    io.run_one();
    EXPECT_TRUE(c.place.granted);
    EXPECT_EQ(c.place.waited, std::chrono::milliseconds(6));
    EXPECT_EQ(a.place.waited, std::chrono::steady_clock::duration::zero());
    io.run();
}

// The pace is destroyed by a handler that runs in the same round as its round timer, after that
// timer has expired: its handler, already queued with success, must not touch the pace.
TEST(Read_pace, DestroyedWithItsRoundDue) {
    asio::io_context io;
    auto pace = std::make_unique<Read_pace>(io.get_executor(), 1);
    asio::steady_timer earlier(io, std::chrono::steady_clock::now() - std::chrono::seconds(1));
    bool destroyed = false;
    earlier.async_wait([&](boost::system::error_code) {
        pace.reset();
        destroyed = true;
    });
    Asker a(io);
    EXPECT_TRUE(pace->take(a.place)); // arms the round timer, due now
    io.run();
    EXPECT_TRUE(destroyed);
}

TEST(Read_pace, NeedsATurnARound) {
    asio::io_context io;
    EXPECT_THROW(Read_pace(io.get_executor(), 0), std::invalid_argument);
}

} // namespace
