/*
 * Implements the store accessors: each one reads, writes or removes a single key through
 * Db::get_now, Db::find, Db::set or Db::remove, and none of them saves on its own. Both
 * configuration writers raise max_config_version before storing, so next_config_version never
 * returns a version at or below one already stored. The current member list goes through
 * ensure_unique on read and on write, while the saved list does not.
 */
#include "cluster/impl_corosync_state.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "cluster/config_rules.hpp"
#include "cluster/impl_corosync.hpp"

namespace Impl_corosync {

namespace F = Db::Fields;

cluster_config cluster_config_of_db(const Db::t& db) { return Db::get_now(db, F::cluster_config); }

void cluster_config_to_db(Db::t& db, const cluster_config& c) {
    // Raised before the set, with max semantics. Storing version 7 over a max of 5 leaves 7;
    // storing 3 leaves 5.
    update_max_config_version(db, c.config_version);
    impl_log().debug("Updating cluster config to: %s", filtered_string_of_cluster_config(c));
    Db::set(db, F::cluster_config, c);
}

void nuke_cluster_config(Db::t& db) { Db::remove(db, F::cluster_config); }

cluster_config old_cluster_config_of_db(const Db::t& db) {
    return Db::get_now(db, F::old_cluster_config);
}

void old_cluster_config_to_db(Db::t& db, const cluster_config& c) {
    update_max_config_version(db, c.config_version);
    Db::set(db, F::old_cluster_config, c);
}

void nuke_old_cluster_config(Db::t& db) { Db::remove(db, F::old_cluster_config); }

bool declared_someone_dead_of_db(const Db::t& db) {
    return Db::find(db, F::local_declared_someone_dead).value_or(false);
}

void declared_someone_dead_to_db(Db::t& db, bool v) {
    Db::set(db, F::local_declared_someone_dead, v);
}

void nuke_declared_someone_dead(Db::t& db) { Db::remove(db, F::local_declared_someone_dead); }

address selfmember_of_db(const Db::t& db) { return Db::get_now(db, F::local_member); }

void selfmember_to_db(Db::t& db, const address& a) { Db::set(db, F::local_member, a); }

std::vector<node> all_members_of_db(const Db::t& db) {
    return ensure_unique(Db::get_now(db, F::all_members));
}

void all_members_to_db(Db::t& db, const std::vector<node>& members) {
    Db::set(db, F::all_members, ensure_unique(members));
}

void nuke_all_members(Db::t& db) { Db::remove(db, F::all_members); }

std::vector<node> old_all_members_of_db(const Db::t& db) {
    // The saved list is stored and read as given. When it is written back, all_members_to_db
    // applies ensure_unique.
    return Db::get_now(db, F::old_all_members);
}

void old_all_members_to_db(Db::t& db, const std::vector<node>& members) {
    Db::set(db, F::old_all_members, members);
}

void nuke_old_all_members(Db::t& db) { Db::remove(db, F::old_all_members); }

std::string token_of_db(const Db::t& db) { return Db::get_now(db, F::token); }

void token_to_db(Db::t& db, const std::string& token) { Db::set(db, F::token, token); }

void nuke_token(Db::t& db) { Db::remove(db, F::token); }

void forget_cluster(Db::t& db) {
    nuke_cluster_config(db);
    nuke_all_members(db);
    nuke_token(db);
    nuke_old_cluster_config(db);
    nuke_old_all_members(db);
    nuke_declared_someone_dead(db);
}

int64_t max_config_version_of_db(const Db::t& db) {
    return Db::find(db, F::max_config_version).value_or(0);
}

void update_max_config_version(Db::t& db, int64_t v) {
    Db::set(db, F::max_config_version, std::max(v, max_config_version_of_db(db)));
}

int64_t next_config_version(Db::t& db) {
    // A max of 7 stores and returns 8. An absent key reads as 0, so the first version handed out
    // is 1.
    int64_t n = max_config_version_of_db(db) + 1;
    update_max_config_version(db, n);
    return n;
}

boost::asio::awaitable<void> ready() { co_return; }

bool same_token(const std::string& a, const std::string& b) {
    // The length check returns early, so only the contents get the timing-independent comparison.
    // CRYPTO_memcmp also needs equal sizes to compare both buffers.
    if (a.size() != b.size())
        return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace Impl_corosync
