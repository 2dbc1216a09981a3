/*
 * Builds the descriptions of the cluster types once, on first use, along with the parameters both
 * APIs share and a few helpers for errors and addresses. make_defs creates each named type in an
 * order that lets a later one refer to the ty() of an earlier one: address comes before
 * addresslist and node, and node comes before all_members and cluster_config. make_params then
 * wraps some of those defs as parameters with their help text. defs() and params() each keep their
 * result in a function-local static, and params() calls defs() first, so the types always exist
 * before the parameters that use them.
 */
#include "interfaces/cluster_interface.hpp"

#include "stdext/settings.hpp"

namespace Cluster_interface {

using namespace Rpc::Types;

// Built on the first call and kept for the life of the process; C++ static-local initialisation
// runs it once even when several threads ask at the same moment.
const std::string& queue_name() {
  static const std::string name = std::string(Settings::service_queue_prefix) + std::string(service_name);
  return name;
}

// Both alternatives have a member named message, so one generic lambda serves both cases; the
// returned reference points into e and is valid only while e lives.
const std::string& error_message(const error& e) {
  return std::visit([](const auto& x) -> const std::string& { return x.message; }, e);
}

std::string printaddr(const address& a) { return "IPv4(" + a.ipv4 + ")"; }

std::string str_of_address(const address& a) { return a.ipv4; }

namespace {

// Each def is stored into d before the next one is made, because later ones read it:
// d.address.ty() feeds addresslist, node and init_config, and d.node.ty() feeds all_members,
// cluster_config and diagnostics.
Defs make_defs() {
  Defs d;
  d.debug_info = named("debug_info", {"An uninterpreted string associated with the operation."}, string_typ());
  d.cluster_name = named("cluster_name", {"Name of the cluster"}, string_typ());
  // A variant with the single tag IPv4 whose payload is the text; the getter always answers, so
  // every address marshals as the pair ["IPv4", text], and unmarshalling builds the struct from
  // the string without checking it.
  d.address = variant_of<Cluster_interface::address>(
      "address", {"An IPv4 address (a.b.c.d)"},
      tag_of<Cluster_interface::address>(
          "IPv4", string_typ(), [](const Cluster_interface::address& a) { return std::optional<std::string>(a.ipv4); },
          [](std::string s) { return Cluster_interface::address{std::move(s)}; }));
  d.addresslist = named("addresslist", {}, list(d.address.ty()));
  d.nodeid = named("nodeid", {}, int32_typ());
  d.start = named("start", {}, bool_typ());
  d.node = record<Cluster_interface::node>(
      "node",
      {"This type describes an individual node in the cluster. It must have a unique",
       "identity (an int32), and may have multiple IPv4 addresses on which it can be", "contacted."},
      field_of(&node::addr, "addr", d.address.ty()), field_of(&node::id, "id", d.nodeid.ty()));
  d.all_members = named("all_members", {}, list(d.node.ty()));
  d.init_config = record<Cluster_interface::init_config>(
      "init_config",
      {"This type contains all of the information required to initialise the",
       "cluster. All optional params will have the recommended defaults if None."},
      field_of(&init_config::local_ip, "local_ip", d.address.ty()),
      field_of(&init_config::token_timeout_ms, "token_timeout_ms", option(int64_typ())),
      field_of(&init_config::token_coefficient_ms, "token_coefficient_ms", option(int64_typ())),
      field_of(&init_config::name, "name", option(string_typ())));
  d.cluster_config = record<Cluster_interface::cluster_config>(
      "cluster_config",
      {"This type contains all of the information required to configure the cluster.",
       "This includes all details required for the corosync configuration as well as",
       "anything else required for pacemaker and SBD. All nodes have a local copy of",
       "this and we take pains to ensure it is kept in sync."},
      field_of(&cluster_config::cluster_name, "cluster_name", string_typ()),
      field_of(&cluster_config::enabled_members, "enabled_members", list(d.node.ty())),
      field_of(&cluster_config::authkey, "authkey", string_typ()),
      field_of(&cluster_config::config_version, "config_version", int64_typ()),
      field_of(&cluster_config::cluster_token_timeout_ms, "cluster_token_timeout_ms", int64_typ()),
      field_of(&cluster_config::cluster_token_coefficient_ms, "cluster_token_coefficient_ms", int64_typ()));
  d.cluster_config_and_all_members =
      named("cluster_config_and_all_members", {}, pair(d.cluster_config.ty(), d.all_members.ty()));
  // The three configuration fields of diagnostics share this one optional type, built once here.
  const auto opt_config = option(d.cluster_config.ty());
  d.diagnostics = record<Cluster_interface::diagnostics>(
      "diagnostics",
      {"This type contains diagnostic information about the current state of the",
       "cluster daemon. All state required for test purposes should be in this type."},
      field_of(&diagnostics::config_valid, "config_valid", bool_typ()),
      field_of(&diagnostics::live_cluster_config, "live_cluster_config", opt_config, {"live corosync config"}),
      field_of(&diagnostics::next_cluster_config, "next_cluster_config", opt_config, {"next corosync config"}),
      field_of(&diagnostics::saved_cluster_config, "saved_cluster_config", opt_config, {"velkard DB"}),
      field_of(&diagnostics::is_enabled, "is_enabled", bool_typ()),
      field_of(&diagnostics::all_members, "all_members", option(list(d.node.ty()))),
      field_of(&diagnostics::node_id, "node_id", option(d.nodeid.ty())),
      field_of(&diagnostics::token, "token", option(string_typ())),
      field_of(&diagnostics::num_times_booted, "num_times_booted", int_typ()),
      field_of(&diagnostics::is_quorate, "is_quorate", bool_typ()),
      field_of(&diagnostics::is_running, "is_running", bool_typ()),
      field_of(&diagnostics::startup_finished, "startup_finished", bool_typ()));
  d.token = named("token", {"This secret token is used to authenticate remote API calls on a cluster"}, string_typ());
  // Each tag's getter returns the message only for its own alternative and nothing otherwise, so
  // exactly one of the two tags matches a given error; each maker wraps the string back into that
  // same alternative.
  d.error = variant_of<Cluster_interface::error>(
      "error", {},
      tag_of<Cluster_interface::error>(
          "InternalError", string_typ(),
          [](const Cluster_interface::error& e) -> std::optional<std::string> {
            if (const auto* x = std::get_if<InternalError>(&e)) return x->message;
            return std::nullopt;
          },
          [](std::string m) { return Cluster_interface::error(InternalError{std::move(m)}); }),
      tag_of<Cluster_interface::error>(
          "Unix_error", string_typ(),
          [](const Cluster_interface::error& e) -> std::optional<std::string> {
            if (const auto* x = std::get_if<Unix_error>(&e)) return x->message;
            return std::nullopt;
          },
          [](std::string m) { return Cluster_interface::error(Unix_error{std::move(m)}); }));
  d.named_unit = named("named_unit", {}, unit_typ());
  d.remove = named("remove", {}, bool_typ());
  // The error description wraps the error type under the name t; err is the only member of Defs
  // that all() leaves out.
  d.err = Idl::Error::Make(named("t", {}, d.error.ty()));
  return d;
}

// Reads the defs passed in, so it must run after they are built; params() guarantees this by
// passing defs().
Params make_params(const Defs& d) {
  Params p;
  p.dbg = Idl::Param::mk("dbg", d.debug_info, lines{"An uninterpreted string to associate with the operation."});
  p.token = Idl::Param::mk("token", d.token,
                           lines{"This secret token is used to authenticate remote API calls on a cluster"});
  p.init_config = Idl::Param::mk("init_config", d.init_config, lines{"The initial config of the cluster member"});
  p.address = Idl::Param::mk("address", d.address, lines{"IPv4 address of a cluster member"});
  p.unit = Idl::Param::mk("unit", d.named_unit, lines{"unit"});
  return p;
}

}  // namespace

// Sixteen entries in definition order, without err; a new named type must be added both here and
// in make_defs.
std::vector<def> Defs::all() const {
  return {debug_info.untyped(), cluster_name.untyped(), address.untyped(),     addresslist.untyped(),
          nodeid.untyped(),     start.untyped(),        node.untyped(),        all_members.untyped(),
          init_config.untyped(), cluster_config.untyped(), cluster_config_and_all_members.untyped(),
          diagnostics.untyped(), token.untyped(),       error.untyped(),       named_unit.untyped(),
          remove.untyped()};
}

// Never destroyed: calls may still be read and checked on a worker while the process exits.
const Defs& defs() {
  // Because d refers to a heap object that is never freed, no exit-time destructor is registered
  // for it; only the first call pays for make_defs.
  static const Defs& d = *new Defs(make_defs());
  return d;
}

const Params& params() {
  // Calling defs() inside the initialiser makes the types exist before the parameters, whichever
  // of the two functions is called first; like the defs, this object is never freed.
  static const Params& p = *new Params(make_params(defs()));
  return p;
}

}  // namespace Cluster_interface
