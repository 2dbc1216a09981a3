// One JSON-RPC call to another host over HTTPS: POST "/" with the call's text as the body, the
// reply body read as a JSON-RPC response (strict). The TLS client context is the process's
// (configured by the entry); the whole call runs under a time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "rpc/rpc.hpp"

namespace boost::asio::ssl {
class context;
}

namespace Corosync_real {

struct Https_target {
    std::string host; // a dotted quad
    uint16_t port = 8896;
};

// Logs "Client returned: <code reason>\n". A refused or unreachable host fails with
// Unixext::Unix_error (the system's code, "connect", "host:port"); the time limit with
// async::Timeout; a reply that does not parse with the JSON-RPC reader's error.
boost::asio::awaitable<Rpc::response> https_rpc(std::shared_ptr<boost::asio::ssl::context> tls,
                                                Https_target target, std::string body,
                                                std::chrono::steady_clock::duration limit);

} // namespace Corosync_real
