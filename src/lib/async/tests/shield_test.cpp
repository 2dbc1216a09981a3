/*
 * Tests with_cleanup and shielded. with_cleanup runs a body and, once that is cancelled, runs a
 * cleanup to its end despite further cancellations, then rethrows the body's failure. shielded
 * lets an action finish unaffected by its caller's cancellation, after which that cancellation
 * shows at the caller's next co_await. A OneShot gate sets when the awaited value arrives, so a
 * test can cancel while a wait is pending.
 */
#include "async/shield.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "async/oneshot.hpp"
#include "loop.hpp"

namespace async::test {
namespace {

asio::awaitable<int> value_after(OneShot<int> gate) {
    int v = co_await gate.wait();
    co_return v;
}

// Cancelled in its body: the cleanup still waits (through a second cancellation), the body's
// failure comes out, and the coroutine stays cancelled afterwards.
asio::awaitable<void> body_then_cleanup(OneShot<int> gate, std::vector<std::string>& log) {
    // The cleanup waits on the gate, so it outlasts both cancellations until the test resolves it.
    auto cleanup = [gate, &log]() -> asio::awaitable<void> {
        int v = co_await value_after(gate);
        log.push_back("cleanup got " + std::to_string(v));
    };
    try {
        // forever can end only by cancellation, so the body always fails with operation_aborted
        // here.
        co_await with_cleanup(forever(), cleanup);
    } catch (...) {
        log.push_back(is_aborted(std::current_exception()) ? "body cancelled" : "other failure");
    }
    try {
        // This yield shows whether the cancellation persists once with_cleanup returns.
        co_await yield();
        log.push_back("not cancelled");
    } catch (...) {
        log.push_back("still cancelled");
    }
}

TEST(Shielded, CleanupRunsToItsEndAfterCancellation) {
    Loop l;
    OneShot<int> gate;
    std::vector<std::string> log;
    auto t = l.spawn(body_then_cleanup(gate, log));
    l.drain();
    l.on_loop([&] { t->emit_cancel(); });
    l.on_loop([&] { t->emit_cancel(); });  // a second cancellation does not reach the cleanup
    EXPECT_TRUE(log.empty());
    EXPECT_FALSE(t->done);
    // Resolving lets the cleanup finish; only then does the body's abort come out and get caught.
    gate.resolver().resolve(5);
    l.drain();
    EXPECT_EQ(log,
              (std::vector<std::string>{"cleanup got 5", "body cancelled", "still cancelled"}));
    // Both failures were caught inside the coroutine, so the task ends without error.
    EXPECT_TRUE(t->ok());
}

asio::awaitable<int> shielded_wait(OneShot<int> gate, std::vector<std::string>& log) {
    // The cancellation does not reach value_after, which still returns the gate's value.
    int v = co_await shielded(value_after(gate));
    log.push_back("got " + std::to_string(v));
    co_return v;
}

asio::awaitable<void> then_yield(OneShot<int> gate, std::vector<std::string>& log) {
    int v = co_await shielded_wait(gate, log);
    co_await yield();  // throws: cancelled during the shielded wait
    log.push_back("unexpected " + std::to_string(v));
}

asio::awaitable<void> failing() {
    // The co_return makes failing a coroutine whose exception comes out when it is awaited.
    throw std::runtime_error("release failed");
    co_return;
}

asio::awaitable<void> shielded_failure(std::vector<std::string>& log) {
    try {
        co_await shielded(failing());
    } catch (const std::runtime_error& e) {
        log.push_back(e.what());
    }
}

TEST(Shielded, CancellationDuringTheWaitDoesNotReachTheAction) {
    Loop l;
    OneShot<int> gate;
    std::vector<std::string> log;
    auto t = l.spawn(then_yield(gate, log));
    l.drain();
    l.on_loop([&] { t->emit_cancel(); });
    EXPECT_FALSE(t->done);
    gate.resolver().resolve(3);
    l.drain();
    // Only "got 3" appears: the shielded wait finished with the value, then the yield threw before
    // "unexpected" was logged.
    EXPECT_EQ(log, (std::vector<std::string>{"got 3"}));
    EXPECT_TRUE(is_aborted(t->error)) << what(t->error);

    // The action's own exception passes through shielded unchanged and is caught in
    // shielded_failure.
    l.run(shielded_failure(log));
    EXPECT_EQ(log.back(), "release failed");
}

}  // namespace
}  // namespace async::test
