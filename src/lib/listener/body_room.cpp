#include "listener/body_room.hpp"

#include <algorithm>
#include <utility>

#include "listener/arrived_body.hpp"
#include "listener/https_server.hpp"

namespace Https_server {

namespace {

std::size_t allowance_of(const Limits& limits) {
    if (limits.small_body == 0)
        return 0;
    return Arrived_body::value_type{}.capacity_after(limits.small_body) + buffer_limit;
}

} // namespace

Body_room::Body_room(const Limits& limits, Events events)
    : allowance_(allowance_of(limits)), budget_(limits.body_budget),
      share_limit_(std::max(limits.body_share, beyond_allowance(limits.body + buffer_limit))),
      events_(std::move(events)) {}

std::size_t Body_room::held_by(const Source& source) const {
    auto it = by_source_.find(source);
    return it == by_source_.end() ? 0 : it->second;
}

void Body_room::begin(Holder& h, bool large) {
    h.order_ = ++begun_;
    h.large_ = large;
}

// Within the whole budget, or alone in it.
bool Body_room::fits_budget(const Holder& h, std::size_t need) const {
    const std::size_t more = need - std::min(need, h.held_);
    return held_ == h.held_ || held_ + more <= budget_;
}

// Within its address's share, or alone in that.
bool Body_room::fits_share(const Holder& h, std::size_t need) const {
    const std::size_t more = need - std::min(need, h.held_);
    const std::size_t of_source = held_by(h.source_);
    return of_source == h.held_ || of_source + more <= share_limit_;
}

// It fits, and no body that began before it waits for room in the budget (one that waits on its
// own address's share does not count).
bool Body_room::may_take(const Holder& h, std::size_t need) const {
    if (!fits_share(h, need) || !fits_budget(h, need))
        return false;
    for (const Holder* w : queue_) {
        if (w->order_ >= h.order_)
            break;
        if (fits_share(*w, w->wants_) && !fits_budget(*w, w->wants_))
            return false;
    }
    return true;
}

void Body_room::hold(Holder& h, std::size_t bytes) {
    const bool had = h.held_ > 0;
    held_ = held_ - h.held_ + bytes;
    std::size_t& of_source = by_source_[h.source_];
    of_source = of_source - h.held_ + bytes;
    if (of_source == 0)
        by_source_.erase(h.source_);
    h.held_ = bytes;
    const bool has = bytes > 0;
    if (had != has) {
        holding_ = has ? holding_ + 1 : holding_ - 1;
        if (h.waiting_)
            holding_waiters_ = has ? holding_waiters_ + 1 : holding_waiters_ - 1;
    }
}

void Body_room::enqueue(Holder& h) {
    auto at = std::find_if(queue_.begin(), queue_.end(),
                           [&h](const Holder* w) { return w->order_ > h.order_; });
    h.place_ = queue_.insert(at, &h);
    h.waiting_ = true;
    if (h.held_ > 0)
        ++holding_waiters_;
}

void Body_room::dequeue(Holder& h) {
    queue_.erase(h.place_);
    h.waiting_ = false;
    if (h.held_ > 0)
        --holding_waiters_;
}

Body_room::Ask Body_room::ask(Holder& h, std::size_t total) {
    const std::size_t need = shared_part(h, total);
    if (need <= h.held_)
        return Ask::granted;
    if (may_take(h, need)) {
        hold(h, need);
        return Ask::granted;
    }
    h.wants_ = need;
    enqueue(h);
    settle();
    if (h.waiting_)
        return Ask::waits;
    return h.held_ >= need ? Ask::granted : Ask::dropped;
}

void Body_room::give_back(Holder& h, std::size_t total) {
    const std::size_t bytes = shared_part(h, total);
    if (bytes >= h.held_)
        return;
    hold(h, bytes);
    settle();
}

// A waiter that leaves may have stood in the way of those behind it, holding nothing or not:
// they are looked at now, not at the next release.
void Body_room::leave(Holder& h) {
    if (!h.waiting_)
        return;
    dequeue(h);
    settle();
}

void Body_room::release(Holder& h) {
    const bool was_waiting = h.waiting_;
    if (was_waiting)
        dequeue(h);
    const bool held = h.held_ > 0;
    hold(h, 0);
    if (was_waiting || held)
        settle();
}

void Body_room::settle() {
    grant_fitting();
    if (drop_newest_if_stuck())
        grant_fitting();
}

// In the order the bodies began: one that does not fit the budget stops the rest; one that does
// not fit its address's share is passed.
void Body_room::grant_fitting() {
    for (auto it = queue_.begin(); it != queue_.end();) {
        Holder& h = **it;
        ++it;
        if (!fits_share(h, h.wants_))
            continue;
        if (!fits_budget(h, h.wants_))
            break;
        dequeue(h);
        hold(h, h.wants_);
        events_.granted(h);
    }
}

// When every holder that holds room waits for more, none of them can go on until their time runs
// out: the body that began last gives way.
bool Body_room::drop_newest_if_stuck() {
    if (holding_waiters_ == 0 || holding_waiters_ != holding_)
        return false;
    for (auto it = queue_.rbegin(); it != queue_.rend(); ++it) {
        Holder& h = **it;
        if (h.held_ == 0)
            continue;
        dequeue(h);
        events_.dropped(h);
        return true;
    }
    return false;
}

} // namespace Https_server
