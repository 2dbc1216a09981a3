// The local operations of this change: create, destroy, join and diagnostics.
#include <openssl/evp.h>

#include "cluster/impl_corosync.hpp"
#include "cluster/impl_corosync_state.hpp"
#include "host/utils.hpp"
#include "interfaces/remote_api.hpp"

namespace Impl_corosync {

using Cluster_interface::internal_error;

namespace {

// Encodes the raw authkey bytes as standard base64 for the stored configuration.
std::string base64(const std::string& raw) {
    // The size is four characters per started three-byte group, 4*((n+2)/3): 5 raw bytes give 8
    // characters.
    std::string out(4 * ((raw.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(raw.data()),
                            static_cast<int>(raw.size()));
    // n counts the characters written without the terminating NUL, so the string keeps exactly the
    // encoded text.
    out.resize(static_cast<size_t>(n));
    return out;
}

} // namespace

awaitable<result<std::string>> Core::create(Db::handle db, std::string dbg, init_config init) {
    async::Mutex::Guard guard = co_await enter_local(dbg);
    // The member list is read only when its field is stored, so a host that never held one counts
    // as having no members.
    std::vector<node> members =
        Db::find(*db, Db::Fields::all_members) ? all_members_of_db(*db) : std::vector<node>{};
    if (!members.empty())
        co_return Idl::return_err(internal_error("Cluster already running; try destroying first"));
    if (auto refusal = check_init_config(init))
        co_return Idl::return_err(internal_error(*refusal));
    std::string raw_key = co_await engine_.generate_authkey();
    // The creating host is node id 1 and the only enabled member of the first configuration.
    const node self{init.local_ip, 1};
    const cluster_config config{init.name.value_or("velkard"),
                                {self},
                                base64(raw_key),
                                1,
                                init.token_timeout_ms.value_or(20000),
                                init.token_coefficient_ms.value_or(1000)};
    // The timings, defaults included, are checked only after a key was generated; a refusal here
    // stores nothing.
    if (auto refusal = check_timeout(config.cluster_token_timeout_ms))
        co_return Idl::return_err(internal_error(*refusal));
    if (auto refusal = check_timeout(config.cluster_token_coefficient_ms))
        co_return Idl::return_err(internal_error(*refusal));
    const std::string token = generate_token();
    // One transaction writes the configuration, member list, own address and token, so none is
    // stored without the others.
    auto body = [&](Db::handle h) {
        cluster_config_to_db(*h, config);
        all_members_to_db(*h, {self});
        selfmember_to_db(*h, init.local_ip);
        token_to_db(*h, token);
        return ready();
    };
    co_await Db::with_transaction(db, body);
    co_await server_control_.start(init.local_ip);
    co_await start(db, config);
    // The generated token goes back to the caller; join later compares a host's stored token
    // against the one it is given.
    co_return token;
}

awaitable<result<unit>> Core::destroy(Db::handle db, std::string dbg) {
    async::Mutex::Guard guard = co_await enter_local(dbg);
    impl_log().debug("destroy: resetting config...");
    auto body = [](Db::handle h) {
        forget_cluster(*h);
        return ready();
    };
    // The store is cleared before the engine stops, so a failing stop still leaves no cluster
    // stored.
    co_await Db::with_transaction(db, body);
    impl_log().debug("destroy: stopping cluster...");
    co_await stop(true, db);
    co_return unit{};
}

awaitable<result<unit>> Core::join(Db::handle db, std::string dbg, std::string token,
                                   Cluster_interface::address new_member, addresslist existing) {
    async::Mutex::Guard guard = co_await enter_local(dbg);
    // A host without a token may join, and one that holds the same token passes again, so a
    // repeated join of the same cluster is not refused.
    const std::optional<std::string>& stored = Db::find(*db, Db::Fields::token);
    if (stored && !same_token(*stored, token)) {
        impl_log().debug(
            "join: we're already in a cluster with a different token; reporting failure");
        co_return Idl::return_err(
            internal_error("Already a member of a cluster. Try removing first."));
    }
    // Every address is checked before anything is written.
    if (auto refusal = check_address(new_member))
        co_return Idl::return_err(internal_error(*refusal));
    for (const auto& a : existing)
        if (auto refusal = check_address(a))
            co_return Idl::return_err(internal_error(*refusal));
    auto body = [&](Db::handle h) {
        selfmember_to_db(*h, new_member);
        token_to_db(*h, token);
        return ready();
    };
    // These writes stay even when no member answers below; a later join with the same token passes
    // the check above.
    co_await Db::with_transaction(db, body);
    // The members call this host back at `new_member`, which may not be the address it listened
    // on so far.
    co_await server_control_.move_to(new_member);
    // Each member is asked in the given order to join new_member; the first success ends the
    // search, and the configuration it returns is not used here.
    attempt<cluster_config_and_all_members> ask = [this, db, dbg, token,
                                                   new_member](const address& member) {
        Rpc_async::GenClient client;
        const auto& api = Remote_interface::remote_api();
        client.implement(api.interface);
        return client.call(rpc_node(db, member), api.join, dbg, token, new_member);
    };
    auto found = co_await find_first_success<cluster_config_and_all_members>(std::move(ask),
                                                                             std::move(existing));
    if (found.ok())
        co_return unit{};
    // The caller sees only the summary "No existing member contactable"; the members' own errors
    // are only logged.
    co_return Idl::return_err(found.error().front());
}

awaitable<result<Cluster_interface::diagnostics>> Core::diagnostics(Db::handle db,
                                                                    std::string dbg) {
    // enter_api keeps no guard, so unlike the operations above, diagnostics run without the local
    // mutex.
    enter_api(dbg);
    namespace F = Db::Fields;
    std::optional<cluster_config> live = co_await engine_.get_live_cluster_config(db);
    std::optional<cluster_config> next = co_await engine_.get_next_cluster_config(db);
    const std::optional<cluster_config> saved = Db::find(*db, F::cluster_config);
    const std::optional<address> self = Db::find(*db, F::local_member);
    // The host counts as enabled only when a saved configuration and its own address are both
    // stored, matched by address rather than node id.
    bool enabled = false;
    if (saved && self)
        enabled = std::any_of(saved->enabled_members.begin(), saved->enabled_members.end(),
                              [&](const node& n) { return n.addr == *self; });
    // The configuration is reported valid exactly when no old configuration is stored.
    const bool config_valid = !Db::find(*db, F::old_cluster_config).has_value();
    std::optional<std::vector<node>> members;
    if (Db::find(*db, F::all_members))
        members = all_members_of_db(*db);
    std::optional<nodeid> id;
    // A host with no node id yet reports none instead of failing.
    try {
        id = Db::get_nodeid_now(*db, selfmember_of_db(*db));
    } catch (const Db::Not_found_in_db&) {
    }
    int64_t boots = co_await engine_.get_num_times_booted(db);
    bool running = co_await engine_.is_running(db);
    bool quorate = co_await engine_.is_quorate(db);
    Cluster_interface::diagnostics d;
    d.config_valid = config_valid;
    d.live_cluster_config = Utils::filter_cluster_config(std::move(live));
    d.next_cluster_config = Utils::filter_cluster_config(std::move(next));
    d.saved_cluster_config = Utils::filter_cluster_config(saved);
    d.is_enabled = enabled;
    d.all_members = std::move(members);
    d.node_id = id;
    // The stored token is never reported; the field always carries Utils::filtered_text.
    d.token = std::string(Utils::filtered_text);
    d.num_times_booted = static_cast<long>(boots);
    d.is_quorate = quorate;
    d.is_running = running;
    d.startup_finished = startup_finished_;
    co_return d;
}

} // namespace Impl_corosync
