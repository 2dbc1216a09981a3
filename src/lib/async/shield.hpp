#pragma once
// Awaiting after cancellation, for cleanup paths.
//
// Once a coroutine is cancelled, each of its later co_awaits (of an operation or of another
// awaitable) throws operation_aborted before it starts. Two tools let cleanup still wait:
//
// - async::with_cleanup(body, cleanup): awaits `body`; when it has ended, whatever the way
//   (value, failure, cancellation), awaits `cleanup()` shielded, then gives the body's result or
//   rethrows its failure (a cleanup failure is rethrown only after a successful body). This is
//   the form for a coroutine that may be cancelled in its body:
//
//       co_await async::with_cleanup(serve(), [&tasks] { return tasks.shutdown(); });
//
// - async::shielded(action): awaits `action` so that cancellations of the awaiting coroutine
//   that arrive during the wait do not reach it; the caller resumes only when it has ended, with
//   its result or failure. The awaiting coroutine must not be cancelled yet, or must have turned
//   throwing off (`co_await asio::this_coro::throw_if_cancelled(false)`), since the co_await of
//   shielded(...) itself is checked like any other.
//
// The shielded action runs as a child coroutine on the caller's executor with no cancellation
// slot. Afterwards the caller is as cancelled as it was: its next co_await throws again. An
// action that never ends keeps the caller waiting forever, so shield only actions that end on
// their own (a cancelled TaskGroup draining, a release, a short reply).
//
// The cleanup callable of with_cleanup is called after the body ends and kept in the frame
// until the cleanup has ended.

#include <concepts>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

namespace async {

namespace detail {

boost::asio::awaitable<void> run_shielded(boost::asio::awaitable<void> action);

template <class T>
boost::asio::awaitable<void> shield_into(std::shared_ptr<std::optional<T>> slot,
                                         boost::asio::awaitable<T> action) {
    T v = co_await std::move(action);
    slot->emplace(std::move(v));
}

}  // namespace detail

template <class T>
boost::asio::awaitable<T> shielded(boost::asio::awaitable<T> action) {
    if constexpr (std::is_void_v<T>) {
        co_await detail::run_shielded(std::move(action));
    } else {
        auto slot = std::make_shared<std::optional<T>>();
        co_await detail::run_shielded(detail::shield_into<T>(slot, std::move(action)));
        co_return std::move(**slot);
    }
}

template <class T, class F>
    requires std::invocable<F&> &&
             std::same_as<std::invoke_result_t<F&>, boost::asio::awaitable<void>>
boost::asio::awaitable<T> with_cleanup(boost::asio::awaitable<T> body, F cleanup) {
    namespace this_coro = boost::asio::this_coro;
    using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;
    std::optional<Stored> value;
    std::exception_ptr failure;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(body);
            value.emplace(true);
        } else {
            T v = co_await std::move(body);
            value.emplace(std::move(v));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    bool prior = co_await this_coro::throw_if_cancelled();
    co_await this_coro::throw_if_cancelled(false);
    std::exception_ptr cleanup_failure;
    try {
        boost::asio::awaitable<void> c = cleanup();
        co_await shielded(std::move(c));
    } catch (...) {
        cleanup_failure = std::current_exception();
    }
    co_await this_coro::throw_if_cancelled(prior);
    if (failure)
        std::rethrow_exception(failure);
    if (cleanup_failure)
        std::rethrow_exception(cleanup_failure);
    if constexpr (!std::is_void_v<T>)
        co_return std::move(*value);
}

}  // namespace async
