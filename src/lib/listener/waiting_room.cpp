#include "listener/waiting_room.hpp"

#include <algorithm>
#include <vector>

namespace Https_server {

Waiting_room::Waiting_room(std::size_t bound) : bound_(bound) {}

std::optional<Waiting_room::Id> Waiting_room::enter(Id id, const Address& source, bool first,
                                                    bool ready_now, Time now,
                                                    const At_table& at_table) {
    const Key key{first, source};
    std::optional<Id> out;
    if (entries_.size() >= bound_) {
        out = put_out_for(key, ready_now, now, at_table);
        if (!out) {
            note_put_out(source, now);
            return id;
        }
    }
    Lane& lane = lanes_[key];
    Slot slot{Entry{id, source, first, now}, std::nullopt, lane.all.insert(lane.all.end(), id),
              std::nullopt};
    if (!ready_now)
        slot.in_silent = silent_.insert(silent_.end(), id);
    entries_.emplace(id, std::move(slot));
    if (ready_now)
        ready(id);
    return out;
}

// Chooses and removes the entry that goes out for a newcomer of kind and address `newcomer`;
// nothing when the newcomer itself goes out.
std::optional<Waiting_room::Id> Waiting_room::put_out_for(const Key& newcomer, bool newcomer_ready,
                                                          Time now, const At_table& at_table) {
    bool strangers = false;
    for (const auto& [key, lane] : lanes_)
        strangers = strangers || !key.first;
    const bool kind = !strangers; // the kind that goes out: members' only when none else waits
    if (kind && !newcomer.first)
        return std::nullopt; // only members wait: the stranger's newcomer goes out
    // Whether the newcomer's address is weighed with those that may lose one.
    const bool competes = newcomer.first == kind;
    auto holds = [&](const Key& key, const Lane* lane) {
        return (lane ? lane->all.size() : 0) + at_table(key.second) +
               (competes && key == newcomer ? 1 : 0);
    };
    // The addresses that hold the most (the newcomer's own among them when `own_tied`).
    std::size_t most = 0;
    if (competes) {
        auto own = lanes_.find(newcomer);
        most = holds(newcomer, own == lanes_.end() ? nullptr : &own->second);
    }
    for (const auto& [key, lane] : lanes_)
        if (key.first == kind)
            most = std::max(most, holds(key, &lane));
    const bool own_tied = competes && [&] {
        auto own = lanes_.find(newcomer);
        return holds(newcomer, own == lanes_.end() ? nullptr : &own->second) == most;
    }();
    std::vector<const Lane*> tied;
    for (const auto& [key, lane] : lanes_)
        if (key.first == kind && holds(key, &lane) == most)
            tied.push_back(&lane);
    // Of the tied, a silent one: first of the address whose newcomer went out last (one that keeps
    // opening connections that send nothing), then the one silent longest; the newcomer, when
    // silent, is the youngest.
    auto sooner = [&](const Address& a, Time ta, const Address& b, Time tb) {
        const auto pa = last_put_out(a);
        const auto pb = last_put_out(b);
        if (pa != pb)
            return pa > pb;
        return ta < tb;
    };
    std::optional<Id> out;
    for (const Lane* lane : tied)
        if (auto silent = oldest_silent_of(*lane); silent) {
            const Entry& e = entries_.at(*silent).entry;
            if (!out || sooner(e.source, e.since, entries_.at(*out).entry.source,
                               entries_.at(*out).entry.since))
                out = silent;
        }
    if (own_tied && !newcomer_ready &&
        (!out || sooner(newcomer.second, now, entries_.at(*out).entry.source,
                        entries_.at(*out).entry.since)))
        return std::nullopt; // silent, and first to go: itself
    if (!out && own_tied)
        return std::nullopt; // tied with ready ones that came first: itself
    // Else the latest come of the addresses that hold more than the newcomer's.
    auto later = [&](Id a, Id b) {
        const Time ta = entries_.at(a).entry.since;
        const Time tb = entries_.at(b).entry.since;
        return ta != tb ? ta > tb : a > b;
    };
    if (!out)
        for (const Lane* lane : tied)
            if (!out || later(lane->all.back(), *out))
                out = lane->all.back();
    if (!out)
        return std::nullopt; // (nothing of the kind waits: cannot be, with the room full)
    note_put_out(entries_.at(*out).entry.source, now);
    remove(*out, false);
    return out;
}

void Waiting_room::note_put_out(const Address& a, Time now) {
    put_out_[a] = now;
    if (put_out_.size() <= bound_)
        return;
    auto oldest = put_out_.begin();
    for (auto it = put_out_.begin(); it != put_out_.end(); ++it)
        if (it->second < oldest->second)
            oldest = it;
    put_out_.erase(oldest);
}

std::optional<Waiting_room::Time> Waiting_room::last_put_out(const Address& a) const {
    auto it = put_out_.find(a);
    if (it == put_out_.end())
        return std::nullopt;
    return it->second;
}

// The entry of `lane` that has sent nothing for longest, if any.
std::optional<Waiting_room::Id> Waiting_room::oldest_silent_of(const Lane& lane) const {
    for (Id id : lane.all)
        if (entries_.at(id).in_silent)
            return id;
    return std::nullopt;
}

void Waiting_room::ready(Id id) {
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.in_ready)
        return;
    Slot& slot = it->second;
    if (slot.in_silent) {
        silent_.erase(*slot.in_silent);
        slot.in_silent.reset();
    }
    const Key key{slot.entry.first, slot.entry.source};
    Lane& lane = lanes_.at(key);
    // Oldest first among the ready ones: ready entries are few and mostly come in order.
    auto at = lane.ready.end();
    while (at != lane.ready.begin() && entries_.at(*std::prev(at)).entry.since > slot.entry.since)
        --at;
    slot.in_ready = lane.ready.insert(at, id);
    if (!lane.in_ring) {
        auto& r = ring(key.first);
        lane.in_ring = r.insert(r.end(), key);
    }
}

std::optional<Waiting_room::Id> Waiting_room::next() const {
    for (const auto* r : {&first_ring_, &rest_ring_})
        if (!r->empty())
            return lanes_.at(r->front()).ready.front();
    return std::nullopt;
}

void Waiting_room::leave(Id id) { remove(id, true); }

void Waiting_room::remove(Id id, bool turn_taken) {
    auto it = entries_.find(id);
    if (it == entries_.end())
        return;
    Slot& slot = it->second;
    const Key key{slot.entry.first, slot.entry.source};
    auto lane_it = lanes_.find(key);
    Lane& lane = lane_it->second;
    if (slot.in_silent)
        silent_.erase(*slot.in_silent);
    lane.all.erase(slot.in_lane);
    if (slot.in_ready) {
        const bool its_turn = turn_taken && next() == id;
        lane.ready.erase(*slot.in_ready);
        auto& r = ring(key.first);
        if (lane.ready.empty()) {
            r.erase(*lane.in_ring);
            lane.in_ring.reset();
        } else if (its_turn) {
            r.splice(r.end(), r, *lane.in_ring); // its address goes after the others
        }
    }
    entries_.erase(it);
    if (lane.all.empty())
        lanes_.erase(lane_it);
}

const Waiting_room::Entry* Waiting_room::find(Id id) const {
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : &it->second.entry;
}

const Waiting_room::Entry* Waiting_room::oldest_silent() const {
    return silent_.empty() ? nullptr : &entries_.at(silent_.front()).entry;
}

std::size_t Waiting_room::holds(const Address& a) const {
    std::size_t n = 0;
    for (bool first : {false, true})
        if (auto it = lanes_.find(Key{first, a}); it != lanes_.end())
            n += it->second.all.size();
    return n;
}

} // namespace Https_server
