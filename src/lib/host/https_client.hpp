#pragma once
// The one HTTP/1.1 client of the daemons: a POST over TLS (or plain TCP) on the event loop, and
// the JSON-RPC transport built on it that Idl's awaitable clients take (Rpc_async::Transport).
// Host-to-host calls and the tests both use it.
//
//     auto rpc = Https_client::transport(tls_ctx, Https_client::endpoint_of_address(ip, 8896),
//                                        backstop);
//     auto r = co_await client.call(rpc, Remote_api::ping, dbg, token);
//
// One connection per request. The optional limit bounds connect, handshake and exchange (name
// resolution excepted: addresses are expected); it is a backstop, the callers put their own time
// limits around a call. Every failure of the transport fails the call with Unixext::Unix_error
// carrying a system error code, the step ("connect", "handshake", "write", "read") and
// "host:port", so callers that ask the next host on a system error do so whatever broke:
//   refused, unreachable, reset, broken pipe: the system's own code;
//   the peer closing before the whole answer: ECONNRESET;
//   a TLS failure or an answer that is not HTTP: EPROTO;
//   the backstop: ETIMEDOUT.
// The cancellation of the calling coroutine stays boost::system::system_error(operation_aborted).
// The status code does not decide anything: the body is the answer. A server that answers before
// it has read the whole request (413 from the head) and closes is heard: when the write fails, an
// answer that already arrived is the result; only without one does the write's failure stand.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "rpc/rpc_async.hpp"
#include "stdext/unixext.hpp"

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

// The system error a failed transport step counts as (see above). `where` is "host:port".
Unixext::Unix_error transport_error(const boost::system::error_code& ec, std::string step,
                                    std::string where);

// POSTs `body` to the endpoint. `tls` is needed when the endpoint asks for TLS.
asio::awaitable<Response> post(std::shared_ptr<asio::ssl::context> tls, Endpoint ep,
                               std::string body, std::optional<duration> limit = std::nullopt);

// The JSON-RPC transport: the call as a version-1 request, the reply body read as a JSON-RPC
// response (strict), whatever the status. A body that is not a response fails the call with the
// JSON-RPC reader's error. Logs "Client returned: <code> <reason>\n" at debug level (component
// "corosync", the engine's) for every answer.
Rpc_async::Transport transport(std::shared_ptr<asio::ssl::context> tls, Endpoint ep,
                               std::optional<duration> limit = std::nullopt);

} // namespace Https_client
