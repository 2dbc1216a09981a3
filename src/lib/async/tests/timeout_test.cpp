#include "async/timeout.hpp"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "async/mutex.hpp"
#include "async/oneshot.hpp"
#include "loop.hpp"

namespace async::test {
namespace {

using namespace std::chrono_literals;

constexpr auto no_limit = std::chrono::hours(24);
// The only real wait of these tests: how long a blocked action is given before it is cut off.
constexpr auto short_limit = 10ms;

struct Probe {
    bool entered = false;
    bool unwound = false;  // the action's frame has been left (normally or by an exception)
    std::exception_ptr error;
};

// Holds the mutex and waits on a promise nobody resolves.
asio::awaitable<int> hold_and_block(Mutex& m, OneShot<> never, std::shared_ptr<Probe> probe) {
    struct Mark {
        Probe& p;
        ~Mark() { p.unwound = true; }
    } mark{*probe};
    auto guard = co_await m.lock();
    probe->entered = true;
    try {
        co_await never.wait();
    } catch (...) {
        probe->error = std::current_exception();
        throw;
    }
    co_return 1;
}

asio::awaitable<int> answer(int v) { co_return v; }

asio::awaitable<void> fail_with(std::string text) {
    co_await yield();
    throw std::logic_error(text);
}

asio::awaitable<void> passes_results_through() {
    EXPECT_EQ(co_await with_timeout(no_limit, answer(7)), 7);
    try {
        co_await with_timeout(no_limit, fail_with("exact failure"));
        ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "exact failure");
    }
    co_await with_timeout(no_limit, yield());
}

TEST(WithTimeout, ResultOrFailureOfAnActionThatEndsInTimePassesThrough) {
    Loop l;
    l.run(passes_results_through());
}

asio::awaitable<void> times_out(Mutex& m, std::shared_ptr<Probe> probe, bool& checked) {
    OneShot<> never;
    try {
        co_await with_timeout(short_limit, hold_and_block(m, never, probe));
        ADD_FAILURE() << "no time-out";
    } catch (const Timeout& t) {
        EXPECT_EQ(t.limit(), short_limit);
        EXPECT_STREQ(t.what(), "Timed out after 0.010s");
        // We are answered at once: the cancelled action has not run again yet and still holds
        // its lock.
        EXPECT_TRUE(probe->entered);
        EXPECT_FALSE(probe->unwound);
        EXPECT_TRUE(m.locked());
        checked = true;
    }
}

TEST(WithTimeout, AnswersAtTheLimitAndTheActionReleasesItsLockWhenItUnwinds) {
    Loop l;
    Mutex m;
    auto probe = std::make_shared<Probe>();
    bool checked = false;
    auto t = l.spawn(times_out(m, probe, checked));
    // A later caller queued behind the blocked action gets the lock once the action unwinds.
    auto next = l.spawn([](Mutex& m, bool& checked) -> asio::awaitable<void> {
        auto g = co_await m.lock();
        EXPECT_TRUE(checked);
    }(m, checked));
    l.io.run();
    EXPECT_TRUE(t->ok()) << what(t->error);
    EXPECT_TRUE(checked);
    EXPECT_TRUE(probe->unwound);
    EXPECT_TRUE(is_aborted(probe->error)) << what(probe->error);
    EXPECT_TRUE(next->ok());
    EXPECT_FALSE(m.locked());
}

// An action that ignores cancellation and ends only when `release` is resolved, long after its
// with_timeout has failed. It uses the callable's captures at the very end.
asio::awaitable<void> outlived_by_child(Mutex& m, OneShot<> release, std::shared_ptr<Probe> probe,
                                        bool& timed_out) {
    auto text = std::make_shared<std::string>("captured");
    // Named rather than written inside the co_await: g++ 12 destroys such a temporary twice.
    auto action = [&m, release, probe, text]() -> asio::awaitable<int> {
        co_await asio::this_coro::reset_cancellation_state(
            [](asio::cancellation_type) { return asio::cancellation_type::none; });
        auto guard = co_await m.lock();
        probe->entered = true;
        co_await release.wait();
        probe->unwound = (*text == "captured");
        co_return 5;
    };
    text.reset();  // from here on only the action's captures keep the string
    try {
        co_await with_timeout(short_limit, std::move(action));
    } catch (const Timeout&) {
        timed_out = true;
    }
    EXPECT_TRUE(probe->entered);
    EXPECT_FALSE(probe->unwound);
    EXPECT_TRUE(m.locked());
}

TEST(WithTimeout, DoesNotWaitForAChildThatIgnoresCancellation) {
    Loop l;
    Mutex m;
    OneShot<> release;
    auto probe = std::make_shared<Probe>();
    bool timed_out = false;
    l.run(outlived_by_child(m, release, probe, timed_out));
    EXPECT_TRUE(timed_out);
    EXPECT_FALSE(probe->unwound);

    // The child goes on after with_timeout has returned; its late result is dropped.
    release.resolver().resolve();
    l.drain();
    EXPECT_TRUE(probe->unwound);
    EXPECT_FALSE(m.locked());
}

TEST(WithTimeout, ChildStillPendingWhenTheLoopIsDestroyed) {
    Mutex m;
    OneShot<> release;  // never resolved
    auto probe = std::make_shared<Probe>();
    bool timed_out = false;
    {
        Loop l;
        l.run(outlived_by_child(m, release, probe, timed_out));
        // The loop, holding the still suspended child, is destroyed here.
    }
    EXPECT_TRUE(timed_out);
    EXPECT_FALSE(probe->unwound);
    EXPECT_FALSE(m.locked());  // the destroyed child frame released its guard
}

TEST(WithTimeout, CancellingTheCallerCancelsTheChildAndFailsAtOnce) {
    Loop l;
    Mutex m;
    OneShot<> never;
    auto probe = std::make_shared<Probe>();
    auto t = l.spawn(
        [](Mutex& m, OneShot<> never, std::shared_ptr<Probe> probe) -> asio::awaitable<void> {
            co_await with_timeout(no_limit, hold_and_block(m, never, probe));
        }(m, never, probe));
    l.drain();
    ASSERT_TRUE(probe->entered);
    t->emit_cancel();
    l.drain();
    EXPECT_TRUE(is_aborted(t->error)) << what(t->error);
    EXPECT_TRUE(probe->unwound);
    EXPECT_TRUE(is_aborted(probe->error));
    EXPECT_FALSE(m.locked());
}

asio::awaitable<void> nested(Mutex& m, std::shared_ptr<Probe> probe, bool& timed_out) {
    OneShot<> never;
    auto inner = [&m, never, probe]() -> asio::awaitable<int> {
        co_return co_await with_timeout(no_limit, hold_and_block(m, never, probe));
    };
    try {
        co_await with_timeout(short_limit, std::move(inner));
    } catch (const Timeout&) {
        timed_out = true;
    }
}

TEST(WithTimeout, OuterLimitReachesAnInnerAction) {
    Loop l;
    Mutex m;
    auto probe = std::make_shared<Probe>();
    bool timed_out = false;
    l.run(nested(m, probe, timed_out));
    l.drain();  // the inner action unwinds after the outer call has answered
    EXPECT_TRUE(timed_out);
    EXPECT_TRUE(probe->unwound);
    EXPECT_TRUE(is_aborted(probe->error));
    EXPECT_FALSE(m.locked());
}

}  // namespace
}  // namespace async::test
