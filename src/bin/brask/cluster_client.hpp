// Carries one call of the command line to the daemon and brings the response back: through the
// quebus (a request to the local API's queue at Settings::switch_path()) while
// Settings::use_switch() holds, else as one HTTP POST to the URL the source gives ("http:" to a
// host and port, "file:" to a Unix-domain socket). The call travels as JSON-RPC version 1; the
// reply is read by the strict JSON-RPC response reader.
//
// Every transport failure is thrown (its text names the URL with any password hidden); a
// failure response is returned as it is.
#pragma once

#include <functional>
#include <string>

#include "rpc/rpc.hpp"

namespace Cluster_client {

// "file:" followed by the local API's path.
std::string json_url();

Rpc::response rpc_internal(const std::function<std::string()>& url, const Rpc::call& call);

} // namespace Cluster_client
