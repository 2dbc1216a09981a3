/*
 * Decides, for one simulated host, what its membership engine sees and may do, from a snapshot of
 * every host's stored state. check_quorum is the core: it finds the visible hosts, stops a host
 * whose configuration version is behind, then counts visible against enabled members with a
 * lowest-id tie-break. need_to_fence and with_cluster_lock build on it. Each decision returns an
 * effect for the caller to apply and appends its debug lines to the shared log in order. The hosts
 * overloads only wrap the host_refs versions through refs_of.
 */
#include "lab/quorum_model.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace Quorum_model {

using Corosync_fake_types::corosync_state;
using Corosync_fake_types::local_config;
using Corosync_fake_types::state_to_string;

namespace {

// Only the two running states count toward visibility.
bool is_running(const local_config& s) {
    return s.state == corosync_state::Waiting_for_quorum || s.state == corosync_state::Has_quorum;
}

// The failure is logged before it is thrown, so the log shows why the decision stopped.
const Cluster_interface::cluster_config& live_config_of(const local_config& s, log_lines& log) {
    if (!s.live_config) {
        const std::string text = "should not have no live_config when state is not Not_running";
        log.push_back(text);
        throw Internal_fault(text);
    }
    return *s.live_config;
}

// The two lines logged per host of a decision (N of them to a decision, and every host decides
// on each state call) are put together by hand rather than through a format string.
void append_number(std::string& s, int64_t n) {
    // format_int keeps the digits in its own buffer, which is appended directly.
    const fmt::format_int text(n);
    s.append(text.data(), text.size());
}

std::string looking_line(const std::string& me, Cluster_interface::nodeid id, corosync_state state,
                         bool same_key) {
    std::string line;
    line.reserve(me.size() + 96);
    line.append(me).append(": looking for visible hosts: ");
    append_number(line, id);
    line.append(" is in state ").append(state_to_string(state));
    line.append(", authkey equality = ").append(same_key ? "true" : "false");
    return line;
}

std::string version_line(const std::string& me, Cluster_interface::nodeid id,
                         const std::string& name, int64_t version) {
    std::string line;
    line.reserve(me.size() + name.size() + 48);
    line.append(me).append(": node ");
    append_number(line, id);
    line.append(" (").append(name).append(") has config_version ");
    append_number(line, version);
    return line;
}

} // namespace

// Each ref points into hs, so hs must not change or be destroyed while the refs are in use.
host_refs refs_of(const hosts& hs) {
    host_refs out;
    out.reserve(hs.size());
    for (const auto& h : hs)
        out.push_back({h.id, &h.state});
    return out;
}

// Works on a copy. has_ever_seen_quorum is only set here, never cleared, and force_stop also takes
// the host out of the lockspace.
local_config apply(local_config s, effect e) {
    switch (e) {
    case effect::none:
        break;
    case effect::has_quorum:
        s.state = corosync_state::Has_quorum;
        s.has_ever_seen_quorum = true;
        break;
    case effect::waiting_for_quorum:
        s.state = corosync_state::Waiting_for_quorum;
        break;
    case effect::force_stop:
        s.state = corosync_state::Not_running;
        s.in_dlm_lockspace = false;
        break;
    }
    return s;
}

std::vector<size_t> visible_hosts(const host_refs& hs, size_t self, log_lines& log) {
    const local_config& me = *hs.at(self).state;
    const auto& key = live_config_of(me, log).authkey;
    std::vector<size_t> out;
    // The deciding host is checked like the rest, so it sees itself only when it qualifies. Every
    // host with an id and a live configuration is logged, whether visible or not.
    for (size_t i = 0; i < hs.size(); ++i) {
        const host_ref& x = hs[i];
        if (!x.id || !x.state->live_config)
            continue;
        const bool same_key = x.state->live_config->authkey == key;
        log.push_back(looking_line(me.name, *x.id, x.state->state, same_key));
        // Example: a host with the same key and partition but in state Not_running is logged yet
        // left out.
        if (is_running(*x.state) && same_key && x.state->partition_id == me.partition_id)
            out.push_back(i);
    }
    return out;
}

std::vector<size_t> visible_hosts(const hosts& hs, size_t self, log_lines& log) {
    return visible_hosts(refs_of(hs), self, log);
}

bool check_config_version(const host_refs& hs, size_t self, const std::vector<size_t>& visible,
                          log_lines& log) {
    const local_config& me = *hs.at(self).state;
    const int64_t mine = live_config_of(me, log).config_version;
    // Starting at 0 means versions of 0 or below are treated as unknown.
    int64_t highest = 0;
    for (size_t i : visible) {
        const host_ref& x = hs.at(i);
        if (!x.id || !x.state->live_config)
            continue;
        const int64_t v = x.state->live_config->config_version;
        log.push_back(version_line(me.name, *x.id, x.state->name, v));
        highest = std::max(highest, v);
    }
    // With no version seen, the host is let through rather than stopped.
    if (highest == 0) {
        log.push_back(fmt::format("{}: could not establish config_version", me.name));
        return true;
    }
    // Example: mine 3 with highest visible 5 means stop. When the host sees itself, highest is at
    // least its own version.
    if (mine < highest) {
        log.push_back(fmt::format("{}: config_version too low -- mine is {}; highest seen is {}; "
                                  "corosync exiting",
                                  me.name, mine, highest));
        return false;
    }
    log.push_back(fmt::format("{}: config_version is fine ({})", me.name, mine));
    return true;
}

bool check_config_version(const hosts& hs, size_t self, const std::vector<size_t>& visible,
                          log_lines& log) {
    return check_config_version(refs_of(hs), self, visible, log);
}

quorum_decision check_quorum(const host_refs& hs, size_t self, log_lines& log) {
    const local_config& me = *hs.at(self).state;
    // A stopped host decides nothing and logs nothing.
    if (me.state == corosync_state::Not_running)
        return {false, effect::none};

    const std::vector<size_t> visible = visible_hosts(hs, self, log);
    std::vector<Cluster_interface::nodeid> visible_ids;
    for (size_t i : visible)
        visible_ids.push_back(*hs[i].id);
    log.push_back(fmt::format("{}: visible hosts are [{}]", me.name, fmt::join(visible_ids, ", ")));

    if (!me.live_config) {
        const std::string text = me.name + ": tried to check quorum with no live_config";
        log.push_back(text);
        throw Internal_fault(text);
    }
    const auto& enabled = me.live_config->enabled_members;
    std::vector<Cluster_interface::nodeid> enabled_ids;
    for (const auto& n : enabled)
        enabled_ids.push_back(n.id);
    log.push_back(
        fmt::format("{}: enabled members are [{}]", me.name, fmt::join(enabled_ids, ", ")));
    log.push_back(
        fmt::format("{}: can see {} of {} hosts", me.name, visible.size(), enabled.size()));

    // An outdated host stops without a quorum count.
    if (!check_config_version(hs, self, visible, log))
        return {false, effect::force_stop};

    bool quorate;
    // Doubling avoids division. With 5 enabled, 2 visible gives 4 < 5, so no quorum, and 3 visible
    // gives 6 > 5, so quorum. With 4 enabled and 2 visible, 4 equals 4 and it is a tie.
    const size_t twice_visible = 2 * visible.size();
    if (twice_visible < enabled.size()) {
        quorate = false;
    } else if (twice_visible > enabled.size()) {
        quorate = true;
    } else {
        log.push_back(fmt::format("{}: equal split, falling back to tie-breaker", me.name));
        // Tie example: enabled ids 1,2,3,4 with visible 1,3 gives lowest 1, which is visible, so
        // quorate; visible 2,4 is not quorate.
        Cluster_interface::nodeid lowest = std::numeric_limits<int32_t>::max();
        for (auto id : enabled_ids)
            lowest = std::min(lowest, id);
        log.push_back(fmt::format("{}: lowest id in the cluster is {}", me.name, lowest));
        quorate = std::find(visible_ids.begin(), visible_ids.end(), lowest) != visible_ids.end();
        log.push_back(fmt::format("{}: lowest id visible? {}", me.name, quorate));
    }
    if (quorate) {
        log.push_back(fmt::format("{}: has quorum", me.name));
        return {true, effect::has_quorum};
    }
    log.push_back(fmt::format("{}: does not have quorum", me.name));
    return {false, effect::waiting_for_quorum};
}

quorum_decision check_quorum(const hosts& hs, size_t self, log_lines& log) {
    return check_quorum(refs_of(hs), self, log);
}

// A host outside the lockspace is never alone in it.
bool check_only_host_in_lockspace(const host_refs& hs, size_t self) {
    const local_config& me = *hs.at(self).state;
    if (!me.in_dlm_lockspace)
        return false;
    // Other hosts are told apart by name, so any entry sharing the deciding host's name is
    // ignored.
    return std::none_of(hs.begin(), hs.end(), [&](const host_ref& x) {
        return x.state->name != me.name && x.state->in_dlm_lockspace;
    });
}

bool check_only_host_in_lockspace(const hosts& hs, size_t self) {
    return check_only_host_in_lockspace(refs_of(hs), self);
}

fence_decision need_to_fence(const host_refs& hs, size_t self, log_lines& log) {
    const local_config& me = *hs.at(self).state;
    log.push_back(fmt::format("{}: checking whether we need to fence", me.name));
    // A stopped host is neither checked nor fenced, and its quorum is left absent.
    if (me.state == corosync_state::Not_running)
        return {std::nullopt, false};
    const quorum_decision q = check_quorum(hs, self, log);
    // As apply() leaves it: only quorum sets the flag.
    const bool seen = q.effect == effect::has_quorum || me.has_ever_seen_quorum;
    log.push_back(
        fmt::format("{}: has_quorum={}, has_ever_seen_quorum={}", me.name, q.quorate, seen));
    // Fencing needs quorum lost after it was seen: a host that had quorum and now waits is fenced,
    // while one that never had it is not.
    const bool fence = !q.quorate && seen;
    log.push_back(me.name + (fence ? ": need to fence" : ": no need to fence"));
    return {q, fence};
}

fence_decision need_to_fence(const hosts& hs, size_t self, log_lines& log) {
    return need_to_fence(refs_of(hs), self, log);
}

lock_decision with_cluster_lock(const host_refs& hs, size_t self, log_lines& log) {
    const local_config& me = *hs.at(self).state;
    log.push_back(fmt::format("{}: about to try to take cluster lock", me.name));
    // This is read before the check, because the check's effect may take the host out of the
    // lockspace.
    const bool was_in_lockspace = me.in_dlm_lockspace;
    const quorum_decision q = check_quorum(hs, self, log);
    // The lockspace test sees the deciding host as the check's effect leaves it.
    const local_config mine_after = apply(me, q.effect);
    // The copy points self at the local mine_after, so it must not outlive this call.
    host_refs after = hs;
    after[self].state = &mine_after;
    const bool alone = check_only_host_in_lockspace(after, self);
    // Example: a force_stop effect clears in_dlm_lockspace in mine_after and is never quorate, so
    // the lock is refused.
    return {q, was_in_lockspace && (q.quorate || alone)};
}

lock_decision with_cluster_lock(const hosts& hs, size_t self, log_lines& log) {
    return with_cluster_lock(refs_of(hs), self, log);
}

} // namespace Quorum_model
