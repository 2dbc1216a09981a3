/*
 * Helpers the cluster core applies to configurations: JSON text for logs with the key masked,
 * member lists reduced to one entry per address, comparison that ignores member order, the next
 * configuration with one member moved to the front, fresh tokens, and validation. Apart from debug
 * logging and UUID generation they depend only on their arguments. Each check returns the message
 * of the first rule broken, or nothing, and check_cluster_config runs them in a fixed order: name,
 * enabled members' addresses, extra members' addresses, timeout, coefficient.
 */
#include "cluster/config_rules.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <fmt/printf.h>

#include "rpc/jsonrpc.hpp"
#include "service/debug.hpp"

namespace Impl_corosync {

namespace {
const Debug::Logger log("impl");
// 1800 s, so 1800000 ms still passes check_timeout and 1800001 ms is refused.
constexpr double max_token_timeout_s = 1800.0;
} // namespace

std::string string_of_cluster_config(const cluster_config& c) {
    return Jsonrpc::to_string(Cluster_interface::defs().cluster_config.marshal(c));
}

// take_dict moves the pairs out of the temporary marshalled value. Every pair named "authkey" gets
// the replacement text, and all other fields are printed unchanged.
std::string filtered_string_of_cluster_config(const cluster_config& c) {
    // The key is replaced in the marshalled form, so that the member lists are not copied first.
    Rpc::Pairs pairs = Cluster_interface::defs().cluster_config.marshal(c).take_dict();
    for (auto& [key, value] : pairs)
        if (key == "authkey")
            value = Rpc::Value::String("(Value filtered)");
    return Jsonrpc::to_string(Rpc::Value::Dict(std::move(pairs)));
}

std::vector<node> ensure_unique(const std::vector<node>& nodes) {
    // A stored list is already in this form: strictly descending addresses.
    const auto not_below = [](const node& a, const node& b) { return a.addr.ipv4 <= b.addr.ipv4; };
    if (std::adjacent_find(nodes.begin(), nodes.end(), not_below) == nodes.end())
        return nodes;
    // Descending by address; of members sharing one, the last given keeps its id (the sort is
    // stable, so it ends its run).
    std::vector<node> out = nodes;
    std::stable_sort(out.begin(), out.end(),
                     [](const node& a, const node& b) { return a.addr.ipv4 > b.addr.ipv4; });
    // kept counts the entries already kept at the front. A duplicate only overwrites the id of the
    // last kept entry, and an entry is moved only when an earlier duplicate has left a gap.
    size_t kept = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        if (kept > 0 && out[kept - 1].addr.ipv4 == out[i].addr.ipv4)
            out[kept - 1].id = out[i].id;
        else if (kept++ != i)
            out[kept - 1] = std::move(out[i]);
    }
    out.resize(kept);
    return out;
}

cluster_config canonical_config(cluster_config c) {
    // node's own ordering is used, so only the order of enabled_members is normalised and no entry
    // is dropped: duplicates still count in the comparison.
    std::stable_sort(c.enabled_members.begin(), c.enabled_members.end());
    return c;
}

bool same_config(const cluster_config& a, const cluster_config& b) {
    // Both sides are logged through the filtered form, so the key never reaches the debug log.
    log.debug("Comparing cluster config: %s", filtered_string_of_cluster_config(a));
    log.debug("Comparing with config   : %s", filtered_string_of_cluster_config(b));
    return canonical_config(a) == canonical_config(b);
}

// Fields are tried in a fixed order and the first difference is reported. The key is never
// compared, so two configurations that differ only in authkey give nothing.
std::optional<std::string> differing_field_but_key(const cluster_config& a,
                                                   const cluster_config& b) {
    const cluster_config x = canonical_config(a);
    const cluster_config y = canonical_config(b);
    if (x.cluster_name != y.cluster_name)
        return "cluster_name";
    if (x.enabled_members != y.enabled_members)
        return "enabled_members";
    if (x.config_version != y.config_version)
        return "config_version";
    if (x.cluster_token_timeout_ms != y.cluster_token_timeout_ms)
        return "cluster_token_timeout_ms";
    if (x.cluster_token_coefficient_ms != y.cluster_token_coefficient_ms)
        return "cluster_token_coefficient_ms";
    return std::nullopt;
}

cluster_config with_member_in_front(cluster_config c, const node& fresh, int64_t version) {
    // Any entry with fresh's id is removed whatever its address, so the member appears exactly
    // once, at the front, and an entry with the same address but another id is kept.
    std::erase_if(c.enabled_members, [&fresh](const node& n) { return n.id == fresh.id; });
    c.enabled_members.insert(c.enabled_members.begin(), fresh);
    c.config_version = version;
    return c;
}

std::string generate_token() {
    boost::uuids::random_generator gen;
    return boost::uuids::to_string(gen());
}

// The result is a message with three decimals, such as 1800.001s for 1800001 ms. Negative and zero
// values pass here, since this checks only the upper limit.
std::optional<std::string> check_timeout(int64_t ms) {
    double seconds = static_cast<double>(ms) / 1000.0;
    if (seconds > max_token_timeout_s)
        return fmt::sprintf("Cluster token timeout is too large: %.3fs (update your Vostrel)",
                            seconds);
    return std::nullopt;
}

// The length is in bytes, and the test is on unsigned bytes, so any non-ASCII byte makes the name
// invalid.
bool valid_cluster_name(const std::string& name) {
    if (name.empty() || name.size() > 32)
        return false;
    return std::all_of(name.begin(), name.end(), [](unsigned char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
               ch == '_' || ch == '.' || ch == '-';
    });
}

bool valid_ipv4(const address& a) {
    if (a.ipv4.find('\0') != std::string::npos)
        return false;
    in_addr out{};
    // inet_pton returns 1 only when the whole text parses as an IPv4 address; 0 and -1 both count
    // as invalid.
    return ::inet_pton(AF_INET, a.ipv4.c_str(), &out) == 1;
}

std::optional<std::string> check_address(const address& a) {
    if (valid_ipv4(a))
        return std::nullopt;
    return "Invalid IPv4 address: " + Rpc::quote_error_string(a.ipv4);
}

namespace {

std::optional<std::string> check_name(const std::string& name) {
    if (valid_cluster_name(name))
        return std::nullopt;
    return "Invalid cluster name: " + Rpc::quote_error_string(name) +
           " (1 to 32 letters, digits, '_', '.' or '-')";
}

// Zero is refused: the value must be 1 ms or more.
std::optional<std::string> check_positive(const char* what, int64_t ms) {
    if (ms > 0)
        return std::nullopt;
    return fmt::format("Cluster token {} must be above 0 ms: {}", what, ms);
}

// A coefficient of 0 is the engine's own setting for a token that does not grow with the number
// of members.
std::optional<std::string> check_coefficient(int64_t ms) {
    if (ms >= 0)
        return std::nullopt;
    return fmt::format("Cluster token coefficient must be 0 ms or above: {}", ms);
}

} // namespace

// members may be null, and then only the enabled members' addresses are checked. The first failing
// check ends the search, so a bad name is reported before any bad address.
std::optional<std::string> check_cluster_config(const cluster_config& c,
                                                const std::vector<node>* members) {
    if (auto e = check_name(c.cluster_name))
        return e;
    for (const auto& n : c.enabled_members)
        if (auto e = check_address(n.addr))
            return e;
    if (members)
        for (const auto& n : *members)
            if (auto e = check_address(n.addr))
                return e;
    if (auto e = check_positive("timeout", c.cluster_token_timeout_ms))
        return e;
    return check_coefficient(c.cluster_token_coefficient_ms);
}

// local_ip is always checked; each optional field is checked only when present, so an init_config
// holding only a valid address passes.
std::optional<std::string> check_init_config(const Cluster_interface::init_config& init) {
    if (auto e = check_address(init.local_ip))
        return e;
    if (init.name)
        if (auto e = check_name(*init.name))
            return e;
    if (init.token_timeout_ms)
        if (auto e = check_positive("timeout", *init.token_timeout_ms))
            return e;
    // The coefficient is the last check, so its result is returned as it is.
    if (init.token_coefficient_ms)
        return check_coefficient(*init.token_coefficient_ms);
    return std::nullopt;
}

} // namespace Impl_corosync
