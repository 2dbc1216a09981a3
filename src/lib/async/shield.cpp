#include "async/shield.hpp"

#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace async {

namespace asio = boost::asio;

asio::awaitable<void> detail::run_shielded(asio::awaitable<void> action) {
    // Awaiting an operation in a cancelled coroutine throws before the operation starts, unless
    // the coroutine says otherwise for the time being.
    bool prior = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    auto ex = co_await asio::this_coro::executor;
    std::exception_ptr failure;
    try {
        // An unconnected slot: co_spawn then links no cancellation from us to the child.
        auto token = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
        co_await asio::co_spawn(ex, std::move(action), token);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await asio::this_coro::throw_if_cancelled(prior);
    if (failure)
        std::rethrow_exception(failure);
}

}  // namespace async
