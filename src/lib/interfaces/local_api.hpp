// The interface "Local": how the host's management stack (and an operator, through brask)
// controls the cluster daemon on the same host. Declared once; velkard and velkard-test serve
// it, brask turns every method into a sub-command with its description lines as help.
//
//   const auto& api = Cluster_interface::local_api();
//   Rpc_async::GenServer gen;
//   gen.implement(api.interface);
//   for (const auto& m : api.methods()) gen.declare(m.name);
//   gen.bind(api.join, [&](std::string dbg, std::string token, address new_member,
//                          std::vector<address> existing) -> asio::awaitable<Idl::result<unit, error>> {...});
//
// Every parameter is named and required; every method's error is defs().err.
#pragma once

#include <string>
#include <vector>

#include "interfaces/cluster_interface.hpp"

namespace Cluster_interface {

struct LocalAPI {
  LocalAPI();

  Idl::Interface interface;

  // Parameters of this interface (dbg, token, init_config and unit are the shared ones).
  Idl::Param::t<Cluster_interface::address> new_member;
  Idl::Param::t<Cluster_interface::addresslist> existing_members;
  Idl::Param::t<Cluster_interface::addresslist> changed_members;
  Idl::Param::t<Cluster_interface::addresslist> dead_members;
  Idl::Param::t<Cluster_interface::diagnostics> diagnostics_p;

  // Methods, in declaration order.
  Idl::Method<std::string, error, std::string, Cluster_interface::init_config> create;
  Idl::Method<unit, error, std::string> destroy;
  Idl::Method<unit, error, std::string> leave;
  Idl::Method<unit, error, std::string> disable;
  Idl::Method<unit, error, std::string, Cluster_interface::init_config> enable;
  Idl::Method<unit, error, std::string, std::string, Cluster_interface::address, Cluster_interface::addresslist> join;
  Idl::Method<unit, error, std::string, Cluster_interface::addresslist> declare_changed_addrs;
  Idl::Method<unit, error, std::string, Cluster_interface::addresslist> declare_dead;
  Idl::Method<Cluster_interface::diagnostics, error, std::string> diagnostics;

  // Every method, untyped, in declaration order.
  std::vector<Idl::method_info> methods() const;
};

const LocalAPI& local_api();

}  // namespace Cluster_interface
