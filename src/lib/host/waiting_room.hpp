#pragma once
// Waiting_room: the listener's own queue of accepted newcomers not yet let in to its table,
// bounded, in turns fair between source addresses. No sockets here: entries are ids the listener
// maps to its sockets.
//
//     Waiting_room room(bound);
//     if (auto out = room.enter(id, peer, member, ready, now)) close(*out); // may be `id` itself
//     while (auto id = room.next()) { ...let it in, or close it...; room.leave(*id); }
//
// - Turns: only ready entries take turns (a stranger is ready once its first bytes have come; the
//   listener says when). Members' (`first`) before all strangers'; within each kind, round-robin
//   over the addresses that have a ready entry; within one address, first come first served.
//   When the entry whose turn it is leaves, its address goes after the others (one put out for a
//   newcomer takes no turn).
// - The bound: a newcomer that finds the room full puts out the longest waiting entry of an
//   address that holds the most in the room, the newcomer counted in its own; of addresses that
//   tie, one whose longest waiting has sent nothing before one whose has, then the one that has
//   waited longer. Strangers' entries go out before any member's; a member's only for a member's
//   newcomer (a stranger's newcomer that finds only members' waiting goes out itself).
// - Entries stay until they leave; oldest() names the one waiting longest (for its time limit).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <utility>

#include <boost/asio/ip/address.hpp>

namespace Https_server {

class Waiting_room {
public:
    using Id = std::uint64_t;
    using Address = boost::asio::ip::address;
    using Time = std::chrono::steady_clock::time_point;

    struct Entry {
        Id id;
        Address source;
        bool first;
        Time since; // when it entered
    };

    explicit Waiting_room(std::size_t bound);

    // The newcomer enters (`ready`: it takes turns at once). What must go out to keep the bound,
    // if anything: another entry (removed here), or `id` itself (then it has not entered).
    std::optional<Id> enter(Id id, const Address& source, bool first, bool ready, Time now);

    // The entry takes turns from now on (nothing when it is not waiting, or ready already).
    void ready(Id id);

    // Whose turn it is: nothing when no entry is ready.
    std::optional<Id> next() const;

    // The entry leaves (let in, closed, gone); nothing when it is not waiting.
    void leave(Id id);

    const Entry* find(Id id) const;
    // The entry waiting longest.
    const Entry* oldest() const;
    std::size_t size() const { return entries_.size(); }

private:
    using Key = std::pair<bool, Address>; // kind (member first), source address
    struct Lane {
        std::list<Id> all;   // its entries, oldest first
        std::list<Id> ready; // those that take turns, oldest first
        std::optional<std::list<Key>::iterator> in_ring;
    };
    struct Slot {
        Entry entry;
        std::list<Id>::iterator in_order;
        std::list<Id>::iterator in_lane;
        std::optional<std::list<Id>::iterator> in_ready;
    };

    std::list<Key>& ring(bool first) { return first ? first_ring_ : rest_ring_; }
    std::optional<Id> put_out_for(const Key& newcomer);
    bool goes_before(const Lane& a, const Lane& b) const;
    // Removes the entry; its address goes after the others when it was its turn and
    // `turn_taken`.
    void remove(Id id, bool turn_taken);

    const std::size_t bound_;
    std::map<Id, Slot> entries_;
    std::list<Id> order_; // all entries, oldest first
    std::map<Key, Lane> lanes_;
    std::list<Key> first_ring_; // members' addresses with a ready entry, in turn order
    std::list<Key> rest_ring_;
};

} // namespace Https_server
