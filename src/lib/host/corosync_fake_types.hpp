#pragma once
// Corosync_fake_types: the per-host state of the simulated cluster engine, declared with the
// daemon's own types because the store record carries it (its field `fake_state`; the real daemon
// never sets it). Two type descriptions, the record and the state variant, and one text function.
//
// A default-constructed local_config is the state of a host whose store holds no `fake_state`:
// name "<unknown>", address 255.255.255.255, no configurations, Not_running, partition 0, no
// boots, outside the lockspace, quorum never seen.
// Invariant kept by the simulation: whenever `state` is not Not_running, `live_config` is present.

#include <optional>
#include <string>

#include "interfaces/cluster_interface.hpp"
#include "rpc/types.hpp"

namespace Corosync_fake_types {

enum class corosync_state { Not_running, Waiting_for_quorum, Has_quorum };

struct local_config {
    std::string name = "<unknown>";
    Cluster_interface::address addr{"255.255.255.255"};
    std::optional<Cluster_interface::cluster_config> live_config;
    std::optional<Cluster_interface::cluster_config> next_config;
    corosync_state state = corosync_state::Not_running;
    long partition_id = 0;
    long num_times_booted = 0;
    bool in_dlm_lockspace = false;
    bool has_ever_seen_quorum = false;
    bool operator==(const local_config&) const = default;
};

struct Defs {
    Rpc::Types::Def<corosync_state> corosync_state;
    Rpc::Types::Def<Corosync_fake_types::local_config> local_config;
};

// Built once, on first use.
const Defs& defs();

// "Not_running", "Waiting_for_quorum" or "Has_quorum".
std::string state_to_string(corosync_state s);

} // namespace Corosync_fake_types
