/*
 * Tests async::Condition on the test loop: a broadcast wakes the waiters registered at that
 * moment, a ticket catches an earlier broadcast, a cancelled waiter leaves the others queued, and
 * destroying the condition fails its waiters.
 */
#include "async/condition.hpp"

#include <memory>
#include <vector>

#include "loop.hpp"

namespace async::test {
namespace {

TEST(Condition, BroadcastWakesEveryWaiterQueuedAtThatMoment) {
    Loop l;
    Condition c;
    std::vector<std::shared_ptr<Task>> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.push_back(l.spawn(c.wait()));
    l.drain();
    EXPECT_EQ(c.waiting(), 3u);

    c.broadcast();
    auto late = l.spawn(c.wait());  // arrives after the broadcast: waits for the next one
    l.drain();
    for (auto& w : waiters)
        EXPECT_TRUE(w->ok());
    EXPECT_FALSE(late->done);
    // The three woken waiters have left the queue; only `late` remains.
    EXPECT_EQ(c.waiting(), 1u);

    c.broadcast();
    l.drain();
    EXPECT_TRUE(late->ok());
}

TEST(Condition, TicketCatchesABroadcastBeforeTheWait) {
    Loop l;
    Condition c;
    // Taken before the broadcast, the ticket lets a wait started afterwards complete instead of
    // waiting for the next broadcast.
    auto ticket = c.ticket();
    auto early = c.wait();  // the plain form registers when called, not when first run
    c.broadcast();
    auto with_ticket = l.spawn(c.wait(ticket));
    auto registered = l.spawn(std::move(early));
    // This wait is called after the broadcast, so it stays pending until the cancel.
    auto without = l.spawn(c.wait());
    l.drain();
    EXPECT_TRUE(with_ticket->ok());
    EXPECT_TRUE(registered->ok());
    EXPECT_FALSE(without->done);
    without->emit_cancel();
    l.drain();
    EXPECT_TRUE(is_aborted(without->error));
}

TEST(Condition, CancelledWaiterLeavesTheOthersWaiting) {
    Loop l;
    Condition c;
    auto a = l.spawn(c.wait());
    auto b = l.spawn(c.wait());
    auto d = l.spawn(c.wait());
    l.drain();
    b->emit_cancel();
    l.drain();
    EXPECT_TRUE(is_aborted(b->error));
    // The cancelled waiter is gone from the queue, leaving a and d.
    EXPECT_EQ(c.waiting(), 2u);
    c.broadcast();
    l.drain();
    EXPECT_TRUE(a->ok());
    EXPECT_TRUE(d->ok());
}

TEST(Condition, WaitersOfADestroyedConditionFail) {
    Loop l;
    auto c = std::make_unique<Condition>();
    auto w = l.spawn(c->wait());
    l.drain();
    // Destroying the condition resumes its queued waiter with operation_aborted.
    c.reset();
    l.drain();
    EXPECT_TRUE(w->done);
    EXPECT_TRUE(is_aborted(w->error));
}

}  // namespace
}  // namespace async::test
