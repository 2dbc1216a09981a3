#pragma once
// async::with_timeout: runs an action under a time limit.
//
// The action runs as a child coroutine with its own cancellation signal. If it ends first, its
// result or failure is the result. At the limit the child is sent a terminal cancellation and
// with_timeout fails AT ONCE with async::Timeout; it does not wait for the child to unwind. The
// child unwinds on its own later (releasing any Mutex guards it holds) and its eventual result is
// dropped. If the caller itself is cancelled, the cancellation is passed to the child and
// with_timeout fails at once with boost::system::system_error(operation_aborted).
//
// Because the child can outlive the call, it must not refer to anything of the caller's frame.
// Prefer the callable form: the callable (and its captures) is kept alive as long as the child.
//
//     auto count = [db] { return db->count(); };   // named: see below
//     int n = co_await async::with_timeout(5s, std::move(count));
//
// g++ 12 destroys an aggregate or lambda temporary created inside a co_await expression twice,
// so a lambda capturing by value anything with a destructor must be named before the co_await
// (see run_blocking.hpp).

#include <chrono>
#include <concepts>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace async {

// The failure of an action that did not end within its limit.
class Timeout : public std::runtime_error {
public:
    explicit Timeout(std::chrono::steady_clock::duration limit);
    std::chrono::steady_clock::duration limit() const noexcept { return limit_; }

private:
    std::chrono::steady_clock::duration limit_;
};

namespace detail {

boost::asio::awaitable<void> run_with_timeout(std::chrono::steady_clock::duration limit,
                                              boost::asio::awaitable<void> action);

template <class T>
boost::asio::awaitable<void> store_into(std::shared_ptr<std::optional<T>> slot,
                                        boost::asio::awaitable<T> action) {
    slot->emplace(co_await std::move(action));
}

template <class F>
auto call_owned(F f) -> std::invoke_result_t<F&> {
    co_return co_await f();
}

template <class X>
struct is_awaitable : std::false_type {};
template <class T, class E>
struct is_awaitable<boost::asio::awaitable<T, E>> : std::true_type {};

}  // namespace detail

template <class T>
boost::asio::awaitable<T> with_timeout(std::chrono::steady_clock::duration limit,
                                       boost::asio::awaitable<T> action) {
    if constexpr (std::is_void_v<T>) {
        co_await detail::run_with_timeout(limit, std::move(action));
    } else {
        // Shared with the child, which may still write it after we have gone.
        auto slot = std::make_shared<std::optional<T>>();
        co_await detail::run_with_timeout(limit, detail::store_into<T>(slot, std::move(action)));
        co_return std::move(**slot);
    }
}

// Callable form: `f()` returns the awaitable; `f` lives in the child's frame.
template <class F>
    requires std::invocable<F&> && detail::is_awaitable<std::invoke_result_t<F&>>::value
std::invoke_result_t<F&> with_timeout(std::chrono::steady_clock::duration limit, F f) {
    return with_timeout(limit, detail::call_owned(std::move(f)));
}

}  // namespace async
