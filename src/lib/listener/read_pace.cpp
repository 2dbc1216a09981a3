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

// What a spent budget owes at most, in time of its filling: reads that it does not hold (new
// addresses') pay it too, and may spend it beyond nothing; the others then wait for that much at
// most once those reads stop.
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
    : round_(std::move(ex)), clock_(std::move(clock)), cpu_(std::move(cpu)),
      settings_(settings), all_{settings.share}, records_{std::min(settings.records_share,
                                                                   settings.share)},
      fresh_{settings.fresh_share.value_or(1.0)}, filled_(clock_()), origin_(filled_),
      alive_(std::make_shared<Read_pace*>(this)) {
    if (settings_.per_round == 0)
        throw std::invalid_argument("Read_pace needs at least one turn a round");
    check_share(settings_.share, "share of the loop");
    check_share(settings_.records_share, "records' share of the loop");
    if (settings_.fresh_share)
        check_share(*settings_.fresh_share, "new addresses' share of the loop");
    if (!(settings_.lag_per_charge >= 0))
        throw std::invalid_argument("Read_pace's lag per charge must not be negative");
    settings_.records_share = records_.share;
    if (settings_.fresh_share)
        settings_.fresh_share = fresh_.share;
    settings_.floor = std::max(settings_.floor, Duration::zero());
    settings_.burst = std::max(settings_.burst, Duration::zero());
    settings_.allowance = std::max(settings_.allowance, Duration::zero());
    settings_.records_allowance = std::max(settings_.records_allowance, Duration::zero());
    settings_.lag_limit = std::max(settings_.lag_limit, Duration::zero());
    settings_.memory = std::max(settings_.memory, Duration::zero());
}

Read_pace::Line Read_pace::line_for(const Account& a, const Place& p) const {
    if (p.step)
        return a.steps < settings_.allowance ? fresh_line : steps_line;
    return p.connection_records < settings_.records_allowance ? fresh_line : records_line;
}

bool Read_pace::held(Line line) const {
    switch (line) {
    case fresh_line:
        return settings_.fresh_share && fresh_.spent;
    case steps_line:
        return all_.spent;
    default:
        return all_.spent || records_.spent;
    }
}

double Read_pace::turn(Duration charged, std::chrono::steady_clock::time_point since) const {
    const auto charge_ns = static_cast<double>(charged.count());
    if (settings_.lag_limit == Duration::zero())
        return charge_ns;
    const auto limit_ns = static_cast<double>(settings_.lag_limit.count());
    return static_cast<double>((since - origin_).count()) +
           std::min(charge_ns * settings_.lag_per_charge, limit_ns);
}

std::optional<Read_pace::Line> Read_pace::next() const {
    std::optional<Line> first;
    for (const Line line : {fresh_line, steps_line, records_line}) {
        const auto& queued = lines_[line];
        if (queued.empty() || held(line))
            continue;
        if (!first || *queued.begin() < *lines_[*first].begin())
            first = line;
    }
    if (!first)
        return std::nullopt;
    const Account& a = accounts_.at(std::get<2>(*lines_[*first].begin()));
    if (taken_ + a.lanes[*first].places.front()->cost > settings_.per_round)
        return std::nullopt; // the round is done; nothing passes it
    return first;
}

bool Read_pace::take(Place& p) {
    p.granted = false;
    p.waited = {};
    p.cost = std::clamp<std::size_t>(p.cost, 1, settings_.per_round);
    fill();
    auto it = account(p.source);
    const Line line = line_for(it->second, p);
    p.fresh = line == fresh_line;
    const auto now = clock_();
    const double mine = turn(it->second.charged, now);
    // A turn left in this round, no budget holding it, and no queued place whose turn comes
    // first (or ties) that may go: it goes now.
    bool ahead = false;
    for (const Line other : {fresh_line, steps_line, records_line}) {
        const auto& queued = lines_[other];
        ahead = ahead || (!queued.empty() && std::get<0>(*queued.begin()) <= mine && !held(other));
    }
    if (!ahead && taken_ + p.cost <= settings_.per_round && !held(line)) {
        taken_ += p.cost;
        pay(it, settings_.floor, p.step, paid(p.step, p.fresh));
        arm();
        return true;
    }
    p.line_ = line;
    p.queued_ = true;
    p.since_ = now;
    queue_in(it, line, p);
    ++waiting_;
    arm();
    return false;
}

// Into its address's lane: first come first served, ended connections' reads behind the others.
void Read_pace::queue_in(Accounts::iterator it, Line line, Place& p) {
    Lane& lane = it->second.lanes[line];
    auto at = lane.places.end();
    if (!p.ended)
        at = std::find_if(lane.places.begin(), lane.places.end(),
                          [](const Place* q) { return q->ended; });
    const bool front = at == lane.places.begin();
    p.at_ = lane.places.insert(at, &p);
    if (!lane.in_line)
        line_up(it, line);
    else if (front)
        line_up(it, line, std::get<1>(*lane.in_line)); // its turn follows its new first place's
}

void Read_pace::ended(Place& p) {
    if (p.ended)
        return;
    p.ended = true;
    if (!p.queued_)
        return;
    auto it = accounts_.find(p.source);
    Lane& lane = it->second.lanes[p.line_];
    const bool first = lane.places.front() == &p;
    lane.places.erase(p.at_);
    p.at_ = lane.places.insert(lane.places.end(), &p);
    if (first && lane.places.front() != &p)
        line_up(it, static_cast<Line>(p.line_), std::get<1>(*lane.in_line));
}

void Read_pace::leave(Place& p) {
    if (!p.queued_)
        return;
    auto it = accounts_.find(p.source);
    const auto line = static_cast<Line>(p.line_);
    Lane& lane = it->second.lanes[line];
    const bool first = lane.places.front() == &p;
    lane.places.erase(p.at_);
    p.queued_ = false;
    --waiting_;
    if (lane.places.empty()) {
        lines_[line].erase(*lane.in_line);
        lane.in_line.reset();
        settle(it);
    } else if (first) {
        line_up(it, line, std::get<1>(*lane.in_line)); // its turn follows its next place's
    }
}

Read_pace::Duration Read_pace::charge(const Address& source, Duration spent, bool step,
                                      bool fresh) {
    spent = std::max(spent, Duration::zero());
    auto it = accounts_.find(source);
    if (it == accounts_.end())
        spend(spent, paid(step, fresh)); // forgotten meanwhile
    else
        pay(it, spent, step, paid(step, fresh));
    return spent + settings_.floor; // the floor was charged as the read was let go
}

Read_pace::Duration Read_pace::charge_unpaced(const Address& source, Duration spent, bool step) {
    spent = std::max(spent, Duration::zero()) + settings_.floor;
    auto it = accounts_.find(source);
    if (it == accounts_.end())
        spend(spent, Paid::all);
    else
        pay(it, spent, step, Paid::all);
    return spent;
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

Read_pace::Duration Read_pace::charged(const Address& a, bool step) const {
    auto it = accounts_.find(a);
    if (it == accounts_.end())
        return Duration::zero();
    return step ? it->second.steps : it->second.records;
}

void Read_pace::fill() {
    const auto now = clock_();
    const double elapsed = static_cast<double>(std::max(now - filled_, Duration::zero()).count());
    filled_ = now;
    all_.fill(elapsed, settings_.burst);
    records_.fill(elapsed, settings_.burst);
    fresh_.fill(elapsed, settings_.burst);
}

void Read_pace::spend(Duration cost, Paid paid) {
    all_.spend(cost);
    if (paid == Paid::fresh && settings_.fresh_share)
        fresh_.spend(cost);
    else if (paid == Paid::records)
        records_.spend(cost);
}

void Read_pace::pay(Accounts::iterator it, Duration cost, bool step, Paid paid) {
    spend(cost, paid);
    Account& a = it->second;
    a.charged += cost;
    (step ? a.steps : a.records) += cost;
    // Its places in line follow what it was charged; among ties each keeps when it came.
    for (std::size_t line = 0; line < lines; ++line)
        if (a.lanes[line].in_line)
            line_up(it, static_cast<Line>(line), std::get<1>(*a.lanes[line].in_line));
}

void Read_pace::line_up(Accounts::iterator it, Line line, std::optional<std::uint64_t> came) {
    Lane& lane = it->second.lanes[line];
    if (lane.in_line)
        lines_[line].erase(*lane.in_line);
    lane.in_line = Key{turn(it->second.charged, lane.places.front()->since_),
                       came ? *came : ++arrivals_, it->first};
    lines_[line].insert(*lane.in_line);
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
        const auto burst = settings_.burst;
        const std::array<Duration, lines> opens{
            fresh_.until_open(burst), all_.until_open(burst),
            std::max(all_.until_open(burst), records_.until_open(burst))};
        for (std::size_t line = 0; line < lines; ++line)
            if (!lines_[line].empty())
                wait = wait ? std::min(*wait, opens[line]) : opens[line];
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
    while (const auto line = next())
        grant_first(*line);
    // The turns just given are this round's: the next round starts them afresh. Reads still
    // queued wait for it, or for their budgets.
    arm();
}

// The first queued place of the address first in the line; that address lines up again by its
// next place's turn, behind those whose turns tie.
void Read_pace::grant_first(Line line) {
    auto& queued = lines_[line];
    auto it = accounts_.find(std::get<2>(*queued.begin()));
    Lane& lane = it->second.lanes[line];
    queued.erase(queued.begin());
    lane.in_line.reset();
    Place* p = lane.places.front();
    lane.places.pop_front();
    --waiting_;
    taken_ += p->cost;
    p->queued_ = false;
    p->granted = true;
    p->waited = clock_() - p->since_;
    pay(it, settings_.floor, p->step, paid(p->step, p->fresh));
    if (!lane.places.empty())
        line_up(it, line);
    else
        settle(it);
    p->wake->cancel();
}

} // namespace Https_server
