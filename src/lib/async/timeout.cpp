#include "async/timeout.hpp"

#include <cstdio>
#include <exception>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace async {

namespace asio = boost::asio;

namespace {

std::string timeout_message(std::chrono::steady_clock::duration limit) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "Timed out after %.3fs",
                  std::chrono::duration<double>(limit).count());
    return buf;
}

// Shared by the waiting caller and the child's completion handler; whichever goes last frees it.
struct Race {
    explicit Race(const asio::any_io_executor& ex) : timer(ex) {}

    asio::cancellation_signal child_cancel;  // the child's whole cancellation chain lives here
    asio::steady_timer timer;                // the limit; also cancelled when the child ends
    bool child_done = false;
    std::exception_ptr child_error;
};

}  // namespace

Timeout::Timeout(std::chrono::steady_clock::duration limit)
    : std::runtime_error(timeout_message(limit)), limit_(limit) {}

asio::awaitable<void> detail::run_with_timeout(std::chrono::steady_clock::duration limit,
                                               asio::awaitable<void> action) {
    auto ex = co_await asio::this_coro::executor;
    auto race = std::make_shared<Race>(ex);
    race->timer.expires_after(limit);

    asio::co_spawn(
        ex, std::move(action),
        asio::bind_cancellation_slot(
            race->child_cancel.slot(), [race](std::exception_ptr e) mutable {
                race->child_done = true;
                race->child_error = std::move(e);
                race->timer.cancel();
                // This runs inside the child's last step, while its frame (whose cancellation
                // state points into child_cancel) is still being torn down: free the race only
                // from a later turn of the loop.
                auto later = race->timer.get_executor();
                asio::post(later, [keep = std::move(race)] {});
            }));

    bool expired = false;
    if (!race->child_done) {
        try {
            boost::system::error_code ec;
            co_await race->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            expired = !ec;
        } catch (...) {
            // We were cancelled before we could even wait: pass it on to the child.
            if (!race->child_done)
                race->child_cancel.emit(asio::cancellation_type::terminal);
            throw;
        }
    }

    // A child that ended counts even if the limit expired before we resumed.
    if (race->child_done) {
        if (race->child_error)
            std::rethrow_exception(race->child_error);
        co_return;
    }

    race->child_cancel.emit(asio::cancellation_type::terminal);
    if (expired)
        throw Timeout(limit);
    // The timer was cancelled without the child ending: our own caller cancelled us.
    throw boost::system::system_error(asio::error::operation_aborted, "with_timeout cancelled");
}

}  // namespace async
