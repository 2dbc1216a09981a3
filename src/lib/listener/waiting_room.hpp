#pragma once
// Waiting_room: the listener's own queue of accepted newcomers not yet let in to its table,
// bounded, in turns fair between source addresses. No sockets here: entries are ids the listener
// maps to its sockets; the table is seen through what each address holds there.
//
//     Waiting_room room(bound, grace);
//     if (auto out = room.enter(id, peer, member, ready, now, at_table)) close(*out); // or `id`
//     room.ready(id); for (auto out : room.trim(now, at_table, id)) close(out); // its first bytes
//     while (auto id = room.next()) { ...let it in, or close it...; room.leave(*id); }
//
// - Turns: only ready entries take turns (a stranger is ready once its first bytes have come; the
//   listener says when). Members' (`first`) before all strangers'; within each kind, round-robin
//   over the addresses that have a ready entry; within one address, first come first served.
//   When the entry whose turn it is leaves, its address goes after the others (one put out for a
//   newcomer takes no turn).
// - The bound: entries that have sent nothing yet within the grace (a burst whose first flights are
//   on their way) do not count against it, up to as many again. An address holds its entries here
//   and its connections at the table, the newcomer counted in its own. A newcomer that finds the
//   room full puts out an entry of an address that holds the most: of those that tie, one that has
//   sent nothing for the grace (judged then, not when it entered), then the one that entered first.
//   The newcomer has had no time to send and entered last, so it goes out itself only when its
//   address alone holds the most with no entry here. Strangers' entries go out before any
//   member's; a member's only for a member's newcomer (a stranger's newcomer that finds only
//   members' waiting goes out itself). The grace's extra entries count once they are ready, or
//   silent past the grace: trim() puts out as many as the bound then needs, by the same rule, an
//   entry that has just become ready weighed as that newcomer (it goes only when nothing else
//   may), and over_bound_at() tells when the grace alone will have taken the room over its bound.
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
#include <vector>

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

    // `grace`: how long an entry that has sent nothing is not yet taken for silent.
    Waiting_room(std::size_t bound, std::chrono::steady_clock::duration grace);

    // The newcomer enters (`ready`: it takes turns at once). What must go out to keep the bound,
    // if anything: another entry (removed here), or `id` itself (then it has not entered).
    std::optional<Id> enter(Id id, const Address& source, bool first, bool ready, Time now,
                            const At_table& at_table);

    // The entry takes turns from now on (nothing when it is not waiting, or ready already).
    void ready(Id id);

    // Puts out entries (removed here) until the room is within its bound at `now`: those the
    // grace let in beyond it that have become ready, or silent past it. `ready`: an entry that has
    // just become ready, weighed as a newcomer.
    std::vector<Id> trim(Time now, const At_table& at_table, std::optional<Id> ready = {});
    // When, nothing else changing, entries passing the grace will take the room over its bound
    // (`now` when it is over already); nothing when they never will.
    std::optional<Time> over_bound_at(Time now) const;

    // Whose turn it is: nothing when no entry is ready.
    std::optional<Id> next() const;
    // Whose turn it is among members' entries (`first`) or strangers'.
    std::optional<Id> next(bool first) const;
    // Addresses of members' entries (`first`) or strangers' that take turns: as many pass()es in
    // a row bring the first of them round again.
    std::size_t turns(bool first) const { return ring(first).size(); }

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
    const std::list<Key>& ring(bool first) const { return first ? first_ring_ : rest_ring_; }
    // Chooses and removes the entry that goes out for a newcomer of kind and address `newcomer`
    // (none: to keep the bound): nothing when the newcomer itself goes out. `in_room`: the
    // newcomer is that entry, in the room already (then it is the one removed when it goes).
    std::optional<Id> put_out_for(const std::optional<Key>& newcomer, std::optional<Id> in_room,
                                  Time now, const At_table& at_table);
    // The entry has sent nothing for the grace: it is taken for silent.
    bool silent(const Slot& s, Time now) const;
    // Entries that have sent nothing yet within the grace.
    std::size_t young(Time now) const;
    // Whether `size` entries, `young` of them within the grace, are more than the bound allows.
    bool over(std::size_t size, std::size_t young) const;
    // Removes the entry; its address goes after the others when it was its turn and
    // `turn_taken`.
    void remove(Id id, bool turn_taken);

    const std::size_t bound_;
    const std::chrono::steady_clock::duration grace_;
    std::map<Id, Slot> entries_;
    std::list<Id> silent_; // entries not ready, oldest first
    std::map<Key, Lane> lanes_;
    std::list<Key> first_ring_; // members' addresses with a ready entry, in turn order
    std::list<Key> rest_ring_;
};

} // namespace Https_server
