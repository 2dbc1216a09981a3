/*
 * Hands one turn at a time to coroutines on one loop. turn() grants at once when nothing is held
 * or queued. Otherwise it parks the caller on a timer that never expires, in its address's FIFO
 * lane, and each lane sits in one of two rings. pass_on() picks the front lane of the first ring,
 * or of the rest ring if that is empty, pops its oldest waiter, sets that waiter's state and
 * cancels its timer to wake it. leave() and drop_lane() keep lanes, rings and waiting_ in step.
 */
#include "listener/fair_queue.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace Fair_queue {

namespace asio = boost::asio;

struct Queue::Waiter {
    enum class State { waiting, granted, dropped, aborted };
    Gone gone;
    asio::steady_timer* wake = nullptr; // cancelled to resume the waiter
    Lanes::iterator lane;
    std::list<Waiter*>::iterator at;
    State state = State::waiting;
};

Queue::Queue(First first) : first_(std::move(first)) {}

Queue::~Queue() {
    for (auto& [address, lane] : lanes_)
        for (Waiter* w : lane.waiters) {
            w->state = Waiter::State::aborted;
            w->wake->cancel();
        }
}

asio::awaitable<std::optional<Queue::Turn>> Queue::turn(std::string from, Gone gone) {
    if (!busy_ && waiting_ == 0) {
        if (gone && gone())
            co_return std::nullopt;
        busy_ = true;
        co_return Turn(this);
    }
    asio::steady_timer wake(co_await asio::this_coro::executor,
                            std::chrono::steady_clock::time_point::max());
    Waiter w;
    w.gone = std::move(gone);
    w.wake = &wake;
    const bool first = first_ && first_(from);
    auto [it, fresh] = lanes_.try_emplace(std::move(from));
    Lane& lane = it->second;
    // A lane whose first-ness changed since its earlier jobs moves to the back of its new ring, so
    // an address that becomes a member is served from the first ring from this job on.
    if (fresh || lane.first != first) {
        if (!fresh)
            ring_of(lane).erase(lane.in_ring);
        lane.first = first;
        auto& ring = ring_of(lane);
        lane.in_ring = ring.insert(ring.end(), &lane);
    }
    w.lane = it;
    w.at = lane.waiters.insert(lane.waiters.end(), &w);
    ++waiting_;
    struct Leave { // the queue, on every way out while still waiting (a cancellation included)
        Queue& q;
        Waiter& w;
        ~Leave() {
            if (w.state == Waiter::State::waiting)
                q.leave(w);
        }
    } leave{*this, w};
    auto [ec] = co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec; // the state tells why it woke
    if (w.state == Waiter::State::granted)
        co_return Turn(this);
    if (w.state == Waiter::State::dropped)
        co_return std::nullopt;
    // The state is still waiting (a cancelled wait) or aborted by the queue's destructor; the
    // throw unwinds through Leave, which removes only a still-waiting entry.
    throw boost::system::system_error(asio::error::operation_aborted);
}

void Queue::pass_on() noexcept {
    busy_ = false;
    for (;;) {
        auto& ring = first_ring_.empty() ? rest_ring_ : first_ring_;
        if (ring.empty())
            return;
        Lane* lane = ring.front();
        Waiter* w = lane->waiters.front();
        lane->waiters.pop_front();
        --waiting_;
        if (lane->waiters.empty())
            drop_lane(w->lane);
        else
            ring.splice(ring.end(), ring, lane->in_ring); // its next job after the others'
        // A dropped waiter's turn passes straight on, so one call may wake several waiters but
        // grants at most one.
        const bool gone = w->gone && w->gone();
        w->state = gone ? Waiter::State::dropped : Waiter::State::granted;
        w->wake->cancel();
        if (!gone) {
            busy_ = true;
            return;
        }
    }
}

void Queue::leave(Waiter& w) noexcept {
    Lane& lane = w.lane->second;
    lane.waiters.erase(w.at);
    --waiting_;
    w.state = Waiter::State::aborted;
    if (lane.waiters.empty())
        drop_lane(w.lane);
}

void Queue::drop_lane(Lanes::iterator it) noexcept {
    ring_of(it->second).erase(it->second.in_ring);
    lanes_.erase(it);
}

} // namespace Fair_queue
