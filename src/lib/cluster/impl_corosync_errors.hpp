#pragma once
// How the operation core turns failures into texts and API errors, and the RPC boundary.
//
//  - string_of_exn: the printed form of any failure, used in "Got RPC exception %s" and in the
//    InternalError the boundary answers: our error kinds print as their registered name and
//    values (Tavo_cluster.Db.Not_found_in_db("token"), Tavo_cluster.Systemio.Run(_, "cmd",
//    "exited with code 3"), Tavo_cluster.Impl_corosync.FailureUnclean("...")), a message failure
//    as Failure("text"), a system error as Unixext.Unix_error("ECONNREFUSED", "connect", "").
//  - error_of_exn: the API error a failed call to another member counts as: a system error gives
//    Unix_error "<call>(<arg>): <system message>", a message failure InternalError with its text,
//    anything else InternalError with its printed form.
//  - wrap_rpc: runs an action that produces a response; any failure is logged (backtrace, then
//    "Got RPC exception %s"; both lines show the printed form cut at Debug::failure_text_limit
//    written bytes, since it may quote the caller's input) and answered as the failed response
//    carrying InternalError with the whole printed form.

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "interfaces/cluster_interface.hpp"
#include "rpc/errors.hpp"
#include "rpc/rpc.hpp"

namespace Impl_corosync {

// A distribution that failed after some members may already hold the new configuration.
class FailureUnclean : public Rpc::Error {
public:
    explicit FailureUnclean(std::string message);
    const std::string& message() const { return message_; }

private:
    std::string message_;
};

std::string string_of_exn(const std::exception_ptr& e);
// Whether the failure is the cancellation of the awaiting coroutine (operation_aborted): a
// handler that catches everything passes it on instead of treating it as an error.
bool is_cancellation(const std::exception_ptr& e);
Cluster_interface::error error_of_exn(const std::exception_ptr& e);

// The marshalled form of an API error: ["InternalError", "text"].
Rpc::Value rpc_of_error(const Cluster_interface::error& e);
// The compact JSON array of the errors' marshalled forms, in list order; "[]" when empty.
std::string string_of_errors(const std::vector<Cluster_interface::error>& errors);

// The answer of a host that is not a member of the cluster a membership change ("join",
// "rejoin", "eject") is meant for: InternalError "Not a member of this cluster". A leaving host
// passes over it as over a member that cannot take the lock; a rejoining one does not take it for
// a member whose lock is down.
Cluster_interface::error not_a_member();

// The failed response carrying InternalError with `message`.
Rpc::response internal_error_response(const std::string& message);

boost::asio::awaitable<Rpc::response>
wrap_rpc(std::function<boost::asio::awaitable<Rpc::response>()> action);

} // namespace Impl_corosync
