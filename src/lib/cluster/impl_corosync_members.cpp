// Calls to other members: the transport bound to one member, and the eject retry.
#include <boost/asio/co_spawn.hpp>

#include "cluster/impl_corosync.hpp"
#include "cluster/impl_corosync_state.hpp"
#include "host/fist.hpp"
#include "interfaces/remote_api.hpp"
#include "stdext/unixext.hpp"

namespace Impl_corosync {

using Cluster_interface::internal_error;
using Cluster_interface::printaddr;

Rpc_async::Transport Core::rpc_node(Db::handle db, Cluster_interface::address addr,
                                    int multiplier) {
    return [this, db, addr, multiplier](Rpc::call call) -> awaitable<Rpc::response> {
        // The child of the time limit owns copies of everything it uses.
        // The action runs once: the call moves on to the engine.
        std::function<awaitable<Rpc::response>()> action = [this, db, addr,
                                                            call = std::move(call)]() mutable {
            return engine_.rpcfn(db, addr, std::move(call));
        };
        Rpc::response r = co_await with_timeout<Rpc::response>(multiplier, std::move(action));
        co_return r;
    };
}

awaitable<void> Core::retry_eject(Db::handle db, std::string dbg, std::string token, bool remove,
                                  nodeid me, std::vector<node> candidates) {
    const char* who = remove ? "leave" : "disable";
    std::string options;
    for (const auto& c : candidates) {
        if (!options.empty())
            options += ", ";
        options += printaddr(c.addr);
    }
    const error lockspace_marker = internal_error("Cannot open lockspace");
    std::vector<error> errors; // the most recent first
    const auto& api = Remote_interface::remote_api();
    Rpc_async::GenClient client;
    client.implement(api.interface);
    for (const auto& candidate : candidates) {
        co_await engine_.check_fistpoint(db, Fist::t::Nominated_remote_eject_member);
        impl_log().debug("%s: nominated %s to call Remote.eject on (options were %s)", who,
                         printaddr(candidate.addr), options);
        std::optional<result<unit>> outcome;
        std::exception_ptr failure;
        try {
            awaitable<result<unit>> pending =
                client.call(rpc_node(db, candidate.addr, 5), api.eject, dbg, token, remove, me);
            result<unit> r = co_await std::move(pending);
            outcome.emplace(std::move(r));
        } catch (const Unixext::Unix_error&) {
            failure = std::current_exception();
        }
        if (failure) {
            impl_log().debug("RPC for Remote.eject failed (parallel disable?): %s",
                             string_of_exn(failure));
            errors.insert(errors.begin(), error_of_exn(failure));
            continue;
        }
        if (outcome->ok()) {
            impl_log().debug(" - success");
            co_return;
        }
        // A member that cannot take the lock now, or a host that turns out not to be a member
        // (named in the configuration, but its join never completed): another may eject us.
        if (outcome->error() == lockspace_marker || outcome->error() == not_a_member()) {
            errors.insert(errors.begin(), outcome->error());
            continue;
        }
        throw Rpc::Failure("leave: Remote.eject failed: " + string_of_errors({outcome->error()}));
    }
    throw Rpc::Failure("leave: Remote.eject failed: " + string_of_errors(errors));
}

} // namespace Impl_corosync
