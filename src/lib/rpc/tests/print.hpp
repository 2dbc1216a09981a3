// Readable values in test failure messages.
#pragma once

#include <ostream>

#include "rpc/jsonrpc.hpp"
#include "rpc/rpc.hpp"

namespace Rpc {
inline void PrintTo(const Value& v, std::ostream* os) { *os << Rpc::to_string(v); }
inline void PrintTo(const call& c, std::ostream* os) { *os << Rpc::string_of_call(c); }
inline void PrintTo(const response& r, std::ostream* os) { *os << Rpc::string_of_response(r); }
}  // namespace Rpc
