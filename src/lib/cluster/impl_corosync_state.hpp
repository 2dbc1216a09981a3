#pragma once
// The cluster state accessors: every operation of the core reads and writes the store through
// these instead of touching its keys, so that each key has one reading rule (what an absent key
// means), the member list stays one entry per address, and max_config_version stays at or above
// every configuration version this host has stored.
//
// None of them saves: a caller that must persist a change calls them inside Db::with_transaction.
// Reads of absent keys fail with Db::Not_found_in_db naming the key, except
// local_declared_someone_dead (false) and max_config_version (0).

#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "host/db.hpp"
#include "interfaces/cluster_interface.hpp"

namespace Impl_corosync {

using Cluster_interface::address;
using Cluster_interface::cluster_config;
using Cluster_interface::node;

cluster_config cluster_config_of_db(const Db::t& db);
// Raises max_config_version, logs the configuration (key filtered), stores it.
void cluster_config_to_db(Db::t& db, const cluster_config& c);
void nuke_cluster_config(Db::t& db);
cluster_config old_cluster_config_of_db(const Db::t& db);
void old_cluster_config_to_db(Db::t& db, const cluster_config& c);
void nuke_old_cluster_config(Db::t& db);
bool declared_someone_dead_of_db(const Db::t& db);
void declared_someone_dead_to_db(Db::t& db, bool v);
address selfmember_of_db(const Db::t& db);
void selfmember_to_db(Db::t& db, const address& a);
std::vector<node> all_members_of_db(const Db::t& db);
void all_members_to_db(Db::t& db, const std::vector<node>& members);
void nuke_all_members(Db::t& db);
std::vector<node> old_all_members_of_db(const Db::t& db);
void old_all_members_to_db(Db::t& db, const std::vector<node>& members);
void nuke_old_all_members(Db::t& db);
std::string token_of_db(const Db::t& db);
void token_to_db(Db::t& db, const std::string& token);
void nuke_token(Db::t& db);
void nuke_declared_someone_dead(Db::t& db);
// Removes every key of cluster membership: the configuration, the member list and the token,
// the saved previous configuration and member list, and the mark of a declare-dead made with the
// engine stopped (it speaks for this cluster only: a later one must not start on its strength).
void forget_cluster(Db::t& db);
int64_t max_config_version_of_db(const Db::t& db);
void update_max_config_version(Db::t& db, int64_t v);
// max_config_version + 1, stored before it is returned.
int64_t next_config_version(Db::t& db);

// An awaitable that is done at once: the body of a transaction whose work is immediate.
boost::asio::awaitable<void> ready();

// Token comparison that takes the same time for any two tokens of one length.
bool same_token(const std::string& a, const std::string& b);

} // namespace Impl_corosync
