/*
 * Implements the store: the record's type description, its JSON text form, loading and creating
 * the store file, and the node-id lookup. init_real checks with stat whether the path exists, then
 * either loads the file or creates it with zero bytes. load reads the text, parses it as JSON,
 * then unmarshals it through db_def; each failure is rethrown with the path in front. save
 * serialises the handle's whole record and passes it to Systemio's atomic replacement. Type
 * descriptions and the logger are function-local statics built on first use.
 */
#include "host/db.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "async/run_blocking.hpp"
#include "host/systemio_files.hpp"
#include "host/utils.hpp"
#include "rpc/jsonrpc.hpp"
#include "rpc/rpc_genfake.hpp"
#include "service/debug.hpp"
#include "stdext/unixext.hpp"

namespace Db {

using namespace Rpc::Types;

namespace {

const Debug::Logger& db_logger() {
    static const Debug::Logger log("db");
    return log;
}

Def<db> make_db_def() {
    const auto& ci = Cluster_interface::defs();
    const auto opt_config = option(ci.cluster_config.ty());
    const auto opt_members = option(ci.all_members.ty());
    // The fake_state field takes its type from Corosync_fake_types::defs(), so the first call here
    // also builds those descriptions.
    return record<db>(
        "db", {}, field_of(&db::max_config_version, "max_config_version", option(int64_typ())),
        field_of(&db::cluster_config, "cluster_config", opt_config),
        field_of(&db::old_cluster_config, "old_cluster_config", opt_config),
        field_of(&db::local_declared_someone_dead, "local_declared_someone_dead",
                 option(bool_typ())),
        field_of(&db::local_member, "local_member", option(ci.address.ty())),
        field_of(&db::all_members, "all_members", opt_members),
        field_of(&db::old_all_members, "old_all_members", opt_members),
        field_of(&db::token, "token", option(string_typ())),
        field_of(&db::lockspace, "lockspace", option(string_typ())),
        field_of(&db::fake_state, "fake_state",
                 option(Corosync_fake_types::defs().local_config.ty()), {"For Corosync_fake"}));
}

} // namespace

const Def<db>& db_def() {
    static const Def<db> d = make_db_def();
    return d;
}

// The base is initialised before text_, so it receives its copy of the text before the move
// empties it.
Not_found_in_db::Not_found_in_db(std::string text)
    : Rpc::Error("Tavo_cluster.Db.Not_found_in_db", {text}), text_(std::move(text)) {}

void log_not_found(const char* name) noexcept { db_logger().debug("db: not found '%s'", name); }

// No path, so with_transaction never saves this handle.
handle init_fake() { return std::make_shared<t>(std::nullopt, db{}); }

handle empty_db(std::string path) { return std::make_shared<t>(std::move(path), db{}); }

std::string serialize(const db& r) { return Jsonrpc::to_string(db_def().marshal(r)); }

db unserialize(const Rpc::Value& v) {
    auto r = db_def().unmarshal(v);
    // Any unmarshal error becomes the same generic failure; load adds the file's path to it.
    if (!r.ok())
        throw Rpc::Failure("Failed to unmarshal DB");
    return std::move(r).value();
}

boost::asio::awaitable<handle> load(std::string path) {
    db_logger().debug("Attempting to load DB from %s...", path);
    std::string text = co_await Systemio::read_file(path);
    // A zero-byte file is the empty record and is never given to the JSON parser.
    if (text.empty()) {
        db_logger().debug("Found empty DB");
        co_return empty_db(std::move(path));
    }
    // Every failure to read the record names the file.
    std::optional<Rpc::Value> v;
    try {
        v.emplace(Jsonrpc::of_string(text, true));
    } catch (const Jsonrpc::Parse_error& e) {
        throw Jsonrpc::Parse_error(path + ": " + e.what());
    } catch (const Rpc::Failure& e) {
        throw Rpc::Failure(path + ": " + e.what());
    }
    db_logger().debug("Got contents '%s'", Utils::filter(*v));
    std::optional<db> record;
    try {
        record.emplace(unserialize(*v));
    } catch (const Rpc::Failure& e) {
        throw Rpc::Failure(path + ": " + e.what());
    }
    co_return std::make_shared<t>(std::move(path), std::move(*record));
}

boost::asio::awaitable<void> save(std::string path, handle h) {
    db_logger().debug("Saving DB to %s", path);
    std::string text = serialize(h->record);
    // The serialised text is parsed again only so the log shows the filtered form of exactly what
    // is written.
    db_logger().debug("Saving contents '%s'", Utils::filter(Jsonrpc::of_string(text, true)));
    co_await Systemio::atomic_replace(std::move(path), std::move(text));
}

boost::asio::awaitable<handle> init_real(std::string path) {
    // The lambda holds its own copy of path because path is moved into load or empty_db later.
    auto probe = [path] {
        struct stat st;
        // Any existing entry counts as present. ENOENT means absent, and every other stat error,
        // for example a permission error, is raised.
        if (::stat(path.c_str(), &st) == 0)
            return true;
        if (errno == ENOENT)
            return false;
        Unixext::raise_errno("stat", path);
    };
    const bool present = co_await async::run_blocking(std::move(probe));
    if (present) {
        handle h = co_await load(std::move(path));
        co_return h;
    }
    // Creates the store as zero bytes, which a later load reads as the empty record.
    co_await Systemio::atomic_replace(path, "");
    co_return empty_db(std::move(path));
}

// get_now fails with Not_found_in_db "all_members" when no list is stored; otherwise the first
// member with a matching address wins.
Cluster_interface::nodeid get_nodeid_now(const t& h, const Cluster_interface::address& a) {
    const auto members = get_now(h, Fields::all_members);
    for (const auto& n : members)
        if (n.addr == a)
            return n.id;
    // Joins the printed addresses with ", ", for example "a, b". An empty stored list leaves
    // nothing after the message's final colon.
    std::string known;
    for (const auto& n : members) {
        if (!known.empty())
            known += ", ";
        known += Cluster_interface::printaddr(n.addr);
    }
    throw Not_found_in_db("get_nodeid: no node with address " + Cluster_interface::printaddr(a) +
                          " in the DB. Addresses of nodes in the DB: " + known);
}

boost::asio::awaitable<Cluster_interface::nodeid> get_nodeid(handle h,
                                                             Cluster_interface::address a) {
    co_return get_nodeid_now(*h, a);
}

std::vector<std::string> gen_test_dbs() {
    std::vector<std::vector<db>> sets;
    for (int i = 0; i < 3; ++i)
        sets.push_back(Rpc_genfake::gentest(db_def().ty()));
    std::vector<std::string> out;
    // The three sets are emitted in reverse, so the third generated set comes first.
    for (auto it = sets.rbegin(); it != sets.rend(); ++it)
        for (const auto& r : *it)
            out.push_back(serialize(r));
    for (const auto& r : Rpc_genfake::genall(1, "test_string", db_def().ty()))
        if (!r.fake_state)
            out.push_back(serialize(r));
    return out;
}

} // namespace Db
