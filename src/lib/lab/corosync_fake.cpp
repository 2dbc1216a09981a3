/*
 * Implements the simulated cluster engine, in which every operation takes a host's store handle
 * and reads or rewrites that host's engine state in one transaction of that store. The lab-wide
 * Shared tables supply routes, peer stores, the cluster lock and fault points. Quorum, fencing,
 * reload visibility and lock grants are decided by Quorum_model on a snapshot built from every
 * registered store. The model's log lines are written even when it throws, and only after that is
 * the decision's effect applied to the deciding host. A snapshot points into store states, so it
 * is taken and used up before anything writes a store.
 */
#include "lab/corosync_fake.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "async/sleep.hpp"
#include "lab/scaled_wait.hpp"
#include "service/debug_lines.hpp"
#include "stdext/unixext.hpp"

namespace Corosync_fake {

using Corosync_fake_types::corosync_state;
template <class T>
using awaitable = boost::asio::awaitable<T>;

// The random engine behind generate_authkey is seeded from std::random_device, so keys differ from
// run to run.
Shared::Shared() : fistpoints(signaller_log), rng(std::random_device{}()) {}

// ---- tables -------------------------------------------------------------------------------------

void Engine::add_rpc(const Cluster_interface::address& a, Remote_fn f) {
    shared_.log.debug("added RPC for %s", a.ipv4);
    // Registering a second function for the same dotted quad replaces the first.
    shared_.routes[a.ipv4] = std::move(f);
}

void Engine::remove_rpc(const Cluster_interface::address& a) {
    shared_.log.debug("removed RPC for %s", a.ipv4);
    // Erasing an address that has no route does nothing.
    shared_.routes.erase(a.ipv4);
}

// Re-registering an address swaps in the new store and drops the memoised node id, because that id
// was read from the old store.
void Engine::register_host_db(const Cluster_interface::address& a, Db::handle db) {
    for (auto& e : shared_.host_dbs)
        if (e.addr == a.ipv4) {
            e.db = std::move(db);
            e.id_memo.reset();
            return;
        }
    // A new address is appended, so the table keeps registration order, which snapshot and reload
    // rely on to match indexes.
    shared_.host_dbs.push_back({a.ipv4, std::move(db), std::nullopt});
}

void Engine::forget_host_db(const Cluster_interface::address& a) {
    // Removes every entry for the address, its memo included.
    std::erase_if(shared_.host_dbs, [&](const auto& e) { return e.addr == a.ipv4; });
}

// Handles are returned in registration order, the same order as snapshot's host_refs, so an index
// from the model picks the same host here.
std::vector<Db::handle> Engine::get_host_dbs() const {
    std::vector<Db::handle> out;
    for (const auto& e : shared_.host_dbs)
        out.push_back(e.db);
    return out;
}

// ---- per-host state -----------------------------------------------------------------------------

const local_config& Engine::fake_state_ref(const Db::t& db) {
    // A store with no fake_state yet reads as a default-constructed state; the static lives for
    // the whole program, so the returned reference stays valid.
    static const local_config none{};
    const auto& s = Db::find(db, Db::Fields::fake_state);
    return s ? *s : none;
}

// A copy, so it outlives later writes of the store.
local_config Engine::get_fake_state(const Db::t& db) { return fake_state_ref(db); }

awaitable<void> Engine::mutate_state(Db::handle db, std::function<local_config(local_config)> f) {
    // The body reads the state, applies f and writes the result inside one with_transaction on
    // this store; the lambda holds its own copy of f.
    auto body = [f](Db::handle h) -> awaitable<void> {
        Db::set(*h, Db::Fields::fake_state, f(get_fake_state(*h)));
        co_return;
    };
    co_await Db::with_transaction(db, body);
}

awaitable<void> Engine::set_name(Db::handle db, std::string name) {
    // Each setter replaces one field through mutate_state and leaves the rest of the state as
    // stored.
    co_await mutate_state(db, [name](local_config s) {
        s.name = name;
        return s;
    });
}

awaitable<void> Engine::set_addr(Db::handle db, Cluster_interface::address a) {
    co_await mutate_state(db, [a](local_config s) {
        s.addr = a;
        return s;
    });
}

awaitable<void> Engine::set_network_partition(Db::handle db, long partition) {
    co_await mutate_state(db, [partition](local_config s) {
        s.partition_id = partition;
        return s;
    });
}

namespace {

// A store's node id is the id of the member whose address equals local_member; if either field is
// missing or nothing matches, the result is nullopt.
std::optional<Cluster_interface::nodeid> nodeid_of(const Db::t& db) {
    const auto& me = Db::find(db, Db::Fields::local_member);
    const auto& members = Db::find(db, Db::Fields::all_members);
    if (!me || !members)
        return std::nullopt;
    for (const auto& n : *members)
        if (n.addr == *me)
            return n.id;
    return std::nullopt;
}

// Waiting_for_quorum and Has_quorum count as running; every other state, Not_running among them,
// does not.
bool running(const local_config& s) {
    return s.state == corosync_state::Waiting_for_quorum || s.state == corosync_state::Has_quorum;
}

} // namespace

std::pair<Quorum_model::host_refs, size_t> Engine::snapshot(const Db::handle& db) const {
    Quorum_model::host_refs hs;
    // One slot per registered host, plus room for the deciding host when it is not registered.
    hs.reserve(shared_.host_dbs.size() + 1);
    std::optional<size_t> self;
    for (const auto& e : shared_.host_dbs) {
        const Db::t& h = *e.db;
        // The deciding host is the entry whose handle equals db, not the entry with a matching
        // address.
        if (e.db == db)
            self = hs.size();
        // Every host snapshots every host: a store's id is looked up once per write.
        if (!e.id_memo || e.id_memo->first != h.writes)
            e.id_memo.emplace(h.writes, nodeid_of(h));
        // Each ref points at the state inside the store rather than at a copy, which is why
        // nothing may write a store while the snapshot is in use.
        hs.push_back({e.id_memo->second, &fake_state_ref(h)});
    }
    if (!self) {
        // A host outside the table sees the others and itself.
        self = hs.size();
        // An unregistered host gets no memo; its id is read afresh on every call.
        hs.push_back({nodeid_of(*db), &fake_state_ref(*db)});
    }
    // self is the deciding host's position in the table, or the last slot when the host was
    // appended.
    return {std::move(hs), *self};
}

void Engine::write(const Quorum_model::log_lines& lines) const {
    // A decision logs a line per host: one write for all of them.
    Debug::output_log_lines(shared_.log.name(), Syslog::level::debug, "debug", lines);
}

awaitable<void> Engine::apply_effect(Db::handle db, Quorum_model::effect e) {
    // A configuration too old to keep running stops the engine as a forced stop does.
    if (e == Quorum_model::effect::force_stop) {
        co_await stop(true, db);
        co_return;
    }
    // Every other effect is a pure transformation of the state, applied in the host's own
    // transaction.
    co_await mutate_state(db, [e](local_config s) { return Quorum_model::apply(std::move(s), e); });
}

awaitable<Quorum_model::quorum_decision> Engine::check_quorum(Db::handle db) {
    auto [hs, self] = snapshot(db);
    Quorum_model::log_lines lines;
    Quorum_model::quorum_decision d;
    // The model fills lines as it decides, and they are written before the exception propagates,
    // so a failing decision still leaves its trace.
    try {
        d = Quorum_model::check_quorum(hs, self, lines);
    } catch (...) {
        write(lines);
        throw;
    }
    write(lines);
    // The effect is applied only after the snapshot has been used up, because applying it writes a
    // store the snapshot points into.
    co_await apply_effect(db, d.effect);
    // Callers get the decision even when its effect was a forced stop.
    co_return d;
}

awaitable<bool> Engine::need_to_fence(Db::handle db) {
    auto [hs, self] = snapshot(db);
    Quorum_model::log_lines lines;
    Quorum_model::fence_decision d;
    try {
        d = Quorum_model::need_to_fence(hs, self, lines);
    } catch (...) {
        write(lines);
        throw;
    }
    write(lines);
    // When a fence decision carries no quorum check, the host's state is left as it is.
    if (d.quorum)
        co_await apply_effect(db, d.quorum->effect);
    co_return d.fence;
}

// ---- the engine ---------------------------------------------------------------------------------

awaitable<std::optional<Engine::cluster_config>> Engine::get_live_cluster_config(Db::handle db) {
    // As with the real engine, a stopped engine has no live configuration to read (the state
    // keeps it for the next start and for the quorum model).
    const local_config& s = fake_state_ref(*db);
    co_return running(s) ? s.live_config : std::nullopt;
}

awaitable<std::optional<Engine::cluster_config>> Engine::get_next_cluster_config(Db::handle db) {
    // The next configuration is returned whether or not the engine runs.
    co_return fake_state_ref(*db).next_config;
}

awaitable<void> Engine::set_cluster_config(Db::handle db, config_for_host config) {
    co_await mutate_state(db, [config](local_config s) {
        // A present config stores only its first part, as next, and the live config is untouched
        // until start or reload; an absent config clears both.
        if (config) {
            s.next_config = config->first;
        } else {
            s.live_config.reset();
            s.next_config.reset();
        }
        return s;
    });
}

awaitable<void> Engine::start(Db::handle db) {
    co_await mutate_state(db, [](local_config s) {
        // As with the real engine, a start of a running engine leaves it on the configuration it
        // runs: only a reload makes it take up what was written since.
        if (!running(s))
            s.live_config = s.next_config;
        // Start always enters Waiting_for_quorum and joins the lock space; the quorum check that
        // follows may move the host to Has_quorum or force a stop.
        s.state = corosync_state::Waiting_for_quorum;
        s.in_dlm_lockspace = true;
        return s;
    });
    shared_.log.debug("%s: now waiting for quorum", get_name(*db));
    // The decision itself is discarded here; only its effect on this host's state matters.
    co_await check_quorum(db);
}

awaitable<void> Engine::stop(bool force, Db::handle db) {
    shared_.log.debug("%s: Called stop with force=%s. Now not running", get_name(*db),
                      force ? "true" : "false");
    // force only changes the log line: forced and normal stops both leave the engine Not_running
    // and out of the lock space, and both keep its configurations.
    co_await mutate_state(db, [](local_config s) {
        s.state = corosync_state::Not_running;
        s.in_dlm_lockspace = false;
        return s;
    });
}

awaitable<void> Engine::stop_cluster_lock(Db::handle db) {
    shared_.log.debug("Called stop_cluster_lock on %s", get_name(*db));
    // Only leaves the lock space; the running state is unchanged.
    co_await mutate_state(db, [](local_config s) {
        s.in_dlm_lockspace = false;
        return s;
    });
}

awaitable<void> Engine::reload(Db::handle db) {
    auto [hs, self] = snapshot(db);
    Quorum_model::log_lines lines;
    std::vector<size_t> visible;
    try {
        visible = Quorum_model::visible_hosts(hs, self, lines);
    } catch (...) {
        write(lines);
        throw;
    }
    write(lines);
    // The snapshot's order is the table's; a host outside it is the deciding one.
    std::vector<Db::handle> dbs = get_host_dbs();
    if (self == dbs.size())
        dbs.push_back(db);
    // Each visible host, which may include this one, takes its next configuration as live in its
    // own transaction. If a write throws partway through, the hosts already done stay updated.
    for (size_t i : visible) {
        Db::handle h = dbs.at(i);
        co_await mutate_state(h, [](local_config s) {
            s.live_config = s.next_config;
            return s;
        });
    }
}

awaitable<Rpc::response> Engine::rpcfn(Db::handle db, address addr, Rpc::call call) {
    auto it = shared_.routes.find(addr.ipv4);
    if (it == shared_.routes.end()) {
        shared_.log.debug("destination node %s has not called start_remote_api", addr.ipv4);
        throw Unixext::Unix_error(ECONNREFUSED, "rpc", "");
    }
    // The route may go while the call runs: keep a copy.
    Remote_fn route = it->second;
    std::string caller = get_name(*db);
    // The callee is told the caller's engine name and the address as it was dialled.
    auto pending = route(std::move(caller), std::move(addr), std::move(call));
    Rpc::response r = co_await std::move(pending);
    co_return r;
}

awaitable<std::string> Engine::generate_authkey() {
    // Every value in the range has at most 19 digits, so padding gives a fixed length; for
    // example, a draw of 42 becomes "0000000000000000042".
    std::uniform_int_distribution<int64_t> draw(0, std::numeric_limits<int64_t>::max() - 1);
    co_return fmt::format("{:019d}", draw(shared_.rng));
}

awaitable<bool> Engine::is_running(Db::handle db) { co_return running(fake_state_ref(*db)); }

awaitable<bool> Engine::is_quorate(Db::handle db) {
    // Runs a full quorum check, so asking whether the host is quorate can change its state, for
    // example by forcing a stop.
    Quorum_model::quorum_decision d = co_await check_quorum(db);
    co_return d.quorate;
}

awaitable<void> Engine::record_boot(Db::handle db) {
    co_await mutate_state(db, [](local_config s) {
        // Each boot adds one to the count and clears has_ever_seen_quorum.
        s.num_times_booted += 1;
        s.has_ever_seen_quorum = false;
        return s;
    });
}

awaitable<int64_t> Engine::get_num_times_booted(Db::handle db) {
    co_return fake_state_ref(*db).num_times_booted;
}

awaitable<void> Engine::with_cluster_lock(Db::handle db, Action action) {
    auto [hs, self] = snapshot(db);
    Quorum_model::log_lines lines;
    Quorum_model::lock_decision d;
    try {
        d = Quorum_model::with_cluster_lock(hs, self, lines);
    } catch (...) {
        write(lines);
        throw;
    }
    write(lines);
    co_await apply_effect(db, d.quorum.effect);
    // The decision's effect is applied even when the lock is refused; a refusal surfaces as ENOENT
    // from dlm_open_lockspace.
    if (!d.granted)
        throw Unixext::Unix_error(ENOENT, "dlm_open_lockspace", "");
    // One mutex serves every host of the lab, so actions run one at a time across hosts; the guard
    // releases it when the action finishes or throws.
    async::Mutex::Guard guard = co_await shared_.cluster_lock.lock();
    co_await action();
}

awaitable<void> Engine::sleep(double seconds) {
    // Engine seconds are milliseconds.
    co_await async::sleep(Scaled_wait::real_duration("The engine's sleep", seconds));
}

awaitable<void> Engine::check_fistpoint(Db::handle db, Fist::t point) {
    const std::string name = get_name(*db);
    const std::string text = Fist::to_string(point);
    shared_.log.debug("%s: checking whether fistpoint '%s' is armed...", name, text);
    shared_.log.debug("%s: fistpoint states:", name);
    shared_.fistpoints.dump_fistpoint_states(name);
    // Points are looked up by the host's engine name. A point absent from the list is an error,
    // while a present point with an empty signal is simply not armed.
    const Fake_signaller::fistpoints& points = shared_.fistpoints.get_fistpoints(name);
    Fake_signaller::signal_ptr armed;
    bool found = false;
    // If the point appears more than once, the last entry wins.
    for (const auto& [p, s] : points)
        if (p == point) {
            found = true;
            armed = s;
        }
    if (!found)
        throw std::runtime_error(name + ": could not find status of fistpoint " + text);
    if (!armed) {
        shared_.log.debug("%s: fistpoint %s is not armed", name, text);
        co_return;
    }
    shared_.log.debug("%s: fistpoint is armed; signalling we've reached fistpoint %s", name, text);
    // The host announces the point and then waits until the other side signals completion; the
    // driver's FistPoint batch is what sends that signal.
    Fake_signaller::signal_fistpoint_reached(armed);
    shared_.log.debug("%s: now waiting for resume after fistpoint %s", name, text);
    co_await Fake_signaller::wait_fistpoint_completed(armed);
    shared_.log.debug("%s: received resume signal for fistpoint %s", name, text);
}

} // namespace Corosync_fake
