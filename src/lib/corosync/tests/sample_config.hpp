#pragma once
// Test fixture: a two-member cluster configuration ("alpha", 10.0.0.1 and 10.0.0.2, version 3)
// whose authkey is 128 copies of `key_byte`, so that each test file can tell its own key apart.

#include <string>

#include "corosync/base64.hpp"
#include "interfaces/cluster_interface.hpp"

namespace corosync_test {

inline Cluster_interface::cluster_config sample_config(char key_byte) {
    using Cluster_interface::address;
    using Cluster_interface::node;
    Cluster_interface::cluster_config c;
    c.cluster_name = "alpha";
    c.enabled_members = {node{address{"10.0.0.1"}, 1}, node{address{"10.0.0.2"}, 2}};
    c.authkey = Base64::encode(std::string(128, key_byte));
    c.config_version = 3;
    c.cluster_token_timeout_ms = 20000;
    c.cluster_token_coefficient_ms = 1000;
    return c;
}

} // namespace corosync_test
