// Reading back the corosync.conf text the generator wrote: the grammar of its totem and
// nodelist blocks (the rest of the file is not read) and the accessors over a parsed file.
//
//   auto parsed = Corosync_conf_parser::parse(text);   // Grammar::Parsed<Corosync_conf_parser::t>
//   if (parsed) name = Corosync_conf_parser::cluster_name_of(*parsed.value);
//
// A pair is "key: value": the key directly followed by the colon, the value from the first
// non-blank after it to the end of the line. Accessors raise Not_found for a missing key and
// Conversion_error for a number that does not convert.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corosync/cmap_parser.hpp"
#include "corosync/grammar.hpp"
#include "interfaces/cluster_interface.hpp"

namespace Corosync_conf_parser {

using pairs = std::vector<std::pair<std::string, std::string>>;

struct t {
    pairs totem;
    std::vector<pairs> nodes;
};

class Not_found : public std::runtime_error {
public:
    explicit Not_found(const std::string& key);
};
using Conversion_error = Cmap_parser::Conversion_error;

Grammar::Parsed<t> parse(std::string_view text);

const std::string& cluster_name_of(const t& c);
// In file order.
std::vector<Cluster_interface::node> enabled_members_of(const t& c);
int64_t config_version_of(const t& c);
int64_t token_timeout_of(const t& c);
int64_t token_coefficient_of(const t& c);

} // namespace Corosync_conf_parser
