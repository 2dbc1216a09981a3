#pragma once
// Pure rules over cluster configurations that the operation core applies: member lists kept one
// entry per address, configuration comparison, the token-timing limit, new cluster tokens and the
// checks every configuration passes before it is stored or written for the engine.
//
// The checks stand between outside input (the local API, or another host) and the engine's
// configuration file: a cluster name is 1 to 32 of [A-Za-z0-9_.-], every address a strict dotted
// quad, the token timeout above 0 ms and the token coefficient 0 ms or above.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "interfaces/cluster_interface.hpp"

namespace Impl_corosync {

using Cluster_interface::address;
using Cluster_interface::cluster_config;
using Cluster_interface::node;

// The configuration as JSON text (its marshalled form), key included: only for values that have
// been through the secret filter, or for tests.
std::string string_of_cluster_config(const cluster_config& c);
// The same with the key replaced by "(Value filtered)": what log lines show.
std::string filtered_string_of_cluster_config(const cluster_config& c);

// One node per address (a later node replaces an earlier one's id), in descending order of the
// address text compared byte by byte.
std::vector<node> ensure_unique(const std::vector<node>& nodes);

// enabled_members sorted (stably) by address text, then id.
cluster_config canonical_config(cluster_config c);
// Whether the canonical forms are equal in every field; logs both (filtered) at debug.
bool same_config(const cluster_config& a, const cluster_config& b);
// The name of the first field other than the key in which the canonical forms differ, or
// nothing. (The engine's live read-back never carries the key.)
std::optional<std::string> differing_field_but_key(const cluster_config& a,
                                                   const cluster_config& b);

// `c` with `fresh` in front of its enabled members (without any other entry of its id), at
// `version`.
cluster_config with_member_in_front(cluster_config c, const node& fresh, int64_t version);

// A fresh version-4 UUID in its 36-character text form, from the system's entropy.
std::string generate_token();

// Nothing, or the refusal "Cluster token timeout is too large: %.3fs (update your Vostrel)" for a
// value above 1800 s.
std::optional<std::string> check_timeout(int64_t ms);

bool valid_cluster_name(const std::string& name);
bool valid_ipv4(const address& a);
// Nothing when the configuration may reach the engine, else why not. With `members`, their
// addresses are checked too.
std::optional<std::string> check_cluster_config(const cluster_config& c,
                                                const std::vector<node>* members = nullptr);
// The same checks on what "create" and "enable" receive (absent values take defaults, which pass).
std::optional<std::string> check_init_config(const Cluster_interface::init_config& init);
std::optional<std::string> check_address(const address& a);

} // namespace Impl_corosync
