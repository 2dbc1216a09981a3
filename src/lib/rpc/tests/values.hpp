// Short builders of RPC values for the tests' tables: S("x"), I(1), E({...}), D({...}).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "rpc/rpc.hpp"

namespace test_values {

inline Rpc::Value S(std::string s) { return Rpc::Value::String(std::move(s)); }
inline Rpc::Value I(int64_t n) { return Rpc::Value::Int(n); }
inline Rpc::Value E(Rpc::List items) { return Rpc::Value::Enum(std::move(items)); }
inline Rpc::Value D(Rpc::Pairs pairs) { return Rpc::Value::Dict(std::move(pairs)); }

} // namespace test_values
