#include "host/waiting_room.hpp"

namespace Https_server {

Waiting_room::Waiting_room(std::size_t bound) : bound_(bound) {}

std::optional<Waiting_room::Id> Waiting_room::enter(Id id, const Address& source, bool first,
                                                    bool ready_now, Time now) {
    const Key key{first, source};
    std::optional<Id> out;
    if (entries_.size() >= bound_) {
        out = put_out_for(key);
        if (!out || *out == id)
            return id;
    }
    Lane& lane = lanes_[key];
    Slot slot{Entry{id, source, first, now}, order_.insert(order_.end(), id),
              lane.all.insert(lane.all.end(), id), std::nullopt};
    entries_.emplace(id, std::move(slot));
    if (ready_now)
        ready(id);
    return out;
}

// Chooses and removes the entry that goes out for a newcomer of kind and address `newcomer`;
// nothing when the newcomer itself goes out.
std::optional<Waiting_room::Id> Waiting_room::put_out_for(const Key& newcomer) {
    bool strangers = false;
    for (const auto& [key, lane] : lanes_)
        strangers = strangers || !key.first;
    const bool kind = !strangers; // the kind that goes out: members' only when none else waits
    if (kind && !newcomer.first)
        return std::nullopt; // only members wait: the stranger's newcomer goes out
    const Lane* most = nullptr;
    std::size_t most_held = 0;
    std::size_t own_held = 0;
    if (newcomer.first == kind) {
        auto it = lanes_.find(newcomer);
        own_held = 1 + (it == lanes_.end() ? 0 : it->second.all.size());
    }
    for (const auto& [key, lane] : lanes_) {
        if (key.first != kind || key == newcomer)
            continue;
        const std::size_t held = lane.all.size();
        if (!most || held > most_held || (held == most_held && goes_before(lane, *most))) {
            most = &lane;
            most_held = held;
        }
    }
    // Where the newcomer's address ties for the most, the tied ones' silent before their ready,
    // then the longest waiting (the newcomer, the youngest, is never the one).
    auto own = lanes_.find(newcomer);
    const bool own_first = own != lanes_.end() && most && goes_before(own->second, *most);
    if (!most || own_held > most_held || (own_held == most_held && own_first)) {
        if (own == lanes_.end())
            return std::nullopt; // the newcomer itself
        most = &own->second;
    }
    const Id out = most->all.front();
    remove(out, false);
    return out;
}

// Of two addresses that hold as many, whose longest waiting entry goes out first: one that has
// sent nothing before one that takes turns, then the one that has waited longer.
bool Waiting_room::goes_before(const Lane& a, const Lane& b) const {
    const bool a_silent = a.ready.empty() || a.ready.front() != a.all.front();
    const bool b_silent = b.ready.empty() || b.ready.front() != b.all.front();
    if (a_silent != b_silent)
        return a_silent;
    return entries_.at(a.all.front()).entry.since < entries_.at(b.all.front()).entry.since;
}

void Waiting_room::ready(Id id) {
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.in_ready)
        return;
    Slot& slot = it->second;
    const Key key{slot.entry.first, slot.entry.source};
    Lane& lane = lanes_.at(key);
    // Oldest first among the ready ones: ready entries are few and mostly come in order.
    auto at = lane.ready.end();
    while (at != lane.ready.begin() &&
           entries_.at(*std::prev(at)).entry.since > slot.entry.since)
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
    order_.erase(slot.in_order);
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

const Waiting_room::Entry* Waiting_room::oldest() const {
    return order_.empty() ? nullptr : &entries_.at(order_.front()).entry;
}

} // namespace Https_server
