/*
 * Tests the coroutine Mutex on the Loop fixture: coroutines are spawned, the loop is drained a
 * step at a time, and locked() and waiting() are checked between steps. The take helper keeps the
 * lock across one yield, so a later waiter is still queued when an earlier one releases. The cases
 * cover hand-off in arrival order, cancellation while queued and just after a hand-off, release
 * when the holder throws, with_lock, a second lock from the same coroutine, and moving a guard.
 */
#include "async/mutex.hpp"

#include <stdexcept>
#include <vector>

#include "loop.hpp"

namespace async::test {
namespace {

// Takes the lock, notes its turn, and keeps the lock across one turn of the loop.
asio::awaitable<void> take(Mutex& m, std::vector<int>& order, int id) {
    // The guard lives until the coroutine frame ends, so its release, whether normal or during
    // unwinding, is what passes the lock on.
    auto guard = co_await m.lock();
    order.push_back(id);
    // Holding the lock across this turn makes every other taker queue instead of finding the lock
    // free.
    co_await yield();
}

TEST(Mutex, HandsTheLockToWaitersInArrivalOrder) {
    Loop l;
    Mutex m;
    std::vector<int> order;
    // An engaged guard from try_lock keeps the lock, so each of the four spawned takers must
    // queue.
    auto held = m.try_lock();
    ASSERT_TRUE(held);
    std::vector<std::shared_ptr<Task>> tasks;
    for (int id = 1; id <= 4; ++id)
        tasks.push_back(l.spawn(take(m, order, id)));
    // One drain runs each taker up to its suspended lock(): four waiting and nothing recorded yet.
    l.drain();
    EXPECT_EQ(m.waiting(), 4u);
    EXPECT_TRUE(order.empty());

    held->unlock();
    // Handed straight to the oldest waiter: a newcomer cannot take it before that waiter runs.
    EXPECT_TRUE(m.locked());
    // The lock already belongs to waiter 1, so try_lock comes back empty even though waiter 1 has
    // not run.
    EXPECT_FALSE(m.try_lock());
    // One drain runs the whole chain: each taker records, yields once, and its guard hands the
    // lock to the next.
    l.drain();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_FALSE(m.locked());
    for (auto& t : tasks)
        EXPECT_TRUE(t->ok());
}

TEST(Mutex, WaiterCancelledWhileQueuedLeavesTheQueueIntact) {
    // The cancelled waiter is at the head, the middle and then the tail of the queue, each time
    // with a fresh Loop and Mutex.
    for (int cancelled = 0; cancelled < 3; ++cancelled) {
        SCOPED_TRACE(cancelled);
        Loop l;
        Mutex m;
        std::vector<int> order;
        auto held = m.try_lock();
        std::vector<std::shared_ptr<Task>> tasks;
        for (int id = 0; id < 3; ++id)
            tasks.push_back(l.spawn(take(m, order, id)));
        l.drain();
        ASSERT_EQ(m.waiting(), 3u);

        // Emitted from the test body rather than a handler, so it takes effect during the next
        // drain.
        tasks[cancelled]->emit_cancel();
        l.drain();
        EXPECT_TRUE(tasks[cancelled]->done);
        EXPECT_TRUE(is_aborted(tasks[cancelled]->error)) << what(tasks[cancelled]->error);
        // The queue shrank by one, but held still owns the lock.
        EXPECT_EQ(m.waiting(), 2u);
        EXPECT_TRUE(m.locked());

        held->unlock();
        l.drain();
        // For example, cancelled = 1 gives {0, 2}.
        std::vector<int> expected;
        for (int id = 0; id < 3; ++id)
            if (id != cancelled)
                expected.push_back(id);
        EXPECT_EQ(order, expected);
        EXPECT_FALSE(m.locked());
        EXPECT_EQ(m.waiting(), 0u);
    }
}

TEST(Mutex, CancellationAfterTheHandOverDoesNotLoseTheLock) {
    Loop l;
    Mutex m;
    std::vector<int> order;
    auto held = m.try_lock();
    auto first = l.spawn(take(m, order, 1));
    auto second = l.spawn(take(m, order, 2));
    l.drain();

    // Both steps run in one handler, so the cancellation lands after the hand-off but before the
    // first waiter resumes.
    l.on_loop([&] {
        held->unlock();        // the lock now belongs to the first waiter...
        first->emit_cancel();  // ...which is cancelled before it could resume
    });
    // It resumed owning the lock, failed at its next co_await, and its guard passed the lock on.
    EXPECT_TRUE(is_aborted(first->error)) << what(first->error);
    EXPECT_TRUE(second->ok());
    // 1 is recorded because the first waiter pushed its id before its yield threw.
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_FALSE(m.locked());
}

asio::awaitable<void> lock_and_throw(Mutex& m) {
    auto guard = co_await m.lock();
    // The yield lets the second task queue behind this holder before the throw unwinds the guard.
    co_await yield();
    throw std::runtime_error("boom");
}

TEST(Mutex, GuardReleasesWhenTheHolderFails) {
    Loop l;
    Mutex m;
    std::vector<int> order;
    auto failing = l.spawn(lock_and_throw(m));
    auto next = l.spawn(take(m, order, 2));
    l.drain();
    EXPECT_EQ(what(failing->error), "boom");
    EXPECT_TRUE(next->ok());
    EXPECT_EQ(order, (std::vector<int>{2}));
    EXPECT_FALSE(m.locked());
}

asio::awaitable<void> with_lock_cases(Mutex& m) {
    // A result of 1 shows the lock was held while the action ran; the next check shows it was
    // released afterwards.
    int seen = co_await m.with_lock([&m]() -> asio::awaitable<int> { co_return m.locked() ? 1 : 0; });
    EXPECT_EQ(seen, 1);
    EXPECT_FALSE(m.locked());
    bool threw = false;
    try {
        co_await m.with_lock([]() -> asio::awaitable<void> {
            throw std::runtime_error("inner");
            // The co_return makes the lambda a coroutine, so the exception is raised inside the
            // awaited action.
            co_return;
        });
    } catch (const std::runtime_error& e) {
        threw = std::string(e.what()) == "inner";
    }
    EXPECT_TRUE(threw);
    EXPECT_FALSE(m.locked());
}

TEST(Mutex, WithLockHoldsTheLockForTheActionOnly) {
    Loop l;
    Mutex m;
    l.run(with_lock_cases(m));
}

asio::awaitable<void> lock_twice(Mutex& m, bool& second_granted) {
    auto outer = co_await m.lock();
    // The second lock queues behind the coroutine's own lock and can never be granted.
    auto inner = co_await m.lock();
    second_granted = true;
}

TEST(Mutex, IsNotReentrant) {
    Loop l;
    Mutex m;
    bool second_granted = false;
    auto t = l.spawn(lock_twice(m, second_granted));
    l.drain();
    EXPECT_FALSE(t->done);
    EXPECT_EQ(m.waiting(), 1u);
    // Cancelling the queued lock throws, and unwinding releases the outer guard too.
    t->emit_cancel();
    l.drain();
    EXPECT_TRUE(is_aborted(t->error));
    EXPECT_FALSE(second_granted);
    EXPECT_FALSE(m.locked());
    EXPECT_EQ(m.waiting(), 0u);
}

TEST(Mutex, GuardMovesAndUnlocksOnce) {
    Mutex m;
    auto g = m.try_lock();
    ASSERT_TRUE(g);
    Mutex::Guard moved = std::move(*g);
    EXPECT_FALSE(g->owns_lock());
    EXPECT_TRUE(moved.owns_lock());
    // Destroying the moved-from guard leaves the lock held.
    g.reset();
    EXPECT_TRUE(m.locked());
    moved.unlock();
    // The second unlock changes nothing: the mutex stays free and try_lock succeeds next.
    moved.unlock();
    EXPECT_FALSE(m.locked());
    EXPECT_TRUE(m.try_lock());
}

}  // namespace
}  // namespace async::test
