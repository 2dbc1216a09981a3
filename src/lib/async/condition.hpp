#pragma once
// async::Condition: a broadcast-only condition for coroutines of one event loop.
//
// broadcast() wakes every coroutine waiting at that moment; there is no signal-one. To check a
// state and then wait without missing a broadcast that lands in between (the check itself may
// co_await), take a ticket first:
//
//     auto t = cond.ticket();
//     if (!co_await done())
//         co_await cond.wait(t);   // returns at once if a broadcast happened since ticket()
//
// A waiter whose cancellation slot fires fails with boost::system::system_error
// (operation_aborted); so do waiters still queued when the Condition is destroyed.

#include <cstddef>
#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "async/waitqueue.hpp"

namespace async {

class Condition {
public:
    using Ticket = std::uint64_t;

    Condition() = default;
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;

    // Registers interest now: wait(ticket) returns for any broadcast from this point on.
    Ticket ticket() const noexcept { return broadcasts_; }

    // Waits for the next broadcast after `since` was taken (at once if one already happened).
    boost::asio::awaitable<void> wait(Ticket since);
    // Waits for the next broadcast after this call (the ticket is taken at the call, not when
    // the returned awaitable first runs).
    boost::asio::awaitable<void> wait() { return wait(ticket()); }

    // Wakes every waiter queued now.
    void broadcast() noexcept;

    // Number of coroutines waiting.
    std::size_t waiting() const noexcept { return queue_.size(); }

private:
    Ticket broadcasts_ = 0;
    detail::WaitQueue queue_;
};

}  // namespace async
