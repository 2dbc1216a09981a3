#pragma once
// The listener's admission rule at its table of connections, as a pure function of what the table
// and the waiting room hold: whether a newcomer is let in (closing one connection to make room, or
// none), waits, or is closed. No sockets and no state here; the listener applies the verdict.
//
//     auto v = Door::admit(seats, {peer, member}, in_room, bounds);
//
// An address holds its connections at the table and its newcomers in the room (the newcomer
// counted in its own).
// - An address at its share of the table (per_address) takes the place of its own connection
//   that has been longest in its phase, but never one with the handler nor one writing a handled
//   call's answer; with none such, its newcomer is closed.
// - Below the connection limit a newcomer is let in. At the limit a connection gives way only by
//   the rule: a member's (Newcomer::first) only to a member's newcomer; a stranger's to a member's
//   newcomer always; the newcomer's own address's always; one of another address of the
//   newcomer's own kind only when that address holds more than the newcomer's, or as many when
//   it has been served (one not served yet waits its turn, and has not had it). Of those that may
//   give way: strangers' before members', then of the address that holds the most, then the one
//   longest in its phase. None may: the newcomer waits (for a connection to end or to leave the
//   handler).
// - Handshakes in flight hold no place here (the listener holds strangers' newcomers back while
//   enough strangers' handshakes are in its hands, not while they wait for their peers).

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>

#include <boost/asio/ip/address.hpp>

namespace Https_server::Door {

using Address = boost::asio::ip::address;
using Time = std::chrono::steady_clock::time_point;

// A connection at the table, as the rule sees it.
struct Seat {
    enum class Hold {
        handled, // its request is with the handler: never closed to make room
        answer,  // writing a handled call's answer: not closed for its own address's newcomer
        fresh,   // in its handshake or its first request, not yet with the handler
        other,   // served before: reading, waiting for a request, refusing or closing
    };
    Address source;
    bool first = false; // a member's (Limits::first picks its address)
    Hold hold = Hold::other;
    Time since; // in its present phase
};

struct Newcomer {
    Address source;
    bool first = false;
};

struct Bounds {
    std::size_t connections;
    std::size_t per_address;
};

struct Verdict {
    enum class Kind { let_in, wait, close };
    Kind kind;
    std::optional<std::size_t> victim; // with let_in: the seat closed to make room

    bool operator==(const Verdict&) const = default;
};

// How many newcomers of an address wait in the room (the newcomer itself among them).
using In_room = std::function<std::size_t(const Address&)>;

Verdict admit(std::span<const Seat> table, const Newcomer& n, const In_room& in_room,
              const Bounds& b);

} // namespace Https_server::Door
