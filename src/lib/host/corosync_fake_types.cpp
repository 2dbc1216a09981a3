/*
 * Builds the type descriptions of the simulated engine's per-host state and gives each state's
 * text. make_defs describes the three-case state variant first, then the local_config record,
 * whose state field reuses that variant's type and whose two configuration fields share one
 * optional cluster-config type. defs() builds this once and hands out the cached result;
 * state_to_string maps each enumerator to its case name.
 */
#include "host/corosync_fake_types.hpp"

namespace Corosync_fake_types {

using namespace Rpc::Types;

namespace {

Defs make_defs() {
    const auto& ci = Cluster_interface::defs();
    Defs d;
    d.corosync_state = variant_of<corosync_state>(
        "corosync_state", {}, enum_case("Not_running", corosync_state::Not_running),
        enum_case("Waiting_for_quorum", corosync_state::Waiting_for_quorum),
        enum_case("Has_quorum", corosync_state::Has_quorum));
    const auto opt_config = option(ci.cluster_config.ty());
    // Built after the variant because the state field takes d.corosync_state's type, which must
    // already exist.
    d.local_config = record<local_config>(
        "local_config", {"per-host state"},
        field_of(&local_config::name, "name", string_typ(), {"name used in debugging"}),
        field_of(&local_config::addr, "addr", ci.address.ty()),
        field_of(&local_config::live_config, "live_config", opt_config),
        field_of(&local_config::next_config, "next_config", opt_config),
        field_of(&local_config::state, "state", d.corosync_state.ty(), {"corosync state"}),
        field_of(&local_config::partition_id, "partition_id", int_typ(),
                 {"which network partition the the host is a member of"}),
        field_of(&local_config::num_times_booted, "num_times_booted", int_typ(),
                 {"the number of times the host has booted (including post-fence)"}),
        field_of(&local_config::in_dlm_lockspace, "in_dlm_lockspace", bool_typ()),
        field_of(&local_config::has_ever_seen_quorum, "has_ever_seen_quorum", bool_typ(),
                 {"has the host seen quorum since it was last booted"}));
    return d;
}

} // namespace

const Defs& defs() {
    // A function-local static is initialised on the first call only, and the language makes that
    // initialisation happen once even when callers race.
    static const Defs d = make_defs();
    return d;
}

std::string state_to_string(corosync_state s) {
    switch (s) {
    case corosync_state::Not_running:
        return "Not_running";
    case corosync_state::Waiting_for_quorum:
        return "Waiting_for_quorum";
    case corosync_state::Has_quorum:
        return "Has_quorum";
    }
    // Reached only for a value outside the three enumerators, for example an integer cast to
    // corosync_state; such a value prints as Not_running.
    return "Not_running";
}

} // namespace Corosync_fake_types
