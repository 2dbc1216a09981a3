// Correcting the membership by hand, for when hosts cannot do it themselves: "declare-changed-
// addrs" (new addresses of members, recorded on a host that is not enabled, so that its rejoin
// tries them too) and "declare-dead" (members removed and the result distributed).
#include <algorithm>

#include "cluster/impl_corosync.hpp"
#include "cluster/impl_corosync_state.hpp"

namespace Impl_corosync {

using Cluster_interface::internal_error;
using Cluster_interface::printaddr;

namespace {

std::string printaddrs(const addresslist& addrs) {
    std::string s;
    for (const auto& a : addrs)
        s += (s.empty() ? "" : ", ") + printaddr(a);
    return s;
}

bool listed(const addresslist& addrs, const address& a) {
    return std::find(addrs.begin(), addrs.end(), a) != addrs.end();
}

} // namespace

awaitable<result<unit>> Core::declare_changed_addrs(Db::handle db, std::string dbg,
                                                    addresslist changed) {
    async::Mutex::Guard guard = co_await enter_local(dbg);
    impl_log().debug("declare_changed_addr: changed members = %s", printaddrs(changed));
    const cluster_config config = cluster_config_of_db(*db);
    const std::vector<node> members = all_members_of_db(*db);
    const nodeid id = Db::get_nodeid_now(*db, selfmember_of_db(*db));
    const bool enabled = std::any_of(config.enabled_members.begin(), config.enabled_members.end(),
                                     [id](const node& n) { return n.id == id; });
    if (enabled) {
        impl_log().debug("declare_changed_addrs: node %ld is already enabled; not allowed!",
                         static_cast<long>(id));
        co_return Idl::return_err(internal_error("Tried to declare address change while enabled"));
    }
    // Every address reaches the engine's configuration once this host rejoins.
    for (const auto& a : changed)
        if (auto refusal = check_address(a))
            co_return Idl::return_err(internal_error(*refusal));
    // The new entries go first: the member list keeps the last entry of an address, so a known
    // address keeps its id and only a new one enters with id 0.
    std::vector<node> next;
    for (const auto& a : changed)
        next.push_back(node{a, 0});
    next.insert(next.end(), members.begin(), members.end());
    auto save = [&next](Db::handle h) {
        all_members_to_db(*h, next);
        return ready();
    };
    co_await Db::with_transaction(db, save);
    co_return unit{};
}

awaitable<result<unit>> Core::declare_dead(Db::handle db, std::string dbg, addresslist dead) {
    async::Mutex::Guard guard = co_await enter_local(dbg);
    impl_log().debug("declare_dead: members = %s", printaddrs(dead));
    const cluster_config config = cluster_config_of_db(*db);
    const std::vector<node> members = all_members_of_db(*db);
    // The version is taken for good: it stays raised when the distribution fails.
    auto raise = [](Db::handle h) -> awaitable<int64_t> { co_return next_config_version(*h); };
    const int64_t version = co_await Db::with_transaction(db, raise);

    cluster_config next = config;
    std::erase_if(next.enabled_members, [&dead](const node& n) { return listed(dead, n.addr); });
    next.config_version = version;
    std::vector<node> next_members = members;
    std::erase_if(next_members, [&dead](const node& n) { return listed(dead, n.addr); });

    std::string ids;
    std::vector<address> hosts;
    for (const auto& n : next.enabled_members) {
        ids += (ids.empty() ? "" : ", ") + std::to_string(n.id);
        hosts.push_back(n.addr);
    }
    impl_log().debug("declare_dead: distributing new state to nodes [%s]", ids);
    const std::string token = token_of_db(*db);
    // Without the cluster lock, on purpose: declaring members dead is how an operator gets out
    // of a cluster where the lock cannot be had (the dead members held its lock service up).
    co_await distribute_state(db, dbg, token, cluster_config_and_all_members{next, next_members},
                              Hook{}, Hook{}, std::move(hosts));

    auto save = [&](Db::handle h) {
        impl_log().debug("declare_dead: saving new state (config_version = %ld)",
                         static_cast<long>(version));
        cluster_config_to_db(*h, next);
        all_members_to_db(*h, next_members);
        return ready();
    };
    co_await Db::with_transaction(db, save);
    const bool running = co_await engine_.is_running(db);
    // Addresses that name no known member declare nobody dead: they leave no mark.
    const bool declared_a_member = next_members.size() < members.size();
    if (!running && !declared_a_member)
        impl_log().debug("declare_dead: corosync isn't running, but no known member was "
                         "declared dead; not marking");
    if (!running && declared_a_member) {
        // What allows this host, later, to start the cluster alone when no member can take the
        // cluster lock and none runs (see rejoin_inner).
        impl_log().debug("declare_dead: corosync isn't running");
        auto mark = [](Db::handle h) {
            declared_someone_dead_to_db(*h, true);
            return ready();
        };
        co_await Db::with_transaction(db, mark);
    }
    co_return unit{};
}

} // namespace Impl_corosync
