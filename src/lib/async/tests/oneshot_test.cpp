/*
 * Tests OneShot, a cell settled once, by a value or an exception, that many coroutines can wait
 * on. Copies of a OneShot and its resolver() handles all reach the same cell, and resolve or fail
 * return true only for the call that settles it. Waiters are spawned on the Loop fixture and
 * checked between drains. The cases cover many waiters, failure, the valueless form, a cancelled
 * waiter, and a wait that outlives the OneShot object.
 */
#include "async/oneshot.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include "loop.hpp"

namespace async::test {
namespace {

template <class T>
asio::awaitable<void> collect(OneShot<T> p, std::vector<T>& got) {
    // p is taken by value; each copy waits on the one shared cell.
    got.push_back(co_await p.wait());
}

TEST(OneShot, ResolvesEveryWaiterOnceAndRefusesASecondResolve) {
    Loop l;
    OneShot<std::string> p;
    auto r = p.resolver();
    std::vector<std::string> got;
    std::vector<std::shared_ptr<Task>> tasks;
    for (int i = 0; i < 3; ++i)
        tasks.push_back(l.spawn(collect(p, got)));
    l.drain();
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(p.waiting(), 3u);

    EXPECT_TRUE(r.resolve("first"));
    // The first resolve settled the cell; every later resolve or fail reports false and changes
    // nothing.
    EXPECT_FALSE(r.resolve("second"));
    EXPECT_FALSE(r.fail(std::make_exception_ptr(std::runtime_error("late"))));
    EXPECT_TRUE(p.resolved());
    l.drain();
    EXPECT_EQ(got, (std::vector<std::string>(3, "first")));

    // Waiting after the resolve answers at once with the same value.
    auto after = l.spawn(collect(p, got));
    l.drain();
    EXPECT_TRUE(after->ok());
    EXPECT_EQ(got.back(), "first");
}

TEST(OneShot, FailureReachesEveryWaiter) {
    Loop l;
    OneShot<int> p;
    std::vector<int> got;
    auto a = l.spawn(collect(p, got));
    auto b = l.spawn(collect(p, got));
    l.drain();
    // A fresh resolver() handle settles the same cell as any other.
    EXPECT_TRUE(p.resolver().fail(std::make_exception_ptr(std::runtime_error("no value"))));
    EXPECT_FALSE(p.resolver().resolve(1));
    l.drain();
    EXPECT_EQ(what(a->error), "no value");
    EXPECT_EQ(what(b->error), "no value");
    EXPECT_TRUE(got.empty());
    // A null exception is refused with invalid_argument even on a settled cell.
    EXPECT_THROW(p.resolver().fail(nullptr), std::invalid_argument);
}

TEST(OneShot, VoidPromise) {
    Loop l;
    OneShot<> stop;
    auto r = stop.resolver();
    auto w = l.spawn(stop.wait());
    l.drain();
    EXPECT_FALSE(w->done);
    EXPECT_TRUE(r.resolve());
    EXPECT_FALSE(r.resolve());
    l.drain();
    EXPECT_TRUE(w->ok());
}

TEST(OneShot, CancelledWaiterLeavesTheCellForTheOthers) {
    Loop l;
    OneShot<int> p;
    std::vector<int> got;
    auto a = l.spawn(collect(p, got));
    auto b = l.spawn(collect(p, got));
    l.drain();
    // The cancelled waiter ends with operation_aborted; the cell stays unresolved for b.
    a->emit_cancel();
    l.drain();
    EXPECT_TRUE(is_aborted(a->error));
    EXPECT_FALSE(p.resolved());
    EXPECT_TRUE(p.resolver().resolve(7));
    l.drain();
    EXPECT_TRUE(b->ok());
    EXPECT_EQ(got, (std::vector<int>{7}));
}

TEST(OneShot, WaitOutlivesThePromiseHandle) {
    Loop l;
    // Optional, so the resolver can be kept after the OneShot leaves its scope.
    std::optional<OneShot<int>::Resolver> r;
    std::shared_ptr<Task> t;
    int got = 0;
    {
        OneShot<int> p;
        r = p.resolver();
        // The lambda has no captures and takes the wait and the target as parameters, which the
        // coroutine frame keeps after the temporary lambda is gone.
        t = l.spawn([](asio::awaitable<int> w, int& out) -> asio::awaitable<void> {
            out = co_await std::move(w);
        }(p.wait(), got));
    }
    l.drain();
    // Resolving after the OneShot object is destroyed still reaches the pending wait.
    r->resolve(42);
    l.drain();
    EXPECT_TRUE(t->ok());
    EXPECT_EQ(got, 42);
}

}  // namespace
}  // namespace async::test
