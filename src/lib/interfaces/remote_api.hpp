// The interface "Remote Cluster": what the daemons of the member hosts call on one another
// during cluster operations. Declared once; velkard serves it on its remote HTTPS port and
// calls it through client stubs (Rpc_async::GenClient), velkard-test routes it in process.
// Every method carries the cluster token, which the serving daemon checks first.
//
//   const auto& api = Remote_interface::remote_api();
//   Rpc_async::GenClient client;
//   client.implement(api.interface);
//   auto r = co_await client.call(transport, api.ping, dbg, token);   // Idl::result<unit, error>
//
// Every parameter is named and required; every method's error is Cluster_interface::defs().err.
#pragma once

#include <string>
#include <vector>

#include "interfaces/cluster_interface.hpp"

namespace Remote_interface {

struct RemoteAPI {
  RemoteAPI();

  Idl::Interface interface;

  // Parameters of this interface (dbg, token, address and unit are the shared ones).
  Idl::Param::t<Cluster_interface::nodeid> nodeid;
  Idl::Param::t<Cluster_interface::cluster_config_and_all_members> cluster_config_and_all_members;
  Idl::Param::t<bool> remove;
  Idl::Param::t<bool> start;

  // Methods, in declaration order.
  Idl::Method<Cluster_interface::cluster_config_and_all_members, Cluster_interface::error, std::string, std::string, Cluster_interface::address> join;
  Idl::Method<Cluster_interface::cluster_config_and_all_members, Cluster_interface::error, std::string, std::string, Cluster_interface::nodeid, Cluster_interface::address> rejoin;
  Idl::Method<Cluster_interface::unit, Cluster_interface::error, std::string, std::string, bool, Cluster_interface::nodeid> eject;
  Idl::Method<Cluster_interface::unit, Cluster_interface::error, std::string, std::string, Cluster_interface::cluster_config_and_all_members, bool> config;
  Idl::Method<Cluster_interface::unit, Cluster_interface::error, std::string, std::string> ping;
  Idl::Method<Cluster_interface::unit, Cluster_interface::error, std::string, std::string> stop;
  Idl::Method<Cluster_interface::unit, Cluster_interface::error, std::string, std::string, Cluster_interface::cluster_config_and_all_members> config_invalidate;
  Idl::Method<Cluster_interface::unit, Cluster_interface::error, std::string, std::string> config_validate;
  Idl::Method<Cluster_interface::unit, Cluster_interface::error, std::string, std::string> config_abort;
  Idl::Method<Cluster_interface::unit, Cluster_interface::error, std::string, std::string> self_test;

  // Every method, untyped, in declaration order.
  std::vector<Idl::method_info> methods() const;
};

const RemoteAPI& remote_api();

}  // namespace Remote_interface
