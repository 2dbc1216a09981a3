/*
 * Sends one HTTP/1.1 POST per connection, over TLS or plain TCP, as an Asio coroutine, and turns
 * that into a JSON-RPC transport. endpoint_of_url and endpoint_of_address build the Endpoint. post
 * runs post_once, which resolves, connects, handshakes when TLS is asked for, and hands the stream
 * to exchange for one write and one read. post turns a Beast timeout into async::Timeout when a
 * limit was given. transport keeps the context, endpoint and limit in a closure that encodes each
 * call, posts it and decodes the reply body whatever the status.
 */
#include "cluster/https_client.hpp"

#include <stdexcept>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>

#include "async/timeout.hpp"
#include "rpc/jsonrpc.hpp"

namespace Https_client {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

Endpoint endpoint_of_url(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed)
        throw std::invalid_argument("Cannot parse URL: " + std::string(url));
    const auto& u = *parsed;
    Endpoint ep;
    if (u.scheme() == "https")
        ep.tls = true, ep.port = 443;
    else if (u.scheme() == "http")
        ep.tls = false, ep.port = 80;
    else
        throw std::invalid_argument("Unsupported URI scheme: " + std::string(u.scheme()));
    ep.host = u.host_address();
    if (ep.host.empty())
        throw std::invalid_argument("No host in URL: " + std::string(url));
    if (u.has_port()) {
        if (u.port_number() == 0)
            throw std::invalid_argument("Bad port in URL: " + std::string(url));
        ep.port = u.port_number();
    }
    // An empty path becomes "/" so the request line always has a target; the query is appended
    // still percent-encoded.
    ep.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
    if (u.has_query())
        ep.target += "?" + std::string(u.encoded_query());
    return ep;
}

Endpoint endpoint_of_address(std::string address, uint16_t port) {
    return Endpoint{std::move(address), port, "/", true};
}

namespace {

template <class Stream>
asio::awaitable<Response> exchange(Stream& stream, const Endpoint& ep, std::string body) {
    // Version 11 is HTTP/1.1; keep_alive(false) asks the server to close, matching one request per
    // connection, and prepare_payload sets the body length header.
    http::request<http::string_body> req{http::verb::post, ep.target, 11};
    req.set(http::field::host, ep.host);
    req.body() = std::move(body);
    req.keep_alive(false);
    req.prepare_payload();
    co_await http::async_write(stream, req, asio::use_awaitable);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Replies up to 64 MiB are read; a larger body fails the read with a Beast error, thrown as
    // system_error.
    parser.body_limit(64 * 1024 * 1024);
    co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
    auto res = parser.release();
    co_return Response{res.result_int(), std::string(res.reason()), std::move(res.body())};
}

asio::awaitable<Response> post_once(std::shared_ptr<ssl::context> tls, Endpoint ep,
                                    std::string body, std::optional<duration> limit) {
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    auto endpoints =
        co_await resolver.async_resolve(ep.host, std::to_string(ep.port), asio::use_awaitable);
    beast::tcp_stream tcp_stream(ex);
    // The expiry is set once before connecting and never reset, so it bounds connect, handshake,
    // write and read together; resolution runs before it and is not bounded.
    if (limit)
        tcp_stream.expires_after(*limit);
    co_await tcp_stream.async_connect(endpoints, asio::use_awaitable);
    // Distinct local names in each branch: see the README on coroutines and g++.
    if (!ep.tls) {
        Response plain_reply = co_await exchange(tcp_stream, ep, std::move(body));
        boost::system::error_code ignored;
        // Shutdown errors are ignored: the reply is already in hand.
        tcp_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        co_return plain_reply;
    }
    if (!tls)
        throw std::invalid_argument("Https_client: a TLS endpoint needs a TLS context");
    // The TCP stream is moved into the TLS stream together with its pending expiry, so the same
    // deadline also covers the handshake.
    beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp_stream), *tls);
    co_await stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
    Response tls_reply = co_await exchange(stream, ep, std::move(body));
    co_return tls_reply;
}

} // namespace

asio::awaitable<Response> post(std::shared_ptr<ssl::context> tls, Endpoint ep, std::string body,
                               std::optional<duration> limit) {
    try {
        Response r = co_await post_once(std::move(tls), std::move(ep), std::move(body), limit);
        co_return r;
    } catch (const boost::system::system_error& e) {
        // Only with a limit does a Beast timeout become async::Timeout; other errors, and timeouts
        // without a limit, propagate unchanged.
        if (limit && e.code() == beast::error::timeout)
            throw async::Timeout(*limit);
        throw;
    }
}

namespace {

// Parameters by value: the frame owns everything it uses.
asio::awaitable<Rpc::response> call_over(std::shared_ptr<ssl::context> tls, Endpoint ep,
                                         std::optional<duration> limit, Rpc::call c) {
    std::string body = Jsonrpc::string_of_call(c);
    Response r = co_await post(std::move(tls), std::move(ep), std::move(body), limit);
    // The status is never consulted: the body is parsed as a JSON-RPC response in strict mode, so
    // an error page that is not JSON-RPC fails the call.
    co_return Jsonrpc::response_of_string(r.body, true);
}

} // namespace

Rpc_async::Transport transport(std::shared_ptr<ssl::context> tls, Endpoint ep,
                               std::optional<duration> limit) {
    // Each call copies the captured context, endpoint and limit into its own call_over frame, so a
    // call under way does not depend on the transport object.
    return [tls = std::move(tls), ep = std::move(ep), limit](Rpc::call c) {
        return call_over(tls, ep, limit, std::move(c));
    };
}

} // namespace Https_client
