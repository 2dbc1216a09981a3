#pragma once
// Impl_corosync::Core: the daemon's whole operation logic for one host, written once over the
// Engine interface. velkard makes one over the real engine; the test daemon one per simulated
// host. A core never includes anything of either engine.
//
// What a core holds: the engine; the local-API mutex (every local operation but "diagnostics"
// runs holding it); the start-up flag (false until start-up recovery has finished); the stop
// condition (broadcast by every engine stop); the control of the host-to-host listener; and the
// operation time limit every call to another host runs under (five times it for a local call and
// for "eject").
//
// The store's sections order the engine's writes and stops: set_cluster_config, start and
// reload run holding the store's config mutex; stop, stop_cluster_lock and with_cluster_lock
// holding its in-use mutex. The core makes every such call through its own wrappers, so no
// operation can forget the lock.
//
// The local and remote dispatchers are generated from the declarations of the local API "Local"
// and the host-to-host API "Remote Cluster"; each method is bound to one handler below. The
// entry serves local calls through wrap_rpc(wrap_local_rpc(...)) and remote ones through
// wrap_rpc, so every failure reaches the caller as InternalError with its printed form.
//
// Lifetime: the core and every store it serves must outlive the tasks it starts (the listener,
// the calls to other hosts that a time-out has abandoned).

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/condition.hpp"
#include "async/mutex.hpp"
#include "cluster/config_rules.hpp"
#include "cluster/engine.hpp"
#include "cluster/impl_corosync_errors.hpp"
#include "cluster/server_control.hpp"
#include "host/db.hpp"
#include "interfaces/cluster_interface.hpp"
#include "rpc/idl.hpp"
#include "rpc/rpc_async.hpp"

namespace Impl_corosync {

template <class T>
using awaitable = boost::asio::awaitable<T>;
using Cluster_interface::addresslist;
using Cluster_interface::all_members;
using Cluster_interface::cluster_config_and_all_members;
using Cluster_interface::error;
using Cluster_interface::init_config;
using Cluster_interface::nodeid;
using Cluster_interface::unit;
template <class R>
using result = Idl::result<R, error>;

class Core {
public:
    struct Limits {
        // The operation time limit: each call to another host runs under it, "eject" and every
        // local call under five times it.
        std::chrono::steady_clock::duration operation;
        // The bound on a distribution's pre-reload hook with its reload fault point.
        std::chrono::steady_clock::duration pre_reload = std::chrono::milliseconds(2500);
        // The limits derived from the fencing settings of this process.
        static Limits from_fencing();
    };

    // Listener tasks run on `ex` (the program's event loop).
    Core(Engine& engine, boost::asio::any_io_executor ex, Limits limits = Limits::from_fencing());
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // The dispatchers of the two APIs over one store.
    Rpc_async::Dispatch local_server(Db::handle db);
    Rpc_async::Dispatch remote_server(Db::handle db);
    // One local call under five times the operation limit, counted from the dispatch (the wait
    // for the local-API mutex counts). At the limit the call is cancelled and fails.
    awaitable<Rpc::response> wrap_local_rpc(Rpc_async::Dispatch dispatch, Rpc::call call);

    Server_control& server_control() { return server_control_; }
    // Stops and drains the listener task: await it before the core is destroyed.
    awaitable<void> shutdown() { return server_control_.shutdown(); }
    // A termination signal: logs it and stops the listener's accept loop; the listener stays
    // current until stop_current. The entry wires the process's signals to this.
    void on_signal(int signal);

    bool startup_finished() const { return startup_finished_; }
    void set_startup_finished() { startup_finished_ = true; }
    async::Condition& stop_condition() { return stop_condition_; }
    const Limits& limits() const { return limits_; }
    // New limits, for the operations and calls that start from now on (those under way keep
    // theirs).
    void set_limits(const Limits& limits) { limits_ = limits; }

    // ---- local operations -----------------------------------------------------------------
    awaitable<result<std::string>> create(Db::handle db, std::string dbg, init_config init);
    awaitable<result<unit>> destroy(Db::handle db, std::string dbg);
    awaitable<result<unit>> join(Db::handle db, std::string dbg, std::string token,
                                 Cluster_interface::address new_member, addresslist existing);
    awaitable<result<Cluster_interface::diagnostics>> diagnostics(Db::handle db, std::string dbg);
    // Leave, disable and clean shutdown: another enabled member ejects this host
    // (impl_corosync_leave.cpp).
    awaitable<result<unit>> leave(Db::handle db, std::string dbg);
    awaitable<result<unit>> disable(Db::handle db, std::string dbg);
    // The disable itself, without the local-API mutex: a stopped engine, or the last enabled
    // member, stops here with the configuration unchanged; otherwise another member ejects this
    // host, which stays a known member. Fails as retry_eject does.
    awaitable<void> perform_disable(Db::handle db, std::string dbg);
    // "disable" with dbg "clean-shutdown": retries perform_disable once a second until the stop
    // condition is broadcast; the retrying ends with the call, whichever way the call ends.
    awaitable<void> clean_shutdown(Db::handle db, std::string dbg);

    // ---- taking part again: enable, rejoin, start-up recovery ----------------------------
    // Records this host's (possibly new) address in the store, then enable_inner once.
    awaitable<result<unit>> enable(Db::handle db, std::string dbg, init_config init);
    // From the store alone: nothing on a first boot, recover when a change is pending while the
    // engine is stopped (never start on a proposal not yet validated; a running engine with one
    // pending is in a distribution that ends it), resume the engine when this host is still
    // enabled, else rejoin through another member. Each attempt reads the store as it is then;
    // it ends with the engine running, or fails. With `retry`, a failed attempt is retried every
    // 2 s without end; with `locking`, each attempt holds the local-API mutex.
    awaitable<void> enable_inner(bool retry, bool locking, Db::handle db, std::string dbg);
    // The resume of a host its stored configuration still enables: starts the engine with
    // `config` (a running one goes on with what it runs). An engine that stops at once (a member
    // it sees runs a newer configuration) is brought back through a member (rejoin_inner); fails,
    // saying so, when that does not work.
    awaitable<void> resume(Db::handle db, cluster_config config, std::string dbg);
    // Asks the other known members in turn to enable this host again, stores their answer and
    // brings the engine to the configuration answered (run_cluster_config); when every member
    // answered that it cannot take the cluster lock, falls back to fall_back_alone. Fails when
    // this host is not running in the cluster at the end.
    awaitable<void> rejoin_inner(Db::handle db, std::string dbg);
    // The local fallback of rejoin_inner: its gates, in order, and what each refusal leaves
    // behind, are in impl_corosync_fallback.cpp.
    awaitable<void> fall_back_alone(Db::handle db, std::string dbg, std::string token,
                                    Cluster_interface::node me,
                                    std::vector<Cluster_interface::node> others);
    // Asks each of `others` whether its engine runs ("ping"): nothing when every one answers
    // that it does not, else why not (which run, or which could not tell).
    awaitable<std::optional<std::string>> someone_runs(Db::handle db, std::string dbg,
                                                       std::string token,
                                                       std::vector<Cluster_interface::node> others);
    // Brings this host's engine to `config`, a configuration the cluster runs: starts it when it
    // is stopped; writes its files when it runs `config` already (or one it cannot read back);
    // restarts it on `config` when it runs another one (a start leaves a running engine on the
    // configuration it runs). Fails when the engine, started, stops at once (a member it sees
    // runs a newer configuration).
    awaitable<void> run_cluster_config(Db::handle db, cluster_config config);
    // Whether a change is pending on this host: a distribution invalidated its configuration
    // and has not validated or aborted it yet.
    static bool change_pending(const Db::t& db);
    // The recovery from a pending change: the configuration before the change is stored without
    // this host (and written to the engine's files), and the host rejoins through a member.
    // Fails with Not_found_in_db when no change is pending.
    awaitable<void> recover(Db::handle db, std::string dbg);
    // The core's start-up: records the boot, recovers from an interrupted distribution, or runs
    // enable_inner with retries; sets the start-up flag when it ends without failure.
    awaitable<void> on_startup(Db::handle db);

    // ---- correcting the membership by hand -------------------------------------------------
    // On a host that is not enabled: adds addresses to the member list (id 0 when new).
    awaitable<result<unit>> declare_changed_addrs(Db::handle db, std::string dbg,
                                                  addresslist changed);
    // Removes the addresses from the configuration and the member list and distributes the
    // result to the remaining enabled members, without the cluster lock.
    awaitable<result<unit>> declare_dead(Db::handle db, std::string dbg, addresslist dead);

    // ---- host-to-host handlers (after the gatekeeping) ------------------------------------
    awaitable<result<unit>> remote_config(Db::handle db, cluster_config_and_all_members cm,
                                          bool start);
    awaitable<result<unit>> remote_ping(Db::handle db);
    awaitable<result<unit>> remote_stop(Db::handle db);
    awaitable<result<unit>> remote_self_test(Db::handle db, std::string dbg, std::string token);
    awaitable<result<unit>> remote_config_invalidate(Db::handle db,
                                                     cluster_config_and_all_members cm);
    awaitable<result<unit>> remote_config_validate(Db::handle db);
    awaitable<result<unit>> remote_config_abort(Db::handle db);

    // ---- shared operations ----------------------------------------------------------------
    // Starts the engine on this host with `config` (writes it first when the engine is not
    // running).
    awaitable<void> start(Db::handle db, cluster_config config);
    // Wakes the stop waiters, stops the engine, wipes its configuration, stops the listener.
    awaitable<void> stop(bool force, Db::handle db);
    // Whether this host's node id is among the enabled members.
    awaitable<bool> is_enabled(Db::handle db);

    // ---- distribution and the membership handlers -----------------------------------------
    // An action run around the engine reload of a distribution.
    using Hook = std::function<awaitable<void>()>;
    // Brings every member to `next` through the phases ping, invalidate (rolled back by a
    // best-effort abort when it fails anywhere), validate (to the new enabled members), the
    // pre-reload hook (bounded, failures only warned), the engine reload here and the post-reload
    // hook. Fails with Rpc::Failure "<phase> failed (leaving cluster consistent)" while nothing
    // changed, with FailureUnclean "<phase> failed (leaving cluster invalid)" once some members
    // may hold `next`.
    awaitable<void> distribute_state(Db::handle db, std::string dbg, std::string token,
                                     cluster_config_and_all_members next, Hook pre_reload,
                                     Hook post_reload,
                                     std::vector<Cluster_interface::address> hosts);
    // What a hand-over got from its hosts.
    struct Hand_over {
        // Every host took `next` (a failed validate is only warned).
        bool taken = false;
        // "IPv4(a): its answer; ..." for the hosts that refused the invalidate, and for those
        // whose call failed.
        std::string refused, unanswered;
        // A refusal said that its host has seen the cluster go on (it holds a configuration as
        // new as `next`, or a change pending): Invalidate_refusals::cluster_went_on.
        bool went_on = false;
        // Not taken, and the abort failed on some host: what those hosts answered it.
        std::string abort_failed;
    };
    // Brings hosts whose engines are stopped to `next` without ping and reload: invalidate, then
    // validate. When the invalidate fails anywhere, a best-effort abort goes to every host that
    // did not refuse it before changing anything; its failure is reported in `abort_failed`.
    awaitable<Hand_over> hand_over(Db::handle db, std::string dbg, std::string token,
                                   cluster_config_and_all_members next,
                                   std::vector<Cluster_interface::address> hosts);
    // "join" and "rejoin" from another host (run under the cluster lock by the gatekeeping).
    awaitable<result<cluster_config_and_all_members>>
    remote_join(Db::handle db, std::string dbg, std::string token,
                Cluster_interface::address newcomer);
    awaitable<result<cluster_config_and_all_members>>
    remote_rejoin(Db::handle db, std::string dbg, std::string token, nodeid id,
                  Cluster_interface::address newcomer);
    // "eject" from another host (under the cluster lock): takes `id` out of the enabled members,
    // with `remove` also out of the known nodes, and distributes that (impl_corosync_eject.cpp).
    awaitable<result<unit>> remote_eject(Db::handle db, std::string dbg, std::string token,
                                         bool remove, nodeid id);
    // Nothing when this host's engine runs `config` or is stopped (what it would run is not
    // known), else why it does not run it: a configuration this host hands out as the cluster's
    // must be the one its engine runs.
    awaitable<std::optional<std::string>> runs_other_than(Db::handle db, cluster_config config);
    // Stores `cm` on the newcomer and starts its engine ("config" with start = true).
    awaitable<void> run_remote_config(Db::handle db, std::string dbg, std::string token,
                                      Cluster_interface::address newcomer,
                                      cluster_config_and_all_members cm);

    // ---- calls to other members -----------------------------------------------------------
    // A transport to `addr` through the engine, each call under the operation limit times
    // `multiplier`.
    Rpc_async::Transport rpc_node(Db::handle db, Cluster_interface::address addr,
                                  int multiplier = 1);
    template <class T>
    using attempt = std::function<awaitable<result<T>>(const Cluster_interface::address&)>;
    // Tries `f` on each member in turn; the first success, or the error list (the nothing-found
    // marker first, then one error per member tried, the last one first).
    template <class T>
    awaitable<Idl::result<T, std::vector<error>>>
    find_first_success(attempt<T> f, std::vector<Cluster_interface::address> members);
    // Asks each candidate in turn to eject this host; fails when none did.
    awaitable<void> retry_eject(Db::handle db, std::string dbg, std::string token, bool remove,
                                nodeid me, std::vector<Cluster_interface::node> candidates);

    // ---- the engine through the store's sections ------------------------------------------
    awaitable<void> engine_set_cluster_config(Db::handle db, Engine::config_for_host config);
    awaitable<void> engine_start(Db::handle db);
    awaitable<void> engine_reload(Db::handle db);
    awaitable<void> engine_stop(bool force, Db::handle db);
    awaitable<void> engine_stop_cluster_lock(Db::handle db);
    awaitable<void> engine_with_cluster_lock(Db::handle db, Engine::Action action);
    Engine& engine() { return engine_; }

    // ---- frame ----------------------------------------------------------------------------
    // The prologue of every API operation: "[dbg] in API call at <where>".
    static void enter_api(const std::string& dbg,
                          std::source_location where = std::source_location::current());
    // The prologue, then the local-API mutex (the line is logged before the wait).
    awaitable<async::Mutex::Guard>
    enter_local(std::string dbg, std::source_location where = std::source_location::current());
    // The action, holding the local-API mutex when `with_mutex`.
    template <class F>
    auto maybe_with_mutex(bool with_mutex, F action) -> decltype(action());
    // Runs `action` under the operation time limit times `multiplier`; at the limit it is
    // cancelled, "Operation timed out after %.3fs" is logged and the call fails.
    template <class T>
    awaitable<T> with_timeout(int multiplier, std::function<awaitable<T>()> action);

    async::Mutex& local_mutex() { return local_mutex_; }

private:
    enum class Flavour { cluster_lock, nested_rpc, none };
    template <class R>
    awaitable<result<R>> remote_wrapper(Db::handle db, std::string dbg, std::string token,
                                        Flavour flavour, std::function<awaitable<result<R>>()> body,
                                        std::source_location where);
    // Nothing when `presented` is the stored token, else InternalError "Invalid token"; a store
    // without a token fails with Not_found_in_db.
    static std::optional<error> check_token(const Db::t& db, const std::string& presented);
    // Nothing when this host is a member of the cluster its token belongs to: it stores a
    // configuration and a member list that lists its own address. Else the non-member refusal:
    // a host that holds only the token (a join that never completed) or that the cluster has
    // dropped serves no membership change, and does not pass for a member whose lock is down.
    static std::optional<error> check_member(const Db::t& db);
    template <class R>
    awaitable<result<R>> remote_with_cluster_lock(Db::handle db,
                                                  std::function<awaitable<result<R>>()> body);

    Engine& engine_;
    Limits limits_;
    async::Mutex local_mutex_;
    bool startup_finished_ = false;
    async::Condition stop_condition_;
    Server_control server_control_;
};

// The store of the daemon's start-up self-test: memory-only, holding a freshly drawn random token.
// The self-test serves the remote API over it (remote_server), so it never reads or writes the
// real store, and no built-in test token exists that a real server could be made to accept.
Db::handle self_test_store();

// The location text of the "in API call at" line: "file:line".
std::string location_text(const std::source_location& where);

} // namespace Impl_corosync

#include "cluster/impl_corosync_impl.hpp"
