/*
 * Builds the one "Remote Cluster" interface description: the constructor makes the four parameters
 * of its own and declares each method with its help lines, its result and its parameters, taking
 * dbg, token, address and unit from the shared Cluster_interface parameters. methods() returns the
 * declared methods untyped, for servers that declare each name and for tests that compare them by
 * position. remote_api() returns a single static instance, built on first use and shared by every
 * caller.
 */
#include "interfaces/remote_api.hpp"

namespace Remote_interface {

using Cluster_interface::defs;
using Cluster_interface::params;
using Idl::declare;
using Idl::returning;

// Members are initialised in the struct's declaration order, so nodeid,
// cluster_config_and_all_members, remove and start are ready before the method declarations below
// read them. Each declare lists its parameters in call order, which must match the argument types
// of the corresponding Idl::Method member. The first string given to declare is the wire name,
// which for config_invalidate, config_validate, config_abort and self_test is hyphenated and so
// differs from the member name.
RemoteAPI::RemoteAPI()
    : interface{"Remote Cluster",
                std::nullopt,
                {"These API functions are called between hosts during various operations on a cluster",
                 "They must all be protected with a token on each and every API call to prevent",
                 "malicious other entities from disrupting the cluster"},
                {1, 0, 0}},
      nodeid(Idl::Param::mk("nodeid", defs().nodeid)),
      cluster_config_and_all_members(Idl::Param::mk("cluster_config_and_all_members", defs().cluster_config_and_all_members)),
      remove(Idl::Param::mk("remove", defs().remove)),
      start(Idl::Param::mk("start", defs().start)),
      join(declare("join", {"Internal API to join a new member to an existing cluster."},
                   returning(cluster_config_and_all_members, defs().err), params().dbg, params().token,
                   params().address)),
      rejoin(declare("rejoin",
                     {"Internal API to rejoin a member already known to a cluster. The member",
                      "may want to return using a different IP address but must always return",
                      "with the same node ID."},
                     returning(cluster_config_and_all_members, defs().err), params().dbg, params().token, nodeid,
                     params().address)),
      eject(declare("eject",
                    {"Internal API to remove a member from an existing cluster.",
                     "If remove=true then this node will be removed from our memory."},
                    returning(params().unit, defs().err), params().dbg, params().token, remove, nodeid)),
      config(declare("config",
                     {"Internal API to persist the cluster config on the host.",
                      "If the 'start' parameter is true, also start corosync."},
                     returning(params().unit, defs().err), params().dbg, params().token,
                     cluster_config_and_all_members, start)),
      ping(declare("ping",
                   {"Internal API to check whether velkard and corosync are running", "on the target host."},
                   returning(params().unit, defs().err), params().dbg, params().token)),
      stop(declare("stop", {"Stop corosync on the target host."}, returning(params().unit, defs().err), params().dbg,
                   params().token)),
      config_invalidate(declare("config-invalidate",
                                {"Invalidate the saved corosync config. An invalid config means we",
                                 "do not try to start corosync."},
                                returning(params().unit, defs().err), params().dbg, params().token,
                                cluster_config_and_all_members)),
      config_validate(declare("config-validate", {"Validate the saved corosync config."},
                              returning(params().unit, defs().err), params().dbg, params().token)),
      config_abort(declare("config-abort", {"Revert to the previous corosync config and abandon the invalid config."},
                           returning(params().unit, defs().err), params().dbg, params().token)),
      self_test(declare("self-test", {"Perform a self-test"}, returning(params().unit, defs().err), params().dbg,
                        params().token)) {}

// The order here is the declaration order; the Signatures test compares this list index by index
// against its table, so adding a method means adding it here, in place, as well as to the struct.
std::vector<Idl::method_info> RemoteAPI::methods() const {
  return {join.info(),   rejoin.info(),           eject.info(),           config.info(),       ping.info(),
          stop.info(),   config_invalidate.info(), config_validate.info(), config_abort.info(), self_test.info()};
}

const RemoteAPI& remote_api() {
  // A function-local static is initialised exactly once, on the first call, with thread-safe
  // initialisation guaranteed by the language; the returned reference stays valid until program
  // exit.
  static const RemoteAPI api;
  return api;
}

}  // namespace Remote_interface
