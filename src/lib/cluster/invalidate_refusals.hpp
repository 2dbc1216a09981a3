#pragma once
// What a host's answer to "config-invalidate" tells the host that proposed the change. The
// handler refuses a proposal only with checks it makes before anything changes, or after it has
// put back everything it changed; each such refusal begins "config-invalidate: ". Any other error
// (a failure of the handler after its store changed, a call that failed) may have left the
// proposal there, so an abort must still reach that host.
//
// Two of the refusals say that the refusing host has seen the cluster go on: it holds a
// configuration as new as the proposal, or, its engine stopped, a change it has not seen through.
// A stopped host's fallback drops its declare-dead mark on those two only.

#include <string>

#include "interfaces/cluster_interface.hpp"

namespace Impl_corosync::Invalidate_refusals {

// The handler's refusals.
Cluster_interface::error not_newer(int64_t proposed, int64_t held, bool pending);
Cluster_interface::error pending_while_stopped(int64_t held);
// A proposal whose configuration may not reach the engine (the configuration checks).
Cluster_interface::error unusable(const std::string& why);
// The proposal could not be written to the engine; the store holds what it held.
Cluster_interface::error not_written(const std::string& why);
// No refusal: the proposal could not be written to the engine, nor the configuration this host
// held written back, so its engine's files may hold either.
Cluster_interface::error not_put_back(const std::string& why, const std::string& back);

// Whether a host that answered `e` to "config-invalidate" changed nothing: one of the handler's
// refusals above, or the gatekeeping's refusal of the token.
bool changed_nothing(const Cluster_interface::error& e);
// Whether `e` is one of the two refusals that say the refusing host has seen the cluster go on.
bool cluster_went_on(const Cluster_interface::error& e);

} // namespace Impl_corosync::Invalidate_refusals
