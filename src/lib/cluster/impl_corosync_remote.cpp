// The host-to-host side: gatekeeping (token check and lock flavour) and the handlers that act on
// the answering host alone ("config", "ping", "stop", "self-test" and the three phases).
#include <algorithm>

#include "cluster/impl_corosync.hpp"
#include "cluster/impl_corosync_state.hpp"
#include "cluster/invalidate_refusals.hpp"
#include "cluster/remote_screen.hpp"
#include "host/fist.hpp"
#include "interfaces/remote_api.hpp"
#include "stdext/unixext.hpp"

namespace Impl_corosync {

using Cluster_interface::internal_error;
using Cluster_interface::printaddr;

std::optional<error> Core::check_token(const Db::t& db, const std::string& presented) {
    const std::string stored = token_of_db(db);
    if (same_token(stored, presented)) {
        impl_log().debug("verified token");
        return std::nullopt;
    }
    return Remote_screen::invalid_token();
}

std::optional<error> Core::check_member(const Db::t& db) {
    namespace F = Db::Fields;
    const std::optional<address> me = Db::find(db, F::local_member);
    const std::optional<std::vector<node>> members = Db::find(db, F::all_members);
    const bool listed = me && members &&
                        std::any_of(members->begin(), members->end(),
                                    [&me](const node& n) { return n.addr == *me; });
    if (listed && Db::find(db, F::cluster_config))
        return std::nullopt;
    return not_a_member();
}

template <class R>
awaitable<result<R>>
Core::remote_wrapper(Db::handle db, std::string dbg, std::string token, Flavour flavour,
                     std::function<awaitable<result<R>>()> body, std::source_location where) {
    enter_api(dbg, where);
    if (std::optional<error> refused = check_token(*db, token)) {
        // The presented token never reaches the log: only its length does.
        impl_log().debug("%s: token check error (presented token of %zu bytes)",
                         location_text(where), token.size());
        co_return Idl::return_err(std::move(*refused));
    }
    switch (flavour) {
    case Flavour::cluster_lock: {
        // A membership change is served by members only. The check comes before the lock: a
        // host outside the cluster would otherwise answer as a member that cannot take it.
        if (std::optional<error> refused = check_member(*db)) {
            impl_log().debug("%s: not a member of the cluster; refused before the cluster lock",
                             location_text(where));
            co_return Idl::return_err(std::move(*refused));
        }
        result<R> r = co_await remote_with_cluster_lock<R>(db, std::move(body));
        co_return r;
    }
    case Flavour::nested_rpc: {
        async::Mutex::Guard guard = co_await db->m_nested_rpc.lock();
        result<R> r = co_await body();
        co_return r;
    }
    case Flavour::none:
        break;
    }
    result<R> r = co_await body();
    co_return r;
}

template <class R>
awaitable<result<R>> Core::remote_with_cluster_lock(Db::handle db,
                                                    std::function<awaitable<result<R>>()> body) {
    co_await engine_.check_fistpoint(db, Fist::t::Before_remote_cluster_lock);
    // The engine runs the action once; the answer comes back through this slot.
    auto slot = std::make_shared<std::optional<result<R>>>();
    Engine::Action action = [slot, body]() -> awaitable<void> {
        result<R> r = co_await body();
        slot->emplace(std::move(r));
    };
    std::exception_ptr failure;
    try {
        co_await engine_with_cluster_lock(db, std::move(action));
    } catch (const Unixext::Unix_error& e) {
        if (e.call() != "dlm_open_lockspace")
            throw;
        failure = std::current_exception();
        impl_log().debug("Got dlm_open_lockspace error (%s); reraising as dlm_error", e.message());
    }
    if (failure)
        co_return Idl::return_err(internal_error("Cannot open lockspace"));
    if (!*slot)
        throw Rpc::Failure("with_cluster_lock ended without running its action");
    co_return std::move(**slot);
}

template awaitable<result<unit>>
    Core::remote_wrapper<unit>(Db::handle, std::string, std::string, Flavour,
                               std::function<awaitable<result<unit>>()>, std::source_location);
template awaitable<result<cluster_config_and_all_members>>
    Core::remote_wrapper<cluster_config_and_all_members>(
        Db::handle, std::string, std::string, Flavour,
        std::function<awaitable<result<cluster_config_and_all_members>>()>, std::source_location);

namespace {

// Refuses a configuration from another host that must not reach the engine.
std::optional<error> refuse(const cluster_config_and_all_members& cm) {
    if (auto why = check_cluster_config(cm.first, &cm.second))
        return internal_error(*why);
    return std::nullopt;
}

} // namespace

awaitable<result<unit>> Core::remote_config(Db::handle db, cluster_config_and_all_members cm,
                                            bool start_engine) {
    impl_log().debug("remote_config: start=%s", start_engine ? "true" : "false");
    if (auto refused = refuse(cm))
        co_return Idl::return_err(std::move(*refused));
    auto body = [&](Db::handle h) {
        cluster_config_to_db(*h, cm.first);
        all_members_to_db(*h, cm.second);
        return ready();
    };
    co_await Db::with_transaction(db, body);
    if (start_engine) {
        impl_log().debug("remote_config: starting corosync");
        co_await start(db, cm.first);
    } else {
        impl_log().debug("remote_config: setting cluster_config");
        address me = selfmember_of_db(*db);
        Engine::config_for_host written{std::pair{cm.first, me}};
        co_await engine_set_cluster_config(db, std::move(written));
    }
    co_return unit{};
}

awaitable<result<unit>> Core::remote_ping(Db::handle db) {
    impl_log().debug("remote_ping: token good, replying");
    bool running = co_await engine_.is_running(db);
    if (running) {
        impl_log().debug("remote_ping: corosync is running");
        co_return unit{};
    }
    impl_log().debug("remote_ping: corosync is not running");
    co_return Idl::return_err(internal_error("corosync is not running"));
}

awaitable<result<unit>> Core::remote_self_test(Db::handle db, std::string dbg, std::string token) {
    impl_log().debug("remote_self_test");
    const auto& api = Remote_interface::remote_api();
    Rpc_async::GenClient client;
    client.implement(api.interface);
    awaitable<result<unit>> pending =
        client.call(rpc_node(db, address{"127.0.0.1"}), api.ping, dbg, token);
    result<unit> r = co_await std::move(pending);
    co_return r;
}

awaitable<result<unit>> Core::remote_stop(Db::handle db) {
    impl_log().debug("remote_stop: token good, stopping...");
    auto body = [](Db::handle h) {
        cluster_config c = cluster_config_of_db(*h);
        c.enabled_members.clear();
        cluster_config_to_db(*h, c);
        nuke_old_cluster_config(*h);
        nuke_old_all_members(*h);
        return ready();
    };
    co_await Db::with_transaction(db, body);
    co_await engine_.check_fistpoint(db, Fist::t::Before_stop);
    co_await stop(false, db);
    co_return unit{};
}

awaitable<result<unit>> Core::remote_config_invalidate(Db::handle db,
                                                       cluster_config_and_all_members cm) {
    impl_log().debug("remote_config_invalidate: token good, saving old config and writing "
                     "proposed config to corosync");
    // Everything that can refuse the proposal is read and checked before anything changes: a
    // refusal leaves this host as it was, so the coordinator sends it no abort (which would roll
    // back a saved copy that belongs to another change). Each refusal is one of
    // Invalidate_refusals, which the coordinator tells from any other failure.
    namespace Refusals = Invalidate_refusals;
    auto refusal = [](error why) {
        impl_log().debug("remote_config_invalidate: %s", Cluster_interface::error_message(why));
        return Idl::return_err(std::move(why));
    };
    if (auto why = check_cluster_config(cm.first, &cm.second))
        co_return refusal(Refusals::unusable(*why));
    const cluster_config old_config = cluster_config_of_db(*db);
    const std::vector<node> old_members = all_members_of_db(*db);
    const address me = selfmember_of_db(*db);
    // A coordinator that proposes a version this host already holds has not seen the change
    // that gave it that version (its store is behind the cluster's): taken, its proposal would
    // stand beside another configuration under one version. Refused, the change is rolled back.
    const bool pending = Db::find(*db, Db::Fields::old_cluster_config).has_value();
    if (cm.first.config_version <= old_config.config_version)
        co_return refusal(
            Refusals::not_newer(cm.first.config_version, old_config.config_version, pending));
    // A change pending on a host whose engine is stopped is one its proposer has not seen
    // through: a distribution reaches only running members (its ping comes first), so this is a
    // stopped host's hand-over of the configuration it means to start alone with.
    if (pending) {
        const bool running = co_await engine_.is_running(db);
        if (!running)
            co_return refusal(Refusals::pending_while_stopped(old_config.config_version));
    }
    auto body = [&](Db::handle h) {
        old_cluster_config_to_db(*h, old_config);
        old_all_members_to_db(*h, old_members);
        cluster_config_to_db(*h, cm.first);
        all_members_to_db(*h, cm.second);
        return ready();
    };
    co_await Db::with_transaction(db, body);
    std::exception_ptr failure;
    try {
        co_await engine_set_cluster_config(db, Engine::config_for_host{std::pair{cm.first, me}});
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (is_cancellation(failure))
            std::rethrow_exception(failure);
        // Not taken after all: the engine's files and then the store go back to what they held,
        // so that the answer (a refusal) still means that nothing changed here.
        impl_log().warn("remote_config_invalidate: writing the proposed configuration to the "
                        "engine failed (%s); keeping the configuration this host held",
                        string_of_exn(failure));
        std::exception_ptr again;
        try {
            co_await engine_set_cluster_config(db,
                                               Engine::config_for_host{std::pair{old_config, me}});
        } catch (...) {
            again = std::current_exception();
        }
        if (again && is_cancellation(again))
            std::rethrow_exception(again);
        if (again) {
            // The engine's files may hold the proposal: the store keeps it pending, with the
            // configuration before it saved, and the answer is no refusal, so that the abort
            // comes here and writes that configuration back.
            impl_log().warn("remote_config_invalidate: writing back the configuration this host "
                            "held failed too: %s; the change stays pending here",
                            string_of_exn(again));
            co_return Idl::return_err(
                Refusals::not_put_back(string_of_exn(failure), string_of_exn(again)));
        }
        auto back = [&](Db::handle h) {
            cluster_config_to_db(*h, old_config);
            all_members_to_db(*h, old_members);
            nuke_old_cluster_config(*h);
            nuke_old_all_members(*h);
            return ready();
        };
        co_await Db::with_transaction(db, back);
        co_return Idl::return_err(Refusals::not_written(string_of_exn(failure)));
    }
    co_return unit{};
}

awaitable<result<unit>> Core::remote_config_validate(Db::handle db) {
    impl_log().debug("remote_config_validate: token good, forgetting old config");
    auto body = [](Db::handle h) {
        nuke_old_cluster_config(*h);
        nuke_old_all_members(*h);
        return ready();
    };
    co_await Db::with_transaction(db, body);
    co_return unit{};
}

awaitable<result<unit>> Core::remote_config_abort(Db::handle db) {
    impl_log().debug("remote_config_abort: token good, rolling back");
    namespace F = Db::Fields;
    // Read before the transaction, so that a missing piece changes nothing.
    const std::optional<address> me = Db::find(*db, F::local_member);
    const std::optional<cluster_config> old_config = Db::find(*db, F::old_cluster_config);
    const std::optional<std::vector<node>> old_members = Db::find(*db, F::old_all_members);
    if (!old_config) {
        impl_log().debug("remote_config_abort: no old config, so abort is no-op: %s",
                         string_of_exn(std::make_exception_ptr(
                             Db::Not_found_in_db(F::old_cluster_config.name))));
        co_return unit{};
    }
    if (!me) {
        impl_log().error("remote_config_abort: a saved config but no local_member");
        co_return Idl::return_err(internal_error(
            "config-abort: inconsistent store: old_cluster_config saved without local_member"));
    }
    auto body = [&](Db::handle h) {
        cluster_config_to_db(*h, *old_config);
        // Without a saved member list, the current members stay.
        if (old_members)
            all_members_to_db(*h, *old_members);
        nuke_old_cluster_config(*h);
        nuke_old_all_members(*h);
        return ready();
    };
    std::exception_ptr failure;
    try {
        co_await Db::with_transaction(db, body);
        Engine::config_for_host written{std::pair{*old_config, *me}};
        co_await engine_set_cluster_config(db, std::move(written));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        impl_log().debug("remote_config_abort: unexpected exception: %s", string_of_exn(failure));
        std::rethrow_exception(failure);
    }
    co_return unit{};
}

} // namespace Impl_corosync
