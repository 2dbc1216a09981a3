#pragma once
// The host-to-host listener's screen: each call is checked on the worker that reads it, against
// the token the store holds, before the loop sees it. Which parameter is a method's token and
// which its debug tag comes from the remote API's declaration.
//  - A declared method's call whose token is not the stored one (another string, missing, not a
//    string) is refused with InternalError "Invalid token", whatever else is wrong with it; for a
//    wrong string token that is the core's answer too, where the core would answer the others
//    with a marshalling error. Its lines: "[<debug tag, cut>] in API call at <where>", then
//    "<where>: token check error (presented token of N bytes)" (never the token itself).
//  - A call of a name the API does not declare is answered as the core answers it (InternalError
//    "Idl.UnknownMethod(<name, quoted>)") with one debug line, unless its named parameters hold
//    the stored token: then it goes on to the core.
//  - Passed on and vouched for (Rpc_processor::Verdict): a call with the stored token. Passed on
//    alone: every declared method's call while the store holds no token, but a stranger's (see
//    Rpc_processor::Screen): that one is refused with the core's answer to such a call
//    (InternalError with the printed Tavo_cluster.Db.Not_found_in_db("token"), the answer to a
//    well-formed one), its lines "[<debug tag, cut>] in API call at <where>", then "<where>: token
//    check error (no token stored)". The core checks the token of every call it gets.
// It decides on a call's method, parameter names and strings alone, so a call's outline gets the
// same answer as the call (see Rpc_processor::Check).

#include <optional>
#include <string>

#include "host/db.hpp"
#include "interfaces/cluster_interface.hpp"
#include "listener/rpc_processor.hpp"

namespace Remote_screen {

// The refusal of a call whose token is not the stored one (the screen's and the core's).
Cluster_interface::error invalid_token();

// The screen over the token the store holds when each body's turn comes (a copy is taken on the
// loop for each body).
Rpc_processor::Screen over(Db::handle db);

// The check of calls against `stored`; with none it passes every declared method's call on,
// unless they are a stranger's.
Rpc_processor::Check check(std::optional<std::string> stored, bool stranger = false);

} // namespace Remote_screen
