// Fake_signaller: the in-memory rendezvous that stops a simulated host at a fault-injection point
// while the test driver does other work, then lets it go on. The driver side offers the same six
// operations as the rendezvous over files that real hosts use:
//
//   auto s = Fake_signaller::init(Fist::t::Before_stop, "cluster2");
//   co_await Fake_signaller::prepare_wait_fistpoint_reached(s);
//   points.arm_fistpoint(s);                 // the host stops when it next passes the point
//   ...start the operation under test...
//   co_await Fake_signaller::wait_fistpoint_reached(s);
//   points.disarm_fistpoint(s);              // later passes do not stop
//   ...disturb the lab while the host waits...
//   Fake_signaller::signal_fistpoint_completed(s);   // the host goes on
//
// Host side (the simulated engine): find the host's entry for the point; when it holds a record,
// signal_fistpoint_reached, then wait_fistpoint_completed.
//
// A record serves one rendezvous; its two flags are only ever set. Each wait loops on its flag, so
// a signal that comes before the wait is not lost, and every signal wakes every waiter at that
// moment: a completed record releases all hosts held on it, a reached one all driver waits. A
// cancelled wait leaves its queue and fails with operation_aborted; the record is unchanged.
//
// Everything runs on one event loop; nothing is locked. The point table belongs to one lab.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/condition.hpp"
#include "host/fist.hpp"
#include "service/debug.hpp"

namespace Fake_signaller {

// One arming of a point on a host.
struct signal {
    signal(Fist::t point, std::string host) : fistpoint(point), host(std::move(host)) {}
    signal(const signal&) = delete;
    signal& operator=(const signal&) = delete;

    const Fist::t fistpoint;
    const std::string host;
    bool reached = false;   // the host has arrived at the point
    bool completed = false; // the driver lets the host go on
    async::Condition reached_cond;
    async::Condition completed_cond;
};
using signal_ptr = std::shared_ptr<signal>;

// A host's points in order, each with its armed record or none (disarmed).
using fistpoints = std::vector<std::pair<Fist::t, signal_ptr>>;

// ---- driver side --------------------------------------------------------------------------------

// A fresh record for (point, host), both flags false; no table is touched.
signal_ptr init(Fist::t point, std::string host);
// Nothing to prepare in memory; completes at once.
boost::asio::awaitable<void> prepare_wait_fistpoint_reached(signal_ptr s);
// Until the host has arrived (at once when it already has).
boost::asio::awaitable<void> wait_fistpoint_reached(signal_ptr s);
// Lets every host held on the record go on, and any that arrives later pass at once.
void signal_fistpoint_completed(const signal_ptr& s);

// ---- host side ----------------------------------------------------------------------------------

// Marks the record reached and wakes every driver waiting for it.
void signal_fistpoint_reached(const signal_ptr& s);
// Until the driver completes the record (at once when it already has).
boost::asio::awaitable<void> wait_fistpoint_completed(signal_ptr s);

// ---- the point table ----------------------------------------------------------------------------

class table {
public:
    // Logs through `log` (the component "fake_signaller"), which must outlive the table.
    explicit table(const Debug::Logger& log) : log_(log) {}

    // A host's points as a new host has them: every rendezvous point, disarmed.
    static fistpoints fresh();

    // Driver side: the host's entry for the record's point holds the record (arm) or none
    // (disarm), after a debug line. A point the host has no entry for stays absent (the host never
    // stops there). A host without points fails with std::out_of_range.
    void arm_fistpoint(const signal_ptr& s);
    void disarm_fistpoint(const signal_ptr& s);

    // Replaces the host's list.
    void set_fistpoints(const std::string& host, fistpoints points);
    // The host's list; std::out_of_range for a host without one.
    const fistpoints& get_fistpoints(const std::string& host) const;
    // Replaces the value of the host's entry for the point, keeping the order; nothing when the
    // host has no entry for it; std::out_of_range for a host without a list.
    void change_fistpoint(const std::string& host, Fist::t point, signal_ptr value);

    // " - fistpoint <point> -> armed|disarmed", one line per entry in list order.
    std::vector<std::string> fistpoint_states(const std::string& host) const;
    // Logs "dump_fistpoint_states <host>", then fistpoint_states, at debug.
    void dump_fistpoint_states(const std::string& host) const;

private:
    fistpoints& points_of(const std::string& host);

    const Debug::Logger& log_;
    std::unordered_map<std::string, fistpoints> points_;
};

} // namespace Fake_signaller
