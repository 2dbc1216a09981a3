#pragma once
// Waiting_room: the listener's own queue of accepted newcomers not yet let in to its table,
// bounded, in turns fair between source addresses. No sockets here: entries are ids the listener
// maps to its sockets; the table is seen through what each address holds there.
//
//     Waiting_room room(bound);
//     if (auto out = room.enter(id, peer, member, ready, now, at_table)) close(*out); // or `id`
//     while (auto id = room.next()) { ...let it in, or close it...; room.leave(*id); }
//
// - Turns: only ready entries take turns (a stranger is ready once its first bytes have come; the
//   listener says when). Members' (`first`) before all strangers'; within each kind, round-robin
//   over the addresses that have a ready entry; within one address, first come first served.
//   When the entry whose turn it is leaves, its address goes after the others (one put out for a
//   newcomer takes no turn).
// - The bound: an address holds its entries here and its connections at the table, the newcomer
//   counted in its own. A newcomer that finds the room full puts out an entry of an address that
//   holds the most. Of those that tie, the newcomer among them when its address ties: one of the
//   address that lost a place to make room latest (it has had its turn: a connection closed for a
//   newcomer, or an entry put out, that came back); then one that has sent nothing; then the one
//   held longest. The newcomer has held nothing and has had no time to send, so it goes out only
//   when its address lost a place latest, or when its address alone holds the most with no other
//   entry here. Strangers' entries go out before any member's; a member's only for a member's
//   newcomer (a stranger's newcomer that finds only members' waiting goes out itself).
// - Entries stay until they leave; oldest_silent() names the silent one waiting longest (for the
//   time limit on what its peer has not sent). A ready entry waits for the listener, with no limit.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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

    // How many connections an address holds at the table.
    using At_table = std::function<std::size_t(const Address&)>;

    explicit Waiting_room(std::size_t bound);

    // The newcomer enters (`ready`: it takes turns at once). What must go out to keep the bound,
    // if anything: another entry (removed here), or `id` itself (then it has not entered).
    std::optional<Id> enter(Id id, const Address& source, bool first, bool ready, Time now,
                            const At_table& at_table);

    // A connection of `a` was closed to make room (the room notes its own put-outs itself).
    void lost(const Address& a, Time now);
    // When `a` last lost a place, if the room remembers.
    std::optional<Time> lost_at(const Address& a) const;

    // The entry takes turns from now on (nothing when it is not waiting, or ready already).
    void ready(Id id);

    // Whose turn it is: nothing when no entry is ready.
    std::optional<Id> next() const;

    // The entry whose turn it is must wait: its address goes after the others, the entry keeping
    // its place among its address's.
    void pass(Id id);

    // The entry leaves (let in, closed, gone); nothing when it is not waiting.
    void leave(Id id);

    const Entry* find(Id id) const;
    // The entry that has waited longest without sending anything.
    const Entry* oldest_silent() const;
    // Entries of an address.
    std::size_t holds(const Address& a) const;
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
        std::optional<std::list<Id>::iterator> in_silent;
        std::list<Id>::iterator in_lane;
        std::optional<std::list<Id>::iterator> in_ready;
    };

    std::list<Key>& ring(bool first) { return first ? first_ring_ : rest_ring_; }
    std::optional<Id> put_out_for(const Key& newcomer, Time now, const At_table& at_table);
    // Removes the entry; its address goes after the others when it was its turn and
    // `turn_taken`.
    void remove(Id id, bool turn_taken);

    const std::size_t bound_;
    std::map<Id, Slot> entries_;
    std::list<Id> silent_; // entries not ready, oldest first
    // When each address last lost a place to make room: the latest twice the bound's addresses.
    std::map<Address, Time> lost_;
    std::map<Key, Lane> lanes_;
    std::list<Key> first_ring_; // members' addresses with a ready entry, in turn order
    std::list<Key> rest_ring_;
};

} // namespace Https_server
