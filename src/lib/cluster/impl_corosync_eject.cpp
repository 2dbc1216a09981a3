// The host-to-host "eject": a member takes a node out of the enabled members (with `remove`, out
// of the known nodes too), raises the configuration version and distributes the change to the
// enabled members it had; just before its own reload it tells the ejected node to stop. Runs
// under the cluster lock (the gatekeeping's flavour), the distribution included.
#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "cluster/impl_corosync.hpp"
#include "cluster/impl_corosync_state.hpp"
#include "interfaces/remote_api.hpp"

namespace Impl_corosync {

namespace asio = boost::asio;
using Cluster_interface::internal_error;
using Cluster_interface::printaddr;

namespace {

// The nodes without `id`'s entries, order kept.
std::vector<node> filter(nodeid id, const std::vector<node>& nodes) {
    std::vector<node> out;
    for (const auto& n : nodes)
        if (n.id != id)
            out.push_back(n);
    return out;
}

// "remote_eject: <name> = 1,2,3"
void debug_print(const char* name, const std::vector<nodeid>& ids) {
    std::string text;
    for (nodeid id : ids) {
        if (!text.empty())
            text += ",";
        text += std::to_string(id);
    }
    impl_log().debug("remote_eject: %s = %s", name, text);
}

std::vector<nodeid> ids_of(const std::vector<node>& nodes) {
    std::vector<nodeid> out;
    for (const auto& n : nodes)
        out.push_back(n.id);
    return out;
}

// "stop" on the node at `at`.
awaitable<void> stop_node(Core& core, Db::handle db, std::string dbg, std::string token,
                          address at) {
    const auto& api = Remote_interface::remote_api();
    Rpc_async::GenClient client;
    client.implement(api.interface);
    auto pending = client.call(core.rpc_node(db, at), api.stop, dbg, token);
    result<unit> r = co_await std::move(pending);
    if (!r.ok())
        throw Rpc::Failure("Remote.stop failed on " + printaddr(at));
    impl_log().debug(" - success");
}

} // namespace

awaitable<result<unit>> Core::remote_eject(Db::handle db, std::string dbg, std::string token,
                                           bool remove, nodeid id) {
    const long shown = static_cast<long>(id);
    impl_log().debug("remote_eject: nodeid = %ld, remove = %s", shown, remove ? "true" : "false");
    const cluster_config config = cluster_config_of_db(*db);
    const std::vector<node> members = all_members_of_db(*db);
    const auto ejected =
        std::find_if(members.begin(), members.end(), [id](const node& n) { return n.id == id; });
    if (ejected == members.end())
        co_return Idl::return_err(
            internal_error("Node with id " + std::to_string(shown) + " is not known"));

    const std::vector<node> new_enabled = filter(id, config.enabled_members);
    const std::vector<node> new_members = remove ? filter(id, members) : members;
    const std::vector<nodeid> enabled_ids = ids_of(new_enabled);
    std::vector<nodeid> new_disabled;
    for (nodeid m : ids_of(new_members))
        if (std::find(enabled_ids.begin(), enabled_ids.end(), m) == enabled_ids.end())
            new_disabled.push_back(m);
    debug_print("new_all_members", ids_of(new_members));
    debug_print("new_enabled_members", enabled_ids);
    debug_print("new_disabled", new_disabled);
    if (remove && !new_disabled.empty())
        co_return Idl::return_err(internal_error("Node with id " + std::to_string(shown) +
                                                 " cannot be removed because other nodes are "
                                                 "disabled"));

    auto raise = [](Db::handle h) -> awaitable<int64_t> { co_return next_config_version(*h); };
    const int64_t version = co_await Db::with_transaction(db, raise);
    cluster_config next_config = config;
    next_config.enabled_members = new_enabled;
    next_config.config_version = version;

    // Just before the reload the ejected node is told to stop; its failure is only warned by the
    // distribution.
    Hook stop_ejected = [this, db, dbg, token, at = ejected->addr] {
        return stop_node(*this, db, dbg, token, at);
    };
    std::vector<address> hosts;
    for (const auto& n : config.enabled_members)
        hosts.push_back(n.addr);
    std::exception_ptr failure;
    try {
        co_await distribute_state(db, dbg, token, {next_config, new_members}, stop_ejected, Hook{},
                                  std::move(hosts));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A cancelled handler is not a failed distribution: the cancellation goes on.
        asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
        if (cs.cancelled() != asio::cancellation_type::none)
            std::rethrow_exception(failure);
        co_return Idl::return_err(
            internal_error("distribute_state failed: " + string_of_exn(failure)));
    }
    co_return unit{};
}

} // namespace Impl_corosync
