#include "listener/waiting_room.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

namespace Https_server {

Waiting_room::Waiting_room(std::size_t bound, std::chrono::steady_clock::duration grace)
    : bound_(bound), grace_(grace) {}

std::optional<Waiting_room::Id> Waiting_room::enter(Id id, const Address& source, bool first,
                                                    bool ready_now, Time now,
                                                    const At_table& at_table) {
    const Key key{first, source};
    std::optional<Id> out;
    // Entries that have not sent yet within the grace (a burst whose first flights are on their
    // way) do not count against the bound, up to as many again: the newcomer among them.
    if (over(entries_.size() + 1, young(now) + (ready_now ? 0 : 1))) {
        out = put_out_for(key, std::nullopt, now, at_table);
        if (!out)
            return id;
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

std::optional<Waiting_room::Id> Waiting_room::put_out_for(const std::optional<Key>& newcomer,
                                                          std::optional<Id> in_room, Time now,
                                                          const At_table& at_table) {
    // The newcomer goes out itself: when it is in the room already, it is removed.
    auto itself = [&]() -> std::optional<Id> {
        if (in_room)
            remove(*in_room, false);
        return in_room;
    };
    bool strangers = false;
    for (const auto& [key, lane] : lanes_)
        strangers =
            strangers ||
            (!key.first && (!in_room || lane.all.size() > 1 || lane.all.front() != *in_room));
    const bool kind = !strangers; // the kind that goes out: members' only when none else waits
    if (kind && newcomer && !newcomer->first)
        return itself(); // only members wait: the stranger's newcomer goes out
    // Whether the newcomer's address is weighed with those that may lose one.
    const bool competes = newcomer && newcomer->first == kind;
    auto holds = [&](const Key& key) {
        auto lane = lanes_.find(key);
        return (lane == lanes_.end() ? 0 : lane->second.all.size()) + at_table(key.second) +
               (competes && !in_room && key == *newcomer ? 1 : 0);
    };
    std::size_t most = competes ? holds(*newcomer) : 0;
    for (const auto& [key, lane] : lanes_)
        if (key.first == kind)
            most = std::max(most, holds(key));
    // Of the tied addresses' entries, one silent past the grace, then the one that entered first.
    // The newcomer entered last and has had no time to send: it never goes before one of them.
    auto before = [&](Id a, Id b) {
        const Slot& sa = entries_.at(a);
        const Slot& sb = entries_.at(b);
        if (silent(sa, now) != silent(sb, now))
            return silent(sa, now);
        return sa.entry.since < sb.entry.since;
    };
    std::optional<Id> out;
    for (const auto& [key, lane] : lanes_) {
        if (key.first != kind || holds(key) != most)
            continue;
        for (Id id : lane.all)
            if (id != in_room && (!out || before(id, *out)))
                out = id;
    }
    if (!out)
        return itself();
    remove(*out, false);
    return out;
}

bool Waiting_room::silent(const Slot& s, Time now) const {
    return s.in_silent && now - s.entry.since >= grace_;
}

std::size_t Waiting_room::young(Time now) const {
    std::size_t n = 0;
    for (auto it = silent_.rbegin(); it != silent_.rend() && !silent(entries_.at(*it), now); ++it)
        ++n;
    return n;
}

bool Waiting_room::over(std::size_t size, std::size_t young) const {
    return size > 2 * bound_ || size - std::min(young, size) > bound_;
}

std::vector<Waiting_room::Id> Waiting_room::trim(Time now, const At_table& at_table,
                                                 std::optional<Id> ready) {
    std::optional<Key> newcomer;
    if (ready)
        if (const Entry* e = find(*ready))
            newcomer = Key{e->first, e->source};
    if (!newcomer)
        ready.reset();
    std::vector<Id> out;
    while (over(entries_.size(), young(now))) {
        const auto id = put_out_for(newcomer, ready, now, at_table);
        if (!id)
            break;
        out.push_back(*id);
        if (id == ready) {
            newcomer.reset();
            ready.reset();
        }
    }
    return out;
}

std::optional<Waiting_room::Time> Waiting_room::over_bound_at(Time now) const {
    const std::size_t size = entries_.size();
    if (size <= bound_)
        return std::nullopt;
    // Within the bound while this many at least are within the grace.
    const std::size_t needed = size - bound_;
    const std::size_t within = young(now);
    if (within < needed)
        return now;
    // The young ones are the last of the silent, oldest first: the (within - needed)-th of them to
    // pass the grace takes the room over.
    auto it = silent_.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(silent_.size() - within + (within - needed)));
    return entries_.at(*it).entry.since + grace_;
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
    if (auto id = next(true))
        return id;
    return next(false);
}

std::optional<Waiting_room::Id> Waiting_room::next(bool first) const {
    const auto& r = ring(first);
    if (r.empty())
        return std::nullopt;
    return lanes_.at(r.front()).ready.front();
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
        const bool its_turn = turn_taken && next(key.first) == id;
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
