/*
 * Makes one JSON-RPC call over HTTPS as a coroutine. https_rpc moves the request text into a
 * callable and runs it under async::with_timeout, and exchange does the work in a fixed order:
 * parse the dotted quad, connect over TCP, do the TLS handshake, POST to "/", read the reply with
 * a size cap, close, and parse the body as a JSON-RPC response. The TLS context is held through a
 * shared_ptr, so each call keeps it alive while it runs. An operating-system connect error becomes
 * Unixext::Unix_error, and any other failure passes through unchanged.
 */
#include "corosync/https_rpc.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <fmt/format.h>

#include "async/timeout.hpp"
#include "rpc/jsonrpc.hpp"
#include "service/debug.hpp"
#include "stdext/unixext.hpp"

namespace Corosync_real {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Built on first use and shared by every call in this file; a function-local static does not
// depend on the order in which globals are initialised.
const Debug::Logger& logger() {
    static const Debug::Logger log("corosync");
    return log;
}

// Replies larger than this are refused.
constexpr std::size_t max_reply = 64 * 1024 * 1024;

// Takes target and body by value because it is a coroutine whose frame outlives the call that
// started it. Any step that fails throws, and the caller's timeout decides when to give up.
asio::awaitable<Rpc::response> exchange(std::shared_ptr<asio::ssl::context> tls,
                                        Https_target target, std::string body,
                                        std::chrono::steady_clock::duration limit) {
    auto ex = co_await asio::this_coro::executor;
    boost::system::error_code ec;
    // Only IPv4 literals are accepted. A host name is not resolved; it fails here with
    // invalid_argument before any socket is opened.
    auto ip = asio::ip::make_address_v4(target.host, ec);
    if (ec)
        throw std::invalid_argument("not a dotted quad: " + target.host);
    const std::string where = fmt::format("{}:{}", target.host, target.port);
    beast::ssl_stream<beast::tcp_stream> stream(ex, *tls);
    // The stream also ends itself shortly after the limit, so an abandoned call never lingers.
    beast::get_lowest_layer(stream).expires_after(limit + std::chrono::seconds(1));
    try {
        co_await beast::get_lowest_layer(stream).async_connect(
            asio::ip::tcp::endpoint(ip, target.port), asio::use_awaitable);
    } catch (const boost::system::system_error& e) {
        // Only errors in the system category, which carry errno values such as a refused
        // connection, become Unix_error. Asio's own, TLS and other categories are rethrown as they
        // are.
        if (e.code().category() == boost::system::system_category())
            throw Unixext::Unix_error(e.code().value(), "connect", where);
        throw;
    }
    co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);

    // An HTTP/1.1 (version 11) POST to the root path.
    http::request<http::string_body> req{http::verb::post, "/", 11};
    req.set(http::field::host, where);
    req.body() = std::move(body);
    // prepare_payload sets Content-Length from the moved-in body so the server knows where the
    // request ends.
    req.prepare_payload();
    co_await http::async_write(stream, req, asio::use_awaitable);

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // With the limit set, async_read fails once the body passes max_reply (64 MiB) instead of
    // letting the buffer grow.
    parser.body_limit(max_reply);
    co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
    auto& res = parser.get();
    logger().debug("Client returned: %s\n",
                   fmt::format("{} {}", res.result_int(), std::string(res.reason())));
    // Closing politely is not part of the call: a peer that drops the connection is fine.
    beast::get_lowest_layer(stream).close();
    // The status code is only logged and never checked, so the body is handed to the JSON-RPC
    // reader whatever the code.
    co_return Jsonrpc::response_of_string(res.body(), true);
}

} // namespace

asio::awaitable<Rpc::response> https_rpc(std::shared_ptr<asio::ssl::context> tls,
                                         Https_target target, std::string body,
                                         std::chrono::steady_clock::duration limit) {
    // The lambda owns copies of everything exchange needs, so with_timeout can start it later
    // without referring to this coroutine's parameters.
    auto call = [tls, target, body = std::move(body), limit]() {
        return exchange(tls, target, body, limit);
    };
    co_return co_await async::with_timeout(limit, std::move(call));
}

} // namespace Corosync_real
