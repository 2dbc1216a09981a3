// Coming back into a running cluster: the rejoin through another member, the recovery from a
// change left pending on this host, bringing the engine to the cluster's configuration, and the
// core's start-up (boot record, recovery, else the enable decision).
#include <algorithm>

#include "cluster/impl_corosync.hpp"
#include "cluster/impl_corosync_state.hpp"
#include "interfaces/remote_api.hpp"

namespace Impl_corosync {

using Cluster_interface::internal_error;
using Cluster_interface::printaddr;

namespace {

// Why `cm`, a member's answer to this host's rejoin, cannot be stored here: nothing when it lists
// `me` (this host's address and node id) in its member list and enables `me`'s id, if at all, at
// `me`'s address. Stored, such an answer would leave this host without a node id of its own.
std::optional<std::string> without_me(const cluster_config_and_all_members& cm, const node& me) {
    const std::string id = std::to_string(me.id);
    const std::string answer =
        "the member's answer (config_version " + std::to_string(cm.first.config_version) + ")";
    const std::string join = "join this host to the cluster again with its address (join)";
    for (const auto& n : cm.first.enabled_members)
        if (n.id == me.id && !(n.addr == me.addr))
            return answer + " enables node id " + id + " at " + printaddr(n.addr) +
                   ", not at this host's address " + printaddr(me.addr) +
                   ": not stored, this host would know no node id of its own. The way back: " +
                   "when " + printaddr(n.addr) + " was this host's own address and no host " +
                   "has it now, declare it dead on a running member (declare-dead); then " + join;
    if (std::none_of(cm.second.begin(), cm.second.end(), [&me](const node& n) { return n == me; }))
        return answer + " does not list this host's address " + printaddr(me.addr) +
               " under its node id " + id +
               ": not stored, this host would know no node id of its own. The way back: " + join;
    return std::nullopt;
}

} // namespace

awaitable<void> Core::rejoin_inner(Db::handle db, std::string dbg) {
    const std::string token = token_of_db(*db);
    const address me = selfmember_of_db(*db);
    const nodeid my_id = Db::get_nodeid_now(*db, me);
    const std::vector<node> members = all_members_of_db(*db);

    std::vector<node> others;
    std::copy_if(members.begin(), members.end(), std::back_inserter(others),
                 [my_id](const node& n) { return n.id != my_id; });
    std::string listed;
    for (const auto& n : others)
        listed += (listed.empty() ? "" : ", ") + printaddr(n.addr);
    impl_log().debug("rejoin_inner: other_nodes are [%s]", listed);
    if (others.empty()) {
        impl_log().debug("rejoin_inner: there were no other nodes, so cannot rejoin");
        throw Rpc::Failure("rejoin: no other known member to rejoin through");
    }

    std::vector<address> addresses;
    for (const auto& n : others)
        addresses.push_back(n.addr);
    attempt<cluster_config_and_all_members> ask = [this, db, dbg, token, me, my_id,
                                                   others](const address& at) {
        // The member list holds one entry per address.
        const auto it = std::find_if(others.begin(), others.end(),
                                     [&at](const node& n) { return n.addr == at; });
        impl_log().debug("attempting Remote.rejoin on node %ld (specifying our id = %ld, our "
                         "address %s)",
                         static_cast<long>(it->id), static_cast<long>(my_id), printaddr(me));
        const auto& api = Remote_interface::remote_api();
        Rpc_async::GenClient client;
        client.implement(api.interface);
        return client.call(rpc_node(db, at), api.rejoin, dbg, token, my_id, me);
    };
    auto found = co_await find_first_success<cluster_config_and_all_members>(std::move(ask),
                                                                             std::move(addresses));
    if (found.ok()) {
        const cluster_config_and_all_members cm = std::move(found).value();
        if (const std::optional<std::string> lost = without_me(cm, node{me, my_id})) {
            impl_log().warn("rejoin_inner: %s", *lost);
            // The cluster does not enable this host at its address: its own configuration stops
            // enabling it too (same version), as a host that has left keeps it.
            auto out = [my_id](Db::handle h) {
                cluster_config c = cluster_config_of_db(*h);
                std::erase_if(c.enabled_members, [my_id](const node& n) { return n.id == my_id; });
                cluster_config_to_db(*h, c);
                return ready();
            };
            co_await Db::with_transaction(db, out);
            throw Rpc::Failure("error: " + *lost);
        }
        impl_log().debug("Node %ld has rejoined", static_cast<long>(my_id));
        auto save = [&cm](Db::handle h) {
            cluster_config_to_db(*h, cm.first);
            all_members_to_db(*h, cm.second);
            // Back in a cluster whose lock service runs: a declare-dead made while this host's
            // engine was stopped has served. Kept, it would let a later rejoin start this host
            // on its own whenever no member can take the lock for a moment (one that leaves
            // has left the lockspace), beside the cluster that runs.
            nuke_declared_someone_dead(*h);
            return ready();
        };
        co_await Db::with_transaction(db, save);
        // A member that enabled this host again has started its engine ("config" with start);
        // one that found it still enabled answered without. Either way the rejoin is done only
        // when the engine runs the configuration answered.
        co_await run_cluster_config(db, cm.first);
        co_return;
    }

    const std::vector<error>& errors = found.error();
    std::string all;
    for (const auto& e : errors)
        all += (all.empty() ? "" : ", ") + string_of_errors({e});
    impl_log().debug("rejoin_inner: find_first_success returned [%s]", all);
    // The first error is the nothing-found marker; one error per member tried follows.
    const std::vector<error> tried(errors.begin() + 1, errors.end());
    const error lockspace_marker = internal_error("Cannot open lockspace");
    const bool all_lockspace = std::all_of(tried.begin(), tried.end(),
                                           [&](const error& e) { return e == lockspace_marker; });
    if (!all_lockspace) {
        impl_log().debug("rejoin_inner: not all nodes reporting dlm error");
        throw Rpc::Failure("error: not all dlm error: " + string_of_errors(tried));
    }
    impl_log().debug("rejoin_inner: all other nodes contactable but unable to rejoin us");
    co_await fall_back_alone(db, dbg, token, node{me, my_id}, others);
}

awaitable<void> Core::run_cluster_config(Db::handle db, cluster_config config) {
    const bool running = co_await engine_.is_running(db);
    if (running) {
        const std::optional<cluster_config> live = co_await engine_.get_live_cluster_config(db);
        const std::optional<std::string> differs =
            live ? differing_field_but_key(config, *live) : std::nullopt;
        if (differs) {
            // A start leaves a running engine on the configuration it runs.
            impl_log().warn("The running engine has another configuration than the cluster's "
                            "(%s differs); restarting it on the cluster's configuration",
                            *differs);
            co_await engine_stop(false, db);
        } else {
            // It runs the cluster's configuration (or one that cannot be read back, which is
            // left as it runs): its files hold the cluster's, for the next reload.
            if (!live)
                impl_log().warn("The running engine's configuration could not be read back; "
                                "leaving it as it runs");
            const address me = selfmember_of_db(*db);
            co_await engine_set_cluster_config(db, Engine::config_for_host{std::pair{config, me}});
            co_await engine_start(db);
            co_return;
        }
    }
    co_await start(db, config);
    const bool up = co_await engine_.is_running(db);
    if (!up)
        throw Rpc::Failure("the engine stopped right after its start with config_version " +
                           std::to_string(config.config_version) +
                           ": a member it sees runs a newer configuration");
}

bool Core::change_pending(const Db::t& db) {
    return Db::find(db, Db::Fields::old_cluster_config).has_value();
}

awaitable<void> Core::recover(Db::handle db, std::string dbg) {
    // A saved old configuration: a distribution invalidated this host's configuration and never
    // validated or aborted it. Go back to the old one without this host enabled, and ask the
    // others to enable it again.
    const cluster_config old_config = old_cluster_config_of_db(*db);
    impl_log().warn("on_startup: cluster state is invalid, disabling this node");
    const address me = selfmember_of_db(*db);
    cluster_config repaired = old_config;
    std::erase_if(repaired.enabled_members, [&me](const node& n) { return n.addr == me; });
    // The proposal's member list stays (it may know members the old one does not, a newcomer
    // that runs by now), but it may leave out hosts that the old configuration enables (a
    // declare-dead, an eject with removal, this host's own among them): their entries come back
    // from the saved list. Otherwise this host would no longer know its node id, or hand a host
    // a configuration that enables it under a member list that does not list it.
    std::vector<node> members = all_members_of_db(*db);
    const std::optional<std::vector<node>> old_members = Db::find(*db, Db::Fields::old_all_members);
    const auto is_me = [&me](const node& n) { return n.addr == me; };
    if (old_members) {
        for (const auto& saved : *old_members) {
            const bool enabled =
                std::any_of(old_config.enabled_members.begin(), old_config.enabled_members.end(),
                            [&saved](const node& n) { return n.id == saved.id; });
            const bool listed =
                std::any_of(members.begin(), members.end(), [&saved](const node& n) {
                    return n.id == saved.id || n.addr == saved.addr;
                });
            if ((enabled || is_me(saved)) && !listed)
                members.push_back(saved);
        }
    }
    auto save = [&repaired, &members](Db::handle h) {
        cluster_config_to_db(*h, repaired);
        nuke_old_cluster_config(*h);
        all_members_to_db(*h, members);
        // The saved member list belongs to the same interrupted distribution: it goes with
        // the saved configuration, or a later abort would restore it.
        nuke_old_all_members(*h);
        // A declare-dead made before the interrupted change no longer describes this store
        // (rebuilt from the configuration before that change): it must not let the rejoin
        // below start this host on its own with it.
        nuke_declared_someone_dead(*h);
        return ready();
    };
    co_await Db::with_transaction(db, save);
    // The engine's files still hold the interrupted change's proposal, which may never have
    // been committed: an engine left running (a fencing restart stops nothing) would take it
    // up at the next reload any member makes. Write back what it ran before the change, as
    // an abort does.
    co_await engine_set_cluster_config(db, Engine::config_for_host{std::pair{old_config, me}});
    // The member that enables this host again starts its engine through "config": this
    // host must be listening for it.
    co_await server_control_.start(me);
    // The rejoin ends with the engine running the configuration the cluster answered.
    co_await rejoin_inner(db, dbg);
}

awaitable<void> Core::on_startup(Db::handle db) {
    impl_log().debug("on_startup: recording boot");
    co_await engine_.record_boot(db);
    impl_log().debug("on_startup: checking whether config is valid");
    std::exception_ptr missing;
    try {
        // There is no retry on this path: when every member lost power mid-distribution, none
        // can take the cluster lock and each recovery fails; the operator's declare-dead is the
        // way out.
        co_await recover(db, "on_startup");
    } catch (const Db::Not_found_in_db&) {
        missing = std::current_exception();
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        if (!is_cancellation(failure))
            impl_log().debug("on_startup: unexpected exception %s", string_of_exn(failure));
        throw;
    }
    if (missing) {
        impl_log().debug("on_startup: cluster state is not invalid, continuing...");
        impl_log().debug("on_startup: attempting to enable");
        co_await enable_inner(true, true, db, "on-startup");
    }
    startup_finished_ = true;
}

} // namespace Impl_corosync
