// Read_pace: how many reads a round of the loop hands on, the order in which queued reads get
// their turns (the address charged least first, first come among ties and within one), what the
// budgets hold back and what they do not, how long an address's charge is kept, queued reads that
// leave, how long a queued read waited, and a pace destroyed with its round due.

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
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
    Read_pace pace(io.get_executor(), {.per_round = c.per_round});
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
    Read_pace pace(io.get_executor(), {.per_round = 4});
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
    Read_pace pace(io.get_executor(), {.per_round = 1});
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
    Read_pace pace(io.get_executor(), {.per_round = 1}, [&now] { return now; });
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
    auto pace = std::make_unique<Read_pace>(io.get_executor(), Read_pace::Settings{.per_round = 1});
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

TEST(Read_pace, NeedsATurnARoundAndAShareOfTheLoop) {
    asio::io_context io;
    EXPECT_THROW(Read_pace(io.get_executor(), {.per_round = 0}), std::invalid_argument);
    for (double share : {0.0, -0.5, 1.5})
        EXPECT_THROW(Read_pace(io.get_executor(), {.share = share}), std::invalid_argument)
            << share;
}

using namespace std::chrono_literals;

// Queued reads go by what their address has been charged, least first: an address that took much
// waits behind one that took little, ties go first come first served, and an address is charged
// for all its connections' reads, handshake steps and records alike. Without memory, an address
// whose connections have all ended starts from nothing.
TEST(Read_pace, AddressesChargedLeastGoFirst) {
    asio::io_context io;
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    Read_pace pace(io.get_executor(), {.per_round = 1}, [&now] { return now; });
    const auto heavy = address_of(1), light = address_of(2), fresh = address_of(3);
    pace.join(heavy);
    pace.join(heavy); // two connections of its
    pace.join(light);
    pace.charge(heavy, 30ms);
    pace.charge(heavy, 30ms, true); // its other connection's handshake step
    pace.charge(light, 40ms);
    EXPECT_EQ(pace.charged(heavy), 60ms);
    now += 1s;          // the budget has filled again
    Asker first(io, 9); // takes the round's one turn
    ASSERT_TRUE(pace.take(first.place));
    Asker h(io, 1), l(io, 2), f(io, 3), f2(io, 3), hs(io, 1);
    hs.place.step = true;
    for (Asker* a : {&h, &hs, &l, &f, &f2})
        ASSERT_FALSE(pace.take(a->place));
    std::vector<std::string> order;
    for (int round = 0; round < 5; ++round) {
        io.run_one();
        for (auto [a, name] : {std::pair{&h, "heavy"},
                               {&hs, "heavy's step"},
                               {&l, "light"},
                               {&f, "fresh"},
                               {&f2, "fresh 2"}})
            if (a->place.granted && std::find(order.begin(), order.end(), name) == order.end())
                order.push_back(name);
    }
    EXPECT_EQ(order,
              (std::vector<std::string>{"fresh", "fresh 2", "light", "heavy", "heavy's step"}));
    io.run();
    pace.part(heavy);
    EXPECT_EQ(pace.charged(heavy), 60ms) << "one connection of its is left";
    pace.part(heavy);
    EXPECT_EQ(pace.charged(heavy), 0ms) << "its connections have all ended";
    EXPECT_EQ(pace.charged(fresh), 0ms) << "it never had a connection";
}

// A queued address that is charged meanwhile (a read of its other connection) goes back in line
// behind one charged less, in either line.
TEST(Read_pace, AQueuedAddressChargedMeanwhileGoesBackInLine) {
    for (const bool step : {false, true}) {
        asio::io_context io;
        auto now = std::chrono::steady_clock::time_point{} + 1h;
        Read_pace pace(io.get_executor(), {.per_round = 1, .burst = 1h}, [&now] { return now; });
        const auto busy = address_of(1), other = address_of(2);
        pace.join(busy);
        pace.join(other);
        pace.charge(other, 5ms);
        now += 2h; // the budget is full: what follows does not spend it
        Asker first(io, 9);
        ASSERT_TRUE(pace.take(first.place));
        Asker b(io, 1), o(io, 2);
        b.place.step = o.place.step = step;
        ASSERT_FALSE(pace.take(b.place)); // charged nothing yet: first in line
        ASSERT_FALSE(pace.take(o.place));
        pace.charge(busy, 10ms); // its other connection's read, handed on meanwhile
        io.run_one();
        EXPECT_TRUE(o.place.granted) << "step " << step << ": the busy address kept its place";
        EXPECT_FALSE(b.place.granted) << "step " << step;
        pace.leave(b.place);
        io.run();
    }
}

// An address's charge is kept for a while once its connections have ended: an address that comes
// back goes behind a new one. Those remembered longest are forgotten first, once the memory's
// time has passed or its room is full, and an address charged nothing is not remembered.
TEST(Read_pace, ChargesAreRememberedForAWhile) {
    asio::io_context io;
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    Read_pace pace(io.get_executor(), {.per_round = 1, .memory = 10s, .remembered = 2},
                   [&now] { return now; });
    const auto a = address_of(1), b = address_of(2), c = address_of(3), idle = address_of(4);
    for (const auto& x : {a, b, c, idle})
        pace.join(x);
    pace.charge(a, 3ms);
    pace.charge(b, 2ms);
    pace.charge(c, 1ms);
    pace.part(idle);
    EXPECT_EQ(pace.remembered(), 0u) << "charged nothing";
    pace.part(a);
    now += 1s;
    pace.part(b);
    EXPECT_EQ(pace.charged(a), 3ms);
    EXPECT_EQ(pace.remembered(), 2u);
    // A returning address goes behind a new one.
    pace.join(a);
    pace.join(idle);
    EXPECT_EQ(pace.remembered(), 1u) << "a has a connection again";
    Asker first(io, 9);
    ASSERT_TRUE(pace.take(first.place));
    Asker back(io, 1), fresh(io, 4);
    ASSERT_FALSE(pace.take(back.place));
    ASSERT_FALSE(pace.take(fresh.place));
    io.run_one();
    EXPECT_TRUE(fresh.place.granted);
    EXPECT_FALSE(back.place.granted);
    io.run();
    pace.part(a);
    pace.part(c); // the third remembered: b, idle longest, is forgotten
    EXPECT_EQ(pace.remembered(), 2u);
    EXPECT_EQ(pace.charged(b), 0ms);
    EXPECT_EQ(pace.charged(a), 3ms);
    now += 10s; // the memory's time has passed for both
    pace.join(b);
    EXPECT_EQ(pace.remembered(), 0u);
    EXPECT_EQ(pace.charged(a), 0ms);
    EXPECT_EQ(pace.charged(c), 0ms);
}

// What the reads cost is paid from a budget that fills at the share of the clock: while it is
// spent no read goes, and the round timer opens the next round once it has filled again. Each
// read handed on costs the floor at least.
TEST(Read_pace, ReadsTakeNoMoreThanTheirShareOfTheLoop) {
    asio::io_context io;
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    Read_pace pace(io.get_executor(), {.per_round = 16, .share = 0.5, .floor = 1ms, .burst = 0ms},
                   [&now] { return now; });
    const auto from = address_of(1);
    pace.join(from);
    Asker a(io, 1), b(io, 1), c(io, 1);
    ASSERT_TRUE(pace.take(a.place)) << "an unspent budget";
    pace.charge(from, 3ms); // a and its floor: 4 ms, 8 ms of the clock to fill again
    EXPECT_EQ(pace.charged(from), 4ms);
    EXPECT_FALSE(pace.take(b.place)) << "the budget is spent";
    now += 7ms;
    io.run_one(); // the round timer, due once the budget could have filled again (real time)
    EXPECT_FALSE(b.place.granted) << "filled for 3.5 ms of the 4";
    now += 1ms;
    io.run_one();
    EXPECT_TRUE(b.place.granted);
    EXPECT_EQ(b.place.waited, 8ms);
    EXPECT_FALSE(pace.take(c.place)) << "b's floor is spent";
    now += 2ms;
    io.run_one();
    EXPECT_TRUE(c.place.granted);
    io.run();
}

// A spent budget is waited for until half a burst has filled again, so the reads it held go in
// slices, not one by one as the clock pays for each.
TEST(Read_pace, ASpentBudgetWaitsForHalfABurst) {
    asio::io_context io;
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    Read_pace pace(io.get_executor(), {.per_round = 16, .floor = 1ms, .burst = 4ms},
                   [&now] { return now; });
    const auto from = address_of(1);
    pace.join(from);
    now += 1s; // the budget is full
    std::deque<Asker> askers;
    std::vector<bool> went;
    for (int i = 0; i < 8; ++i) {
        askers.emplace_back(io, 1);
        went.push_back(pace.take(askers.back().place));
        pace.charge(from, went.back() ? 1ns : 0ns); // a little beyond the floor
    }
    // The burst's 4 ms paid for four reads; the fourth went beyond nothing.
    EXPECT_EQ(std::count(went.begin(), went.end(), true), 4);
    now += 1ms; // back above nothing, not yet at half the burst
    io.poll();
    EXPECT_FALSE(askers[4].place.granted) << "went before half a burst was back";
    now += 1ms + 10ns;
    io.run_one();
    // Half a burst pays for two reads, and a third goes beyond nothing, at once.
    for (std::size_t i = 4; i < 7; ++i)
        EXPECT_TRUE(askers[i].place.granted) << i;
    EXPECT_FALSE(askers[7].place.granted);
    for (std::size_t i = 7; i < askers.size(); ++i)
        pace.leave(askers[i].place);
    io.run();
}

// The handshake steps of an address whose steps have cost it less than the allowance, and the
// records of one whose records have cost it less than theirs, are a new address's: they go before
// all others and wait for no spent budget; once its reads of a kind have cost that much, those
// wait like the others'. The two kinds are counted apart: a costly handshake leaves the records'
// allowance whole (and the other way round). A new address's read that may go now goes at once,
// whatever is queued behind a spent budget.
TEST(Read_pace, ANewAddresssReadsWaitForNoBudget) {
    for (const bool step : {false, true}) {
        asio::io_context io;
        auto now = std::chrono::steady_clock::time_point{} + 1h;
        Read_pace pace(
            io.get_executor(),
            {.share = 1e-9, .floor = 1ms, .burst = 0ms, .allowance = 3ms, .records_allowance = 3ms},
            [&now] { return now; });
        const auto heavy = address_of(1), joining = address_of(2);
        pace.join(heavy);
        pace.join(joining);
        pace.charge(heavy, 10ms, step); // the budget is spent for longer than the test runs
        // (Each address's records here are those of one connection.)
        Asker h(io, 1);
        h.place.step = step;
        h.place.connection_records = pace.charged(heavy, false);
        EXPECT_FALSE(pace.take(h.place)) << "step " << step;
        pace.charge(joining, 1h, !step); // the other kind's reads cost it much
        for (int i = 0; i < 2; ++i) {
            EXPECT_LT(pace.charged(joining, step), 3ms);
            Asker j(io, 2);
            j.place.step = step;
            j.place.connection_records = pace.charged(joining, false);
            EXPECT_TRUE(pace.take(j.place)) << "step " << step << ": read " << i << " waited";
            EXPECT_TRUE(j.place.fresh) << "step " << step;
            pace.charge(joining, 600us, step, j.place.fresh);
        }
        EXPECT_GE(pace.charged(joining, step), 3ms);
        Asker late(io, 2);
        late.place.step = step;
        late.place.connection_records = pace.charged(joining, false);
        EXPECT_FALSE(pace.take(late.place)) << "step " << step << ": over the allowance";
        EXPECT_FALSE(late.place.fresh) << "step " << step;
        io.run_for(20ms);
        EXPECT_FALSE(late.place.granted || h.place.granted) << "step " << step;
        pace.leave(late.place);
        pace.leave(h.place);
    }
}

// A record is a new address's read while its connection's records have cost less than the
// records' allowance, whatever its address's other connections cost: a joining host's call on a
// connection of its own is read at once, a host behind an attacker's address included.
TEST(Read_pace, ARecordIsANewAddresssWhileItsConnectionIsUnderTheAllowance) {
    struct Case {
        const char* what;
        Read_pace::Duration connection, address;
        bool fresh;
    };
    const Case cases[] = {
        {"nothing charged", 0ms, 0ms, true},
        {"its connection under", 900us, 900us, true},
        {"its connection at the allowance", 1ms, 1ms, false},
        {"a new connection of an address whose others cost far more", 0ms, 1h, true},
        {"a connection past the allowance", 2ms, 1h, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        asio::io_context io;
        const auto now = std::chrono::steady_clock::time_point{} + 1h;
        Read_pace pace(
            io.get_executor(),
            {.share = 1e-9, .records_share = 1e-9, .burst = 0ms, .records_allowance = 1ms},
            [now] { return now; });
        const auto a = address_of(1);
        pace.join(a);
        if (c.address > 0ms)
            pace.charge(a, c.address); // all budgets spent for longer than the test runs
        Asker r(io, 1);
        r.place.connection_records = c.connection;
        const bool went = pace.take(r.place);
        EXPECT_EQ(r.place.fresh, c.fresh);
        EXPECT_EQ(went, c.fresh || c.address == 0ms);
        pace.leave(r.place);
    }
}

// Within an address, a read whose connection's peer has ended goes behind the address's other
// reads, whether it was queued before them or ended while it waited: a closing connection holds
// its address's newer connections back nowhere. One turn a round; A's reads queue behind a read
// that fills the first round.
TEST(Read_pace, AnEndedConnectionsReadGoesBehindItsAddresssOthers) {
    for (const bool ended_while_queued : {false, true}) {
        SCOPED_TRACE(ended_while_queued ? "ended while it waited" : "ended as it came");
        asio::io_context io;
        Read_pace pace(io.get_executor(), {.per_round = 1});
        Asker filler(io, 2), cut(io, 1), next(io, 1);
        ASSERT_TRUE(pace.take(filler.place));
        cut.place.ended = !ended_while_queued;
        ASSERT_FALSE(pace.take(cut.place));
        ASSERT_FALSE(pace.take(next.place));
        if (ended_while_queued)
            pace.ended(cut.place);
        ASSERT_EQ(io.run_one(), 1u);
        EXPECT_TRUE(next.place.granted)
            << "the newer connection's read waited behind the ended one";
        EXPECT_FALSE(cut.place.granted);
        ASSERT_EQ(io.run_one(), 1u);
        EXPECT_TRUE(cut.place.granted);
        io.run();
    }
}

// New addresses' reads take their own share of the loop at most, and what they spend is not the
// other addresses' records' budget: here a new address's read (each read 4 ms; their budget and
// the records' a tenth of the clock, all reads' the whole of it) spends both budgets it pays from;
// a record of an address past the allowance, queued behind it, goes once the budget of all reads
// has filled again (4 ms, where the records' would have taken 40), while the next new address's
// read waits for its own share.
TEST(Read_pace, NewAddressesTakeTheirShareAndLeaveTheOthersTheirs) {
    asio::io_context io;
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    Read_pace pace(io.get_executor(),
                   {.share = 1,
                    .records_share = 0.1,
                    .fresh_share = 0.1,
                    .floor = 4ms,
                    .burst = 0ms,
                    .records_allowance = 1ms},
                   [&now] { return now; });
    const auto past = address_of(1);
    pace.join(past);
    pace.charge(past, 2h); // past the records' allowance
    now += 1h;             // every budget full again
    std::deque<Asker> fresh;
    for (int i = 0; i < 2; ++i) {
        fresh.emplace_back(io, 10 + i);
        pace.join(fresh.back().place.source);
        fresh.back().now = pace.take(fresh.back().place);
    }
    ASSERT_TRUE(fresh[0].now);
    EXPECT_TRUE(fresh[0].place.fresh);
    EXPECT_FALSE(fresh[1].now) << "went before its share had filled again";
    Asker p(io, 1);
    p.place.connection_records = 2h;
    EXPECT_FALSE(pace.take(p.place)) << "all reads' budget was spent";
    EXPECT_FALSE(p.place.fresh);
    now += 5ms;
    io.run_one(); // the budget of all reads has filled again
    EXPECT_TRUE(p.place.granted) << "the others' record waited for new addresses' reads";
    EXPECT_FALSE(fresh[1].place.granted) << "a new address's read passed its share";
    now += 40ms;
    io.run_one();
    EXPECT_TRUE(fresh[1].place.granted);
    io.run();
}

// With a lag limit, a queued read's turn is when it came, put back by its address's charge: an
// address that has cost more still goes after one that has cost less and came a little later,
// but no read is passed by reads that came more than the limit after it, however little theirs
// cost (one read a round here, the rounds opened by hand).
TEST(Read_pace, NoReadIsPassedByLaterOnesForLongerThanTheLagLimit) {
    asio::io_context io;
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    Read_pace pace(io.get_executor(), {.per_round = 1, .lag_per_charge = 100, .lag_limit = 500ms},
                   [&now] { return now; });
    const auto heavy = address_of(1), light = address_of(2), late = address_of(3),
               later = address_of(4);
    for (const auto& a : {heavy, light, late, later})
        pace.join(a);
    pace.charge(heavy, 1h);  // put back by the whole limit
    pace.charge(light, 2ms); // by 200 ms
    now += 1h;               // the budget is full again
    Asker first(io, 9);
    ASSERT_TRUE(pace.take(first.place));
    Asker h(io, 1);
    ASSERT_FALSE(pace.take(h.place)); // its turn: 500 ms from now
    now += 250ms;
    Asker l(io, 2);
    ASSERT_FALSE(pace.take(l.place)); // 450 ms: before the heavy one's
    now += 240ms;
    Asker n1(io, 3);
    ASSERT_FALSE(pace.take(n1.place)); // 490 ms: before it too
    now += 20ms;
    Asker n2(io, 4);
    ASSERT_FALSE(pace.take(n2.place)); // 510 ms: after it
    std::vector<int> order;
    for (int round = 0; round < 4; ++round) {
        io.run_one();
        for (auto [a, n] : {std::pair{&h, 1}, {&l, 2}, {&n1, 3}, {&n2, 4}})
            if (a->place.granted && std::find(order.begin(), order.end(), n) == order.end())
                order.push_back(n);
    }
    EXPECT_EQ(order, (std::vector<int>{2, 3, 1, 4}));
    io.run();
}

// A budget that new addresses' reads spend far beyond nothing (they pay it, and do not wait for
// it) is owed for a second of its filling at most: the others wait no longer than that once those
// reads stop.
TEST(Read_pace, ASpentBudgetOwesASecondAtMost) {
    asio::io_context io;
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    Read_pace pace(io.get_executor(),
                   {.share = 0.5, .burst = 0ms, .allowance = 1h, .records_allowance = 1h},
                   [&now] { return now; });
    const auto fresh = address_of(1);
    pace.join(fresh);
    Asker f(io, 1);
    ASSERT_TRUE(pace.take(f.place));
    ASSERT_TRUE(f.place.fresh);
    pace.charge(fresh, 1h, false, true);
    const auto heavy = address_of(2);
    pace.join(heavy);
    pace.charge(heavy, 2h); // over the allowance now
    Asker h(io, 2);
    h.place.connection_records = 2h;
    EXPECT_FALSE(pace.take(h.place));
    now += 999ms;
    io.poll();
    EXPECT_FALSE(h.place.granted);
    now += 2ms;
    io.run_one();
    EXPECT_TRUE(h.place.granted) << "waited beyond the debt's second";
    io.run();
}

// A budget that fills at a tiny share of the clock is spent by one read for as long as a test
// runs: the reads after it wait, and give up when their connections do.
TEST(Read_pace, ASpentBudgetHoldsEveryReadUntilItFills) {
    asio::io_context io;
    Read_pace pace(io.get_executor(), {.share = 1e-9, .floor = 1ms});
    Asker a(io), b(io, 1);
    EXPECT_TRUE(pace.take(a.place));
    EXPECT_FALSE(pace.take(b.place));
    io.run_for(50ms);
    EXPECT_FALSE(b.place.granted);
    pace.leave(b.place);
    EXPECT_EQ(pace.waiting(), 0u);
}

} // namespace
