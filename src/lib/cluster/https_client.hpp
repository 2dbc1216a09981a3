#pragma once
// HTTP/1.1 POST over TLS (or plain TCP) on the event loop, and the RPC transport built on it that
// Idl's awaitable clients take (Rpc_async::Transport: call in, response out).
//
//     auto rpc = Https_client::transport(tls_ctx,
//     Https_client::endpoint_of_url("https://10.0.0.2:8896/")); auto r = co_await client.call(rpc,
//     Remote_api::ping, dbg, token);
//
// One connection per request. With a time limit, the whole exchange (resolution excepted:
// addresses are expected) must end within it or the call fails with async::Timeout; without one,
// callers bound it themselves (async::with_timeout). Connection and TLS failures fail with
// boost::system::system_error. The status code does not decide anything: the body is the answer.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "rpc/rpc_async.hpp"

namespace boost::asio::ssl {
class context;
}

namespace Https_client {

namespace asio = boost::asio;
using duration = std::chrono::steady_clock::duration;

struct Endpoint {
    std::string host; // an IP address or a name
    uint16_t port = 443;
    std::string target = "/";
    bool tls = true;
};

// "https://host[:port][/path]" (port 443 by default) or "http://host[:port][/path]" (80); any other
// scheme, or a URL that does not parse, fails with std::invalid_argument.
Endpoint endpoint_of_url(std::string_view url);
// TLS to address:port, target "/".
Endpoint endpoint_of_address(std::string address, uint16_t port);

struct Response {
    unsigned status = 0;
    std::string reason;
    std::string body;
};

// POSTs `body` to the endpoint. `tls` is needed when the endpoint asks for TLS.
asio::awaitable<Response> post(std::shared_ptr<asio::ssl::context> tls, Endpoint ep,
                               std::string body, std::optional<duration> limit = std::nullopt);

// The JSON-RPC transport: the call as a version-1 request, the reply body read as a JSON-RPC
// response (strict), whatever the status. A body that is not a response fails the call.
Rpc_async::Transport transport(std::shared_ptr<asio::ssl::context> tls, Endpoint ep,
                               std::optional<duration> limit = std::nullopt);

} // namespace Https_client
