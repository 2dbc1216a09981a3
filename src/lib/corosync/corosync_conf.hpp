// The corosync configuration files: the corosync.conf text (built as a tree of entries, then
// printed), the authkey bytes, and the token timing numbers derived from the cluster's settings.
//
//   std::string text = Corosync_real::build_corosync_conf(config, local_addr);
//
// Pure functions. The generator refuses a configuration whose cluster name or member addresses
// would add lines or blocks to the file (Unsafe_config): the file is then not written at all.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "interfaces/cluster_interface.hpp"

namespace Corosync_real {

// One entry of the configuration tree: "name: value", or a named block of entries.
struct Conf_entry {
    std::string name;
    std::variant<std::string, std::vector<Conf_entry>> body;
    bool operator==(const Conf_entry&) const = default;
};

Conf_entry kv(std::string name, std::string value);
Conf_entry block(std::string name, std::vector<Conf_entry> entries);

// The printed text: top-level entries one per line from column 0; a block's entries and its
// closing brace two columns deeper than its opening line; no line feed after the last brace.
std::string pp_conf_entry_list(const std::vector<Conf_entry>& entries);

// A configuration the generator refuses to print.
class Unsafe_config : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Raises Unsafe_config unless the cluster name is free of control characters and braces and
// every member address is a dotted quad.
void check_printable(const Cluster_interface::cluster_config& config);

// The tree of the corosync.conf file (totem, nodelist, quorum, logging).
std::vector<Conf_entry> build_config_file(const Cluster_interface::cluster_config& config);
Conf_entry node_config_of(const Cluster_interface::node& n);

// The whole corosync.conf text; the local address is not used. Raises Unsafe_config.
std::string build_corosync_conf(const Cluster_interface::cluster_config& config,
                                const Cluster_interface::address& local);

// The raw key: the configuration's authkey decoded from base64; the local address is not used.
// Raises Base64::Bad_character or std::invalid_argument for a key that is not base64.
std::string build_authkey(const Cluster_interface::cluster_config& config,
                          const Cluster_interface::address& local);

// The effective token time, in seconds, for n members with base b and coefficient c seconds.
double token(int n, double b, double c);

// token_retransmits_before_loss_const for the configuration's token settings.
int64_t retransmits_before_loss(const Cluster_interface::cluster_config& config);

} // namespace Corosync_real
