/*
 * Builds the core's limits from the fencing timeouts: the operation limit in seconds, the fast
 * limit in steady-clock ticks.
 */
#include "cluster/impl_corosync.hpp"
#include "host/dlm_sbd.hpp"

namespace Impl_corosync {

Core::Limits Core::Limits::from_fencing() {
    const auto& t = Dlm_sbd::timeouts();
    return Limits{std::chrono::seconds(t.operation_limit()),
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(t.fast_limit())};
}

} // namespace Impl_corosync
