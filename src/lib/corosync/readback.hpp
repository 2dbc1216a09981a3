// The two configurations the engine reports, read back into a cluster_config: the live one from
// corosync-cmapctl's output, the next one from the generated corosync.conf text and key bytes.
//
// A text that does not parse gives nothing (logged); a missing key or a number that does not
// convert raises (Corosync_conf_parser::Not_found, Cmap_parser::Conversion_error), for the
// caller to log.
#pragma once

#include <optional>
#include <string_view>

#include "interfaces/cluster_interface.hpp"

namespace Corosync_real {

// The live configuration has no key: authkey is "".
std::optional<Cluster_interface::cluster_config>
live_cluster_config_of_strings(std::string_view cmap_output);

// authkey is the base64 text of key_bytes.
std::optional<Cluster_interface::cluster_config>
next_cluster_config_of_strings(std::string_view conf_text, std::string_view key_bytes);

} // namespace Corosync_real
