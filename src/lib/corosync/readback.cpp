/*
 * Turns the two configuration texts into cluster_config values: the live one from cmapctl output
 * through Cmap_parser, and the next one from corosync.conf text through Corosync_conf_parser plus
 * the raw key bytes. Each function parses first and returns nullopt, with the parser's error
 * logged, when the parse fails. The field accessors called afterwards can still throw, and those
 * exceptions leave the function uncaught.
 */
#include "corosync/readback.hpp"

#include "corosync/base64.hpp"
#include "corosync/cmap_parser.hpp"
#include "corosync/corosync_conf_parser.hpp"
#include "service/debug.hpp"

namespace Corosync_real {

namespace {
const Debug::Logger& readback_logger() {
    static const Debug::Logger log("corosync");
    return log;
}
} // namespace

std::optional<Cluster_interface::cluster_config>
live_cluster_config_of_strings(std::string_view cmap_output) {
    auto parsed = Cmap_parser::parse(cmap_output);
    if (!parsed) {
        // A cmap parse failure is logged only at debug level, because an empty output fails here.
        // A failure on the generated file below is logged as an error.
        readback_logger().debug("Error parsing cmap: %s", parsed.error);
        return std::nullopt;
    }
    const auto& c = *parsed.value;
    Cluster_interface::cluster_config out;
    out.cluster_name = Cmap_parser::cluster_name_of(c);
    out.enabled_members = Cmap_parser::enabled_members_of(c);
    out.authkey = "";
    out.config_version = Cmap_parser::config_version_of(c);
    out.cluster_token_timeout_ms = Cmap_parser::token_timeout_of(c);
    out.cluster_token_coefficient_ms = Cmap_parser::token_coefficient_of(c);
    return out;
}

std::optional<Cluster_interface::cluster_config>
next_cluster_config_of_strings(std::string_view conf_text, std::string_view key_bytes) {
    auto parsed = Corosync_conf_parser::parse(conf_text);
    if (!parsed) {
        readback_logger().error("Error parsing corosync.conf: %s", parsed.error);
        return std::nullopt;
    }
    const auto& c = *parsed.value;
    Cluster_interface::cluster_config out;
    out.cluster_name = Corosync_conf_parser::cluster_name_of(c);
    out.enabled_members = Corosync_conf_parser::enabled_members_of(c);
    out.config_version = Corosync_conf_parser::config_version_of(c);
    out.cluster_token_timeout_ms = Corosync_conf_parser::token_timeout_of(c);
    out.cluster_token_coefficient_ms = Corosync_conf_parser::token_coefficient_of(c);
    // The key arrives as raw bytes and is stored base64-encoded, the form build_authkey decodes,
    // so a generated configuration reads back equal.
    out.authkey = Base64::encode(key_bytes);
    return out;
}

} // namespace Corosync_real
