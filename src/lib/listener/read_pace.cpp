#include "listener/read_pace.hpp"

#include <time.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>

namespace Https_server {

namespace {

// The longest a spent budget makes the round timer wait at once (it is armed again then, if the
// budget is still spent).
constexpr std::chrono::hours longest_refill{24};

// What a spent budget owes at most, in time of its filling: reads that no budget holds (those of
// addresses charged little) pay too, and may spend it far beyond nothing; the others then wait
// for that much at most once those reads stop.
constexpr std::chrono::seconds longest_debt{1};

void check_share(double share, const char* what) {
    if (!(share > 0 && share <= 1))
        throw std::invalid_argument(std::string("Read_pace's ") + what +
                                    " must be above 0, at most 1");
}

} // namespace

void Read_pace::Budget::fill(double elapsed_ns, Duration burst) {
    const double filled = static_cast<double>(level.count()) + elapsed_ns * share;
    level =
        Duration(static_cast<Duration::rep>(std::min(filled, static_cast<double>(burst.count()))));
    if (spent && level >= burst / 2)
        spent = false;
}

void Read_pace::Budget::spend(Duration cost) {
    const double debt = static_cast<double>(Duration(longest_debt).count()) * share;
    level = Duration(
        static_cast<Duration::rep>(std::max(static_cast<double>((level - cost).count()), -debt)));
    if (level < Duration::zero())
        spent = true;
}

Read_pace::Duration Read_pace::Budget::until_open(Duration burst) const {
    if (!spent)
        return Duration::zero();
    const double wait = static_cast<double>((burst / 2 - level).count()) / share;
    return wait >= static_cast<double>(Duration(longest_refill).count())
               ? Duration(longest_refill)
               : Duration(static_cast<Duration::rep>(wait)) + Duration(1);
}

Read_pace::Duration Read_pace::thread_cpu_time() {
    timespec t{};
    if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) != 0)
        return Duration::zero();
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

Read_pace::Read_pace(boost::asio::any_io_executor ex, Settings settings, Clock clock, Cpu_clock cpu)
    : round_(std::move(ex)), clock_(std::move(clock)), cpu_(std::move(cpu)), settings_(settings),
      all_{settings.share}, records_{std::min(settings.records_share, settings.share)},
      filled_(clock_()), alive_(std::make_shared<Read_pace*>(this)) {
    if (settings_.per_round == 0)
        throw std::invalid_argument("Read_pace needs at least one turn a round");
    check_share(settings_.share, "share of the loop");
    check_share(settings_.records_share, "records' share of the loop");
    settings_.records_share = records_.share;
    settings_.floor = std::max(settings_.floor, Duration::zero());
    settings_.burst = std::max(settings_.burst, Duration::zero());
    settings_.allowance = std::max(settings_.allowance, Duration::zero());
    settings_.memory = std::max(settings_.memory, Duration::zero());
}

bool Read_pace::held(Duration charged, bool step) const {
    return charged >= settings_.allowance && (all_.spent || (!step && records_.spent));
}

std::optional<bool> Read_pace::next() const {
    const std::set<Key>* first = nullptr;
    bool kind = false;
    for (const bool step : {true, false}) {
        const auto& line = step ? steps_line_ : records_line_;
        if (line.empty() || held(std::get<0>(*line.begin()), step))
            continue;
        if (!first || *line.begin() < *first->begin()) {
            first = &line;
            kind = step;
        }
    }
    if (!first)
        return std::nullopt;
    const Account& a = accounts_.at(std::get<2>(*first->begin()));
    if (taken_ + (kind ? a.steps : a.records).places.front()->cost > settings_.per_round)
        return std::nullopt; // the round is done; nothing passes it
    return kind;
}

bool Read_pace::take(Place& p) {
    p.granted = false;
    p.waited = {};
    p.cost = std::clamp<std::size_t>(p.cost, 1, settings_.per_round);
    fill();
    auto it = account(p.source);
    const Duration charged = it->second.charged;
    // A turn left in this round, no budget holding it, and no queued place that came first and is
    // charged as little or less that may go: it goes now.
    bool ahead = false;
    for (const bool step : {true, false}) {
        const auto& line = line_of(step);
        ahead = ahead || (!line.empty() && std::get<0>(*line.begin()) <= charged &&
                          !held(std::get<0>(*line.begin()), step));
    }
    if (!ahead && taken_ + p.cost <= settings_.per_round && !held(charged, p.step)) {
        taken_ += p.cost;
        pay(it, settings_.floor, p.step);
        arm();
        return true;
    }
    Lane& lane = lane_of(it->second, p.step);
    p.at_ = lane.places.insert(lane.places.end(), &p);
    if (!lane.in_line)
        line_up(it, p.step);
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
    Lane& lane = lane_of(it->second, p.step);
    lane.places.erase(p.at_);
    p.queued_ = false;
    --waiting_;
    if (lane.places.empty()) {
        line_of(p.step).erase(*lane.in_line);
        lane.in_line.reset();
        settle(it);
    }
}

void Read_pace::charge(const Address& source, Duration spent, bool step) {
    spent = std::max(spent, Duration::zero());
    auto it = accounts_.find(source);
    if (it == accounts_.end()) {
        // Forgotten meanwhile.
        all_.spend(spent);
        if (!step)
            records_.spend(spent);
        return;
    }
    pay(it, spent, step);
}

void Read_pace::join(const Address& a) { ++account(a)->second.connections; }

void Read_pace::part(const Address& a) {
    auto it = accounts_.find(a);
    if (it == accounts_.end() || it->second.connections == 0)
        return;
    --it->second.connections;
    settle(it);
}

Read_pace::Duration Read_pace::charged(const Address& a) const {
    auto it = accounts_.find(a);
    return it == accounts_.end() ? Duration::zero() : it->second.charged;
}

void Read_pace::fill() {
    const auto now = clock_();
    const double elapsed = static_cast<double>(std::max(now - filled_, Duration::zero()).count());
    filled_ = now;
    all_.fill(elapsed, settings_.burst);
    records_.fill(elapsed, settings_.burst);
}

void Read_pace::pay(Accounts::iterator it, Duration cost, bool step) {
    all_.spend(cost);
    if (!step)
        records_.spend(cost);
    Account& a = it->second;
    a.charged += cost;
    // Its places in line follow what it was charged; among ties each keeps when it came.
    for (Lane* lane : {&a.steps, &a.records}) {
        if (!lane->in_line)
            continue;
        auto& line = line_of(lane == &a.steps);
        const std::uint64_t came = std::get<1>(*lane->in_line);
        line.erase(*lane->in_line);
        lane->in_line = Key{a.charged, came, it->first};
        line.insert(*lane->in_line);
    }
}

void Read_pace::line_up(Accounts::iterator it, bool step) {
    Lane& lane = lane_of(it->second, step);
    lane.in_line = Key{it->second.charged, ++arrivals_, it->first};
    line_of(step).insert(*lane.in_line);
}

Read_pace::Accounts::iterator Read_pace::account(const Address& a) {
    forget_old();
    auto it = accounts_.try_emplace(a).first;
    Account& acc = it->second;
    if (acc.idle_at) {
        idle_.erase(*acc.idle_at);
        acc.idle_at.reset();
    }
    return it;
}

void Read_pace::settle(Accounts::iterator it) {
    Account& a = it->second;
    if (!a.idle() || a.idle_at)
        return;
    if (a.charged == Duration::zero() || settings_.memory == Duration::zero() ||
        settings_.remembered == 0) {
        accounts_.erase(it);
        return;
    }
    a.idle_since = clock_();
    a.idle_at = idle_.insert(idle_.end(), it->first);
    forget_old();
}

void Read_pace::forget_old() {
    if (idle_.empty())
        return;
    const auto now = clock_();
    while (!idle_.empty()) {
        auto it = accounts_.find(idle_.front());
        if (idle_.size() <= settings_.remembered && now - it->second.idle_since < settings_.memory)
            break;
        accounts_.erase(it);
        idle_.pop_front();
    }
}

void Read_pace::arm() {
    // Due when the soonest of the budgets the queued reads need has filled again (now when a turn
    // was taken in this round, or a read may go in the next).
    std::optional<Duration> wait;
    if (taken_ > 0 || next()) {
        wait = Duration::zero();
    } else {
        // Every first place in line waits for a budget.
        if (!steps_line_.empty())
            wait = all_.until_open(settings_.burst);
        if (!records_line_.empty()) {
            const Duration records_wait =
                std::max(all_.until_open(settings_.burst), records_.until_open(settings_.burst));
            wait = wait ? std::min(*wait, records_wait) : records_wait;
        }
    }
    if (!wait)
        return; // nothing to do in a next round
    const auto due = std::chrono::steady_clock::now() + *wait;
    if (armed_ && (!timer_due_ || *timer_due_ <= due))
        return; // posted, or due as soon already
    armed_ = true;
    auto open = [alive = std::weak_ptr<Read_pace*>(alive_)] {
        auto self = alive.lock();
        if (!self)
            return; // the pace is gone
        Read_pace& pace = **self;
        pace.armed_ = false;
        pace.timer_due_.reset();
        pace.open_round();
    };
    if (*wait == Duration::zero()) {
        // Posted behind what is ready now: it runs once the loop has polled again.
        if (timer_due_)
            round_.cancel();
        timer_due_.reset();
        boost::asio::post(round_.get_executor(), std::move(open));
        return;
    }
    timer_due_ = due;
    round_.expires_at(due); // (a wait for a later time ends as cancelled)
    round_.async_wait([open = std::move(open)](boost::system::error_code ec) {
        if (ec != boost::asio::error::operation_aborted)
            open();
    });
}

void Read_pace::open_round() {
    taken_ = 0;
    fill();
    // In turn order: a read that no longer fits waits for the next round, and none passes it.
    while (const auto kind = next())
        grant_first(*kind);
    // The turns just given are this round's: the next round starts them afresh. Reads still
    // queued wait for it, or for their budgets.
    arm();
}

// The first queued place of the address first in the kind's line; that address lines up again
// behind those charged as little.
void Read_pace::grant_first(bool step) {
    auto& line = line_of(step);
    auto it = accounts_.find(std::get<2>(*line.begin()));
    Lane& lane = lane_of(it->second, step);
    line.erase(line.begin());
    lane.in_line.reset();
    Place* p = lane.places.front();
    lane.places.pop_front();
    --waiting_;
    taken_ += p->cost;
    p->queued_ = false;
    p->granted = true;
    p->waited = clock_() - p->since_;
    pay(it, settings_.floor, step);
    if (!lane.places.empty())
        line_up(it, step);
    else
        settle(it);
    p->wake->cancel();
}

} // namespace Https_server
