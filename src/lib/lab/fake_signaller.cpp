/*
 * Implements the in-memory rendezvous. A shared signal record carries two flags that are only ever
 * set, each with a condition that wakes its waiters. The table maps each host to its ordered list
 * of points, where arming stores the record and disarming clears it. Driver and simulated host
 * hold the same record, so each side's signal reaches the other whatever the order of calls.
 */
#include "lab/fake_signaller.hpp"

#include <stdexcept>

namespace Fake_signaller {

namespace {

[[noreturn]] void no_points(const std::string& host) {
    throw std::out_of_range("Fake_signaller: no fault-injection points for host " + host);
}

} // namespace

// Shared ownership lets the driver, the table entry and a waiting host all hold one record.
signal_ptr init(Fist::t point, std::string host) {
    return std::make_shared<signal>(point, std::move(host));
}

boost::asio::awaitable<void> prepare_wait_fistpoint_reached(signal_ptr) { co_return; }

boost::asio::awaitable<void> wait_fistpoint_reached(signal_ptr s) {
    // Nothing runs between the check and the start of the wait: no broadcast can be missed.
    while (!s->reached)
        co_await s->reached_cond.wait();
}

void signal_fistpoint_completed(const signal_ptr& s) {
    // The flag is set before the broadcast, so each woken waiter finds it true and leaves its
    // loop.
    s->completed = true;
    s->completed_cond.broadcast();
}

void signal_fistpoint_reached(const signal_ptr& s) {
    s->reached = true;
    s->reached_cond.broadcast();
}

boost::asio::awaitable<void> wait_fistpoint_completed(signal_ptr s) {
    while (!s->completed)
        co_await s->completed_cond.wait();
}

fistpoints table::fresh() {
    fistpoints out;
    // One disarmed entry per point, in Fist::list order.
    for (Fist::t p : Fist::list)
        out.emplace_back(p, nullptr);
    return out;
}

void table::arm_fistpoint(const signal_ptr& s) {
    log_.debug("Host %s arming fist point '%s'", s->host, Fist::to_string(s->fistpoint));
    change_fistpoint(s->host, s->fistpoint, s);
}

void table::disarm_fistpoint(const signal_ptr& s) {
    log_.debug("Host %s disarming fist point '%s'", s->host, Fist::to_string(s->fistpoint));
    change_fistpoint(s->host, s->fistpoint, nullptr);
}

void table::set_fistpoints(const std::string& host, fistpoints points) {
    points_[host] = std::move(points);
}

const fistpoints& table::get_fistpoints(const std::string& host) const {
    auto it = points_.find(host);
    if (it == points_.end())
        no_points(host);
    return it->second;
}

fistpoints& table::points_of(const std::string& host) {
    auto it = points_.find(host);
    if (it == points_.end())
        no_points(host);
    return it->second;
}

void table::change_fistpoint(const std::string& host, Fist::t point, signal_ptr value) {
    // Every entry matching the point changes, so duplicates stay in step; points_of throws for an
    // unknown host.
    for (auto& entry : points_of(host))
        if (entry.first == point)
            entry.second = value;
}

std::vector<std::string> table::fistpoint_states(const std::string& host) const {
    std::vector<std::string> out;
    for (const auto& [point, s] : get_fistpoints(host))
        out.push_back(" - fistpoint " + Fist::to_string(point) + " -> " +
                      (s ? "armed" : "disarmed"));
    return out;
}

void table::dump_fistpoint_states(const std::string& host) const {
    // The lines are built first, so an unknown host throws before the header is logged.
    const auto lines = fistpoint_states(host);
    log_.debug("dump_fistpoint_states %s", host);
    for (const auto& line : lines)
        log_.debug("%s", line);
}

} // namespace Fake_signaller
