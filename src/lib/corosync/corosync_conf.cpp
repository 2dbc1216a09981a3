/*
 * Builds the corosync configuration text and the decoded authentication key from a cluster_config.
 * build_config_file turns the config into a tree of Conf_entry values, each a name with either a
 * string or a list of entries, and pp_conf_entry_list prints that tree as nested brace blocks.
 * build_corosync_conf runs check_printable first, so a name or address that could break the
 * printed structure stops the build before any text exists. The retransmit count in the totem
 * block is derived from the token timeout and coefficient by retransmits_before_loss.
 */
#include "corosync/corosync_conf.hpp"

#include <arpa/inet.h>

#include <cstdint>
#include <exception>
#include <string_view>

#include <fmt/format.h>

#include "corosync/base64.hpp"
#include "rpc/errors.hpp"
#include "service/debug.hpp"

namespace Corosync_real {

namespace {

const Debug::Logger& corosync_conf_logger() {
    static const Debug::Logger log("corosync");
    return log;
}

// Values are written raw after "name: "; a block's entries and its closing brace both sit two
// columns deeper than its name, so at column 0 block("quorum", {kv("provider", "x")}) prints
// "quorum {\n  provider: x\n  }".
void print_entry(std::string& out, const Conf_entry& e, std::size_t column) {
    if (const auto* value = std::get_if<std::string>(&e.body)) {
        out += e.name;
        out += ": ";
        out += *value;
        return;
    }
    const auto& inner = std::get<std::vector<Conf_entry>>(e.body);
    std::string indent(column + 2, ' ');
    out += e.name;
    out += " {";
    for (const auto& sub : inner) {
        out += '\n';
        out += indent;
        print_entry(out, sub, column + 2);
    }
    // An empty block still gets an indented line of its own before the brace.
    if (inner.empty()) {
        out += '\n';
        out += indent;
    }
    out += '\n';
    out += indent;
    out += '}';
}

// A dotted quad: four decimal numbers 0-255 without leading zeros (as inet_pton reads them).
bool is_dotted_quad(const std::string& s) {
    in_addr a{};
    // A NUL would cut the text handed to inet_pton short, so it is refused first.
    return s.find('\0') == std::string::npos && ::inet_pton(AF_INET, s.c_str(), &a) == 1;
}

} // namespace

Conf_entry kv(std::string name, std::string value) {
    return Conf_entry{std::move(name), std::move(value)};
}

Conf_entry block(std::string name, std::vector<Conf_entry> entries) {
    return Conf_entry{std::move(name), std::move(entries)};
}

std::string pp_conf_entry_list(const std::vector<Conf_entry>& entries) {
    std::string out;
    bool first = true;
    for (const auto& e : entries) {
        if (!first)
            out += '\n';
        first = false;
        print_entry(out, e, 0);
    }
    return out;
}

void check_printable(const Cluster_interface::cluster_config& config) {
    for (char c : config.cluster_name) {
        auto u = static_cast<unsigned char>(c);
        // Values are printed unquoted, so a line feed or brace in the name would end its line or
        // block; bytes from 0x80 up pass.
        if (u < 0x20 || u == 0x7f || c == '{' || c == '}')
            throw Unsafe_config(fmt::format(
                "Refusing to write corosync configuration: cluster name {} holds a control "
                "character or a brace",
                Rpc::quote_error_string(config.cluster_name)));
    }
    for (const auto& n : config.enabled_members)
        if (!is_dotted_quad(n.addr.ipv4))
            throw Unsafe_config(fmt::format(
                "Refusing to write corosync configuration: member {} has address {}, not a "
                "dotted quad",
                n.id, Rpc::quote_error_string(n.addr.ipv4)));
}

Conf_entry node_config_of(const Cluster_interface::node& n) {
    return block("node", {kv("nodeid", std::to_string(n.id)), kv("ring0_addr", n.addr.ipv4)});
}

std::vector<Conf_entry> build_config_file(const Cluster_interface::cluster_config& c) {
    std::vector<Conf_entry> nodes;
    nodes.reserve(c.enabled_members.size());
    for (const auto& n : c.enabled_members)
        nodes.push_back(node_config_of(n));
    // Block order in the file: totem, nodelist in enabled_members order, quorum, logging.
    return {
        block("totem",
              {
                  kv("version", "2"),
                  kv("cluster_name", c.cluster_name),
                  kv("config_version", std::to_string(c.config_version)),
                  // corosync 3 accepts the crypto settings only with the knet transport.
                  kv("transport", "knet"),
                  kv("token", std::to_string(c.cluster_token_timeout_ms)),
                  kv("token_coefficient", std::to_string(c.cluster_token_coefficient_ms)),
                  kv("token_retransmits_before_loss_const",
                     std::to_string(retransmits_before_loss(c))),
                  kv("secauth", "on"),
                  kv("crypto_cipher", "aes256"),
                  kv("crypto_hash", "sha1"),
              }),
        block("nodelist", std::move(nodes)),
        block("quorum", {kv("provider", "corosync_votequorum"), kv("auto_tie_breaker", "1")}),
        block("logging", {kv("to_syslog", "yes")}),
    };
}

std::string build_corosync_conf(const Cluster_interface::cluster_config& config,
                                const Cluster_interface::address&) {
    check_printable(config);
    return pp_conf_entry_list(build_config_file(config));
}

std::string build_authkey(const Cluster_interface::cluster_config& config,
                          const Cluster_interface::address&) {
    try {
        return Base64::decode(config.authkey);
    } catch (const Base64::Bad_character&) {
        corosync_conf_logger().debug("Authkey is not base64-encoded");
        throw;
    } catch (const std::invalid_argument&) {
        corosync_conf_logger().debug(
            "Authkey is not properly base64-encoded and cannot be decoded");
        throw;
    }
}

// Linear in n past two: token(16, 1.0, 0.65) = 1.0 + 14 * 0.65 = 10.1.
double token(int n, double b, double c) {
    if (n <= 2)
        return b;
    return (n - 2.0) * c + b;
}

int64_t retransmits_before_loss(const Cluster_interface::cluster_config& config) {
    double t = static_cast<double>(config.cluster_token_timeout_ms) / 1000.0;
    double c = static_cast<double>(config.cluster_token_coefficient_ms) / 1000.0;
    double r = token(16, 1.0, 0.65) / 4.2;
    // Example: 3000 ms and 650 ms give t = 3 and c = 0.65, token(16, 3, 0.65) = 12.1, and 12.1 /
    // (10.1 / 4.2) - 0.2 is about 4.83, so 4.
    double count = token(16, t, c) / r - 0.2;
    // Truncated toward zero; settings far beyond any real timing saturate instead of overflowing.
    if (!(count < 9.2e18))
        return INT64_MAX;
    if (!(count > -9.2e18))
        return INT64_MIN;
    return static_cast<int64_t>(count);
}

} // namespace Corosync_real
