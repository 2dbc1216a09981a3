// Taking part in the cluster again: the local "enable" and the decision it shares with start-up.
//
// The decision reads the store alone: an empty member list is a first boot (nothing to do); a
// configuration that still enables this host means the host went down uncleanly, so it resumes
// with that configuration; otherwise it was disabled, and rejoins through another member.
#include <algorithm>

#include "cluster/impl_corosync.hpp"
#include "cluster/impl_corosync_state.hpp"

namespace Impl_corosync {

using Cluster_interface::internal_error;
using Cluster_interface::printaddr;

namespace {

// Every node with id `id` moves to `addr`; order and the other nodes stay.
std::vector<node> update(std::vector<node> nodes, nodeid id, const address& addr) {
    for (auto& n : nodes)
        if (n.id == id)
            n = node{addr, id};
    return nodes;
}

} // namespace

awaitable<void> Core::enable_inner(bool retry, bool locking, Db::handle db, std::string dbg) {
    impl_log().debug("enable_inner: attempting to load DB...");
    std::exception_ptr missing;
    try {
        const address me = selfmember_of_db(*db);
        cluster_config_of_db(*db);
        all_members_of_db(*db);
        // On the address just recorded: an "enable" may come with a new one.
        co_await server_control_.move_to(me);
    } catch (const Db::Not_found_in_db&) {
        missing = std::current_exception();
    }
    if (missing) {
        // A store without a cluster is no failure: this host simply has nothing to take part in.
        impl_log().debug("Couldn't load DB: %s; starting with empty config",
                         string_of_exn(missing));
        co_return;
    }
    for (;;) {
        std::exception_ptr failure;
        try {
            // Every attempt reads the store as it is now: a start-up that retries for long may
            // see a destroy, a leave or another cluster come in between, and must not resume
            // with what the store held at its first attempt.
            namespace F = Db::Fields;
            if (!Db::find(*db, F::cluster_config) || !Db::find(*db, F::all_members)) {
                impl_log().debug("enable_inner: the store holds no cluster any more; nothing "
                                 "to take part in");
                co_return;
            }
            if (all_members_of_db(*db).empty()) {
                impl_log().debug("enable_inner: Looks like this is first-boot");
                co_return;
            }
            if (change_pending(*db)) {
                // A stopped engine with a proposal not yet validated (a change that was
                // interrupted, or another host's hand-over) never runs it: recover, as a start-up
                // does. A running engine with one pending is in someone's distribution, which
                // ends it (validate or abort): the decision below leaves that engine as it runs.
                const bool running = co_await engine_.is_running(db);
                if (!running) {
                    impl_log().debug("enable_inner: a change is pending on this host and its "
                                     "engine is stopped, so recover from it rather than resume");
                    co_await maybe_with_mutex(locking,
                                              [this, db, dbg] { return recover(db, dbg); });
                    co_return;
                }
            }
            const bool enabled = co_await is_enabled(db);
            if (enabled) {
                impl_log().debug("enable_inner: Looks like we suffered from an unclean "
                                 "shutdown, so try resuming where we left off");
                co_await maybe_with_mutex(locking, [this, db, dbg] {
                    return resume(db, cluster_config_of_db(*db), dbg);
                });
            } else {
                impl_log().debug("enable_inner: Looks like we were cleanly shutdown, so try "
                                 "cleanly rejoining");
                co_await maybe_with_mutex(locking,
                                          [this, db, dbg] { return rejoin_inner(db, dbg); });
            }
            co_return;
        } catch (...) {
            failure = std::current_exception();
        }
        // A key found missing once the attempt is under way (this host's node id among them) is
        // a failure like any other: answered as a success, it would leave an "enable" saying ok
        // for a host whose engine does not run.
        if (!retry || is_cancellation(failure))
            std::rethrow_exception(failure);
        impl_log().debug("enable_inner: got an error '%s'; sleeping...", string_of_exn(failure));
        co_await engine_.sleep(2.0);
        impl_log().debug("enable_inner: retrying...");
    }
}

awaitable<void> Core::resume(Db::handle db, cluster_config config, std::string dbg) {
    co_await start(db, config);
    if (declared_someone_dead_of_db(*db)) {
        // Back with the cluster (or stopped by a member that runs a newer configuration): a
        // declare-dead made while the engine was down has served. Kept, it would let a later
        // rejoin start this host on its own beside the cluster.
        auto spent = [](Db::handle h) {
            nuke_declared_someone_dead(*h);
            return ready();
        };
        co_await Db::with_transaction(db, spent);
    }
    const bool running = co_await engine_.is_running(db);
    if (running)
        co_return;
    // Stopped at once: a member it sees runs a newer configuration, so this one is too old to
    // run. Resuming with it again would stop again for good; the cluster's configuration comes
    // from a member, and the rejoin ends with the engine running it.
    const long version = static_cast<long>(config.config_version);
    impl_log().warn("enable_inner: the engine stopped right after its start with config_version "
                    "%ld (a member it sees runs a newer configuration); rejoining through a member",
                    version);
    std::exception_ptr failure;
    try {
        co_await rejoin_inner(db, dbg);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure)
        co_return;
    if (is_cancellation(failure))
        std::rethrow_exception(failure);
    throw Rpc::Failure("the engine stopped right after its start with config_version " +
                       std::to_string(version) +
                       ", too low beside a member that runs a newer configuration, and "
                       "rejoining through a member failed: " +
                       string_of_exn(failure));
}

awaitable<result<unit>> Core::enable(Db::handle db, std::string dbg, init_config init) {
    async::Mutex::Guard guard = co_await enter_local(dbg);
    const address fresh = init.local_ip;
    impl_log().debug("enable: recording IP address %s", printaddr(fresh));
    // The address reaches the engine's configuration: it is checked before anything is stored.
    if (auto refusal = check_address(fresh))
        co_return Idl::return_err(internal_error(*refusal));
    impl_log().debug("enable: checking for local node id");
    std::optional<nodeid> id;
    try {
        id = Db::get_nodeid_now(*db, selfmember_of_db(*db));
    } catch (...) {
        // Whatever the reason, this host has no node id to come back under.
    }
    if (!id) {
        impl_log().debug("enable: we have no node id; failing...");
        co_return Idl::return_err(internal_error("Not a member of a cluster. Try create or join."));
    }
    impl_log().debug("enable: found node id %ld, continuing...", static_cast<long>(*id));
    impl_log().debug("enable: saving new state");
    auto save = [&](Db::handle h) {
        impl_log().debug(
            "enable: Update all_members and enabled_members in case IP address changed");
        cluster_config config = cluster_config_of_db(*h);
        const std::vector<node> members = all_members_of_db(*h);
        selfmember_to_db(*h, fresh);
        config.enabled_members = update(config.enabled_members, *id, fresh);
        cluster_config_to_db(*h, config);
        all_members_to_db(*h, update(members, *id, fresh));
        return ready();
    };
    co_await Db::with_transaction(db, save);
    // The request already holds the local-API mutex.
    co_await enable_inner(false, false, db, dbg);
    co_return unit{};
}

} // namespace Impl_corosync
