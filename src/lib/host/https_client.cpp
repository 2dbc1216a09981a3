/*
 * Sends a single HTTP/1.1 POST over a fresh connection and maps every transport failure to a
 * Unix_error with a system error code. post_once resolves the name, connects, does the TLS
 * handshake when the endpoint asks for it, then hands the stream to exchange for one request and
 * one reply. check turns a failed step into an error: the caller's cancellation is passed on,
 * anything else goes through code_of. call_over and transport put JSON-RPC on top: the call is
 * encoded into the body, and the reply body is decoded whatever the status.
 */
#include "host/https_client.hpp"

#include <cerrno>
#include <stdexcept>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "rpc/jsonrpc.hpp"
#include "service/debug.hpp"

namespace Https_client {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

const Debug::Logger& logger() {
    static const Debug::Logger log("corosync");
    return log;
}

// Replies larger than this are refused.
constexpr std::size_t max_reply = 64 * 1024 * 1024;

// The order of the tests matters: a stream timeout comes first, so the backstop always reads as
// ETIMEDOUT. Errors already in the system or generic category keep their own code, so a refused
// connection stays ECONNREFUSED. An eof from a peer that closed mid-answer becomes ECONNRESET.
int code_of(const error_code& ec) {
    if (ec == beast::error::timeout)
        return ETIMEDOUT;
    if (ec.category() == boost::system::system_category() ||
        ec.category() == boost::system::generic_category())
        return ec.value();
    if (ec == asio::error::eof || ec == http::error::end_of_stream ||
        ec == http::error::partial_message || ec == ssl::error::stream_truncated)
        return ECONNRESET;
    if (ec.category() == asio::error::get_netdb_category() ||
        ec.category() == asio::error::get_addrinfo_category())
        return EHOSTUNREACH;
    // TLS failures, and answers that are not HTTP.
    return EPROTO;
}

// Passes the caller's cancellation on as it is; any other failure as the system error.
void check(const error_code& ec, const char* step, const std::string& where) {
    if (!ec)
        return;
    // A cancelled coroutine keeps operation_aborted as a system_error, so callers can tell their
    // own cancellation apart from a Unix_error of the peer.
    if (ec == asio::error::operation_aborted)
        throw boost::system::system_error(ec, step);
    throw transport_error(ec, step, where);
}

template <class Stream>
asio::awaitable<Response> exchange(Stream& stream, const Endpoint& ep, std::string body,
                                   const std::string& where) {
    // The 11 here is HTTP/1.1. keep_alive(false) asks the server to close after its answer, since
    // each request uses a connection of its own.
    http::request<http::string_body> req{http::verb::post, ep.target, 11};
    req.set(http::field::host, ep.host);
    req.body() = std::move(body);
    req.keep_alive(false);
    req.prepare_payload();
    error_code ec;
    co_await http::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // A reply body over 64 MiB makes the read fail with an HTTP-category error, which code_of
    // reports as EPROTO.
    parser.body_limit(max_reply);
    if (ec && ec != asio::error::operation_aborted) {
        // The server may have answered before it closed (a 413 from the request's head, say):
        // the bytes it sent wait in the socket, and its answer says more than the broken pipe.
        error_code answered;
        co_await http::async_read(stream, buffer, parser,
                                  asio::redirect_error(asio::use_awaitable, answered));
        // If the read also fails, the reported error is the write's, not the read's; if the read
        // succeeds, its answer is returned and the write failure is dropped.
        if (answered)
            check(ec, "write", where);
    } else {
        check(ec, "write", where);
        co_await http::async_read(stream, buffer, parser,
                                  asio::redirect_error(asio::use_awaitable, ec));
        check(ec, "read", where);
    }
    auto res = parser.release();
    co_return Response{res.result_int(), std::string(res.reason()), std::move(res.body())};
}

asio::awaitable<Response> post_once(std::shared_ptr<ssl::context> tls, Endpoint ep,
                                    std::string body, std::optional<duration> limit) {
    // This is checked before any network step, so a missing context never costs a name lookup or a
    // connection.
    if (ep.tls && !tls)
        throw std::invalid_argument("Https_client: a TLS endpoint needs a TLS context");
    const std::string where = fmt::format("{}:{}", ep.host, ep.port);
    auto ex = co_await asio::this_coro::executor;
    error_code ec;
    tcp::resolver resolver(ex);
    auto endpoints = co_await resolver.async_resolve(ep.host, std::to_string(ep.port),
                                                     asio::redirect_error(asio::use_awaitable, ec));
    check(ec, "getaddrinfo", where);
    beast::tcp_stream tcp_stream(ex);
    // The expiry covers every later operation on the stream: connect, handshake and exchange.
    if (limit)
        tcp_stream.expires_after(*limit);
    co_await tcp_stream.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    check(ec, "connect", where);
    // Distinct local names in each branch: see the README on coroutines and g++.
    if (!ep.tls) {
        Response plain_reply = co_await exchange(tcp_stream, ep, std::move(body), where);
        error_code ignored;
        // Errors from the shutdown are ignored, because the answer has already been read in full.
        tcp_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        co_return plain_reply;
    }
    beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp_stream), *tls);
    co_await stream.async_handshake(ssl::stream_base::client,
                                    asio::redirect_error(asio::use_awaitable, ec));
    check(ec, "handshake", where);
    Response tls_reply = co_await exchange(stream, ep, std::move(body), where);
    // Closing politely is not part of the call: a peer that drops the connection is fine.
    beast::get_lowest_layer(stream).close();
    co_return tls_reply;
}

// Parameters by value: the frame owns everything it uses.
asio::awaitable<Rpc::response> call_over(std::shared_ptr<ssl::context> tls, Endpoint ep,
                                         std::optional<duration> limit, Rpc::call c) {
    // The status and reason are only logged; the body alone decides the result, so a 500 carrying
    // a valid JSON-RPC response still counts as a successful call.
    std::string body = Jsonrpc::string_of_call(c);
    Response r = co_await post(std::move(tls), std::move(ep), std::move(body), limit);
    logger().debug("Client returned: %s\n", fmt::format("{} {}", r.status, r.reason));
    co_return Jsonrpc::response_of_string(r.body, true);
}

} // namespace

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
        // An explicit port 0 is refused rather than taken as a port to connect to.
        if (u.port_number() == 0)
            throw std::invalid_argument("Bad port in URL: " + std::string(url));
        ep.port = u.port_number();
    }
    ep.target = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
    if (u.has_query())
        ep.target += "?" + std::string(u.encoded_query());
    return ep;
}

Endpoint endpoint_of_address(std::string address, uint16_t port) {
    // The fields are host, port, target and tls, in that order: such an endpoint always asks for
    // TLS and posts to "/".
    return Endpoint{std::move(address), port, "/", true};
}

Unixext::Unix_error transport_error(const error_code& ec, std::string step, std::string where) {
    return Unixext::Unix_error(code_of(ec), std::move(step), std::move(where));
}

asio::awaitable<Response> post(std::shared_ptr<ssl::context> tls, Endpoint ep, std::string body,
                               std::optional<duration> limit) {
    // Each call makes a single attempt with no retry; post_once does all the work.
    Response r = co_await post_once(std::move(tls), std::move(ep), std::move(body), limit);
    co_return r;
}

Rpc_async::Transport transport(std::shared_ptr<ssl::context> tls, Endpoint ep,
                               std::optional<duration> limit) {
    // The lambda keeps its own context, endpoint and limit, and passes copies by value to
    // call_over. Each call's coroutine frame therefore owns what it uses, even if the transport is
    // destroyed first.
    return [tls = std::move(tls), ep = std::move(ep), limit](Rpc::call c) {
        return call_over(tls, ep, limit, std::move(c));
    };
}

} // namespace Https_client
