#include "listener/read_pace.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace Https_server {

Read_pace::Read_pace(boost::asio::any_io_executor ex, std::size_t per_round, Clock clock)
    : round_(std::move(ex)), clock_(std::move(clock)), per_round_(per_round),
      alive_(std::make_shared<Read_pace*>(this)) {
    if (per_round == 0)
        throw std::invalid_argument("Read_pace needs at least one turn a round");
}

bool Read_pace::take(Place& p) {
    p.granted = false;
    p.waited = {};
    p.cost = std::clamp<std::size_t>(p.cost, 1, per_round_);
    if (waiting_ == 0 && taken_ + p.cost <= per_round_) {
        taken_ += p.cost;
        arm();
        return true;
    }
    auto [lane, fresh] = lanes_.try_emplace(p.source);
    if (fresh)
        lane->second.in_ring = ring_.insert(ring_.end(), p.source);
    p.at_ = lane->second.queue.insert(lane->second.queue.end(), &p);
    p.queued_ = true;
    p.since_ = clock_();
    ++waiting_;
    arm();
    return false;
}

void Read_pace::leave(Place& p) {
    if (!p.queued_)
        return;
    auto lane = lanes_.find(p.source);
    lane->second.queue.erase(p.at_);
    p.queued_ = false;
    --waiting_;
    if (lane->second.queue.empty()) {
        ring_.erase(lane->second.in_ring);
        lanes_.erase(lane);
    }
}

void Read_pace::arm() {
    if (armed_)
        return;
    armed_ = true;
    // Due at once: its handler runs once the loop has polled again, after what was ready before.
    round_.expires_at(boost::asio::steady_timer::clock_type::now());
    round_.async_wait([alive = std::weak_ptr<Read_pace*>(alive_)](boost::system::error_code) {
        auto self = alive.lock();
        if (!self)
            return; // the pace is gone
        Read_pace& pace = **self;
        pace.armed_ = false;
        pace.open_round();
    });
}

void Read_pace::open_round() {
    taken_ = 0;
    // In turn order: a read that no longer fits waits for the next round, and none passes it.
    while (waiting_ > 0 &&
           taken_ + lanes_.find(ring_.front())->second.queue.front()->cost <= per_round_)
        grant_next();
    // The turns just given are this round's: the next round starts them afresh.
    if (taken_ > 0)
        arm();
}

// The first queued place of the address whose turn it is; that address goes after the others.
void Read_pace::grant_next() {
    auto lane = lanes_.find(ring_.front());
    Place* p = lane->second.queue.front();
    lane->second.queue.pop_front();
    if (lane->second.queue.empty()) {
        ring_.pop_front();
        lanes_.erase(lane);
    } else {
        ring_.splice(ring_.end(), ring_, ring_.begin());
    }
    --waiting_;
    taken_ += p->cost;
    p->queued_ = false;
    p->granted = true;
    p->waited = clock_() - p->since_;
    p->wake->cancel();
}

} // namespace Https_server
