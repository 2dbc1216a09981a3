/*
 * Counts broadcasts, so a waiter's ticket shows whether one happened since it was taken.
 */
#include "async/condition.hpp"

namespace async {

boost::asio::awaitable<void> Condition::wait(Ticket since) {
    if (broadcasts_ != since)
        co_return;
    co_await queue_.wait();
}

void Condition::broadcast() noexcept {
    ++broadcasts_;
    queue_.wake_all();
}

}  // namespace async
