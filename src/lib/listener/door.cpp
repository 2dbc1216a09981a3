#include "listener/door.hpp"

namespace Https_server::Door {

namespace {

// Whether the guard keeps `s` from giving way to the newcomer: a stranger's newcomer takes no
// seat held for less (a member's takes a stranger's however young), but a closing one.
bool too_young(const Seat& s, const Newcomer& n, const Bounds& b) {
    return !s.closing && s.held < b.guard && !(n.first && !s.first);
}

// Whether `s` may give way to the newcomer at a full table, once the guard lets it.
bool may_give_way(const Seat& s, const Newcomer& n) {
    if (s.hold == Seat::Hold::handled || (s.first && !n.first))
        return false;
    if (s.first != n.first || s.closing)
        return true;
    return s.holds >= n.holds;
}

// Whether `a` gives way before `b`: closing seats first, then strangers', then the address that
// holds more, then the one held longer.
bool before(const Seat& a, const Seat& b) {
    if (a.closing != b.closing)
        return a.closing;
    if (a.first != b.first)
        return !a.first;
    if (a.holds != b.holds)
        return a.holds > b.holds;
    return a.held > b.held;
}

// A newcomer that waits: when to look again, and whether another address's stranger might pass.
Verdict waiting(std::span<const Seat> table, const Newcomer& n, const Bounds& b) {
    Verdict v{Verdict::Kind::wait, std::nullopt, std::nullopt, false};
    for (const Seat& s : table) {
        if (s.hold == Seat::Hold::handled)
            continue;
        if (too_young(s, n, b) && (n.first || !s.first) &&
            (!v.retry || b.guard - s.held < *v.retry))
            v.retry = b.guard - s.held;
        v.others_may = v.others_may || (!s.first && (s.closing || s.held >= b.guard));
    }
    return v;
}

} // namespace

Verdict admit(std::span<const Seat> table, const Newcomer& n, const Bounds& b) {
    std::size_t own_seats = 0;
    for (const Seat& s : table)
        own_seats += s.source == n.source && !s.closing ? 1 : 0;
    if (own_seats >= b.per_address) {
        std::optional<std::size_t> own;
        bool young = false;
        for (std::size_t i = 0; i < table.size(); ++i) {
            const Seat& s = table[i];
            if (s.source != n.source || s.hold != Seat::Hold::other)
                continue;
            if (too_young(s, n, b))
                young = true;
            else if (!own || before(s, table[*own]))
                own = i;
        }
        if (own)
            return Verdict::in(own);
        if (young)
            return waiting(table, n, b);
        return Verdict::closed();
    }
    if (table.size() < b.connections)
        return Verdict::in();
    // The first to go is chosen before the guard is asked: while it is young the newcomer waits,
    // and no seat of an address that holds fewer goes for being older.
    std::optional<std::size_t> victim;
    for (std::size_t i = 0; i < table.size(); ++i)
        if (may_give_way(table[i], n) && (!victim || before(table[i], table[*victim])))
            victim = i;
    if (victim && !too_young(table[*victim], n, b))
        return Verdict::in(victim);
    return waiting(table, n, b);
}

} // namespace Https_server::Door
