#pragma once
// Seat_clock: how long a peer has held its seat at a listener's table, counting its own time only.
// The seat is held from `held_from` (its letting in, less its peer's silence before); a wait for
// the daemon (a read's turn in the pace, a body's turn for room) is credited and not counted, up
// to `credit_limit` in all, so no peer holds a seat, or moves a deadline on, past that much by
// keeping the daemon busy.
//
//     Seat_clock clock(now - silence, limits.head);
//     deadline += clock.credit(waited);     // what the wait earned: the rest of the credit at most
//     if (clock.held(now) >= guard) ...     // its peer's time in the seat

#include <algorithm>
#include <chrono>

namespace Https_server {

class Seat_clock {
public:
    using Clock = std::chrono::steady_clock;

    Seat_clock(Clock::time_point held_from, Clock::duration credit_limit)
        : held_from_(held_from), credit_left_(std::max(credit_limit, Clock::duration::zero())) {}

    // The peer's time in the seat at `now`.
    Clock::duration held(Clock::time_point now) const { return now - held_from_ - credited_; }

    // Credits a wait for the daemon; returns what it earned (a negative wait earns nothing).
    Clock::duration credit(Clock::duration waited) {
        const auto earned = std::clamp(waited, Clock::duration::zero(), credit_left_);
        credit_left_ -= earned;
        credited_ += earned;
        return earned;
    }

private:
    Clock::time_point held_from_;
    Clock::duration credit_left_;
    Clock::duration credited_{};
};

} // namespace Https_server
