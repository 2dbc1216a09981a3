// The test driver's records of the lab: one lab_node per simulated host, one lab_cluster per
// cluster number, and the lab holding both. The driver keeps them for the life of the process
// and changes them only in its node operations and batches; a back end may read a node's `name`
// and `is_booted` (handed to it once at start) but never changes them.
//
// Everything here lives on the event loop's thread; nothing is locked.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "interfaces/cluster_interface.hpp"
#include "interfaces/test_api.hpp"
#include "rpc/rpc.hpp"

namespace Lab {

// One local API call on a host's daemon: the call in, a promise of its response out.
using local_rpc = std::function<boost::asio::awaitable<Rpc::response>(Rpc::call)>;
// Asks the back end for a host's current address.
using addr_getter = std::function<boost::asio::awaitable<Cluster_interface::address>()>;

struct lab_node {
    std::string name; // "cluster%d": how the back end knows the host
    bool is_booted = false;
    Test_interface::fencing_info fencing_info;
    local_rpc rpc;
    std::optional<Cluster_interface::address> addr; // the cached address (see Lab::lookup)
    addr_getter get_addr;
    std::vector<int64_t> instance_ids; // newest first
};

struct lab_cluster {
    std::string token;
    std::vector<Cluster_interface::address> addrs; // newest first
    std::vector<Test_interface::nodeidx> members;  // newest first
};

struct lab {
    // Node index i (from 1) is element i-1. Shared: the back end keeps the records it is given.
    std::vector<std::shared_ptr<lab_node>> nodes;
    // Indexed by cluster id from 0; as many as there are hosts.
    std::vector<lab_cluster> clusters;
    // Seconds since the epoch of the last DestroyAll; 0 before the first.
    double start_time = 0;
};

} // namespace Lab
