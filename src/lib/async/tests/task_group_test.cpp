#include "async/task_group.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "async/mutex.hpp"
#include "async/oneshot.hpp"
#include "async/shield.hpp"
#include "loop.hpp"

namespace async::test {
namespace {

// Takes the lock and keeps it until cancelled.
asio::awaitable<void> hold(Mutex& m, std::vector<std::string>& log, std::string name) {
    auto guard = co_await m.lock();
    log.push_back(name + " locked");
    co_await forever();
}

// A group cancelled and drained while one child holds a mutex guard and another waits for it:
// afterwards the mutex is free and unqueued, nothing runs, and the mutex and the group can be
// destroyed before the loop (under ASan nothing is touched after it is freed or left behind).
TEST(TaskGroup, ShutdownDrainsChildrenHoldingAGuard) {
    Loop l;
    std::vector<std::string> log;
    std::vector<std::exception_ptr> failures;
    {
        Mutex m;
        TaskGroup tasks(l.io.get_executor(), [&](std::exception_ptr e) { failures.push_back(e); });
        tasks.spawn(hold(m, log, "first"));
        tasks.spawn(hold(m, log, "second"));
        EXPECT_TRUE(log.empty());  // children start from the loop, never inside spawn
        l.drain();
        EXPECT_EQ(log, (std::vector<std::string>{"first locked"}));
        EXPECT_EQ(m.waiting(), 1u);
        EXPECT_EQ(tasks.size(), 2u);

        l.run(tasks.shutdown());
        EXPECT_EQ(tasks.size(), 0u);
        EXPECT_FALSE(m.locked());
        EXPECT_EQ(m.waiting(), 0u);
        EXPECT_TRUE(tasks.closed());
        EXPECT_THROW(tasks.spawn(forever()), std::logic_error);
    }
    l.drain();
    // The first one's unwinding handed the lock to the second, which held it until its next
    // co_await threw for its own cancellation.
    EXPECT_EQ(log, (std::vector<std::string>{"first locked", "second locked"}));
    EXPECT_TRUE(failures.empty());  // ending because the group cancelled is no failure
}

asio::awaitable<void> fail_after(OneShot<> gate, std::string what) {
    co_await gate.wait();
    throw std::runtime_error(what);
}

asio::awaitable<void> end_after(OneShot<> gate) { co_await gate.wait(); }

TEST(TaskGroup, FailuresGoToTheHandlerOrToTheNextWait) {
    Loop l;
    OneShot<> gate;
    std::vector<std::string> reported;
    TaskGroup with_handler(l.io.get_executor(),
                           [&](std::exception_ptr e) { reported.push_back(what(e)); });
    TaskGroup without(l.io.get_executor());
    for (TaskGroup* g : {&with_handler, &without}) {
        g->spawn(fail_after(gate, "first"));
        g->spawn(end_after(gate));
        g->spawn(fail_after(gate, "second"));
    }
    // A callable child keeps its captures for its whole life.
    auto owned = std::make_shared<int>(7);
    int seen = 0;
    without.spawn([owned, gate, &seen]() -> asio::awaitable<void> {
        co_await gate.wait();
        seen = *owned;
    });
    owned.reset();
    l.drain();
    gate.resolver().resolve();
    l.run(with_handler.wait());
    EXPECT_EQ(reported, (std::vector<std::string>{"first", "second"}));
    try {
        l.run(without.wait());
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "first");
    }
    EXPECT_EQ(seen, 7);
    l.run(without.wait());  // reported once
}

// An owner that is cancelled drains its group in its cleanup; a child that is cancelled waits
// for its own cleanup; the drain lasts until that cleanup is over.
asio::awaitable<void> owner(TaskGroup& tasks, std::vector<std::string>& log) {
    auto drain = [&tasks, &log]() -> asio::awaitable<void> {
        log.push_back("draining");
        co_await tasks.shutdown();
        log.push_back("drained " + std::to_string(tasks.size()));
    };
    co_await with_cleanup(forever(), drain);
}

asio::awaitable<void> slow_cleanup(OneShot<> gate, std::vector<std::string>& log) {
    auto clean = [gate, &log]() -> asio::awaitable<void> {
        co_await gate.wait();
        log.push_back("child cleaned up");
    };
    co_await with_cleanup(forever(), clean);
}

TEST(TaskGroup, CancelledOwnerStillDrains) {
    Loop l;
    OneShot<> gate;
    std::vector<std::string> log;
    TaskGroup tasks(l.io.get_executor());
    tasks.spawn(slow_cleanup(gate, log));
    auto t = l.spawn(owner(tasks, log));
    l.drain();
    l.on_loop([&] { t->emit_cancel(); });
    l.on_loop([&] { t->emit_cancel(); });  // again, during the drain: it goes on
    EXPECT_EQ(log, (std::vector<std::string>{"draining"}));
    EXPECT_FALSE(t->done);
    gate.resolver().resolve();
    l.drain();
    EXPECT_EQ(log, (std::vector<std::string>{"draining", "child cleaned up", "drained 0"}));
    EXPECT_TRUE(t->done);
    EXPECT_TRUE(is_aborted(t->error)) << what(t->error);
}

}  // namespace
}  // namespace async::test
