#pragma once
// The listener's admission rule at its table of connections, as a pure function of what the table
// and the waiting room hold: whether a newcomer is let in (closing one connection to make room, or
// none), waits, or is closed. No sockets and no state here; the listener applies the verdict, and
// keeps what each address holds as the table and the room change, so a look costs one pass over
// the table.
//
//     auto v = Door::admit(seats, {peer, member, holds}, bounds);
//
// A seat's age is its time at the table by the wall clock, from its letting in: a peer's place in
// line never depends on how long it waited for the daemon. An address holds its connections at
// the table and its newcomers in the room (the newcomer counted in its own).
// - No seat younger than the guard gives way to a stranger's newcomer, and none with the handler
//   gives way at all. A closing seat (its peer has ended it, and its request is not with the
//   handler) holds its address back nowhere: it is past the guard, does not count in its address's
//   share, and gives way before any other, to any newcomer.
// - An address at its share of the table (per_address) takes the place of its own closing seat
//   first, else its own seat held longest, but never one writing a handled call's answer; with
//   none such, its newcomer is closed (it waits while one of its own is only too young).
// - Below the connection limit a newcomer is let in. At the limit: a member's seat
//   (Newcomer::first) gives way only to a member's newcomer; a stranger's to a member's newcomer
//   always, however young; else a seat gives way to a newcomer of its own kind when its address
//   holds at least as many as the newcomer's. Of those that may: strangers' before members', then
//   of the address that holds the most, then the one held longest; that one goes, or the newcomer
//   waits while it is younger than the guard (no seat of an address that holds fewer goes
//   meanwhile). None may: the newcomer waits (for a connection to end or leave the handler, or,
//   `retry`, for a seat to pass the guard).
// At a full table a stranger's newcomer that waits tells of every stranger's newcomer whose
// address holds as many or more: they wait too, until the table or the room changes.

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>

#include <boost/asio/ip/address.hpp>

namespace Https_server::Door {

using Address = boost::asio::ip::address;
using Duration = std::chrono::steady_clock::duration;

// A connection at the table, as the rule sees it.
struct Seat {
    enum class Hold {
        handled, // its request is with the handler: never closed to make room
        answer,  // writing a handled call's answer: not closed for its own address's newcomer
        other,   // in its handshake, waiting for or reading a request, refusing or closing
    };
    Address source;
    bool first = false; // a member's (Limits::first picks its address)
    Hold hold = Hold::other;
    Duration held{};       // its time at the table, by the wall clock
    std::size_t holds = 1; // what its address holds at the table and in the room
    // Its peer has ended it (a FIN) and its request is not with the handler: not counted in
    // `holds` (nor in its address's share), past the guard, the first to give way.
    bool closing = false;
};

struct Newcomer {
    Address source;
    bool first = false;
    std::size_t holds = 1; // what its address holds at the table and in the room, itself counted
};

struct Bounds {
    std::size_t connections;
    std::size_t per_address;
    Duration guard{}; // a seat held less never gives way to a stranger's newcomer
};

struct Verdict {
    enum class Kind { let_in, wait, close };
    Kind kind;
    std::optional<std::size_t> victim; // with let_in: the seat closed to make room
    // With wait: the soonest a seat too young to give way passes the guard.
    std::optional<Duration> retry;
    // With wait: whether a stranger's newcomer of an address that holds fewer might be let in (a
    // seat past the guard gives way to it).
    bool others_may = false;

    static Verdict in(std::optional<std::size_t> victim = std::nullopt) {
        return {Kind::let_in, victim, std::nullopt, false};
    }
    static Verdict closed() { return {Kind::close, std::nullopt, std::nullopt, false}; }

    bool operator==(const Verdict&) const = default;
};

Verdict admit(std::span<const Seat> table, const Newcomer& n, const Bounds& b);

} // namespace Https_server::Door
