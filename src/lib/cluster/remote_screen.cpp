#include "cluster/remote_screen.hpp"

#include <algorithm>
#include <exception>
#include <source_location>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cluster/impl_corosync.hpp"
#include "cluster/impl_corosync_errors.hpp"
#include "cluster/impl_corosync_state.hpp"
#include "interfaces/remote_api.hpp"
#include "rpc/idl.hpp"
#include "service/debug.hpp"

namespace Remote_screen {

namespace {

// Where a remote method's token and debug tag are among its parameters, and the parameters up
// to the later of the two: those are taken off a call as the dispatch takes them, and read no
// further than finding their values. A method without a token parameter has none.
struct Row {
    bool has_named = false;
    std::vector<Idl::param_info> leading;
    std::optional<std::size_t> token;
    std::optional<std::size_t> dbg;
};

// Every method the API declares, by wire name.
using Rows = std::unordered_map<std::string, Row>;

std::optional<std::size_t> index_of(const Idl::method_info& m, const std::string& name) {
    for (std::size_t i = 0; i < m.params.size(); ++i)
        if (m.params[i].name == name)
            return i;
    return std::nullopt;
}

Rows rows_of(const Remote_interface::RemoteAPI& api) {
    const auto& shared = Cluster_interface::params();
    const std::string& error_name = Cluster_interface::defs().err.def.name;
    Rows rows;
    for (const Idl::method_info& m : api.methods()) {
        // The refusal is answered as this error type's InternalError.
        if (m.error.name != error_name)
            throw std::logic_error("remote method " + m.name + " has the error type " +
                                   m.error.name + ", the token screen answers " + error_name);
        Row row;
        row.token = index_of(m, *shared.token.name);
        if (row.token) {
            row.has_named = m.has_named_params();
            row.dbg = index_of(m, *shared.dbg.name);
            std::size_t last = std::max(*row.token, row.dbg.value_or(0));
            row.leading.assign(m.params.begin(), m.params.begin() + static_cast<long>(last) + 1);
        }
        rows.emplace(Idl::get_wire_name(api.interface, m.name), std::move(row));
    }
    return rows;
}

const Rows& rows() {
    // Never destroyed: a body's check may still run on a worker while the process exits.
    static const Rows& r = *new Rows(rows_of(Remote_interface::remote_api()));
    return r;
}

// The raw values of a call's token and debug tag (null where missing), found as the dispatch
// finds them.
struct Found {
    const Rpc::Value* token = nullptr;
    const Rpc::Value* dbg = nullptr;
};

Found find(const Row& row, Idl::detail::Arg_cursor& cursor) {
    Found f;
    for (std::size_t i = 0; i < row.leading.size(); ++i) {
        const Idl::param_info& p = row.leading[i];
        auto got = cursor.next(p.name, p.is_optional());
        if (!got.ok())
            continue;
        if (i == row.token)
            f.token = got.value();
        else if (row.dbg && i == *row.dbg)
            f.dbg = got.value();
    }
    return f;
}

// The debug tag a call carries, cut; empty where it has none that is a string.
std::string tag_of(const Found& found) {
    if (!found.dbg)
        return {};
    auto dbg = Cluster_interface::params().dbg.typedef_.unmarshal(*found.dbg);
    return dbg.ok() ? Debug::cut(dbg.value()) : std::string();
}

Rpc_processor::Refusal refusal(std::string tag, std::optional<std::size_t> presented,
                               std::source_location where = std::source_location::current()) {
    Rpc::response response =
        Rpc::failure(Cluster_interface::defs().err.def.marshal(invalid_token()));
    auto log = [tag = std::move(tag), presented, at = Impl_corosync::location_text(where)] {
        const Debug::Logger& log = Impl_corosync::impl_log();
        log.debug("[%s] in API call at %s", tag, at);
        // The presented token never reaches the log: only its length does.
        if (presented)
            log.debug("%s: token check error (presented token of %zu bytes)", at, *presented);
        else
            log.debug("%s: token check error (no token presented as a string)", at);
    };
    return Rpc_processor::Refusal{std::move(response), std::move(log)};
}

// A stranger's call while the store holds no token: the core would fail it reading the stored
// token (after reading its parameters into their types), and answer the failure.
Rpc_processor::Refusal unstored(std::string tag,
                                std::source_location where = std::source_location::current()) {
    Rpc::response response = Impl_corosync::internal_error_response(Impl_corosync::string_of_exn(
        std::make_exception_ptr(Db::Not_found_in_db(Db::Fields::token.name))));
    auto log = [tag = std::move(tag), at = Impl_corosync::location_text(where)] {
        const Debug::Logger& log = Impl_corosync::impl_log();
        log.debug("[%s] in API call at %s", tag, at);
        log.debug("%s: token check error (no token stored)", at);
    };
    return Rpc_processor::Refusal{std::move(response), std::move(log)};
}

// The core's answer to a name without a handler: its dispatch fails with UnknownMethod before
// any parameter is read, and the failure is answered as InternalError with its printed form.
Rpc::response unknown_method_response(const std::string& name) {
    return Impl_corosync::internal_error_response(
        Impl_corosync::string_of_exn(std::make_exception_ptr(Idl::UnknownMethod(name))));
}

// A call of a name the API does not declare: passed on to the core only when its named
// parameters hold the stored token (as every remote method takes it), answered here otherwise.
Rpc_processor::Verdict undeclared(const Rpc::call& call, const std::optional<std::string>& stored) {
    const auto& shared = Cluster_interface::params();
    if (stored) {
        Idl::detail::Arg_cursor cursor(call, true);
        auto got = cursor.next(shared.token.name, false);
        if (got.ok()) {
            auto token = shared.token.typedef_.unmarshal(*got.value());
            if (token.ok() && Impl_corosync::same_token(*stored, token.value()))
                return {.vouched = true};
        }
    }
    auto log = [method = Debug::cut(call.name), size = call.name.size()] {
        Impl_corosync::impl_log().debug(
            "Unknown method %s (%zu bytes) called without the token: answered, not dispatched",
            method, size);
    };
    return {Rpc_processor::Refusal{unknown_method_response(call.name), std::move(log)}};
}

} // namespace

Cluster_interface::error invalid_token() {
    return Cluster_interface::internal_error("Invalid token");
}

Rpc_processor::Check check(std::optional<std::string> stored, bool stranger) {
    const Rows* table = &rows();
    return [table, stored = std::move(stored),
            stranger](const Rpc::call& call) -> Rpc_processor::Verdict {
        auto it = table->find(call.name);
        if (it == table->end())
            return undeclared(call, stored);
        const Row& row = it->second;
        if (!row.token || (!stored && !stranger))
            return {};
        const auto& shared = Cluster_interface::params();
        Idl::detail::Arg_cursor cursor(call, row.has_named);
        Found found = find(row, cursor);
        if (!stored)
            return {unstored(tag_of(found))};
        std::optional<std::string> presented;
        if (found.token) {
            auto token = shared.token.typedef_.unmarshal(*found.token);
            if (token.ok())
                presented = std::move(token).value();
        }
        if (presented && Impl_corosync::same_token(*stored, *presented))
            return {.vouched = true};
        std::optional<std::size_t> size;
        if (presented)
            size = presented->size();
        return {refusal(tag_of(found), size)};
    };
}

Rpc_processor::Screen over(Db::handle db) {
    rows(); // made here, on the loop, before any worker asks
    return [db](bool stranger) { return check(Db::find(*db, Db::Fields::token), stranger); };
}

} // namespace Remote_screen
