// Coming back into a running cluster: the rejoin through another member, and the core's start-up
// (boot record, recovery from a distribution interrupted on this host, else the enable decision).
#include <algorithm>

#include "cluster/impl_corosync.hpp"
#include "cluster/impl_corosync_state.hpp"
#include "interfaces/remote_api.hpp"

namespace Impl_corosync {

using Cluster_interface::internal_error;
using Cluster_interface::printaddr;

awaitable<std::optional<std::string>>
Core::someone_runs(Db::handle db, std::string dbg, std::string token, std::vector<node> others) {
    const auto& api = Remote_interface::remote_api();
    Rpc_async::GenClient client;
    client.implement(api.interface);
    const error stopped = internal_error("corosync is not running");
    std::vector<std::string> running, unknown;
    for (const auto& n : others) {
        std::optional<result<unit>> answer;
        std::exception_ptr failure;
        try {
            awaitable<result<unit>> pending =
                client.call(rpc_node(db, n.addr), api.ping, dbg, token);
            result<unit> r = co_await std::move(pending);
            answer.emplace(std::move(r));
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure && is_cancellation(failure))
            std::rethrow_exception(failure);
        if (answer && answer->ok())
            running.push_back(printaddr(n.addr));
        else if (failure || !(answer->error() == stopped))
            unknown.push_back(
                printaddr(n.addr) + " (" +
                (failure ? string_of_exn(failure) : string_of_errors({answer->error()})) + ")");
    }
    auto joined = [](const std::vector<std::string>& v) {
        std::string s;
        for (const auto& x : v)
            s += (s.empty() ? "" : ", ") + x;
        return s;
    };
    if (!running.empty())
        co_return "the engine of " + joined(running) + " runs";
    if (!unknown.empty())
        co_return "whether the engine of " + joined(unknown) + " runs is not known";
    co_return std::nullopt;
}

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
        // one that found it still enabled answered without.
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
    // Every member answered, but none could take the cluster lock. Only a host that declared the
    // missing members dead while its own engine was down may start the cluster again on its own,
    // and only when no member it knows runs: a running member may be out of the lockspace (its
    // leave failed) or in a minority while the others hold the lock, and the cluster runs on.
    impl_log().debug("rejoin_inner: all other nodes contactable but unable to rejoin us");
    if (!declared_someone_dead_of_db(*db)) {
        impl_log().debug("rejoin_inner: didn't declare someone dead, so fail");
        throw Rpc::Failure("error: didn't dsd");
    }
    if (std::optional<std::string> why = co_await someone_runs(db, dbg, token, others)) {
        impl_log().debug("rejoin_inner: %s, so not starting on our own", *why);
        throw Rpc::Failure("error: no member could take the cluster lock, but " + *why +
                           ": not starting this host on its own beside it");
    }
    impl_log().debug("rejoin_inner: this host had declared someone dead, so start corosync "
                     "locally with enabled_members=me");
    auto raise = [](Db::handle h) -> awaitable<int64_t> { co_return next_config_version(*h); };
    const int64_t version = co_await Db::with_transaction(db, raise);
    cluster_config alone = cluster_config_of_db(*db);
    alone.enabled_members.insert(alone.enabled_members.begin(), node{me, my_id});
    alone.config_version = version;
    // None runs, but one may have seen what this host has not: a change made after its
    // declaration, members it never heard of. Each is handed the configuration this host starts
    // with, and refuses it when it holds one as new; then this host does not start.
    std::vector<address> stopped;
    for (const auto& n : others)
        stopped.push_back(n.addr);
    std::exception_ptr refused;
    try {
        co_await hand_over(db, dbg, token, cluster_config_and_all_members{alone, members},
                           std::move(stopped));
    } catch (...) {
        refused = std::current_exception();
    }
    if (refused) {
        if (is_cancellation(refused))
            std::rethrow_exception(refused);
        impl_log().debug("rejoin_inner: a member refused this host's configuration, so not "
                         "starting on our own");
        throw Rpc::Failure("error: no member could take the cluster lock and none runs, but not "
                           "every member took this host's configuration (one holds one as new, "
                           "or could not be reached): not starting this host on its own: " +
                           string_of_exn(refused));
    }
    auto save = [&](Db::handle h) {
        cluster_config_to_db(*h, alone);
        declared_someone_dead_to_db(*h, false);
        return ready();
    };
    co_await Db::with_transaction(db, save);
    impl_log().debug("rejoin_inner: start corosync");
    co_await start(db, alone);
}

awaitable<void> Core::on_startup(Db::handle db) {
    impl_log().debug("on_startup: recording boot");
    co_await engine_.record_boot(db);
    impl_log().debug("on_startup: checking whether config is valid");
    std::exception_ptr missing;
    try {
        // A saved old configuration: a distribution invalidated this host's configuration and
        // never validated or aborted it. Go back to the old one without this host enabled, and
        // ask the others to enable it again. There is no retry on this path: when every member
        // lost power mid-distribution, none can take the cluster lock and each recovery fails;
        // the operator's declare-dead is the way out.
        const cluster_config old_config = old_cluster_config_of_db(*db);
        impl_log().warn("on_startup: cluster state is invalid, disabling this node");
        const address me = selfmember_of_db(*db);
        cluster_config repaired = old_config;
        std::erase_if(repaired.enabled_members, [&me](const node& n) { return n.addr == me; });
        auto save = [&repaired](Db::handle h) {
            cluster_config_to_db(*h, repaired);
            nuke_old_cluster_config(*h);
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
        co_await rejoin_inner(db, "on_startup");
        const cluster_config config = cluster_config_of_db(*db);
        // An engine that still runs keeps its own configuration on a start: it takes the one the
        // cluster answered from its files.
        const bool running = co_await engine_.is_running(db);
        if (running)
            co_await engine_set_cluster_config(db, Engine::config_for_host{std::pair{config, me}});
        co_await start(db, config);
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
