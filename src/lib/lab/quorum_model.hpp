// Quorum_model: how a simulated host decides what its engine can see and may do, from the
// stored engine states of every host in the lab. It stands in for the membership and vote-quorum
// service (with the lowest-id tie-breaker) and for lockspace membership.
//
// Pure decisions: each function reads a snapshot of the hosts and says what follows; the
// simulated engine reads the stores, asks, then applies the effect in a store transaction of the
// deciding host. Every function appends its debug lines to `log` (the engine writes them at
// level debug, in order).
//
// The deciding host is hosts[self]: its own entry of the host-store table, so it counts itself
// among its visible hosts exactly when it qualifies like any other host.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/corosync_fake_types.hpp"
#include "interfaces/cluster_interface.hpp"

namespace Quorum_model {

// One host of the host-store table, as read from its store.
struct host {
    // Its node id: the id of the member whose address is its local member. Absent when its store
    // lacks either; such a host is never visible.
    std::optional<Cluster_interface::nodeid> id;
    Corosync_fake_types::local_config state;
};

using hosts = std::vector<host>;
using log_lines = std::vector<std::string>;

// A host as the engine hands it over: its node id and its state where the store keeps it, so that
// a snapshot of N hosts copies no configuration. Valid while the stores are not written.
struct host_ref {
    std::optional<Cluster_interface::nodeid> id;
    const Corosync_fake_types::local_config* state;
};
using host_refs = std::vector<host_ref>;

// The references to a snapshot's hosts.
host_refs refs_of(const hosts& hs);

// A decision that cannot be made: the deciding host runs without a live configuration (only
// possible when its engine was started before any configuration was written).
class Internal_fault : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// What a quorum check does to the deciding host's state.
enum class effect {
    none,               // the host is stopped: nothing changes
    has_quorum,         // state Has_quorum, then quorum seen since boot
    waiting_for_quorum, // state Waiting_for_quorum
    force_stop,         // its configuration version is too old: the engine stops (with force)
};

struct quorum_decision {
    bool quorate = false;
    Quorum_model::effect effect = effect::none;
};

// The state after an effect (force_stop: not running and out of the lockspace).
Corosync_fake_types::local_config apply(Corosync_fake_types::local_config s, effect e);

// The indexes of the hosts the deciding host can see: those with a node id and a live
// configuration, running, with the same key as its own live configuration and in its partition.
// Internal_fault when it has no live configuration.
std::vector<size_t> visible_hosts(const host_refs& hs, size_t self, log_lines& log);
std::vector<size_t> visible_hosts(const hosts& hs, size_t self, log_lines& log);

// False when the deciding host's live version is below the highest live version among `visible`
// (its engine must stop). Internal_fault when it has no live configuration.
bool check_config_version(const host_refs& hs, size_t self, const std::vector<size_t>& visible,
                          log_lines& log);
bool check_config_version(const hosts& hs, size_t self, const std::vector<size_t>& visible,
                          log_lines& log);

// Quorum: more than half of the enabled members visible; exactly half when the lowest enabled
// node id is among them. A stopped host has none and stays as it is.
quorum_decision check_quorum(const host_refs& hs, size_t self, log_lines& log);
quorum_decision check_quorum(const hosts& hs, size_t self, log_lines& log);

// The deciding host is in the lockspace and no host of another name is.
bool check_only_host_in_lockspace(const host_refs& hs, size_t self);
bool check_only_host_in_lockspace(const hosts& hs, size_t self);

struct fence_decision {
    std::optional<quorum_decision> quorum; // absent: the host is stopped and was not checked
    bool fence = false;
};

// A running host must be fenced when, after its quorum check, it has no quorum although it had
// seen quorum since its last boot.
fence_decision need_to_fence(const host_refs& hs, size_t self, log_lines& log);
fence_decision need_to_fence(const hosts& hs, size_t self, log_lines& log);

struct lock_decision {
    quorum_decision quorum;
    bool granted = false;
};

// The cluster lock is granted to a host in the lockspace (as it was before its quorum check) that
// has quorum, or that is, after the check's effect, the only host in the lockspace.
lock_decision with_cluster_lock(const host_refs& hs, size_t self, log_lines& log);
lock_decision with_cluster_lock(const hosts& hs, size_t self, log_lines& log);

} // namespace Quorum_model
