// Reading corosync's live configuration from what "corosync-cmapctl -g KEY..." prints: the key
// list to ask for, the grammar of the tool's lines, and the accessors over a parsed output.
//
//   auto parsed = Cmap_parser::parse(output);        // Grammar::Parsed<Cmap_parser::t>
//   if (parsed) members = Cmap_parser::enabled_members_of(*parsed.value);
//
// Each line reads "key (type) = value"; the four totem lines come first, then each node's
// address line directly before its id line. The node list ends at the first line that does not
// continue it; the rest of the text is ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "corosync/grammar.hpp"
#include "interfaces/cluster_interface.hpp"

namespace Cmap_parser {

// A number in the text that does not fit its type: not a parse error, passed to the caller.
class Conversion_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct t {
    std::string cluster_name;
    // A node whose address and id lines carry different indexes is nothing.
    std::vector<std::optional<Cluster_interface::node>> nodes;
    int64_t config_version = 0;
    int64_t token_timeout = 0;
    int64_t token_coefficient = 0;
};

// The number of node indexes asked for (0 to 15).
inline constexpr int max_nodes = 16;

// The 36 keys passed after "-g": the four totem keys, then each node's address and id keys.
std::vector<std::string> keys();

// Raises Conversion_error for a node id or index beyond the signed 32-bit range, or a totem
// number beyond 64 bits.
Grammar::Parsed<t> parse(std::string_view text);

const std::string& cluster_name_of(const t& c);
// The nodes that are members, last printed first.
std::vector<Cluster_interface::node> enabled_members_of(const t& c);
int64_t config_version_of(const t& c);
int64_t token_timeout_of(const t& c);
int64_t token_coefficient_of(const t& c);

// corosync 3's tool stops at the first key that does not exist and exits 1, after printing the
// lines before it. Its output is still the live configuration when the key it could not get
// is a node's ("Can't get key nodelist.node.N.ring0_addr. Error CS_ERR_NOT_EXIST"): a cluster
// of fewer than 16 nodes. Any other failure (corosync down, a totem key missing) is not.
bool partial_output_usable(int exit_code, std::string_view standard_error);

} // namespace Cmap_parser
