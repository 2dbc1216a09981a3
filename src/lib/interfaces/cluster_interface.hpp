// The types the two cluster APIs exchange, their descriptions (with the documentation brask
// prints as help), the parameter descriptions both APIs share, the API error, and the names
// under which the daemon is addressed.
//
//   const auto& d = Cluster_interface::defs();
//   Rpc::Value v = d.node.marshal(Cluster_interface::node{{"10.0.0.1"}, 1});   // {"id":1,"addr":["IPv4","10.0.0.1"]}
//   auto back = d.node.unmarshal(v);                                              // Rpc::Result<node>
//
// Descriptions are built once, on first use, and shared read-only afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "rpc/idl.hpp"
#include "rpc/types.hpp"

namespace Cluster_interface {

// The names under which the daemon is addressed.
inline constexpr std::string_view service_name = "cluster";
// The quebus queue: the service queue prefix followed by the service name ("org.mirn.tavo.cluster").
const std::string& queue_name();
// The Unix-domain socket brask sends to when it neither uses the quebus nor is given a URL.
inline constexpr std::string_view json_path = "/var/tavo/cluster.json";

// ---------------------------------------------------------------------------------------------
// Types

using debug_info = std::string;
using cluster_name = std::string;
using token = std::string;
using nodeid = int32_t;
using unit = Rpc::Types::unit;

// A host address: the single case IPv4 carrying the dotted-quad text (not validated here).
struct address {
  std::string ipv4;
  auto operator<=>(const address&) const = default;
};
using addresslist = std::vector<address>;

struct node {
  address addr;
  nodeid id = 0;
  auto operator<=>(const node&) const = default;
};
using all_members = std::vector<node>;

// Absent optional fields take the recommended defaults (applied by the daemon).
struct init_config {
  address local_ip;
  std::optional<int64_t> token_timeout_ms;
  std::optional<int64_t> token_coefficient_ms;
  std::optional<std::string> name;
  bool operator==(const init_config&) const = default;
};

struct cluster_config {
  std::string cluster_name;
  std::vector<node> enabled_members;
  std::string authkey;
  int64_t config_version = 0;
  int64_t cluster_token_timeout_ms = 0;
  int64_t cluster_token_coefficient_ms = 0;
  bool operator==(const cluster_config&) const = default;
};

using cluster_config_and_all_members = std::pair<cluster_config, all_members>;

struct diagnostics {
  bool config_valid = false;
  std::optional<cluster_config> live_cluster_config;
  std::optional<cluster_config> next_cluster_config;
  std::optional<cluster_config> saved_cluster_config;
  bool is_enabled = false;
  std::optional<std::vector<node>> all_members;
  std::optional<nodeid> node_id;
  std::optional<std::string> token;
  long num_times_booted = 0;
  bool is_quorate = false;
  bool is_running = false;
  bool startup_finished = false;
  bool operator==(const diagnostics&) const = default;
};

// The API error: InternalError or Unix_error, each carrying a message. Two errors are equal when
// their case and message are.
struct InternalError {
  std::string message;
  bool operator==(const InternalError&) const = default;
};
struct Unix_error {
  std::string message;
  bool operator==(const Unix_error&) const = default;
};
using error = std::variant<InternalError, Unix_error>;

inline error internal_error(std::string message) { return InternalError{std::move(message)}; }
inline error unix_error(std::string message) { return Unix_error{std::move(message)}; }
// The message either case carries.
const std::string& error_message(const error& e);

// "IPv4(10.1.2.3)", for log lines.
std::string printaddr(const address& a);
// "10.1.2.3".
std::string str_of_address(const address& a);

// ---------------------------------------------------------------------------------------------
// Descriptions

struct Defs {
  // Named types, in definition order.
  Rpc::Types::Def<Cluster_interface::debug_info> debug_info;
  Rpc::Types::Def<Cluster_interface::cluster_name> cluster_name;
  Rpc::Types::Def<Cluster_interface::address> address;
  Rpc::Types::Def<Cluster_interface::addresslist> addresslist;
  Rpc::Types::Def<Cluster_interface::nodeid> nodeid;
  Rpc::Types::Def<bool> start;
  Rpc::Types::Def<Cluster_interface::node> node;
  Rpc::Types::Def<Cluster_interface::all_members> all_members;
  Rpc::Types::Def<Cluster_interface::init_config> init_config;
  Rpc::Types::Def<Cluster_interface::cluster_config> cluster_config;
  Rpc::Types::Def<Cluster_interface::cluster_config_and_all_members> cluster_config_and_all_members;
  Rpc::Types::Def<Cluster_interface::diagnostics> diagnostics;
  Rpc::Types::Def<Cluster_interface::token> token;
  Rpc::Types::Def<Cluster_interface::error> error;
  Rpc::Types::Def<Cluster_interface::unit> named_unit;
  Rpc::Types::Def<bool> remove;

  // The error of every method of both APIs, over the def "t". Its matcher recognises only its
  // own error kind: no other failure becomes an API error here.
  Idl::Error_desc<Cluster_interface::error> err;

  // Every named type's untyped description, in definition order.
  std::vector<Rpc::Types::def> all() const;
};

const Defs& defs();

// Parameters both APIs share.
struct Params {
  Idl::Param::t<Cluster_interface::debug_info> dbg;
  Idl::Param::t<Cluster_interface::token> token;
  Idl::Param::t<Cluster_interface::init_config> init_config;
  Idl::Param::t<Cluster_interface::address> address;
  Idl::Param::t<Cluster_interface::unit> unit;  // the result of every method that returns nothing
};

const Params& params();

}  // namespace Cluster_interface
