#include "cluster/impl_corosync.hpp"

namespace Impl_corosync {

Core::Limits Core::Limits::from_fencing() { return Limits{std::chrono::seconds(80)}; }

} // namespace Impl_corosync
