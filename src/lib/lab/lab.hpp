// Lab: the driver's cached lookup of a lab host's current address. The back end is asked at most
// once per host, until the driver replaces the cache itself after an address change.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "interfaces/cluster_interface.hpp"
#include "lab/lab_state.hpp"

namespace Lab {

// The node's cached address; else, for a booted node, the back end's answer, which is cached
// (a failure caches nothing and is the lookup's failure); else std::runtime_error "Cannot lookup
// IP for node that was never powered on". The node must outlive the call.
boost::asio::awaitable<Cluster_interface::address> lookup(lab_node& node);

// Replaces the node's cached address.
void set_addr(lab_node& node, Cluster_interface::address a);

} // namespace Lab
