/*
 * Caches a node's address, asking its back end only when nothing is cached.
 */
#include "lab/lab.hpp"

#include <stdexcept>
#include <utility>

namespace Lab {

boost::asio::awaitable<Cluster_interface::address> lookup(lab_node& node) {
    if (node.addr)
        co_return *node.addr;
    if (!node.is_booted)
        throw std::runtime_error("Cannot lookup IP for node that was never powered on");
    auto pending = node.get_addr();
    Cluster_interface::address a = co_await std::move(pending);
    // The address is cached only after the await succeeds; a throwing getter leaves addr empty.
    node.addr = a;
    co_return a;
}

void set_addr(lab_node& node, Cluster_interface::address a) { node.addr = std::move(a); }

} // namespace Lab
