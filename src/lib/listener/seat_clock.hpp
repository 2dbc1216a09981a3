#pragma once
// Seat_clock: a seat at a listener's table, in time. Its age is its time at the table by the wall
// clock, from its letting in: that alone sets its place in line, whatever its peer or the daemon
// did meanwhile. Apart from that, a wait for the daemon (a read's turn in the pace) earns its peer
// credit that moves its own deadlines on, up to `credit_limit` in all, so no peer moves a deadline
// past that much by keeping the daemon busy.
//
//     Seat_clock clock(now, limits.head);
//     deadline += clock.credit(waited);     // what the wait earned: the rest of the credit at most
//     if (clock.held(now) >= guard) ...     // its time at the table

#include <algorithm>
#include <chrono>

namespace Https_server {

class Seat_clock {
public:
    using Clock = std::chrono::steady_clock;

    Seat_clock(Clock::time_point seated_at, Clock::duration credit_limit)
        : seated_at_(seated_at),
          credit_left_(std::max(credit_limit, Clock::duration::zero())) {}

    // Its time at the table at `now`, by the wall clock.
    Clock::duration held(Clock::time_point now) const { return now - seated_at_; }

    // Credits a wait for the daemon; returns what it earned (a negative wait earns nothing).
    Clock::duration credit(Clock::duration waited) {
        const auto earned = std::clamp(waited, Clock::duration::zero(), credit_left_);
        credit_left_ -= earned;
        return earned;
    }

    // What later waits may still earn.
    Clock::duration credit_left() const { return credit_left_; }

private:
    Clock::time_point seated_at_;
    Clock::duration credit_left_;
};

} // namespace Https_server
