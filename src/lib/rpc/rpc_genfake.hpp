// Example values of any described type, without per-type code:
//  - gentest: edge cases (fixed sets for the basic kinds, records drawn at random from their
//    fields' sets);
//  - genall: every combination of the parts' examples down to a nesting depth;
//  - gen_nice: one readable sample.
//
// The generator walks the untyped description tree and produces wire values, exactly as
// marshalling the described value would give them (records as Dicts, last field first, absent
// optional fields left out and present ones unwrapped; nested pairs flattened; cases as a bare
// tag or [tag, payload]). The typed functions read those values back through the description's
// own codec, so a record or a tagged union is built by its own combinator; a value the codec
// refuses fails with "Failed to construct the record: <codec's message>".
//
//   std::vector<Cluster_interface::node> nodes = Rpc_genfake::genall(1, "test_string", defs().node);
//   Cluster_interface::diagnostics d = Rpc_genfake::gen_nice(defs().diagnostics, "diagnostics");
//
// Failures are Rpc::Failure.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "rpc/rpc.hpp"
#include "rpc/types.hpp"

namespace Rpc_genfake {

// Gives an index in [0, n), n > 0, uniformly.
using Chooser = std::function<size_t(size_t n)>;

// The default chooser: a per-thread generator, never seeded here (each thread starts from the
// generator's default state).
size_t default_choice(size_t n);

// Fails with "Failed to construct the record: <msg>".
[[noreturn]] void badstuff(const std::string& msg);

// The sequence itself when depth >= 0; its first element alone when depth < 0 (an empty sequence
// then fails).
template <class X>
std::vector<X> thin(int depth, std::vector<X> xs) {
  if (depth >= 0) return xs;
  if (xs.empty()) throw Rpc::Failure("No example to keep below depth 0");
  xs.resize(1);
  return xs;
}

// ---------------------------------------------------------------------------------------------
// Wire values of the described type

std::vector<Rpc::Value> gentest_rpc(const Rpc::Types::typ& t, const Chooser& choose = default_choice);
std::vector<Rpc::Value> genall_rpc(int depth, const std::string& s, const Rpc::Types::typ& t);
Rpc::Value gen_nice_rpc(const Rpc::Types::typ& t, const std::string& name);

// ---------------------------------------------------------------------------------------------
// Values of the described type itself

namespace detail {
template <class T>
T read_back(const Rpc::Types::Typ<T>& t, const Rpc::Value& v) {
  auto r = t.unmarshal(v);
  if (!r.ok()) badstuff(r.error());
  return std::move(r).value();
}
template <class T>
std::vector<T> read_back_all(const Rpc::Types::Typ<T>& t, const std::vector<Rpc::Value>& vs) {
  std::vector<T> out;
  out.reserve(vs.size());
  for (const auto& v : vs) out.push_back(read_back(t, v));
  return out;
}
}  // namespace detail

template <class T>
std::vector<T> gentest(const Rpc::Types::Typ<T>& t, const Chooser& choose = default_choice) {
  return detail::read_back_all(t, gentest_rpc(t.desc, choose));
}

template <class T>
std::vector<T> genall(int depth, const std::string& s, const Rpc::Types::Typ<T>& t) {
  return detail::read_back_all(t, genall_rpc(depth, s, t.desc));
}

template <class T>
T gen_nice(const Rpc::Types::Typ<T>& t, const std::string& name) {
  return detail::read_back(t, gen_nice_rpc(t.desc, name));
}

}  // namespace Rpc_genfake
