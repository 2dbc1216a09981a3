#pragma once
// Engine: what the operation core drives on one host, and the only way it touches the cluster
// engine (membership and quorum, its configuration files, the fencing and lock services that start
// with it, the cluster-wide lock, the boot record, fault-injection points, waiting, and the
// transport of host-to-host calls).
//
// Two implementations: the real engine of velkard (corosync, sbd and dlm through systemd, HTTPS
// between hosts) and the simulated engine of the test daemon (one per simulated host). The core's
// tests use a scripted engine (cluster/tests/scripted_engine.hpp), and every implementation passes
// the same contract suite (cluster/tests/engine_contract.hpp).
//
// Contract the core relies on (each operation runs on the event loop and may wait; a failure is an
// exception):
//  - get_live_cluster_config: what the running engine uses now; nothing when it is not running or
//    cannot be read.
//  - get_next_cluster_config: what set_cluster_config last wrote; nothing when none is written.
//  - set_cluster_config: with (configuration, this host's address) writes everything the engine
//    needs to run it here, starting or reloading nothing; with nothing removes it. Afterwards
//    get_next_cluster_config gives what was written.
//  - start: starts the engine on the configuration last written; a start of a running engine is
//    normal operation, and leaves it on the configuration it runs (only reload takes up what was
//    written since). Its normal end means the engine runs.
//  - stop(force): stops the engine (force: hard stop). Afterwards is_running is false.
//  - stop_cluster_lock: leaves this host's part of the cluster-wide lock service.
//  - reload: the running engine adopts the configuration last written, without a restart.
//  - rpcfn: one host-to-host call to the host at `addr`, giving its response. Every failure to
//    carry the call (refused, unreachable, reset, closed, TLS) is a system error
//    (Unixext::Unix_error, ECONNREFUSED for a refused connection). It puts no time limit of its
//    own below its callers' (five times the operation limit at most).
//  - generate_authkey: fresh random key bytes (raw, not encoded).
//  - is_running, is_quorate, record_boot, get_num_times_booted: as named.
//  - with_cluster_lock: runs `action` once while this host holds the cluster-wide lock, releases
//    the lock when it ends and passes its failure on. A lockspace that cannot be opened fails with
//    Unixext::Unix_error whose call is "dlm_open_lockspace".
//  - sleep: waits `seconds` (an implementation may scale its clock).
//  - check_fistpoint: returns at once when the point is not armed; when armed, reports it reached
//    and returns when the test side lets the operation go on.
// is_running, both configuration reads, get_num_times_booted, is_quorate, rpcfn, sleep and
// check_fistpoint must be able to run while another operation of the same engine is in progress.
//
// The core takes the store's section locks around six of these (see Impl_corosync::Core); an
// implementation takes none of them itself.
//
// Every operation takes its arguments by value (the store as its shared handle): an awaitable may
// be resumed after the caller's temporaries are gone.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "interfaces/cluster_interface.hpp"
#include "rpc/rpc.hpp"

namespace Db {
class t;
using handle = std::shared_ptr<t>;
} // namespace Db
namespace Fist {
enum class t;
}

class Engine {
public:
    template <class T>
    using awaitable = boost::asio::awaitable<T>;
    using cluster_config = Cluster_interface::cluster_config;
    using address = Cluster_interface::address;
    // A configuration to write, with this host's address; nothing removes the written one.
    using config_for_host = std::optional<std::pair<cluster_config, address>>;
    // The body run under the cluster-wide lock.
    using Action = std::function<awaitable<void>()>;

    Engine() = default;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    virtual ~Engine() = default;

    // In slot order.
    virtual awaitable<std::optional<cluster_config>> get_live_cluster_config(Db::handle db) = 0;
    virtual awaitable<std::optional<cluster_config>> get_next_cluster_config(Db::handle db) = 0;
    virtual awaitable<void> set_cluster_config(Db::handle db, config_for_host config) = 0;
    virtual awaitable<void> start(Db::handle db) = 0;
    virtual awaitable<void> stop(bool force, Db::handle db) = 0;
    virtual awaitable<void> stop_cluster_lock(Db::handle db) = 0;
    virtual awaitable<void> reload(Db::handle db) = 0;
    virtual awaitable<Rpc::response> rpcfn(Db::handle db, address addr, Rpc::call call) = 0;
    virtual awaitable<std::string> generate_authkey() = 0;
    virtual awaitable<bool> is_running(Db::handle db) = 0;
    virtual awaitable<bool> is_quorate(Db::handle db) = 0;
    virtual awaitable<void> record_boot(Db::handle db) = 0;
    virtual awaitable<int64_t> get_num_times_booted(Db::handle db) = 0;
    virtual awaitable<void> with_cluster_lock(Db::handle db, Action action) = 0;
    virtual awaitable<void> sleep(double seconds) = 0;
    virtual awaitable<void> check_fistpoint(Db::handle db, Fist::t point) = 0;
};
