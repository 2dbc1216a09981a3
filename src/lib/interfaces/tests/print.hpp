// Readable values in test failure messages.
#pragma once

#include <ostream>

#include "interfaces/cluster_interface.hpp"
#include "rpc/jsonrpc.hpp"

namespace Rpc {
inline void PrintTo(const Value& v, std::ostream* os) { *os << Rpc::to_string(v); }
}  // namespace Rpc

namespace Cluster_interface {
inline void PrintTo(const error& e, std::ostream* os) { *os << Rpc::to_string(defs().error.marshal(e)); }
inline void PrintTo(const address& a, std::ostream* os) { *os << printaddr(a); }
}  // namespace Cluster_interface
