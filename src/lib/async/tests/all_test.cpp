/*
 * Tests async::all over a vector of awaitables: each call yields one Outcome, in list order; a
 * failing call stops none of the others; and a cancelled caller still waits for every call to end,
 * including one that unwinds slowly through with_cleanup, before it fails with operation_aborted.
 */
#include "async/all.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include "async/oneshot.hpp"
#include "async/shield.hpp"
#include "loop.hpp"

namespace async::test {
namespace {

// Answers `v` when the gate opens, or fails with `failure` when it is not empty.
asio::awaitable<int> call(OneShot<> gate, int v, std::string failure,
                          std::vector<std::string>& log) {
    co_await gate.wait();
    log.push_back("ended " + std::to_string(v));
    if (!failure.empty())
        throw std::runtime_error(failure);
    co_return v;
}

asio::awaitable<std::vector<Outcome<int>>> three(OneShot<> early, OneShot<> late,
                                                 std::vector<std::string>& log) {
    std::vector<asio::awaitable<int>> calls;
    // Calls 1 and 3 wait on `late` and call 2 on `early`, so the failing call ends first even
    // though it sits in the middle of the list.
    calls.push_back(call(late, 1, "", log));
    calls.push_back(call(early, 2, "host down", log));
    calls.push_back(call(late, 3, "", log));
    auto outcomes = co_await all(std::move(calls));
    co_return outcomes;
}

TEST(All, OneOutcomePerCallInListOrder) {
    Loop l;
    OneShot<> early, late;
    std::vector<std::string> log;
    std::vector<Outcome<int>> got;
    auto t = l.spawn([](auto a, auto b, auto& log, auto& got) -> asio::awaitable<void> {
        got = co_await three(a, b, log);
    }(early, late, log, got));
    // The first drain lets every call reach its gate, so resolving `early` afterwards ends only
    // call 2.
    l.drain();
    early.resolver().resolve();
    l.drain();
    // The failure stops nothing: the others are still running.
    EXPECT_EQ(log, (std::vector<std::string>{"ended 2"}));
    EXPECT_FALSE(t->done);
    late.resolver().resolve();
    l.drain();
    ASSERT_TRUE(t->ok()) << what(t->error);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].value(), 1);
    // got[1] holds the exception rather than a value: value() rethrows it, while a success such as
    // got[2] has a null error().
    EXPECT_FALSE(got[1].ok());
    EXPECT_EQ(what(got[1].error()), "host down");
    EXPECT_THROW(got[1].value(), std::runtime_error);
    EXPECT_EQ(got[2].value(), 3);
    EXPECT_EQ(got[2].error(), nullptr);

    // An empty list completes with no outcomes.
    auto none = l.run(all(std::vector<asio::awaitable<void>>{}));
    EXPECT_TRUE(none.empty());
}

// Ends only after a cleanup that waits for `gate`.
asio::awaitable<void> slow_to_unwind(OneShot<> gate, std::vector<std::string>& log) {
    // The cleanup waits on the same gate, so a cancelled call keeps running until the gate opens.
    auto cleanup = [gate, &log]() -> asio::awaitable<void> {
        co_await gate.wait();
        log.push_back("unwound");
    };
    co_await with_cleanup(gate.wait(), cleanup);
}

asio::awaitable<void> never(OneShot<> gate) { co_await gate.wait(); }

asio::awaitable<void> caller(OneShot<> gate, std::vector<std::string>& log) {
    std::vector<asio::awaitable<void>> calls;
    calls.push_back(never(gate));
    calls.push_back(slow_to_unwind(gate, log));
    // Under cancellation this co_await throws only after both calls have ended, so "returned" is
    // never logged.
    auto outcomes = co_await all(std::move(calls));
    log.push_back("returned");
}

// A cancelled caller cancels the calls and waits for every one of them to end.
TEST(All, CancelledCallerWaitsForEveryCallToEnd) {
    Loop l;
    OneShot<> gate;
    std::vector<std::string> log;
    auto t = l.spawn(caller(gate, log));
    l.drain();
    // The cancellation reaches both calls, and slow_to_unwind then sits in its shielded cleanup
    // waiting for the gate.
    l.on_loop([&] { t->emit_cancel(); });
    EXPECT_FALSE(t->done);  // one call still unwinding
    EXPECT_TRUE(log.empty());
    // Opening the gate lets the cleanup log "unwound"; only then does the caller end.
    gate.resolver().resolve();
    l.drain();
    EXPECT_EQ(log, (std::vector<std::string>{"unwound"}));
    EXPECT_TRUE(t->done);
    EXPECT_TRUE(is_aborted(t->error)) << what(t->error);
}

}  // namespace
}  // namespace async::test
