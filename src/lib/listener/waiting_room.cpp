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
        out = put_out_for(key, now, at_table);
        if (!out) {
            lost(source, now);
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
std::optional<Waiting_room::Id> Waiting_room::put_out_for(const Key& newcomer, Time now,
                                                          const At_table& at_table) {
    bool strangers = false;
    for (const auto& [key, lane] : lanes_)
        strangers = strangers || !key.first;
    const bool kind = !strangers; // the kind that goes out: members' only when none else waits
    if (kind && !newcomer.first)
        return std::nullopt; // only members wait: the stranger's newcomer goes out
    // Whether the newcomer's address is weighed with those that may lose one.
    const bool competes = newcomer.first == kind;
    auto holds = [&](const Key& key) {
        auto lane = lanes_.find(key);
        return (lane == lanes_.end() ? 0 : lane->second.all.size()) + at_table(key.second) +
               (competes && key == newcomer ? 1 : 0);
    };
    std::size_t most = competes ? holds(newcomer) : 0;
    for (const auto& [key, lane] : lanes_)
        if (key.first == kind)
            most = std::max(most, holds(key));
    // Of the tied addresses' entries, one of the address that lost a place latest, then a silent
    // one, then the one held longest. The newcomer has held nothing, and has had no time to send.
    struct Rank {
        std::optional<Time> lost;
        bool silent;
        Time since;
        bool operator<(const Rank& o) const { // goes out before `o`
            if (lost != o.lost)
                return lost > o.lost;
            if (silent != o.silent)
                return silent;
            return since < o.since;
        }
    };
    auto rank = [&](Id id) {
        const Slot& slot = entries_.at(id);
        return Rank{lost_at(slot.entry.source), slot.in_silent.has_value(), slot.entry.since};
    };
    std::optional<Id> out;
    for (const auto& [key, lane] : lanes_) {
        if (key.first != kind || holds(key) != most)
            continue;
        for (Id id : lane.all)
            if (!out || rank(id) < rank(*out))
                out = id;
    }
    const bool newcomer_tied = competes && holds(newcomer) == most;
    const Rank own{lost_at(newcomer.second), false, now};
    if (!out || (newcomer_tied && own < rank(*out)))
        return std::nullopt; // the newcomer goes out itself
    lost(entries_.at(*out).entry.source, now);
    remove(*out, false);
    return out;
}

void Waiting_room::lost(const Address& a, Time now) {
    lost_[a] = now;
    if (lost_.size() <= 2 * bound_)
        return;
    auto oldest = lost_.begin();
    for (auto it = lost_.begin(); it != lost_.end(); ++it)
        if (it->second < oldest->second)
            oldest = it;
    lost_.erase(oldest);
}

std::optional<Waiting_room::Time> Waiting_room::lost_at(const Address& a) const {
    auto it = lost_.find(a);
    if (it == lost_.end())
        return std::nullopt;
    return it->second;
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

void Waiting_room::pass(Id id) {
    auto it = entries_.find(id);
    if (it == entries_.end() || !it->second.in_ready)
        return;
    const Key key{it->second.entry.first, it->second.entry.source};
    auto& r = ring(key.first);
    r.splice(r.end(), r, *lanes_.at(key).in_ring);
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
