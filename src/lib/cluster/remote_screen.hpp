#pragma once
// The host-to-host listener's token screen: a call's token is compared with the store's on the
// worker that reads the call, before any other parameter is read into its type. Which parameter
// is a method's token and which its debug tag comes from the remote API's declaration.
//  - A call of a remote method whose token is not the stored one (another string, missing, not a
//    string) is refused as the core refuses it (InternalError "Invalid token", the method's
//    error), whatever else is wrong with the call; its lines are those of the core's refusal:
//    "[<debug tag, cut>] in API call at <where>", then "<where>: token check error (presented
//    token of N bytes)" (never the token itself).
//  - Passed on unchecked: a call with the stored token, a call of a name the API does not
//    declare, and every call while the store holds no token. The core checks the token of every
//    call that reaches it again, as before.

#include <optional>
#include <string>

#include "host/db.hpp"
#include "host/rpc_processor.hpp"
#include "interfaces/cluster_interface.hpp"

namespace Remote_screen {

// The refusal of a call whose token is not the stored one (the screen's and the core's).
Cluster_interface::error invalid_token();

// The screen over the token the store holds when each body's turn comes (a copy is taken on the
// loop for each body).
Rpc_processor::Screen over(Db::handle db);

// The check of calls against `stored`; with none it passes every call on.
Rpc_processor::Check check(std::optional<std::string> stored);

} // namespace Remote_screen
