/*
 * Hands simulated hosts fake IPv4 addresses. A 'clusterN' name is parsed to N, the host's first
 * address 0.0.0.N is made once and kept in the caller's table, and each later change raises the
 * address's first octet. A bad name throws before the table changes; an unparsable address is
 * logged and kept.
 */
#include "lab/fake_addresses.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstdint>
#include <stdexcept>

namespace Fake {

int host_number(std::string_view name) {
    constexpr std::string_view prefix = "cluster";
    const auto refuse = [] {
        throw std::invalid_argument("Fake: expecting hostnames of the format 'cluster%d'");
    };
    if (!name.starts_with(prefix))
        refuse();
    const std::string_view digits = name.substr(prefix.size());
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
        refuse();
    // Capping at three digits keeps from_chars within int range; 999 still passes this check and
    // is refused below.
    if (digits.size() > 3)
        throw std::out_of_range("Fake: host " + std::string(name) +
                                " has a number above 255, which has no address 0.0.0.N");
    int n = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (n > 255)
        throw std::out_of_range("Fake: host " + std::string(name) +
                                " has a number above 255, which has no address 0.0.0.N");
    return n;
}

Cluster_interface::address generate_ip_address(address_table& table, const std::string& host,
                                               const Debug::Logger& log) {
    // A known host gets its stored address back, without parsing or logging.
    if (auto it = table.find(host); it != table.end())
        return it->second;
    const int n = host_number(host);
    Cluster_interface::address a{"0.0.0." + std::to_string(n)};
    log.debug("host: %s    ip: %s\n", host, Cluster_interface::printaddr(a));
    table.emplace(host, a);
    return a;
}

std::optional<Cluster_interface::address> next_address(const Cluster_interface::address& a) {
    in_addr in{};
    if (inet_pton(AF_INET, a.ipv4.c_str(), &in) != 1)
        return std::nullopt;
    const uint32_t next = ntohl(in.s_addr) + (uint32_t{1} << 24); // wraps modulo 2^32
    in.s_addr = htonl(next);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &in, text, sizeof text);
    return Cluster_interface::address{text};
}

Cluster_interface::address increment_addr(const Cluster_interface::address& a,
                                          const Debug::Logger& log) {
    if (auto next = next_address(a))
        return *next;
    log.debug("failed to parse address '%s', so not incrementing: %s", a.ipv4, "not a dotted quad");
    return a;
}

} // namespace Fake
