#include "listener/door.hpp"

#include <map>

namespace Https_server::Door {

namespace {

using Held = std::map<Address, std::size_t>;

// What each address holds at the table and in the room.
Held held_by_address(std::span<const Seat> table, const Newcomer& n, const In_room& in_room) {
    Held held;
    for (const Seat& s : table)
        ++held[s.source];
    for (auto& [address, count] : held)
        count += in_room(address);
    if (!held.contains(n.source))
        held[n.source] = in_room(n.source);
    return held;
}

std::size_t held_by(const Held& held, const Address& a) {
    auto it = held.find(a);
    return it == held.end() ? 0 : it->second;
}

// Whether `s` may give way to the newcomer at a full table.
bool may_give_way(const Seat& s, const Newcomer& n, const Held& held) {
    if (s.hold == Seat::Hold::handled)
        return false;
    if (s.first && !n.first)
        return false;
    if (s.source == n.source || s.first != n.first)
        return true;
    const std::size_t hs = held_by(held, s.source);
    const std::size_t hn = held_by(held, n.source);
    return s.hold == Seat::Hold::fresh ? hs > hn : hs >= hn;
}

// Whether `a` gives way before `b`: strangers' first, then the address that holds more, then
// the one longer in its phase.
bool before(const Seat& a, const Seat& b, const Held& held) {
    if (a.first != b.first)
        return !a.first;
    const std::size_t ha = held_by(held, a.source);
    const std::size_t hb = held_by(held, b.source);
    if (ha != hb)
        return ha > hb;
    return a.since < b.since;
}

} // namespace

Verdict admit(std::span<const Seat> table, const Newcomer& n, const In_room& in_room,
              const Bounds& b) {
    std::size_t own_seats = 0;
    for (const Seat& s : table)
        own_seats += s.source == n.source ? 1 : 0;
    if (own_seats >= b.per_address) {
        std::optional<std::size_t> own;
        for (std::size_t i = 0; i < table.size(); ++i)
            if (table[i].source == n.source &&
                (table[i].hold == Seat::Hold::fresh || table[i].hold == Seat::Hold::other) &&
                (!own || table[i].since < table[*own].since))
                own = i;
        if (!own)
            return {Verdict::Kind::close, std::nullopt};
        return {Verdict::Kind::let_in, own};
    }
    if (table.size() < b.connections)
        return {Verdict::Kind::let_in, std::nullopt};
    const Held held = held_by_address(table, n, in_room);
    std::optional<std::size_t> victim;
    for (std::size_t i = 0; i < table.size(); ++i)
        if (may_give_way(table[i], n, held) && (!victim || before(table[i], table[*victim], held)))
            victim = i;
    if (victim)
        return {Verdict::Kind::let_in, victim};
    return {Verdict::Kind::wait, std::nullopt};
}

} // namespace Https_server::Door
