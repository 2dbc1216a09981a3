#include "cluster/dlm_sbd.hpp"
#include "cluster/impl_corosync.hpp"

namespace Impl_corosync {

Core::Limits Core::Limits::from_fencing() {
    return Limits{std::chrono::seconds(Dlm_sbd::timeouts().operation_limit())};
}

} // namespace Impl_corosync
