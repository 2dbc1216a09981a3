// Typed marshalling: a typed value to an Rpc::Value and back, driven only by its description
// (see rpc/types.hpp for the wire rules), and a type-expression text of a description.
#pragma once

#include <string>
#include <vector>

#include "rpc/types.hpp"

namespace Rpcmarshal {

// Never fails on a value that matches its description.
template <class T>
Rpc::Value marshal(const Rpc::Types::Typ<T>& t, const T& x) {
  return t.marshal(x);
}

// The value, or an error carrying the message text; never throws for malformed input.
template <class T>
Rpc::Result<T> unmarshal(const Rpc::Types::Typ<T>& t, const Rpc::Value& v) {
  return t.unmarshal(v);
}

// "int", "string list", "(string * bool) list", "{ a: int; b: string option; }", ...
std::string typ_to_text(const Rpc::Types::typ& t);

// Maps f over xs in order without recursion.
template <class F, class X>
auto tailrec_map(F&& f, const std::vector<X>& xs) {
  std::vector<std::decay_t<decltype(f(xs.front()))>> out;
  out.reserve(xs.size());
  for (const auto& x : xs) out.push_back(f(x));
  return out;
}

}  // namespace Rpcmarshal
