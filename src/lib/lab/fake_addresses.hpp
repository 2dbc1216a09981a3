// The simulated network's addresses: a lab host "clusterN" starts at 0.0.0.N, and each address
// change raises the first octet by one (0.0.0.5, 1.0.0.5, ... 255.0.0.5, 0.0.0.5).
//
// Host numbers run from 0 to 255, so that every address is a dotted quad; any other name is
// refused with a clear text before a host gets an address.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "interfaces/cluster_interface.hpp"
#include "service/debug.hpp"

namespace Fake {

// Host name to its current address (one table per lab).
using address_table = std::unordered_map<std::string, Cluster_interface::address>;

// N of a host name "clusterN" (decimal digits only). std::invalid_argument "Fake: expecting
// hostnames of the format 'cluster%d'" for any other name; std::out_of_range naming the host for
// a number above 255.
int host_number(std::string_view name);

// The host's address in the table; else its first address 0.0.0.N, which is logged and stored
// in the table. Fails as host_number does, leaving the table alone.
Cluster_interface::address generate_ip_address(address_table& table, const std::string& host,
                                               const Debug::Logger& log);

// The address 2^24 above `a` (first octet + 1, 255 wrapping to 0); nothing when `a` is not a
// dotted quad.
std::optional<Cluster_interface::address> next_address(const Cluster_interface::address& a);

// next_address, or `a` itself with a debug line when it is not a dotted quad.
Cluster_interface::address increment_addr(const Cluster_interface::address& a,
                                          const Debug::Logger& log);

} // namespace Fake
