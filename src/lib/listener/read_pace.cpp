#include "listener/read_pace.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace Https_server {

namespace {

// The longest a budget spent far beyond nothing makes the round timer wait at once (it is armed
// again then, if the budget is still spent).
constexpr std::chrono::hours longest_refill{24};

} // namespace

Read_pace::Read_pace(boost::asio::any_io_executor ex, Settings settings, Clock clock)
    : round_(std::move(ex)), clock_(std::move(clock)), settings_(settings), filled_(clock_()),
      alive_(std::make_shared<Read_pace*>(this)) {
    if (settings_.per_round == 0)
        throw std::invalid_argument("Read_pace needs at least one turn a round");
    if (!(settings_.share > 0 && settings_.share <= 1))
        throw std::invalid_argument("Read_pace's share of the loop must be above 0, at most 1");
    settings_.floor = std::max(settings_.floor, Duration::zero());
    settings_.burst = std::max(settings_.burst, Duration::zero());
}

bool Read_pace::take(Place& p) {
    p.granted = false;
    p.waited = {};
    p.cost = std::clamp<std::size_t>(p.cost, 1, settings_.per_round);
    fill();
    auto [it, fresh] = accounts_.try_emplace(p.source);
    Account& a = it->second;
    if (waiting_ == 0 && taken_ + p.cost <= settings_.per_round && budget_ >= Duration::zero()) {
        taken_ += p.cost;
        pay(a, p.source, settings_.floor);
        forget_if_idle(it);
        arm();
        return true;
    }
    p.at_ = a.queue.insert(a.queue.end(), &p);
    if (!a.in_line)
        line_up(a, p.source);
    p.queued_ = true;
    p.since_ = clock_();
    ++waiting_;
    arm();
    return false;
}

void Read_pace::leave(Place& p) {
    if (!p.queued_)
        return;
    auto it = accounts_.find(p.source);
    Account& a = it->second;
    a.queue.erase(p.at_);
    p.queued_ = false;
    --waiting_;
    if (a.queue.empty()) {
        line_.erase(*a.in_line);
        a.in_line.reset();
        forget_if_idle(it);
    }
}

void Read_pace::charge(const Address& source, Duration spent) {
    spent = std::max(spent, Duration::zero());
    auto it = accounts_.find(source);
    if (it == accounts_.end()) {
        budget_ -= spent; // its connections have all ended meanwhile
        return;
    }
    pay(it->second, source, spent);
}

void Read_pace::join(const Address& a) { ++accounts_[a].connections; }

void Read_pace::part(const Address& a) {
    auto it = accounts_.find(a);
    if (it == accounts_.end() || it->second.connections == 0)
        return;
    --it->second.connections;
    forget_if_idle(it);
}

Read_pace::Duration Read_pace::charged(const Address& a) const {
    auto it = accounts_.find(a);
    return it == accounts_.end() ? Duration::zero() : it->second.charged;
}

void Read_pace::fill() {
    const auto now = clock_();
    const double elapsed = static_cast<double>(std::max(now - filled_, Duration::zero()).count());
    filled_ = now;
    const double filled = static_cast<double>(budget_.count()) + elapsed * settings_.share;
    budget_ = Duration(
        static_cast<Duration::rep>(std::min(filled, static_cast<double>(settings_.burst.count()))));
}

void Read_pace::pay(Account& a, const Address& source, Duration cost) {
    a.charged += cost;
    budget_ -= cost;
    if (a.in_line) {
        // Its place in line follows what it was charged; among ties it keeps when it came.
        const std::uint64_t came = std::get<1>(*a.in_line);
        line_.erase(*a.in_line);
        a.in_line = Key{a.charged, came, source};
        line_.insert(*a.in_line);
    }
}

void Read_pace::line_up(Account& a, const Address& source) {
    a.in_line = Key{a.charged, ++arrivals_, source};
    line_.insert(*a.in_line);
}

void Read_pace::forget_if_idle(std::map<Address, Account>::iterator it) {
    if (it->second.connections == 0 && it->second.queue.empty())
        accounts_.erase(it);
}

void Read_pace::arm() {
    if (armed_)
        return;
    armed_ = true;
    // Due at once, its handler run once the loop has polled again after what was ready before;
    // or, while the budget is spent, when it has filled again.
    Duration wait{};
    if (budget_ < Duration::zero()) {
        const double refill = static_cast<double>(-budget_.count()) / settings_.share;
        wait = refill >= static_cast<double>(Duration(longest_refill).count())
                   ? Duration(longest_refill)
                   : Duration(static_cast<Duration::rep>(refill)) + Duration(1);
    }
    round_.expires_after(wait);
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
    fill();
    // In turn order: a read that no longer fits waits for the next round, and none passes it.
    while (waiting_ > 0 && budget_ >= Duration::zero()) {
        const Account& first = accounts_.at(std::get<2>(*line_.begin()));
        if (taken_ + first.queue.front()->cost > settings_.per_round)
            break;
        grant_next();
    }
    // The turns just given are this round's: the next round starts them afresh. Reads still
    // queued wait for it, or for the budget.
    if (taken_ > 0 || waiting_ > 0)
        arm();
}

// The first queued place of the address first in line; that address lines up again behind those
// charged as little, by what it is charged now.
void Read_pace::grant_next() {
    const Address source = std::get<2>(*line_.begin());
    Account& a = accounts_.at(source);
    line_.erase(line_.begin());
    a.in_line.reset();
    Place* p = a.queue.front();
    a.queue.pop_front();
    --waiting_;
    taken_ += p->cost;
    p->queued_ = false;
    p->granted = true;
    p->waited = clock_() - p->since_;
    pay(a, source, settings_.floor);
    const bool more = !a.queue.empty();
    if (more)
        line_up(a, source);
    else
        forget_if_idle(accounts_.find(source));
    p->wake->cancel();
}

} // namespace Https_server
