/*
 * Describes the Local API, the unauthenticated methods that control the cluster daemon on this
 * machine, built from the shared types and parameters of Cluster_interface. The constructor sets
 * the interface's name, help text and version, then builds the API's own parameters. It then
 * declares each method as declare(name, help, returning(result, error), parameters...); every
 * method fails with the shared error description and takes dbg as its first parameter. methods()
 * hands out their descriptions in a fixed order, and local_api() builds the single instance on
 * first use.
 */
#include "interfaces/local_api.hpp"

namespace Cluster_interface {

using Idl::declare;
using Idl::returning;
using Rpc::Types::lines;

// Members are initialised in their declaration order in the class, not in the order of this list,
// so the parameter members from new_member to diagnostics_p must be declared before the methods
// that take them. join uses new_member and existing_members, declare-changed-addrs uses
// changed_members, declare-dead uses dead_members, and diagnostics returns diagnostics_p. create
// returns the token, diagnostics returns the diagnostics record, and every other method returns
// the unit parameter.
LocalAPI::LocalAPI()
    : interface{"Local",
                std::nullopt,
                {"Local Cluster APIs. These are intended to be used to control the velkard service",
                 "There is no authentication on these, but they are only available on the local machine."},
                {1, 0, 0}},
      // The address type's own line, not the shared "address" parameter's.
      new_member(Idl::Param::mk("new_member", defs().address)),
      existing_members(Idl::Param::mk("existing_members", defs().addresslist)),
      changed_members(Idl::Param::mk("changed_members", defs().addresslist)),
      dead_members(Idl::Param::mk("dead_members", defs().addresslist)),
      diagnostics_p(Idl::Param::mk("diagnostics", defs().diagnostics)),
      create(declare("create",
                     {"Creates the cluster. The call takes the initial config of",
                      "the initial host to add to the cluster. This will be the",
                      "address on which the rings will be created."},
                     returning(params().token, defs().err), params().dbg, params().init_config)),
      destroy(declare("destroy", {"Destroys a created cluster"}, returning(params().unit, defs().err), params().dbg)),
      leave(declare("leave",
                    {"Causes this host to permanently leave the cluster, but leaves the rest of the cluster",
                     "enabled. This is not a temporary removal - if the admin wants the hosts to rejoin the cluster again,",
                     "he will have to call `join` rather than `enable`."},
                    returning(params().unit, defs().err), params().dbg)),
      disable(declare("disable",
                      {"Stop the cluster on this host; leave the rest of the cluster",
                       "enabled. The cluster can be reenabled either by restarting the",
                       "host, or by calling the `enable` API call."},
                      returning(params().unit, defs().err), params().dbg)),
      enable(declare("enable",
                     {"Rejoins the cluster following a call to `disable`. The parameter",
                      "passed is the cluster config to use (optional fields set to None",
                      "unless updated) in case it changed while the host was disabled.",
                      "(Note that changing optional fields isn't yet supported, TODO)"},
                     returning(params().unit, defs().err), params().dbg, params().init_config)),
      join(declare("join",
                   {"Adds a node to an initialised cluster. Takes the IPv4 address of",
                    "the new member and a list of the addresses of all the existing", "members."},
                   returning(params().unit, defs().err), params().dbg, params().token, new_member, existing_members)),
      declare_changed_addrs(declare("declare-changed-addrs",
                                    {"Declare that one or more hosts in the cluster have changed address.",
                                     "Only use this command if unable to rejoin the cluster using `enable`",
                                     "because the IPv4 addresses of all nodes this node previously saw are now",
                                     "invalid. If any one of these addresses remains valid on an enabled node",
                                     "then this action is unnecessary."},
                                    returning(params().unit, defs().err), params().dbg, changed_members)),
      declare_dead(declare("declare-dead",
                           {"Declare that some hosts in the cluster are permanently dead. Removes",
                            "the hosts from the cluster. If the hosts do attempt to rejoin the",
                            "cluster in future, this may lead to fencing of other hosts and/or",
                            "data loss or data corruption."},
                           returning(params().unit, defs().err), params().dbg, dead_members)),
      diagnostics(declare("diagnostics", {"Returns diagnostic information about the cluster"},
                          returning(diagnostics_p, defs().err), params().dbg)) {}

// Nine methods, listed in the order callers see; a method declared in the constructor stays out of
// this list until it is added here.
std::vector<Idl::method_info> LocalAPI::methods() const {
  return {create.info(), destroy.info(), leave.info(),  disable.info(),      enable.info(),
          join.info(),   declare_changed_addrs.info(), declare_dead.info(), diagnostics.info()};
}

// Built once on the first call; its constructor calls defs() and params(), so the shared
// descriptions are created first if they do not exist yet.
const LocalAPI& local_api() {
  static const LocalAPI api;
  return api;
}

}  // namespace Cluster_interface
