// Fair_queue: the order in which waiting jobs get their turns (members first, round-robin between
// addresses, FIFO within one), jobs whose peer has gone dropped unread, and waiters that leave
// (cancelled, or the queue destroyed).

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/tests/loop.hpp"
#include "listener/fair_queue.hpp"

namespace {

namespace asio = boost::asio;
using async::test::Loop;

// One job asking for its turn while the queue is held.
struct Arrival {
    std::string name;
    std::string from;
    bool member = false;    // what the members' predicate says of `from` as this job asks
    bool gone = false;      // its peer is gone by the time the holder lets go
    bool cancelled = false; // its waiter is cancelled before the holder lets go
};

struct Order_case {
    const char* what;
    std::vector<Arrival> arrivals;
    std::vector<std::string> served;  // in the order they got their turns
    std::vector<std::string> dropped; // resumed with nothing, in the order they were passed
};

struct Fair_queue_run {
    Loop loop;
    std::set<std::string> members;
    Fair_queue::Queue queue{[this](const std::string& a) { return members.count(a) > 0; }};
    std::vector<std::string> served, dropped;

    // A job that asks for its turn and, once it has it, lets it go at once.
    asio::awaitable<void> job(std::string name, std::string from, std::shared_ptr<bool> gone) {
        auto turn = co_await queue.turn(std::move(from), [gone] { return *gone; });
        (turn ? served : dropped).push_back(name);
    }
};

asio::awaitable<void> fair_queue_hold(Fair_queue::Queue& q,
                                      std::optional<Fair_queue::Queue::Turn>& out) {
    out = co_await q.turn("holder", {});
}

TEST(FairQueue, TurnsGoMembersFirstRoundRobinBetweenAddressesFifoWithinOne) {
    const Order_case cases[] = {
        {"one address: in the order they came",
         {{"a1", "A"}, {"a2", "A"}, {"a3", "A"}},
         {"a1", "a2", "a3"},
         {}},
        {"addresses in turn, however many jobs each has",
         {{"a1", "A"}, {"a2", "A"}, {"a3", "A"}, {"b1", "B"}, {"b2", "B"}, {"c1", "C"}},
         {"a1", "b1", "c1", "a2", "b2", "a3"},
         {}},
        {"members before strangers that came first",
         {{"s1", "S"}, {"s2", "S"}, {"m1", "M", true}, {"t1", "T"}, {"m2", "M", true}},
         {"m1", "m2", "s1", "t1", "s2"},
         {}},
        {"members in turn among themselves",
         {{"s1", "S"}, {"m1", "M", true}, {"m2", "M", true}, {"n1", "N", true}},
         {"m1", "n1", "m2", "s1"},
         {}},
        {"an address that became a member goes first from its next job on",
         {{"a1", "A"}, {"b1", "B"}, {"a2", "A", true}},
         {"a1", "a2", "b1"},
         {}},
        {"jobs without an address share one place in the rounds",
         {{"l1", ""}, {"l2", ""}, {"a1", "A"}},
         {"l1", "a1", "l2"},
         {}},
        {"peers gone by their turn: dropped unread, the turn passes on",
         {{"a1", "A", false, true}, {"a2", "A"}, {"b1", "B", false, true}, {"m1", "M", true, true}},
         {"a2"},
         {"m1", "a1", "b1"}},
        {"a cancelled waiter leaves; the others keep their places",
         {{"a1", "A"},
          {"a2", "A", false, false, true},
          {"b1", "B", false, false, true},
          {"a3", "A"}},
         {"a1", "a3"},
         {}},
    };
    for (const auto& c : cases) {
        Fair_queue_run r;
        std::optional<Fair_queue::Queue::Turn> held;
        r.loop.spawn(fair_queue_hold(r.queue, held));
        r.loop.drain();
        ASSERT_TRUE(held) << c.what;
        std::vector<std::shared_ptr<async::test::Task>> tasks;
        std::vector<std::shared_ptr<bool>> gone;
        for (const auto& a : c.arrivals) {
            if (a.member)
                r.members.insert(a.from);
            else
                r.members.erase(a.from);
            gone.push_back(std::make_shared<bool>(false));
            tasks.push_back(r.loop.spawn(r.job(a.name, a.from, gone.back())));
            r.loop.drain();
        }
        EXPECT_EQ(r.queue.waiting(), c.arrivals.size()) << c.what;
        for (std::size_t i = 0; i < c.arrivals.size(); ++i) {
            *gone[i] = c.arrivals[i].gone;
            if (c.arrivals[i].cancelled)
                r.loop.on_loop([&, i] { tasks[i]->emit_cancel(); });
        }
        EXPECT_TRUE(r.served.empty()) << c.what << ": served while the turn was held";
        r.loop.on_loop([&] { held.reset(); });
        EXPECT_EQ(r.served, c.served) << c.what;
        EXPECT_EQ(r.dropped, c.dropped) << c.what;
        for (std::size_t i = 0; i < c.arrivals.size(); ++i) {
            EXPECT_TRUE(tasks[i]->done) << c.what << ": " << c.arrivals[i].name;
            EXPECT_EQ(async::test::is_aborted(tasks[i]->error), c.arrivals[i].cancelled)
                << c.what << ": " << c.arrivals[i].name;
        }
        EXPECT_EQ(r.queue.waiting(), 0u) << c.what;
        EXPECT_FALSE(r.queue.busy()) << c.what;
    }
}

TEST(FairQueue, AFreeQueueGivesTheTurnAtOnceUnlessThePeerHasGone) {
    Fair_queue_run r;
    auto gone = std::make_shared<bool>(true);
    r.loop.spawn(r.job("gone", "A", gone));
    r.loop.drain();
    *gone = false;
    r.loop.spawn(r.job("here", "A", gone));
    r.loop.drain();
    EXPECT_EQ(r.dropped, std::vector<std::string>{"gone"});
    EXPECT_EQ(r.served, std::vector<std::string>{"here"});
    EXPECT_FALSE(r.queue.busy());
}

TEST(FairQueue, ANewcomerDoesNotTakeATurnHandedToAWaiterNotYetResumed) {
    Fair_queue_run r;
    std::optional<Fair_queue::Queue::Turn> held;
    r.loop.spawn(fair_queue_hold(r.queue, held));
    r.loop.drain();
    auto here = std::make_shared<bool>(false);
    r.loop.spawn(r.job("b1", "B", here));
    r.loop.drain();
    // The turn passes to b1, which resumes later; a1 asks in between.
    r.loop.on_loop([&] {
        held.reset();
        EXPECT_TRUE(r.queue.busy());
        r.loop.spawn(r.job("a1", "A", here));
    });
    EXPECT_EQ(r.served, (std::vector<std::string>{"b1", "a1"}));
}

TEST(FairQueue, AWaiterCancelledOnceItsTurnCameStillPassesItOn) {
    Fair_queue_run r;
    std::optional<Fair_queue::Queue::Turn> held;
    r.loop.spawn(fair_queue_hold(r.queue, held));
    r.loop.drain();
    auto here = std::make_shared<bool>(false);
    auto b1 = r.loop.spawn(r.job("b1", "B", here));
    r.loop.spawn(r.job("c1", "C", here));
    r.loop.drain();
    r.loop.on_loop([&] {
        held.reset(); // b1's turn, b1 not resumed yet
        b1->emit_cancel();
    });
    EXPECT_TRUE(b1->done);
    EXPECT_EQ(r.served.back(), "c1");
    EXPECT_FALSE(r.queue.busy());
    EXPECT_EQ(r.queue.waiting(), 0u);
}

} // namespace
