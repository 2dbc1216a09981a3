#pragma once
// async::sleep: suspends the calling coroutine for a duration on a steady clock timer.
// Cancellation of the coroutine ends it early with boost::system::system_error (operation_aborted).

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace async {

boost::asio::awaitable<void> sleep(std::chrono::steady_clock::duration d);

}  // namespace async
