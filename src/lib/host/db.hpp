#pragma once
// Db: the daemon's persistent memory. One small record (`db`, every field optional) kept in memory
// behind a handle and written whole, as one JSON object, to the store file after every completed
// transaction. velkard opens one file-backed handle; each simulated host of the lab has a
// memory-only one, whose transactions never touch a file.
//
// The handle also carries the four loop mutexes that serialise the daemon: the transaction mutex
// (every save runs under it) and the in-use, config and nested-call sections. They are FIFO and
// NOT re-entrant: a coroutine never takes one it already holds.
//
// Reads and writes of fields are immediate (they never wait) and may happen outside a
// transaction; only `with_transaction` saves. A record obtained earlier keeps its contents: a
// write replaces the handle's record with an updated copy.
//
// Store file: exactly Jsonrpc::to_string of the marshalled record, keys last field first, no
// trailing newline; an absent field has no key; zero bytes is the empty record. Written only by
// Systemio's atomic replacement (mode 0600).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/mutex.hpp"
#include "host/corosync_fake_types.hpp"
#include "interfaces/cluster_interface.hpp"
#include "rpc/errors.hpp"
#include "rpc/rpc.hpp"
#include "rpc/types.hpp"

namespace Db {

// The store record, fields in declaration order.
struct db {
    std::optional<int64_t> max_config_version;
    std::optional<Cluster_interface::cluster_config> cluster_config;
    std::optional<Cluster_interface::cluster_config> old_cluster_config;
    std::optional<bool> local_declared_someone_dead;
    std::optional<Cluster_interface::address> local_member;
    std::optional<Cluster_interface::all_members> all_members;
    std::optional<Cluster_interface::all_members> old_all_members;
    std::optional<std::string> token;
    std::optional<std::string> lockspace;
    std::optional<Corosync_fake_types::local_config> fake_state;
    bool operator==(const db&) const = default;
};

// The record's type description, named "db".
const Rpc::Types::Def<db>& db_def();

// A field descriptor: the field's name (its JSON key), its value type A, a getter and a setter
// that gives a copy of the record with that one field replaced.
template <class A>
struct Field {
    using value_type = A;
    const char* name;
    std::optional<A> db::*member;

    const std::optional<A>& get(const db& r) const { return r.*member; }
    db set(db r, std::optional<A> v) const {
        r.*member = std::move(v);
        return r;
    }
};

// The descriptors of the ten fields.
namespace Fields {
inline constexpr Field<int64_t> max_config_version{"max_config_version", &db::max_config_version};
inline constexpr Field<Cluster_interface::cluster_config> cluster_config{"cluster_config",
                                                                         &db::cluster_config};
inline constexpr Field<Cluster_interface::cluster_config> old_cluster_config{
    "old_cluster_config", &db::old_cluster_config};
inline constexpr Field<bool> local_declared_someone_dead{"local_declared_someone_dead",
                                                         &db::local_declared_someone_dead};
inline constexpr Field<Cluster_interface::address> local_member{"local_member", &db::local_member};
inline constexpr Field<Cluster_interface::all_members> all_members{"all_members", &db::all_members};
inline constexpr Field<Cluster_interface::all_members> old_all_members{"old_all_members",
                                                                       &db::old_all_members};
inline constexpr Field<std::string> token{"token", &db::token};
inline constexpr Field<std::string> lockspace{"lockspace", &db::lockspace};
inline constexpr Field<Corosync_fake_types::local_config> fake_state{"fake_state", &db::fake_state};
} // namespace Fields

// The missing-store-key failure: the absent field's name, or get_nodeid's full message. Prints as
// Tavo_cluster.Db.Not_found_in_db("<text>").
class Not_found_in_db : public Rpc::Error {
public:
    explicit Not_found_in_db(std::string text);
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// The store handle. Made only through the functions below (shared: the core, the engine and the
// listeners hold it); its mutexes must outlive every guard on them.
class t {
public:
    t(std::optional<std::string> path, db record)
        : path(std::move(path)), record(std::move(record)) {}
    t(const t&) = delete;
    t& operator=(const t&) = delete;

    const std::optional<std::string> path; // absent: memory-only
    db record;                             // the current record, replaced on every write
    // The count of field writes (set_field) so far: what a reader derived from the record holds
    // while the count stays.
    std::uint64_t writes = 0;
    async::Mutex m_transaction;
    async::Mutex m_inuse;
    async::Mutex m_config;
    async::Mutex m_nested_rpc;
};
using handle = std::shared_ptr<t>;

// ---- handles ----------------------------------------------------------------------------------

// File-backed: creates the store file with zero bytes when none exists, else loads it.
boost::asio::awaitable<handle> init_real(std::string path);
// Memory-only: no path, the empty record.
handle init_fake();
// The empty record with `path` set; no file is touched.
handle empty_db(std::string path);
// Reads and parses an existing store file (zero bytes: the empty record). Text that is not JSON
// fails with the JSON reader's error; JSON that does not fit the record with
// Rpc::Failure("Failed to unmarshal DB").
boost::asio::awaitable<handle> load(std::string path);
// Writes the handle's current record to `path` by atomic replacement.
boost::asio::awaitable<void> save(std::string path, handle h);

std::string serialize(const db& r);
// Fails with Rpc::Failure("Failed to unmarshal DB").
db unserialize(const Rpc::Value& v);

// ---- fields (immediate) -----------------------------------------------------------------------

void log_not_found(const char* name) noexcept;

template <class A>
const std::optional<A>& find(const t& h, const Field<A>& key) {
    return key.get(h.record);
}

// The value, or Not_found_in_db with the field's name.
template <class A>
A get_now(const t& h, const Field<A>& key) {
    const auto& v = key.get(h.record);
    if (!v) {
        log_not_found(key.name);
        throw Not_found_in_db(key.name);
    }
    return *v;
}

// As get_now, as an awaitable (for chains written as promises).
template <class A>
boost::asio::awaitable<A> get(handle h, Field<A> key) {
    co_return get_now(*h, key);
}

// Replaces the field (present or absent) in memory only.
template <class A>
void set_field(t& h, const Field<A>& key, std::optional<A> v) {
    h.record.*key.member = std::move(v);
    ++h.writes;
}
template <class A>
void set(t& h, const Field<A>& key, std::type_identity_t<A> v) {
    set_field(h, key, std::optional<A>(std::move(v)));
}
template <class A>
void remove(t& h, const Field<A>& key) {
    set_field(h, key, std::optional<A>());
}

// The id of the first stored member whose address is `a`; Not_found_in_db "all_members" when no
// member list is stored, or the full get_nodeid message when none matches.
Cluster_interface::nodeid get_nodeid_now(const t& h, const Cluster_interface::address& a);
boost::asio::awaitable<Cluster_interface::nodeid> get_nodeid(handle h,
                                                             Cluster_interface::address a);

// ---- transaction and sections -----------------------------------------------------------------

namespace detail {
template <class F>
using body_result = typename std::invoke_result_t<F&, handle>::value_type;
} // namespace detail

// Runs body(h) holding the transaction mutex; when it succeeds and the handle has a path, saves
// the whole current record, then releases the mutex and gives the body's result. A failing body,
// or a failing save, releases the mutex and fails with that exception.
//
// On purpose, nothing is rolled back: fields the body changed before it failed stay changed in
// memory and reach the file with the next transaction that completes. Later steps of the
// operations rely on the record as the body left it.
template <class F>
auto with_transaction(handle h, F body) -> boost::asio::awaitable<detail::body_result<F>> {
    using R = detail::body_result<F>;
    auto guard = co_await h->m_transaction.lock();
    auto pending = body(h);
    if constexpr (std::is_void_v<R>) {
        co_await std::move(pending);
        if (h->path)
            co_await save(*h->path, h);
    } else {
        R r = co_await std::move(pending);
        if (h->path)
            co_await save(*h->path, h);
        co_return r;
    }
}

namespace detail {
template <class F>
auto with_section(async::Mutex& m, handle h, F body) -> boost::asio::awaitable<body_result<F>> {
    auto guard = co_await m.lock();
    auto pending = body(h);
    co_return co_await std::move(pending);
}
} // namespace detail

// body(h) holding the in-use section (engine stop, leaving the lock service, cluster-locked
// membership changes).
template <class F>
auto with_lock_inuse(handle h, F body) {
    auto& m = h->m_inuse;
    return detail::with_section(m, std::move(h), std::move(body));
}
// body(h) holding the config section (engine configuration writes, starts and reloads).
template <class F>
auto with_lock_config(handle h, F body) {
    auto& m = h->m_config;
    return detail::with_section(m, std::move(h), std::move(body));
}
// body(h) holding the nested-call section (host-to-host "config" and "ping").
template <class F>
auto with_lock_nested_rpc(handle h, F body) {
    auto& m = h->m_nested_rpc;
    return detail::with_section(m, std::move(h), std::move(body));
}

// ---- examples ---------------------------------------------------------------------------------

// Three sets of test values (the last made first), then the exhaustive depth-1 set with the hint
// "test_string" without the records that carry fake_state; each serialised.
std::vector<std::string> gen_test_dbs();

} // namespace Db
