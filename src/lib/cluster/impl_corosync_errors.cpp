/*
 * Turns failures carried as exception_ptr into printed texts, API errors and RPC answers. Each
 * converter rethrows the pointer and branches on the caught type, falling back to Rpc::error_text
 * for any other kind. wrap_rpc turns any exception from its action into a failed response built
 * from string_of_exn.
 */
#include "cluster/impl_corosync_errors.hpp"

#include <stdexcept>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "rpc/jsonrpc.hpp"
#include "service/debug.hpp"
#include "stdext/unixext.hpp"

namespace Impl_corosync {

namespace {
const Debug::Logger errors_log("impl");
}

// The message goes both into the error's values, which the printed form shows, and into message_,
// which message() returns.
FailureUnclean::FailureUnclean(std::string message)
    : Rpc::Error("Tavo_cluster.Impl_corosync.FailureUnclean", {message}),
      message_(std::move(message)) {}

std::string string_of_exn(const std::exception_ptr& e) {
    // A null pointer goes straight to error_text, since rethrowing a null exception_ptr is
    // undefined.
    if (!e)
        return Rpc::error_text(e);
    try {
        std::rethrow_exception(e);
    } catch (const Unixext::Unix_error& u) {
        return Rpc::render_error("Unixext.Unix_error", {u.code_name(), u.call(), u.arg()});
    } catch (...) {
    }
    return Rpc::error_text(e);
}

bool is_cancellation(const std::exception_ptr& e) {
    try {
        // Only a system_error whose code is operation_aborted counts; every other kind yields
        // false.
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& s) {
        return s.code() == boost::asio::error::operation_aborted;
    } catch (...) {
    }
    return false;
}

Cluster_interface::error error_of_exn(const std::exception_ptr& e) {
    // Catch order matters: an Rpc::Error ends in the printed form below even if it is also a
    // runtime_error, so only other runtime_errors give their bare what() text.
    try {
        std::rethrow_exception(e);
    } catch (const Unixext::Unix_error& u) {
        return Cluster_interface::unix_error(u.call() + "(" + u.arg() + "): " + u.message());
    } catch (const Rpc::Error&) {
    } catch (const std::runtime_error& f) {
        return Cluster_interface::internal_error(f.what());
    } catch (...) {
    }
    return Cluster_interface::internal_error(string_of_exn(e));
}

Rpc::Value rpc_of_error(const Cluster_interface::error& e) {
    return Cluster_interface::defs().error.marshal(e);
}

std::string string_of_errors(const std::vector<Cluster_interface::error>& errors) {
    Rpc::List l;
    l.reserve(errors.size());
    for (const auto& e : errors)
        l.push_back(rpc_of_error(e));
    return Jsonrpc::to_string(Rpc::Value::Enum(std::move(l)));
}

Cluster_interface::error not_a_member() {
    return Cluster_interface::internal_error("Not a member of this cluster");
}

Rpc::response internal_error_response(const std::string& message) {
    return Rpc::failure(rpc_of_error(Cluster_interface::internal_error(message)));
}

boost::asio::awaitable<Rpc::response>
wrap_rpc(std::function<boost::asio::awaitable<Rpc::response>()> action) {
    std::exception_ptr failure;
    try {
        // action() is called inside the try, so a throw while it builds the awaitable is answered
        // like one thrown while awaiting it.
        boost::asio::awaitable<Rpc::response> pending = action();
        Rpc::response r = co_await std::move(pending);
        co_return r;
    } catch (...) {
        failure = std::current_exception();
    }
    // The failure may quote the caller's input: its lines show a bounded prefix, the answer all.
    Debug::log_backtrace_exn(failure, Syslog::level::error, "error", Debug::failure_text_limit);
    // The answer carries the whole text; only the log lines are cut.
    std::string text = string_of_exn(failure);
    errors_log.warn("Got RPC exception %s", Debug::cut(text, Debug::failure_text_limit));
    co_return internal_error_response(text);
}

} // namespace Impl_corosync
