#pragma once
// async::TaskGroup: the coroutines that one owner (a daemon core, a listener, a lab) starts, so
// that the owner can cancel them all and wait until every one has ended before it is destroyed.
//
//     async::TaskGroup tasks(io.get_executor(), [](std::exception_ptr e) { log(e); });
//     tasks.spawn(serve_one(request));       // or tasks.spawn([self] { return self->run(); })
//     ...
//     co_await tasks.shutdown();             // no new children; cancel all; wait for the last
//
// - spawn starts a child at once (it first runs from the loop, never inside spawn) with its own
//   cancellation signal. The callable form keeps the callable, and its captures, in the child's
//   frame for the child's whole life.
// - cancel_all sends a terminal cancellation to every child running now; each unwinds at its own
//   pace (releasing the Mutex guards it holds on the way).
// - close refuses later spawns (std::logic_error); cancel_all does not close.
// - wait ends when no child runs (children spawned while it waits count too). It is an ordinary
//   wait: it throws if the waiting coroutine is cancelled. shutdown closes and cancels at the
//   call and gives a shielded wait (shield.hpp): a cancellation of its awaiter during the drain
//   does not cut it short. An owner that may be cancelled drains in its cleanup:
//       co_await async::with_cleanup(serve(), [&tasks] { return tasks.shutdown(); });
//   Both awaitables hold the group's state, so the group may be destroyed while they wait.
// - A child that fails reports to the failure handler (called on the loop as the child ends; it
//   must not throw). A child that ends with operation_aborted after the group cancelled it has
//   not failed. Without a handler, the first failure is kept and rethrown by the next wait or
//   shutdown once the group is empty; later ones are dropped.
// - Destroying the group cancels the children still running; they end later on their own, so
//   they must not refer to whatever dies with the group's owner. Drain the group first.
// Single-threaded: every call on the loop's thread.

#include <concepts>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace async {

class TaskGroup {
public:
    using FailureHandler = std::function<void(std::exception_ptr)>;

    explicit TaskGroup(boost::asio::any_io_executor ex, FailureHandler on_failure = {});
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;
    // Cancels the children still running.
    ~TaskGroup();

    void spawn(boost::asio::awaitable<void> child);
    template <class F>
        requires std::invocable<F&> &&
                 std::same_as<std::invoke_result_t<F&>, boost::asio::awaitable<void>>
    void spawn(F f) {
        spawn(call_owned(std::move(f)));
    }

    void cancel_all() noexcept;
    void close() noexcept;
    boost::asio::awaitable<void> wait();
    boost::asio::awaitable<void> shutdown();

    // Children running now.
    std::size_t size() const noexcept;
    bool closed() const noexcept;

private:
    template <class F>
    static boost::asio::awaitable<void> call_owned(F f) {
        co_await f();
    }

    struct State;
    static boost::asio::awaitable<void> wait_on(std::shared_ptr<State> s);
    std::shared_ptr<State> state_;
};

}  // namespace async
