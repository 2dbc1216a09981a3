// Corosync_fake: the simulated cluster engine of the lab. Every simulated host's operation core
// runs over it; the store handle an operation receives is the host's identity. A host's engine
// state (Corosync_fake_types::local_config) lives in its own memory-only store under
// `fake_state`; what the hosts share (the cluster-wide lock, the route table, the host-store
// table, the fault-point table) lives in one Shared object owned by the lab, never in globals.
//
// Quorum, fencing and the lock grant are the pure decisions of Quorum_model, applied in a store
// transaction of the deciding host. Time is scaled: sleep(s) waits s milliseconds (Scaled_wait).
//
// Single-threaded: everything on the lab's event loop. The engine never holds a store's
// transaction mutex while it waits on anything but that store.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/mutex.hpp"
#include "cluster/engine.hpp"
#include "host/corosync_fake_types.hpp"
#include "host/db.hpp"
#include "lab/fake_signaller.hpp"
#include "lab/quorum_model.hpp"
#include "service/debug.hpp"

namespace Corosync_fake {

using Corosync_fake_types::local_config;

// One in-process host-to-host call: the caller's engine name, the dialled address, the call.
using Remote_fn = std::function<boost::asio::awaitable<Rpc::response>(
    std::string caller, Cluster_interface::address dialled, Rpc::call call)>;

// What all simulated hosts of one lab share.
struct Shared {
    Shared();
    // The simulated cluster-wide lock of every host.
    async::Mutex cluster_lock;
    // Dotted quad to the remote call function of the host serving there.
    std::map<std::string, Remote_fn> routes;
    // A host's store under its current address, and its node id as last read from the store.
    struct Host_db {
        std::string addr;
        Db::handle db;
        // (the store's write count when read, the id): read again once the store is written.
        mutable std::optional<std::pair<std::uint64_t, std::optional<Cluster_interface::nodeid>>>
            id_memo;
    };
    // Every host's store, in registration order.
    std::vector<Host_db> host_dbs;
    Fake_signaller::table fistpoints;
    std::mt19937_64 rng;
    const Debug::Logger log{"corosync"};
    const Debug::Logger signaller_log{"fake_signaller"};
};

class Engine : public ::Engine {
public:
    explicit Engine(Shared& shared) : shared_(shared) {}

    // ---- tables ---------------------------------------------------------------------------------
    void add_rpc(const Cluster_interface::address& a, Remote_fn f);
    void remove_rpc(const Cluster_interface::address& a);
    void register_host_db(const Cluster_interface::address& a, Db::handle db);
    void forget_host_db(const Cluster_interface::address& a);
    std::vector<Db::handle> get_host_dbs() const;

    // ---- per-host state -------------------------------------------------------------------------
    static local_config get_fake_state(const Db::t& db);
    // The state where the store keeps it (a shared default when it has none); valid until the
    // store is next written.
    static const local_config& fake_state_ref(const Db::t& db);
    // Reads, applies `f` and writes the state in one transaction of the host's store.
    static awaitable<void> mutate_state(Db::handle db, std::function<local_config(local_config)> f);
    static std::string get_name(const Db::t& db) { return fake_state_ref(db).name; }
    static awaitable<void> set_name(Db::handle db, std::string name);
    static awaitable<void> set_addr(Db::handle db, Cluster_interface::address a);
    static awaitable<void> set_network_partition(Db::handle db, long partition);

    // The snapshot the quorum model decides on, and the deciding host's index in it. It refers to
    // the stores' states: use it before anything writes a store.
    std::pair<Quorum_model::host_refs, size_t> snapshot(const Db::handle& db) const;
    // need_to_fence for the host, with the effect of its quorum check.
    awaitable<bool> need_to_fence(Db::handle db);

    // ---- the engine -----------------------------------------------------------------------------
    awaitable<std::optional<cluster_config>> get_live_cluster_config(Db::handle db) override;
    awaitable<std::optional<cluster_config>> get_next_cluster_config(Db::handle db) override;
    awaitable<void> set_cluster_config(Db::handle db, config_for_host config) override;
    awaitable<void> start(Db::handle db) override;
    awaitable<void> stop(bool force, Db::handle db) override;
    awaitable<void> stop_cluster_lock(Db::handle db) override;
    awaitable<void> reload(Db::handle db) override;
    awaitable<Rpc::response> rpcfn(Db::handle db, address addr, Rpc::call call) override;
    // The decimal text of a uniform draw from 0 to 2^63 - 2, zero-padded to 19 digits.
    awaitable<std::string> generate_authkey() override;
    awaitable<bool> is_running(Db::handle db) override;
    awaitable<bool> is_quorate(Db::handle db) override;
    awaitable<void> record_boot(Db::handle db) override;
    awaitable<int64_t> get_num_times_booted(Db::handle db) override;
    awaitable<void> with_cluster_lock(Db::handle db, Action action) override;
    awaitable<void> sleep(double seconds) override;
    awaitable<void> check_fistpoint(Db::handle db, Fist::t point) override;

private:
    // Writes the model's lines at debug level.
    void write(const Quorum_model::log_lines& lines) const;
    // A quorum decision's effect on the deciding host (a forced stop through `stop`).
    awaitable<void> apply_effect(Db::handle db, Quorum_model::effect e);
    // The quorum check with its effect on the host.
    awaitable<Quorum_model::quorum_decision> check_quorum(Db::handle db);

    Shared& shared_;
};

} // namespace Corosync_fake
