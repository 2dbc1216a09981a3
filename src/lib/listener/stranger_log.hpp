#pragma once
// Stranger_log: bounds the log lines that a listener's strangers make it write (peers that are not
// a cluster's members and did not show the token), by the second, per address and in all, while
// an operator still sees who knocks, why and how often. Members' and token holders' lines never
// pass through it.
//
// A stranger's request (a call refused for its token, a connection that ended on a failure, a
// request other than a call) is either written in full, its own lines headed by a line naming its
// address, or counted:
//  - in full: an address's first Policy::per_address requests, while the budget of
//    Policy::in_full requests of all strangers in any Policy::interval lasts (a request is
//    written in full only when fewer than that were in the interval before it: first come, first
//    written); an address is
//    remembered (so its first ones are not written again) until it has been silent for
//    Policy::memory, or until Policy::addresses others have come since it was seen last;
//  - counted otherwise: when an interval of Policy::interval that counted any ends, one line for
//    each of the Policy::summaries addresses counted most, "N more calls without the token from A
//    in the last 10 s", and one line for all the others together.
// Intervals (of the summaries) begin with the first request after the one before ended. What any
// interval's time writes is thus at most in_full requests' own lines (each bounded: see
// Utils::request_bounds) and their heads, and summaries + 1 short lines for each summary ended
// in it, however many strangers knock from however many addresses.
//
// Tally decides and counts, and makes the summary lines; it does no logging and has no timer, so
// that a test drives it by its clock. Log writes what Tally gives, and writes an interval's
// summary when it ends even if no stranger comes again (a timer on the loop). Both on the event
// loop only.
//
//     auto log = std::make_shared<Stranger_log::Log>(ex, [](const std::string& a) { ... });
//     if (!log->stranger(from) || log->admit(from, Stranger_log::Kind::refused))
//         ... write the request's lines ...

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "service/debug.hpp"

namespace Stranger_log {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// What a stranger's request came to.
enum class Kind {
    refused, // a call refused for its token (or answered without reaching the operation core)
    failed,  // a connection that ended on a failure (its TLS, its HTTP, a body that is no call)
    other,   // a request other than a call (not a POST to "/")
};

struct Policy {
    std::chrono::steady_clock::duration interval = std::chrono::seconds(10);
    // Requests of one address written in full, from when it is first seen until it is forgotten.
    std::size_t per_address = 3;
    // Requests of all strangers written in full in any interval's time.
    std::size_t in_full = 10;
    // Addresses with a summary line of their own in one interval; the rest share one line.
    std::size_t summaries = 16;
    // Addresses remembered at once; beyond it, the one seen longest ago is forgotten.
    std::size_t addresses = 4096;
    // An address not seen for this long is forgotten (at least an interval).
    std::chrono::steady_clock::duration memory = std::chrono::hours(1);
};

// What Tally says of a request.
struct Verdict {
    // The summary of an interval that ended before this request: written before anything else.
    std::vector<std::string> summary;
    bool in_full = false;
    // When in full: which of its address's requests written in full this is (1 for the first).
    std::size_t nth = 0;
};

class Tally {
public:
    explicit Tally(Policy policy = {}, Clock clock = std::chrono::steady_clock::now);

    // Decides for one request of `from` (a source address) and counts it.
    Verdict admit(const std::string& from, Kind kind);

    // Once the interval has ended by the clock: its summary lines (none when it counted nothing),
    // and the next request begins a new one. Before that, nothing.
    std::vector<std::string> roll();

    // When the interval ends, while it has counted requests (else nothing to summarize).
    std::optional<std::chrono::steady_clock::time_point> due() const;

    // Addresses remembered now.
    std::size_t remembered() const { return index_.size(); }

    const Policy& policy() const { return policy_; }

private:
    using Counts = std::array<std::uint64_t, 3>;
    struct Entry {
        std::string address;
        std::size_t shown = 0; // requests written in full since it was first seen
        Counts counted{};      // in the current interval
        std::chrono::steady_clock::time_point seen;
    };
    using Entries = std::pmr::list<Entry>; // the one seen latest first

    std::vector<std::string> summary(std::chrono::steady_clock::time_point now);
    void forget_oldest();
    void forget_silent(std::chrono::steady_clock::time_point now);

    Policy policy_;
    Clock clock_;
    // The addresses remembered come from a pool of their own: they live for up to an hour beside
    // short-lived blocks, and each one left in a page of the common heap would keep the page.
    std::pmr::unsynchronized_pool_resource pool_;
    Entries entries_{&pool_};
    std::pmr::unordered_map<std::string, Entries::iterator> index_{&pool_};
    // The interval: when it began (none between intervals), and what it has counted.
    std::optional<std::chrono::steady_clock::time_point> start_;
    std::uint64_t counted_ = 0;
    // When the requests written in full within the last interval's time were (oldest first).
    std::deque<std::chrono::steady_clock::time_point> written_;
    // Counted in it by addresses forgotten since: their calls and how many addresses.
    std::uint64_t unlisted_calls_ = 0;
    std::size_t unlisted_addresses_ = 0;
};

// Tally's lines, written at info level (where a daemon that logs no debug lines still shows who
// knocks and how often): the head of a request written in full, before its own lines, and the
// summaries. Own it in a shared_ptr (its timer holds a weak one).
class Log : public std::enable_shared_from_this<Log> {
public:
    // Whether an address is a stranger's (asked on the loop, for each request: cheap).
    using Stranger = std::function<bool(const std::string& from)>;

    Log(boost::asio::any_io_executor ex, Stranger stranger, Policy policy = {},
        Clock clock = std::chrono::steady_clock::now, std::string component = "ringd");
    ~Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    bool stranger(const std::string& from) const { return stranger_ && stranger_(from); }

    // For a stranger's request: writes the summary of an interval that has ended, then, when the
    // request is written in full, its head line ("From A without the token (...): <kind>"), and
    // says so; else counts it (the summary is written when its interval ends).
    bool admit(const std::string& from, Kind kind);

    // Writes the summary of an interval that has ended by the clock (the timer does it).
    void flush();

private:
    void write(const std::vector<std::string>& summary) const;
    void arm();

    boost::asio::any_io_executor ex_;
    Stranger stranger_;
    Tally tally_;
    Clock clock_;
    Debug::Logger log_;
    struct Timer;
    std::unique_ptr<Timer> timer_;
};

} // namespace Stranger_log
