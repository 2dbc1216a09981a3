#include "host/read_pace.hpp"

#include <stdexcept>

namespace Https_server {

Read_pace::Read_pace(boost::asio::any_io_executor ex, std::size_t per_round)
    : round_(std::move(ex)), per_round_(per_round) {
    if (per_round == 0)
        throw std::invalid_argument("Read_pace needs at least one turn a round");
}

bool Read_pace::take(Place& p) {
    p.granted = false;
    if (queue_.empty() && taken_ < per_round_) {
        ++taken_;
        arm();
        return true;
    }
    p.at_ = queue_.insert(queue_.end(), &p);
    p.queued_ = true;
    arm();
    return false;
}

void Read_pace::leave(Place& p) {
    if (!p.queued_)
        return;
    queue_.erase(p.at_);
    p.queued_ = false;
}

void Read_pace::arm() {
    if (armed_)
        return;
    armed_ = true;
    // Due at once: its handler runs once the loop has polled again, after what was ready before.
    round_.expires_at(boost::asio::steady_timer::clock_type::now());
    round_.async_wait([this](const boost::system::error_code& ec) {
        if (ec)
            return; // destroyed: `this` is gone
        armed_ = false;
        open_round();
    });
}

void Read_pace::open_round() {
    taken_ = 0;
    while (taken_ < per_round_ && !queue_.empty()) {
        Place* p = queue_.front();
        queue_.pop_front();
        p->queued_ = false;
        p->granted = true;
        ++taken_;
        p->wake->cancel();
    }
    // The turns just given are this round's: the next round starts them afresh.
    if (taken_ > 0)
        arm();
}

} // namespace Https_server
