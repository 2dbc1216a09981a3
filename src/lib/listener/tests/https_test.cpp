// TLS settings, the HTTP(S) server and client on one loop over loopback (port 0): protocol
// versions a configured server accepts, JSON-RPC round trips, the endpoint rules, time limits,
// refused connections and stopping, and what a connection may hold (its place in the table, the
// body budget, a reply its peer does not read, the TLS close).

#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "async/oneshot.hpp"
#include "async/sleep.hpp"
#include "async/tests/loop.hpp"
#include "async/timeout.hpp"
#include "host/https_client.hpp"
#include "host/tests/stub_peer.hpp"
#include "host/tests/test_cert.hpp"
#include "host/utils.hpp"
#include "listener/https_server.hpp"
#include "listener/read_pace.hpp"
#include "listener/rpc_processor.hpp"
#include "listener/stranger_log.hpp"
#include "listener/tls_contexts.hpp"
#include "rpc/jsonrpc.hpp"
#include "service/debug.hpp"
#include "service/tests/sink_capture.hpp"
#include "stdext/unixext.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// The client context as the daemon sets it up: TLS 1.2 only, the default cipher list.
std::shared_ptr<ssl::context> client_tls() {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    Utils::configure_tls(ctx->native_handle());
    return ctx;
}

// One PEM for the whole test program: key generation is the slow part.
const std::string& pem_file() {
    static cluster_test::TempDir dir;
    static const std::string path = [] {
        std::string p = dir / "tavo-ssl.pem";
        cluster_test::spit(p, cluster_test::self_signed_pem());
        return p;
    }();
    return path;
}

asio::awaitable<Rpc::response> echo_dispatch(Rpc::call c) {
    if (c.name == "fail")
        throw std::runtime_error("dispatch failed");
    co_return Rpc::success(Rpc::Value::String("hi " + c.name));
}

// A server on 127.0.0.1 and an ephemeral port, run as a task of the loop until stop().
struct Running {
    Running(async::test::Loop& loop, std::shared_ptr<ssl::context> tls, Https_server::Handler h,
            Https_server::Limits limits = {})
        : server(loop.io.get_executor(), "127.0.0.1", 0, std::move(tls), std::move(h), limits),
          task(loop.spawn(server.run(stop_promise))) {}
    void stop() { stop_promise.resolver().resolve(); }

    async::OneShot<> stop_promise;
    Https_server::Server server;
    std::shared_ptr<async::test::Task> task;
};

Https_server::Handler json_handler() {
    return Https_server::post_root(Rpc_processor::json(echo_dispatch, "remote"));
}

// ---- TLS versions --------------------------------------------------------------------------

struct Version_case {
    const char* name;
    int min_version;
    int max_version;
    bool accepted;
};

asio::awaitable<std::string> handshake(uint16_t port, std::shared_ptr<ssl::context> ctx) {
    auto ex = co_await asio::this_coro::executor;
    ssl::stream<tcp::socket> s(ex, *ctx);
    co_await s.next_layer().async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                          asio::use_awaitable);
    co_await s.async_handshake(ssl::stream_base::client, asio::use_awaitable);
    co_return std::string(SSL_get_version(s.native_handle()));
}

TEST(Tls, AConfiguredServerSpeaksTls12Only) {
    const Version_case cases[] = {
        {"TLS 1.2", TLS1_2_VERSION, TLS1_2_VERSION, true},
        {"any version the client likes", 0, 0, true},
        {"TLS 1.3 only", TLS1_3_VERSION, TLS1_3_VERSION, false},
        {"TLS 1.1 only", TLS1_1_VERSION, TLS1_1_VERSION, false},
        {"TLS 1.0 only", TLS1_VERSION, TLS1_VERSION, false},
    };
    async::test::Loop loop;
    Running srv(loop, Tls_contexts::server_context(pem_file()), json_handler());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
        SSL_CTX_set_security_level(ctx->native_handle(), 0); // let the client offer old versions
        SSL_CTX_set_cipher_list(ctx->native_handle(), "ALL:@SECLEVEL=0");
        SSL_CTX_set_min_proto_version(ctx->native_handle(), c.min_version);
        SSL_CTX_set_max_proto_version(ctx->native_handle(), c.max_version);
        if (c.accepted) {
            EXPECT_EQ(loop.run(handshake(srv.server.port(), ctx)), "TLSv1.2");
        } else {
            EXPECT_THROW(loop.run(handshake(srv.server.port(), ctx)), boost::system::system_error);
        }
    }
    loop.on_loop([&] { srv.stop(); });
    EXPECT_TRUE(srv.task->ok());
}

TEST(Tls, ConfigureTlsSwitchesTls13OffAndARefusedCipherListChangesNothing) {
    ssl::context ctx(ssl::context::tls_client);
    Utils::configure_tls(ctx.native_handle());
    const uint64_t options = SSL_CTX_get_options(ctx.native_handle());
    EXPECT_TRUE(options & SSL_OP_NO_TLSv1_3);
    EXPECT_TRUE(options & SSL_OP_NO_TLSv1_1);
    EXPECT_TRUE(options & SSL_OP_NO_TLSv1);
    EXPECT_FALSE(options & SSL_OP_NO_TLSv1_2);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx.native_handle()), TLS1_2_VERSION);

    ssl::context fresh(ssl::context::tls_client);
    const uint64_t before = SSL_CTX_get_options(fresh.native_handle());
    EXPECT_THROW(
        Utils::configure_tls(fresh.native_handle(), Utils::default_protocols_off, "NO-SUCH-CIPHER"),
        Utils::Tls_error);
    EXPECT_EQ(SSL_CTX_get_options(fresh.native_handle()), before);
}

// ---- round trips -----------------------------------------------------------------------------

TEST(Https, JsonRpcRoundTripOverTls) {
    async::test::Loop loop;
    Running srv(loop, Tls_contexts::server_context(pem_file()), json_handler());
    auto rpc = Https_client::transport(
        client_tls(), Https_client::endpoint_of_address("127.0.0.1", srv.server.port()), 30s);
    Rpc::response r = loop.run(
        rpc(Rpc::make_call("ping", {Rpc::Value::Dict({{"token", Rpc::Value::String("t")}})})));
    EXPECT_EQ(r, Rpc::success(Rpc::Value::String("hi ping")));

    // Version 2 with a string id is answered in the version-1 form with id 0.
    auto ep = Https_client::endpoint_of_url(
        "https://127.0.0.1:" + std::to_string(srv.server.port()) + "/");
    auto reply = loop.run(Https_client::post(
        client_tls(), ep, R"({"jsonrpc":"2.0","method":"join","params":{},"id":"x"})", 30s));
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, R"({"result":"hi join","error":null,"id":0})");

    // A failing dispatch closes the connection without an answer; the server keeps serving.
    EXPECT_THROW(loop.run(rpc(Rpc::make_call("fail", {}))), Unixext::Unix_error);
    EXPECT_EQ(loop.run(rpc(Rpc::make_call("again", {}))),
              Rpc::success(Rpc::Value::String("hi again")));

    loop.on_loop([&] { srv.stop(); });
    EXPECT_TRUE(srv.task->ok());
}

// Sends `text` over plain TCP on an open socket; the status and body of the answer, or nothing when
// the connection closed without one.
asio::awaitable<std::optional<std::pair<unsigned, std::string>>> exchange(tcp::socket& s,
                                                                          std::string text) {
    co_await asio::async_write(s, asio::buffer(text), asio::use_awaitable);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    auto [ec, n] = co_await http::async_read(s, buf, res, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec)
        co_return std::nullopt;
    co_return std::make_pair(res.result_int(), res.body());
}

// A raw HTTP/1.1 request over plain TCP: the status and body, or nothing when the server closed the
// connection without an answer.
asio::awaitable<std::optional<std::pair<unsigned, std::string>>>
raw_request(uint16_t port, http::verb method, std::string target) {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket s(ex);
    co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                             asio::use_awaitable);
    http::request<http::string_body> req{method, target, 11};
    req.body() = R"({"method":"ping","params":[{}],"id":7})";
    req.prepare_payload();
    std::ostringstream text;
    text << req;
    auto answer = co_await exchange(s, text.str());
    co_return answer;
}

TEST(Https, EndpointRulesOverPlainHttp) {
    struct Case {
        http::verb method;
        const char* target;
        std::optional<std::pair<unsigned, std::string>> expected;
    };
    const std::string ok = R"({"result":"hi ping","error":null,"id":0})";
    const std::string no = "<html><h1>Not allowed</h1></html>";
    const Case daemon[] = {
        {http::verb::post, "/", {{200, ok}}},   {http::verb::post, "/?q=1", {{200, ok}}},
        {http::verb::get, "/", {{405, no}}},    {http::verb::put, "/x", {{405, no}}},
        {http::verb::post, "/x", std::nullopt}, {http::verb::delete_, "/", std::nullopt},
    };
    const Case test_daemon[] = {
        {http::verb::post, "/", {{200, ok}}},
        {http::verb::post, "/x", {{405, no}}},
        {http::verb::delete_, "/", {{405, no}}},
    };
    async::test::Loop loop;
    auto process = Rpc_processor::json(echo_dispatch, "local");
    Running d(loop, nullptr, Https_server::post_root(process));
    Running t(loop, nullptr, Https_server::post_root_else_405(process));
    for (const auto& c : daemon)
        EXPECT_EQ(loop.run(raw_request(d.server.port(), c.method, c.target)), c.expected)
            << http::to_string(c.method) << " " << c.target;
    for (const auto& c : test_daemon)
        EXPECT_EQ(loop.run(raw_request(t.server.port(), c.method, c.target)), c.expected)
            << http::to_string(c.method) << " " << c.target;
    loop.on_loop([&] {
        d.stop();
        t.stop();
    });
    EXPECT_TRUE(d.task->ok() && t.task->ok());
}

// Every failure of the transport is a system error naming the step and the peer.
TEST(Https, TransportFailuresAreSystemErrors) {
    using Kind = cluster_test::Stub_peer::Kind;
    struct Case {
        std::string what;
        std::optional<Kind> peer; // nothing: nobody listens
        int code;
        std::string step;
    };
    const std::vector<Case> cases{
        {"refused", {}, ECONNREFUSED, "connect"},
        {"reset in the middle of the answer", Kind::reset, ECONNRESET, "read"},
        {"closed after the request", Kind::close, ECONNRESET, "read"},
        {"not TLS", Kind::not_tls, EPROTO, "handshake"},
        {"accepted, never answered: the backstop", Kind::silent, ETIMEDOUT, "handshake"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        async::test::Loop loop;
        std::shared_ptr<cluster_test::Stub_peer> peer;
        uint16_t port;
        if (c.peer) {
            peer = cluster_test::Stub_peer::start(loop.io, "127.0.0.1", 0, pem_file(), *c.peer);
            port = peer->port();
        } else {
            tcp::acceptor a(loop.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
            port = a.local_endpoint().port();
        }
        auto rpc = Https_client::transport(
            client_tls(), Https_client::endpoint_of_address("127.0.0.1", port), 300ms);
        try {
            loop.run(rpc(Rpc::make_call("ping", {})));
            ADD_FAILURE() << "the call succeeded";
        } catch (const Unixext::Unix_error& e) {
            EXPECT_EQ(e.code_name(), Unixext::Unix_error(c.code, "", "").code_name());
            EXPECT_EQ(e.call(), c.step);
            EXPECT_EQ(e.arg(), "127.0.0.1:" + std::to_string(port));
        }
        if (peer)
            peer->stop();
    }
}

TEST(Https, BackstopOnAServerThatDoesNotAnswer) {
    async::test::Loop loop;
    async::OneShot<std::string> never;
    auto stuck = [never](std::string, Https_server::Gone, std::string) { return never.wait(); };
    Running srv(loop, Tls_contexts::server_context(pem_file()), Https_server::post_root(stuck));
    auto rpc = Https_client::transport(
        client_tls(), Https_client::endpoint_of_address("127.0.0.1", srv.server.port()), 200ms);
    try {
        loop.run(rpc(Rpc::make_call("ping", {})));
        ADD_FAILURE() << "the call succeeded";
    } catch (const Unixext::Unix_error& e) {
        EXPECT_EQ(e.code(), ETIMEDOUT);
        EXPECT_EQ(e.call(), "read");
    }
    loop.on_loop([&] { srv.stop(); });
    EXPECT_TRUE(srv.task->ok());
}

TEST(Https, StopEndsAcceptingAndClosesIdleConnections) {
    async::test::Loop loop;
    Running srv(loop, nullptr, json_handler());
    tcp::socket idle(loop.io);
    idle.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), srv.server.port()));
    loop.drain();
    EXPECT_FALSE(srv.task->done);
    loop.on_loop([&] { srv.stop(); });
    EXPECT_TRUE(srv.task->ok());
    // The idle connection is closed by the server: a read ends at once.
    char c;
    boost::system::error_code ec;
    idle.read_some(asio::buffer(&c, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
    // Nothing listens any more.
    tcp::socket late(loop.io);
    late.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), srv.server.port()), ec);
    EXPECT_EQ(ec, asio::error::connection_refused);
}

TEST(Https, DrainCancelsBusyConnectionsAndWaitsForThem) {
    async::test::Loop loop;
    async::OneShot<std::string> never;
    bool entered = false;
    auto stuck = [never, &entered](std::string, Https_server::Gone, std::string) {
        entered = true;
        return never.wait();
    };
    Running srv(loop, nullptr, Https_server::post_root(stuck));
    auto ep = Https_client::endpoint_of_url(
        "http://127.0.0.1:" + std::to_string(srv.server.port()) + "/");
    auto call = [](Https_client::Endpoint ep) -> asio::awaitable<void> {
        co_await Https_client::post(nullptr, ep, "{}");
    };
    auto client = loop.spawn(call(ep));
    for (int i = 0; i < 10000 && !entered; ++i)
        loop.io.run_one();
    ASSERT_TRUE(entered);
    EXPECT_EQ(srv.server.connections(), 1u);
    loop.run(srv.server.drain());
    EXPECT_EQ(srv.server.connections(), 0u);
    EXPECT_TRUE(srv.task->ok()); // draining stops the accept loop too
    for (int i = 0; i < 10000 && !client->done; ++i)
        loop.io.run_one();
    EXPECT_TRUE(client->done && client->error); // closed without an answer
}

// ---- bounds -------------------------------------------------------------------------------

// How a read on a connection the peer should have closed ends.
asio::awaitable<boost::system::error_code> read_end(tcp::socket& s) {
    char c;
    auto [ec, n] =
        co_await s.async_read_some(asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return ec;
}

tcp::socket connect_to(async::test::Loop& loop, uint16_t port) {
    tcp::socket s(loop.io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    return s;
}

Https_server::Handler answer_ok() {
    return [](Https_server::Request) -> asio::awaitable<std::optional<Https_server::Reply>> {
        co_return Https_server::Reply{200, "ok"};
    };
}

// The handler learns the source address of each request's peer, whichever address it came from.
TEST(HttpsBounds, ARequestCarriesItsPeersSourceAddress) {
    std::vector<std::string> seen;
    Https_server::Handler record =
        [&seen](Https_server::Request r) -> asio::awaitable<std::optional<Https_server::Reply>> {
        seen.push_back(r.from);
        co_return Https_server::Reply{200, "ok"};
    };
    async::test::Loop loop;
    Running srv(loop, nullptr, record);
    const std::string request = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}";
    for (const char* from : {"127.0.0.1", "127.0.3.7"}) {
        tcp::socket s(loop.io);
        s.open(tcp::v4());
        s.bind(tcp::endpoint(asio::ip::make_address(from), 0));
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), srv.server.port()));
        auto got = loop.run(exchange(s, request));
        ASSERT_TRUE(got.has_value()) << from;
        EXPECT_EQ(got->first, 200u) << from;
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"127.0.0.1", "127.0.3.7"}));
}

TEST(HttpsBounds, ABodyOverTheLimitIsRefusedFromItsHead) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<unsigned> status;
    };
    const std::string head = "POST / HTTP/1.1\r\nHost: x\r\n";
    const Case cases[] = {
        {"at the limit", head + "Content-Length: 100\r\n\r\n" + std::string(100, 'x'), 200},
        // No body follows: the answer comes from the head alone.
        {"one byte over, announced", head + "Content-Length: 101\r\n\r\n", 413},
        {"one byte over, chunked",
         head + "Transfer-Encoding: chunked\r\n\r\n65\r\n" + std::string(101, 'x') +
             "\r\n0\r\n\r\n",
         413},
    };
    async::test::Loop loop;
    Running srv(loop, nullptr, answer_ok(), Https_server::Limits{.body = 100});
    for (const auto& c : cases) {
        auto s = connect_to(loop, srv.server.port());
        auto got = loop.run(exchange(s, c.text));
        ASSERT_TRUE(got.has_value()) << c.name;
        EXPECT_EQ(got->first, *c.status) << c.name;
    }
    loop.on_loop([&] { srv.stop(); });
    EXPECT_TRUE(srv.task->ok());
}

TEST(HttpsBounds, AFreshConnectionHasTheShortLimitForHandshakeAndHead) {
    struct Case {
        const char* name;
        std::shared_ptr<ssl::context> tls;
        std::string sent;
        Https_server::Limits limits = {.head = 200ms, .idle = 60s};
    };
    const Case cases[] = {
        {"plain, nothing sent", nullptr, ""},
        {"plain, half a head", nullptr, "POST / HTTP/1.1\r\nHost: x\r\n"},
        {"TLS, no handshake", Tls_contexts::server_context(pem_file()), ""},
        {"TLS, a handshake begun and stalled", Tls_contexts::server_context(pem_file()),
         std::string("\x16\x03\x01", 3)},
    };
    for (const auto& c : cases) {
        async::test::Loop loop;
        Running srv(loop, c.tls, answer_ok(), c.limits);
        auto s = connect_to(loop, srv.server.port());
        if (!c.sent.empty())
            asio::write(s, asio::buffer(c.sent));
        auto t0 = std::chrono::steady_clock::now();
        auto ended = loop.run(read_end(s));
        EXPECT_TRUE(ended == asio::error::eof || ended == asio::error::connection_reset)
            << c.name << ": " << ended.message();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s) << c.name << ": the idle limit ran";
        loop.on_loop([&] { srv.stop(); });
        EXPECT_TRUE(srv.task->ok());
    }
}

TEST(HttpsBounds, AtTheConnectionLimitANewConnectionReplacesTheLongestWaiting) {
    async::test::Loop loop;
    Running srv(loop, nullptr, answer_ok(), Https_server::Limits{.connections = 2});
    auto oldest = connect_to(loop, srv.server.port());
    loop.drain();
    auto younger = connect_to(loop, srv.server.port());
    loop.drain();
    ASSERT_EQ(srv.server.connections(), 2u);
    auto fresh = connect_to(loop, srv.server.port());
    auto got = loop.run(exchange(fresh, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->first, 200u);
    EXPECT_EQ(loop.run(read_end(oldest)), asio::error::eof);
    // The younger one is still served.
    auto again =
        loop.run(exchange(younger, "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->first, 200u);
    EXPECT_LE(srv.server.connections(), 2u);
    loop.on_loop([&] { srv.stop(); });
    EXPECT_TRUE(srv.task->ok());
}

// A handler that answers "late" once `release` resolves; it counts the requests it was given in
// `handled`, when there is one.
Https_server::Handler held_until(async::OneShot<> release, int* handled = nullptr) {
    return [release,
            handled](Https_server::Request) -> asio::awaitable<std::optional<Https_server::Reply>> {
        if (handled)
            ++*handled;
        co_await release.wait();
        co_return Https_server::Reply{200, "late"};
    };
}

TEST(HttpsBounds, WhenEveryConnectionIsBusyANewOneWaitsUntilOneEnds) {
    async::test::Loop loop;
    async::OneShot<> release;
    auto stuck = held_until(release);
    Running srv(loop, nullptr, stuck, Https_server::Limits{.connections = 1});
    const std::string request = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
    auto busy = connect_to(loop, srv.server.port());
    asio::write(busy, asio::buffer(request));
    loop.drain();
    auto waiting = connect_to(loop, srv.server.port()); // in the listener's room, not let in
    asio::write(waiting, asio::buffer(request));
    loop.drain();
    EXPECT_EQ(srv.server.connections(), 1u);
    loop.on_loop([&] { release.resolver().resolve(); });
    auto first = loop.run(exchange(busy, ""));
    auto second = loop.run(exchange(waiting, ""));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->second, "late");
    EXPECT_EQ(second->second, "late");
    loop.on_loop([&] { srv.stop(); });
    EXPECT_TRUE(srv.task->ok());
}

// ---- what a connection holds, and for how long ---------------------------------------------

const std::string ping_text = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";

std::string post_text(const std::string& body, const char* extra_header = "") {
    return "POST / HTTP/1.1\r\nHost: x\r\n" + std::string(extra_header) +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A connection from a given loopback address (all of 127/8 reaches the listener on 127.0.0.1).
tcp::socket connect_from(async::test::Loop& loop, uint16_t port, const char* source) {
    tcp::socket s(loop.io);
    s.open(tcp::v4());
    s.bind(tcp::endpoint(asio::ip::make_address(source), 0));
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    return s;
}

// `exchange`, failing the test instead of hanging when no answer comes within a generous bound.
std::optional<std::pair<unsigned, std::string>> exchange_within(async::test::Loop& loop,
                                                                tcp::socket& s, std::string text,
                                                                std::chrono::seconds bound) {
    auto run = [&s, text]() { return exchange(s, text); };
    try {
        return loop.run(async::with_timeout(bound, std::move(run)));
    } catch (const async::Timeout&) {
        ADD_FAILURE() << "no answer within " << bound.count() << " s";
        return std::nullopt;
    }
}

// Runs the loop until `done()` holds or the bound has passed; whether it holds.
template <class F>
bool run_until(async::test::Loop& loop, F done, std::chrono::seconds bound) {
    auto until = std::chrono::steady_clock::now() + bound;
    while (!done() && std::chrono::steady_clock::now() < until)
        loop.run(async::sleep(10ms));
    return done();
}

// Whether the server closes the connection within the bound (closing it with a request unread
// may reset it).
bool closed_within(async::test::Loop& loop, tcp::socket& s, std::chrono::seconds bound) {
    try {
        auto ended = loop.run(async::with_timeout(bound, [&s]() { return read_end(s); }));
        return ended == asio::error::eof || ended == asio::error::connection_reset;
    } catch (const async::Timeout&) {
        return false;
    }
}

using Tls_socket = ssl::stream<tcp::socket>;

std::shared_ptr<ssl::context> server_tls() {
    static auto ctx = Tls_contexts::server_context(pem_file());
    return ctx;
}

asio::awaitable<void> tls_open(Tls_socket& s, uint16_t port) {
    co_await s.next_layer().async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                          asio::use_awaitable);
    co_await s.async_handshake(ssl::stream_base::client, asio::use_awaitable);
}

asio::awaitable<unsigned> tls_exchange(Tls_socket& s, std::string text) {
    co_await asio::async_write(s, asio::buffer(text), asio::use_awaitable);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    co_await http::async_read(s, buf, res, asio::use_awaitable);
    co_return res.result_int();
}

// A fresh TLS connection asks once; the status, failing the test when none comes within the bound.
unsigned tls_ping_within(async::test::Loop& loop, uint16_t port, std::chrono::seconds bound) {
    static auto ctx = client_tls();
    auto run = [port]() -> asio::awaitable<unsigned> {
        Tls_socket s(co_await asio::this_coro::executor, *ctx);
        co_await tls_open(s, port);
        co_return co_await tls_exchange(s, ping_text);
    };
    try {
        return loop.run(async::with_timeout(bound, std::move(run)));
    } catch (const async::Timeout&) {
        ADD_FAILURE() << "no answer within " << bound.count() << " s";
        return 0;
    }
}

// Answers a request for "/big" with `n` bytes, any other with "ok".
Https_server::Handler answer_size(std::size_t n) {
    return [n](Https_server::Request r) -> asio::awaitable<std::optional<Https_server::Reply>> {
        co_return Https_server::Reply{200, r.target == "/big" ? std::string(n, 'x') : "ok"};
    };
}

const std::string big_text = "POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";

// With room for one connection, a peer that holds it in any phase but the handler's gives way to
// a newcomer at once. (A new connection is served in milliseconds; the bound stays below the
// TLS close's former five seconds.)
TEST(HttpsBounds, OnlyAHandledRequestKeepsItsConnectionFromANewcomer) {
    const auto bound = 4s;
    {
        SCOPED_TRACE("writing a large answer its peer does not read");
        async::test::Loop loop;
        Running srv(loop, nullptr, answer_size(64 << 20), Https_server::Limits{.connections = 1});
        auto holder = connect_to(loop, srv.server.port());
        asio::write(holder, asio::buffer(big_text));
        loop.drain();
        ASSERT_EQ(srv.server.connections(), 1u);
        auto fresh = connect_to(loop, srv.server.port());
        auto got = exchange_within(loop, fresh, post_text("", "Connection: close\r\n"), bound);
        EXPECT_TRUE(got && got->first == 200);
        loop.on_loop([&] { srv.stop(); });
    }
    {
        SCOPED_TRACE("closing TLS, waiting for a close_notify that does not come");
        async::test::Loop loop;
        Running srv(loop, server_tls(), answer_ok(), Https_server::Limits{.connections = 1});
        auto ctx = client_tls();
        Tls_socket holder(loop.io, *ctx);
        loop.run(tls_open(holder, srv.server.port()));
        EXPECT_EQ(loop.run(tls_exchange(holder, post_text("", "Connection: close\r\n"))), 200u);
        EXPECT_EQ(tls_ping_within(loop, srv.server.port(), bound), 200u);
        loop.on_loop([&] { srv.stop(); });
    }
}

TEST(HttpsBounds, TheTlsCloseWaitsBrieflyForThePeers) {
    async::test::Loop loop;
    Running srv(loop, server_tls(), answer_ok());
    auto ctx = client_tls();
    Tls_socket holder(loop.io, *ctx);
    loop.run(tls_open(holder, srv.server.port()));
    EXPECT_EQ(loop.run(tls_exchange(holder, post_text("", "Connection: close\r\n"))), 200u);
    // The server's close_notify comes, then the end of the connection, without ours.
    auto t0 = std::chrono::steady_clock::now();
    auto to_end = [&holder]() -> asio::awaitable<void> {
        char c[64];
        for (;;) {
            auto [ec, n] = co_await holder.next_layer().async_read_some(
                asio::buffer(c), asio::as_tuple(asio::use_awaitable));
            (void)n;
            if (ec)
                co_return;
        }
    };
    loop.run(async::with_timeout(10s, std::move(to_end)));
    // A second by default; it was five.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    loop.on_loop([&] { srv.stop(); });
    EXPECT_TRUE(srv.task->ok());
}

TEST(HttpsBounds, AnAnswerMustKeepMovingNotBeDoneInTime) {
    const auto progress = 300ms;
    {
        SCOPED_TRACE("a peer that reads nothing: the connection ends");
        async::test::Loop loop;
        Running srv(loop, nullptr, answer_size(64 << 20),
                    Https_server::Limits{.write_progress = progress});
        auto stalled = connect_to(loop, srv.server.port());
        asio::write(stalled, asio::buffer(big_text));
        loop.drain();
        ASSERT_EQ(srv.server.connections(), 1u);
        EXPECT_TRUE(run_until(
            loop, [&] { return srv.server.connections() == 0; }, 10s));
        loop.on_loop([&] { srv.stop(); });
    }
    {
        SCOPED_TRACE("a slow peer that keeps reading gets the whole answer");
        const std::size_t size = 24 << 20;
        async::test::Loop loop;
        Running srv(loop, nullptr, answer_size(size),
                    Https_server::Limits{.write_progress = progress});
        auto reader = connect_to(loop, srv.server.port());
        asio::write(reader, asio::buffer("POST /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                         "Content-Length: 0\r\n\r\n"));
        auto t0 = std::chrono::steady_clock::now();
        auto slowly = [&reader]() -> asio::awaitable<std::size_t> {
            std::vector<char> chunk(4 << 20);
            std::size_t total = 0;
            for (;;) {
                co_await async::sleep(100ms);
                auto [ec, n] = co_await reader.async_read_some(asio::buffer(chunk),
                                                               asio::as_tuple(asio::use_awaitable));
                total += n;
                if (ec)
                    co_return total;
            }
        };
        std::size_t got = loop.run(async::with_timeout(60s, std::move(slowly)));
        EXPECT_GT(got, size); // the head and the whole body
        EXPECT_GT(std::chrono::steady_clock::now() - t0, progress);
        loop.on_loop([&] { srv.stop(); });
    }
}

// Which connection a newcomer replaces: table of 4, two per address unless said otherwise.
TEST(HttpsBounds, EachAddressHasAShareAndTheLargestGivesWay) {
    struct Case {
        const char* name;
        Https_server::Limits limits;
        std::vector<const char*> holders; // connected in this order, each waiting for a request
        const char* newcomer;
        std::optional<std::size_t> replaced; // index into holders
    };
    const Https_server::Limits shared{.connections = 4, .per_address = 2};
    const Case cases[] = {
        {"an address at its share replaces its own oldest",
         shared,
         {"127.0.0.2", "127.0.0.3", "127.0.0.2"},
         "127.0.0.2",
         0},
        {"a full table: the oldest of the address that holds the most",
         shared,
         {"127.0.0.3", "127.0.0.2", "127.0.0.2", "127.0.0.4"},
         "127.0.0.5",
         1},
        {"a full table: the newcomer's own address when it holds the most",
         shared,
         {"127.0.0.3", "127.0.0.2", "127.0.0.2", "127.0.0.4"},
         "127.0.0.2",
         1},
        {"no share of its own: still the address that holds the most",
         Https_server::Limits{.connections = 3},
         {"127.0.0.3", "127.0.0.2", "127.0.0.2"},
         "127.0.0.4",
         1},
        {"room left, below the share: nobody",
         shared,
         {"127.0.0.2", "127.0.0.3"},
         "127.0.0.2",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        async::test::Loop loop;
        Running srv(loop, nullptr, answer_ok(), c.limits);
        std::vector<tcp::socket> holders;
        for (const char* a : c.holders) {
            holders.push_back(connect_from(loop, srv.server.port(), a));
            loop.drain();
        }
        auto fresh = connect_from(loop, srv.server.port(), c.newcomer);
        auto got = exchange_within(loop, fresh, ping_text, 10s);
        EXPECT_TRUE(got && got->first == 200);
        for (std::size_t i = 0; i < holders.size(); ++i) {
            auto answer = exchange_within(loop, holders[i], ping_text, 10s);
            EXPECT_EQ(answer.has_value(), c.replaced != i) << "holder " << i;
        }
        loop.on_loop([&] { srv.stop(); });
        EXPECT_TRUE(srv.task->ok());
    }
}

TEST(HttpsBounds, ANewcomerFromAnAddressWhoseShareIsAllHandledIsClosed) {
    async::test::Loop loop;
    async::OneShot<> release;
    auto stuck = held_until(release);
    Running srv(loop, nullptr, stuck, Https_server::Limits{.connections = 4, .per_address = 2});
    auto a = connect_from(loop, srv.server.port(), "127.0.0.2");
    auto b = connect_from(loop, srv.server.port(), "127.0.0.2");
    asio::write(a, asio::buffer(ping_text));
    asio::write(b, asio::buffer(ping_text));
    loop.drain();
    auto third = connect_from(loop, srv.server.port(), "127.0.0.2");
    EXPECT_EQ(exchange_within(loop, third, ping_text, 10s), std::nullopt);
    // Another address is still let in (its request waits for the handler like the others).
    auto other = connect_from(loop, srv.server.port(), "127.0.0.3");
    asio::write(other, asio::buffer(ping_text));
    loop.drain();
    EXPECT_EQ(srv.server.connections(), 3u);
    loop.on_loop([&] { release.resolver().resolve(); });
    for (auto* s : {&a, &b, &other}) {
        auto got = exchange_within(loop, *s, "", 10s);
        EXPECT_TRUE(got && got->second == "late");
    }
    loop.on_loop([&] { srv.stop(); });
    EXPECT_TRUE(srv.task->ok());
}

// At the connection limit, with all of its own connections handled, an address does not take the
// place of a smaller address's connection: its newcomer waits, the other's stays.
TEST(HttpsBounds, ANewcomerDoesNotCloseTheConnectionOfAnAddressThatHoldsNoMore) {
    async::test::Loop loop;
    async::OneShot<> release;
    auto stuck = held_until(release);
    Running srv(loop, nullptr, stuck, Https_server::Limits{.connections = 3, .per_address = 3});
    auto a = connect_from(loop, srv.server.port(), "127.0.0.2");
    auto b = connect_from(loop, srv.server.port(), "127.0.0.2");
    asio::write(a, asio::buffer(ping_text));
    asio::write(b, asio::buffer(ping_text));
    auto member = connect_from(loop, srv.server.port(), "127.0.0.3"); // idle: may be closed
    loop.drain();
    EXPECT_EQ(srv.server.connections(), 3u);
    auto third = connect_from(loop, srv.server.port(), "127.0.0.2");
    asio::write(third, asio::buffer(ping_text));
    EXPECT_TRUE(run_until(
        loop, [&] { return srv.server.waiting() == 1; }, 10s));
    EXPECT_EQ(srv.server.connections(), 3u);
    // The smaller address's connection is still served; the newcomer waited for its own
    // address's seat.
    loop.on_loop([&] { release.resolver().resolve(); });
    auto got = exchange_within(loop, member, ping_text, 10s);
    EXPECT_TRUE(got && got->second == "late");
    got = exchange_within(loop, third, "", 10s);
    EXPECT_TRUE(got && got->second == "late");
    loop.on_loop([&] { srv.stop(); });
    EXPECT_TRUE(srv.task->ok());
}

// The addresses Limits::first picks (here 127.0.0.3, a member) go first at the connection limit:
// a member's newcomer takes the place of a stranger's idle connection even where the stranger
// holds no more than the member, however young the stranger's seat (the guard a minute long), and
// a stranger's newcomer never takes a member's, even where the member holds the most: it waits for
// a stranger's seat.
TEST(HttpsBounds, AMembersConnectionsGiveWayOnlyToAMembersNewcomer) {
    const auto member = [](const asio::ip::address& a) { return a.to_string() == "127.0.0.3"; };
    {
        SCOPED_TRACE("a member's newcomer");
        async::test::Loop loop;
        async::OneShot<> release;
        Running srv(loop, nullptr, held_until(release),
                    Https_server::Limits{.connections = 2, .guard = 60s, .first = member});
        auto handled = connect_from(loop, srv.server.port(), "127.0.0.3");
        asio::write(handled, asio::buffer(ping_text));
        auto stranger = connect_from(loop, srv.server.port(), "127.0.0.2"); // idle
        loop.drain();
        EXPECT_EQ(srv.server.connections(), 2u);
        auto fresh = connect_from(loop, srv.server.port(), "127.0.0.3");
        loop.drain();
        loop.on_loop([&] { release.resolver().resolve(); });
        auto got = exchange_within(loop, fresh, ping_text, 10s);
        EXPECT_TRUE(got && got->second == "late");
        EXPECT_EQ(exchange_within(loop, stranger, ping_text, 10s), std::nullopt);
        loop.on_loop([&] { srv.stop(); });
        EXPECT_TRUE(srv.task->ok());
    }
    {
        SCOPED_TRACE("a stranger's newcomer");
        async::test::Loop loop;
        async::OneShot<> release;
        Running srv(loop, nullptr, held_until(release),
                    Https_server::Limits{.connections = 3, .first = member});
        auto handled = connect_from(loop, srv.server.port(), "127.0.0.2");
        asio::write(handled, asio::buffer(ping_text));
        auto idle1 = connect_from(loop, srv.server.port(), "127.0.0.3");
        auto idle2 = connect_from(loop, srv.server.port(), "127.0.0.3");
        loop.drain();
        EXPECT_EQ(srv.server.connections(), 3u);
        auto stranger = connect_from(loop, srv.server.port(), "127.0.0.4");
        loop.drain();
        loop.on_loop([&] { release.resolver().resolve(); });
        for (tcp::socket* s : {&idle1, &idle2}) {
            auto got = exchange_within(loop, *s, ping_text, 10s);
            EXPECT_TRUE(got && got->second == "late");
        }
        // It waited for the handled stranger's seat.
        auto got = exchange_within(loop, stranger, ping_text, 10s);
        EXPECT_TRUE(got && got->second == "late");
        loop.on_loop([&] { srv.stop(); });
        EXPECT_TRUE(srv.task->ok());
    }
}

// Every connection that waits in the kernel's queue is taken off it at one wake-up, into a room
// whose bound closes those of the one address that come beyond it (those that came first keep
// their places): the descriptors stay bounded while the table is full of handled requests.
TEST(HttpsBounds, AllWaitingConnectionsAreTakenAtOneWakeUpIntoABoundedRoom) {
    async::test::Loop loop;
    async::OneShot<> release;
    // (No guard: each of those let in gives way to the next at once.)
    Running srv(loop, nullptr, held_until(release),
                Https_server::Limits{.connections = 1, .waiting = 30, .guard = 0s});
    auto busy = connect_to(loop, srv.server.port());
    asio::write(busy, asio::buffer(ping_text));
    loop.drain();
    ASSERT_EQ(srv.server.connections(), 1u);
    std::vector<tcp::socket> pending;
    for (int i = 0; i < 40; ++i)
        pending.push_back(connect_to(loop, srv.server.port())); // queued by the kernel
    loop.io.restart();
    for (int step = 0; step < 100000 && srv.server.waiting() == 0; ++step)
        if (loop.io.poll_one() == 0)
            std::this_thread::sleep_for(1ms);
    EXPECT_EQ(srv.server.waiting(), 30u); // all of them at the step that took the first
    EXPECT_EQ(srv.server.connections(), 1u);
    // One address: each newcomer puts out its entry held longest, never itself.
    for (std::size_t i = 0; i < 10; ++i)
        EXPECT_TRUE(closed_within(loop, pending[i], 10s)) << "the earliest " << i;
    loop.on_loop([&] { release.resolver().resolve(); });
    EXPECT_TRUE(exchange_within(loop, busy, "", 10s));
    auto got = exchange_within(loop, pending[39], ping_text, 10s); // the last let in
    EXPECT_TRUE(got && got->second == "late");
    loop.on_loop([&] { srv.stop(); });
    EXPECT_TRUE(srv.task->ok());
}

// A letting in lets in at most 32 newcomers in one turn of the loop, the rest in later turns: the
// 64 connections taken off the kernel's queue at one wake-up are not all let in by that turn.
TEST(HttpsBounds, ALettingInDoesABoundedPartOfItsWorkInOneTurn) {
    async::test::Loop loop;
    Running srv(loop, nullptr, answer_ok(),
                Https_server::Limits{.connections = 128, .waiting = 128});
    loop.drain();
    std::vector<tcp::socket> pending;
    for (int i = 0; i < 64; ++i)
        pending.push_back(connect_to(loop, srv.server.port())); // queued by the kernel
    loop.io.restart();
    for (int step = 0; step < 100000 && srv.server.connections() + srv.server.waiting() == 0;
         ++step)
        if (loop.io.poll_one() == 0)
            std::this_thread::sleep_for(1ms);
    EXPECT_EQ(srv.server.connections() + srv.server.waiting(), 64u);
    EXPECT_LE(srv.server.connections(), 32u) << "let in at one turn";
    EXPECT_TRUE(run_until(
        loop, [&] { return srv.server.connections() == 64; }, 10s));
    loop.on_loop([&] { srv.stop(); });
    loop.drain();
}

// One call on a fresh connection from `source`, over TLS when `ctx` is given; fails unless it is
// answered with 200.
asio::awaitable<void> call_from(uint16_t port, const char* source,
                                std::shared_ptr<ssl::context> ctx) {
    auto ex = co_await asio::this_coro::executor;
    const std::string text = post_text("", "Connection: close\r\n");
    tcp::socket s(ex);
    s.open(tcp::v4());
    s.bind(tcp::endpoint(asio::ip::make_address(source), 0));
    co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                             asio::use_awaitable);
    unsigned status = 0;
    if (!ctx) {
        auto got = co_await exchange(s, text);
        status = got ? got->first : 0;
    } else {
        Tls_socket tls(std::move(s), *ctx);
        co_await tls.async_handshake(ssl::stream_base::client, asio::use_awaitable);
        status = co_await tls_exchange(tls, text);
    }
    if (status != 200)
        throw std::runtime_error("answered " + std::to_string(status));
}

// A member's newcomer (127.0.0.3) that comes after strangers' is let in before them, at the one
// seat a handled call frees.
TEST(HttpsBounds, AMembersNewcomerIsLetInBeforeTheStrangersThatWait) {
    for (auto tls : {std::shared_ptr<ssl::context>{}, server_tls()}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        async::test::Loop loop;
        async::OneShot<> release;
        std::vector<std::string> order;
        Https_server::Handler record =
            [&](Https_server::Request r) -> asio::awaitable<std::optional<Https_server::Reply>> {
            order.push_back(r.from);
            if (r.from == "127.0.0.2")
                co_await release.wait();
            co_return Https_server::Reply{200, "ok"};
        };
        Running srv(loop, tls, record,
                    Https_server::Limits{.connections = 1, .first = [](const asio::ip::address& a) {
                                             return a.to_string() == "127.0.0.3";
                                         }});
        auto ctx = tls ? client_tls() : nullptr;
        std::vector<std::shared_ptr<async::test::Task>> calls;
        calls.push_back(loop.spawn(call_from(srv.server.port(), "127.0.0.2", ctx)));
        ASSERT_TRUE(run_until(
            loop, [&] { return order.size() == 1; }, 10s));
        for (const char* s : {"127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.4"})
            calls.push_back(loop.spawn(call_from(srv.server.port(), s, ctx)));
        ASSERT_TRUE(run_until(
            loop, [&] { return srv.server.waiting() == 4; }, 10s));
        loop.run(async::sleep(50ms)); // (the strangers' first bytes are in)
        calls.push_back(loop.spawn(call_from(srv.server.port(), "127.0.0.3", ctx)));
        ASSERT_TRUE(run_until(
            loop, [&] { return srv.server.waiting() == 5; }, 10s));
        loop.on_loop([&] { release.resolver().resolve(); });
        // (Once the member's connection holds the one seat, the strangers' give way to each other
        // or are closed by the table's rule: only who came in first is looked at.)
        EXPECT_TRUE(run_until(
            loop, [&] { return calls.back()->done && order.size() >= 2; }, 10s));
        EXPECT_TRUE(calls.front()->ok()) << async::test::what(calls.front()->error);
        EXPECT_TRUE(calls.back()->ok()) << async::test::what(calls.back()->error);
        ASSERT_GE(order.size(), 2u);
        EXPECT_EQ(order[1], "127.0.0.3");
        loop.on_loop([&] { srv.stop(); });
        loop.drain();
    }
}

asio::awaitable<void> client_handshake(Tls_socket& s) {
    co_await s.async_handshake(ssl::stream_base::client, asio::use_awaitable);
}

// A peer whose TLS flights are slow still completes its handshake while one address opens
// connection after connection, holding some and dropping others.
TEST(HttpsBounds, AFloodFromOneAddressLeavesASlowHandshakeOfAnotherAlone) {
    for (auto limits : {Https_server::Limits{.connections = 8},
                        Https_server::Limits{.connections = 8, .per_address = 4}}) {
        SCOPED_TRACE(limits.per_address == 4 ? "with a share" : "without a share");
        async::test::Loop loop;
        Running srv(loop, server_tls(), answer_ok(), limits);
        auto ctx = client_tls();
        Tls_socket slow(loop.io, *ctx);
        slow.next_layer().open(tcp::v4());
        slow.next_layer().bind(tcp::endpoint(asio::ip::make_address("127.0.0.3"), 0));
        slow.next_layer().connect(
            tcp::endpoint(asio::ip::make_address("127.0.0.1"), srv.server.port()));
        auto handshake = loop.spawn(client_handshake(slow));
        std::vector<tcp::socket> flood;
        for (int round = 0; round < 10; ++round) {
            for (int i = 0; i < 10; ++i)
                flood.push_back(connect_from(loop, srv.server.port(), "127.0.0.2"));
            loop.drain();
            if (round % 2 == 0)
                flood.erase(flood.begin(), flood.begin() + 5);
        }
        ASSERT_TRUE(run_until(
            loop, [&] { return handshake->done; }, 10s));
        ASSERT_TRUE(handshake->ok()) << async::test::what(handshake->error);
        EXPECT_EQ(loop.run(tls_exchange(slow, ping_text)), 200u);
        loop.on_loop([&] { srv.stop(); });
    }
}

// ---- strangers at the door: a place is held only while the daemon works for it -------------

// The first flight a TLS client sends (its ClientHello), for peers that send it and stall.
std::string client_hello() {
    auto ctx = client_tls();
    SSL* ssl = SSL_new(ctx->native_handle());
    SSL_set_bio(ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_connect_state(ssl);
    (void)SSL_do_handshake(ssl); // it waits for the server's answer
    BIO* out = SSL_get_wbio(ssl);
    std::string hello(static_cast<std::size_t>(BIO_pending(out)), '\0');
    BIO_read(out, hello.data(), static_cast<int>(hello.size()));
    SSL_free(ssl);
    return hello;
}

// Peers that send a ClientHello and nothing more hold no place another stranger's handshake
// needs: a stranger's call (a host that holds the token is one until its token is read) is
// answered while forty of them stall, each from an address of its own, or all from the one
// address of a local listener.
TEST(HttpsDoor, StalledHandshakesDoNotHoldBackAStrangersCall) {
    struct Case {
        const char* name;
        bool one_address;
        Https_server::Limits limits;
    };
    const Case cases[] = {
        {"addresses of their own", false, {.head = 60s}},
        {"one address", true, {.connections = 64, .waiting = 48, .head = 60s}},
    };
    const std::string hello = client_hello();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        async::test::Loop loop;
        Running srv(loop, server_tls(), answer_ok(), c.limits);
        std::vector<tcp::socket> stalled;
        for (int i = 0; i < 40; ++i) {
            const std::string source =
                c.one_address ? "127.0.0.2" : "127.0.1." + std::to_string(10 + i);
            stalled.push_back(connect_from(loop, srv.server.port(), source.c_str()));
            asio::write(stalled.back(), asio::buffer(hello));
        }
        ASSERT_TRUE(run_until(
            loop, [&] { return srv.server.connections() + srv.server.waiting() == 40; }, 10s));
        auto call = loop.spawn(call_from(srv.server.port(), "127.0.0.2", client_tls()));
        EXPECT_TRUE(run_until(
            loop, [&] { return call->done; }, 10s));
        EXPECT_TRUE(call->ok()) << async::test::what(call->error);
        loop.on_loop([&] { srv.stop(); });
        loop.drain();
    }
}

asio::awaitable<void> until_end(tcp::socket& s) { co_await read_end(s); }

// A full room puts out the entry held longest, never the newcomer: while every seat is with the
// handler, newcomers of more addresses than the room holds, each address holding one, each take a
// place in the room, the earliest going out (a stranger's call among them); once the seats free,
// those that stayed are let in.
TEST(HttpsDoor, AFullRoomPutsOutTheEntryHeldLongestNeverTheNewcomer) {
    const std::string hello = client_hello();
    for (auto tls : {std::shared_ptr<ssl::context>{}, server_tls()}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        async::test::Loop loop;
        async::OneShot<> release;
        int handled = 0;
        Https_server::Handler held = held_until(release, &handled);
        Running srv(loop, tls, held, Https_server::Limits{.connections = 2, .waiting = 4});
        auto ctx = tls ? client_tls() : nullptr;
        std::vector<std::shared_ptr<async::test::Task>> busy;
        for (const char* s : {"127.0.2.1", "127.0.2.2"})
            busy.push_back(loop.spawn(call_from(srv.server.port(), s, ctx)));
        ASSERT_TRUE(run_until(
            loop, [&] { return handled == 2; }, 10s));
        auto call = loop.spawn(call_from(srv.server.port(), "127.0.0.2", ctx));
        ASSERT_TRUE(run_until(
            loop, [&] { return srv.server.waiting() == 1; }, 10s));
        loop.run(async::sleep(50ms)); // (its first bytes are in)
        std::vector<tcp::socket> flood;
        std::vector<std::shared_ptr<async::test::Task>> ends;
        for (int i = 0; i < 20; ++i) {
            const std::string source = "127.0.3." + std::to_string(10 + i);
            flood.push_back(connect_from(loop, srv.server.port(), source.c_str()));
            asio::write(flood.back(), asio::buffer(tls ? hello : ping_text));
            loop.run(async::sleep(5ms)); // in the order they came
        }
        for (auto& s : flood)
            ends.push_back(loop.spawn(until_end(s)));
        EXPECT_TRUE(run_until(
            loop, [&] { return call->done; }, 10s));
        EXPECT_FALSE(call->ok()) << "the entry held longest goes out";
        ASSERT_TRUE(run_until(
            loop, [&] { return ends[15]->done; }, 10s));
        for (int i = 0; i < 16; ++i)
            EXPECT_TRUE(ends[i]->done) << "put out: " << i;
        for (int i = 16; i < 20; ++i)
            EXPECT_FALSE(ends[i]->done) << "kept: " << i;
        EXPECT_EQ(srv.server.waiting(), 4u);
        loop.on_loop([&] { release.resolver().resolve(); });
        for (auto& b : busy)
            EXPECT_TRUE(run_until(
                loop, [&] { return b->done; }, 10s));
        EXPECT_TRUE(run_until(
            loop, [&] { return srv.server.waiting() == 0; }, 10s));
        loop.on_loop([&] { srv.stop(); });
        loop.drain();
    }
}

std::string head_announcing(const std::string& target, std::size_t length);

// A connection from `source` whose head announces a 100-byte body that never comes.
tcp::socket withholding_body(async::test::Loop& loop, uint16_t port, const char* source) {
    auto s = connect_from(loop, port, source);
    asio::write(s, asio::buffer(head_announcing("/", 100)));
    return s;
}

// A full table of strangers of one connection each, whose heads are in and whose bodies never
// come: a seat younger than the guard keeps its place (the newcomer of a new address waits), and
// once past it the seat held longest gives way to the newcomer, who is answered.
TEST(HttpsDoor, ASeatWithAHeadAndNoBodyGivesWayOncePastTheGuard) {
    async::test::Loop loop;
    Running srv(loop, nullptr, answer_ok(),
                Https_server::Limits{.connections = 2, .waiting = 4, .guard = 1s});
    std::vector<tcp::socket> withheld;
    for (const char* source : {"127.0.4.1", "127.0.4.2"}) {
        withheld.push_back(withholding_body(loop, srv.server.port(), source));
        loop.run(async::sleep(20ms)); // the first is held the longer
    }
    ASSERT_TRUE(run_until(
        loop, [&] { return srv.server.connections() == 2; }, 10s));
    auto newcomer = connect_from(loop, srv.server.port(), "127.0.4.3");
    asio::write(newcomer, asio::buffer(ping_text));
    loop.run(async::sleep(300ms));
    EXPECT_EQ(srv.server.waiting(), 1u) << "both seats are younger than the guard";
    auto got = exchange_within(loop, newcomer, "", 10s);
    EXPECT_TRUE(got && got->first == 200);
    EXPECT_TRUE(closed_within(loop, withheld[0], 10s)) << "the seat held longest gave way";
    auto end = loop.spawn(until_end(withheld[1]));
    loop.run(async::sleep(50ms));
    EXPECT_FALSE(end->done) << "the other keeps its seat";
    loop.on_loop([&] { srv.stop(); });
    loop.drain();
}

// A caller on kept-alive TLS connections from 127.0.0.1, calling as fast as answers come and
// opening a new connection whenever its own is closed, until `stop`.
asio::awaitable<void> kept_alive_caller(uint16_t port, const bool& stop, int& calls) {
    static auto ctx = client_tls();
    auto ex = co_await asio::this_coro::executor;
    while (!stop) {
        try {
            Tls_socket s(ex, *ctx);
            co_await tls_open(s, port);
            while (!stop) {
                co_await tls_exchange(s, ping_text);
                ++calls;
            }
        } catch (const boost::system::system_error&) {
            // closed to make room: again, on a new connection
        }
        co_await async::sleep(1ms);
    }
}

// The local listener's shape: every peer is 127.0.0.1, and as many kept-alive callers as the
// table has seats call without pause. An operator's call on a fresh connection takes a seat held
// long and is answered every time; its own young seat never gives way to the callers' newcomers.
TEST(HttpsDoor, AnOperatorsFreshCallIsAnsweredBesideKeptAliveCallersOfItsOwnAddress) {
    async::test::Loop loop;
    Running srv(loop, server_tls(), answer_ok(),
                Https_server::Limits{.connections = 8, .waiting = 4, .guard = 500ms});
    bool stop = false;
    int calls = 0;
    std::vector<std::shared_ptr<async::test::Task>> callers;
    for (int i = 0; i < 8; ++i)
        callers.push_back(loop.spawn(kept_alive_caller(srv.server.port(), stop, calls)));
    ASSERT_TRUE(run_until(
        loop, [&] { return srv.server.connections() == 8 && calls > 100; }, 10s));
    loop.run(async::sleep(600ms)); // the callers' seats pass the guard
    for (int i = 0; i < 5; ++i) {
        auto call = loop.spawn(call_from(srv.server.port(), "127.0.0.1", client_tls()));
        EXPECT_TRUE(run_until(
            loop, [&] { return call->done; }, 10s));
        EXPECT_TRUE(call->ok()) << "call " << i << ": " << async::test::what(call->error);
    }
    stop = true;
    loop.on_loop([&] { srv.stop(); });
    for (auto& c : callers)
        EXPECT_TRUE(run_until(
            loop, [&] { return c->done; }, 10s));
    loop.drain();
}

// A TLS client over a slow link, driven by hand: each flight it sends goes `late` after it is
// ready, and its first only when `go` resolves (till then it has sent nothing).
// Fails unless answered with 200.
asio::awaitable<void> slow_call(tcp::socket& s, async::OneShot<> go,
                                std::chrono::milliseconds late) {
    auto ctx = client_tls();
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx->native_handle()), &SSL_free);
    SSL_set_bio(ssl.get(), BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    SSL_set_connect_state(ssl.get());
    co_await go.wait();
    auto flush = [&]() -> asio::awaitable<void> {
        BIO* out = SSL_get_wbio(ssl.get());
        std::string flight(static_cast<std::size_t>(BIO_pending(out)), '\0');
        if (flight.empty())
            co_return;
        BIO_read(out, flight.data(), static_cast<int>(flight.size()));
        co_await async::sleep(late);
        co_await asio::async_write(s, asio::buffer(flight), asio::use_awaitable);
    };
    auto take = [&]() -> asio::awaitable<void> {
        char b[16384];
        const std::size_t n = co_await s.async_read_some(asio::buffer(b), asio::use_awaitable);
        BIO_write(SSL_get_rbio(ssl.get()), b, static_cast<int>(n));
    };
    for (;;) {
        const int r = SSL_do_handshake(ssl.get());
        co_await flush();
        if (r == 1)
            break;
        if (SSL_get_error(ssl.get(), r) != SSL_ERROR_WANT_READ)
            throw std::runtime_error("the handshake failed");
        co_await take();
    }
    const std::string text = post_text("", "Connection: close\r\n");
    SSL_write(ssl.get(), text.data(), static_cast<int>(text.size()));
    co_await flush();
    std::string answer;
    while (answer.find("\r\n") == std::string::npos) {
        char b[4096];
        const int n = SSL_read(ssl.get(), b, sizeof b);
        if (n > 0) {
            answer.append(b, static_cast<std::size_t>(n));
            continue;
        }
        if (SSL_get_error(ssl.get(), n) != SSL_ERROR_WANT_READ)
            throw std::runtime_error("the answer was cut short");
        co_await take();
    }
    if (!answer.starts_with("HTTP/1.1 200"))
        throw std::runtime_error("answered " + answer.substr(0, answer.find('\r')));
}

// A stranger whose TLS flights each come 50 ms late, the first while it waits in the room, keeps
// its place while every seat is held by addresses that hold more, and newcomers of theirs fill
// the room: it completes its handshake and its call once seats free.
TEST(HttpsDoor, ASlowLinkHandshakeCompletesWhileManyConnectionsAreHeld) {
    async::test::Loop loop;
    async::OneShot<> release;
    int handled = 0;
    Https_server::Handler held = held_until(release, &handled);
    Running srv(loop, server_tls(), held, Https_server::Limits{.connections = 8, .waiting = 4});
    const char* const holders[] = {"127.0.4.1", "127.0.4.2", "127.0.4.3", "127.0.4.4"};
    std::vector<std::shared_ptr<async::test::Task>> busy;
    for (const char* s : holders)
        for (int i = 0; i < 2; ++i) { // one by one: the room is small
            busy.push_back(loop.spawn(call_from(srv.server.port(), s, client_tls())));
            ASSERT_TRUE(run_until(
                loop, [&] { return handled == static_cast<int>(busy.size()); }, 10s));
        }
    tcp::socket slow = connect_from(loop, srv.server.port(), "127.0.0.2");
    async::OneShot<> go;
    auto call = loop.spawn(slow_call(slow, go, 50ms));
    ASSERT_TRUE(run_until(
        loop, [&] { return srv.server.waiting() == 1; }, 10s));
    loop.run(async::sleep(250ms)); // past the grace: it counts against the room's bound
    // One newcomer of each address that holds seats, each ready: the room is full at the last.
    const std::string hello = client_hello();
    std::vector<tcp::socket> more;
    for (const char* s : holders) {
        more.push_back(connect_from(loop, srv.server.port(), s));
        asio::write(more.back(), asio::buffer(hello));
        ASSERT_TRUE(run_until(
            loop, [&] { return srv.server.waiting() >= std::min<std::size_t>(more.size() + 1, 4); },
            10s));
    }
    loop.drain();
    EXPECT_EQ(srv.server.waiting(), 4u);
    loop.on_loop([&] { go.resolver().resolve(); });
    loop.on_loop([&] { release.resolver().resolve(); });
    EXPECT_TRUE(run_until(
        loop, [&] { return call->done; }, 10s));
    EXPECT_TRUE(call->ok()) << async::test::what(call->error);
    loop.on_loop([&] { srv.stop(); });
    loop.drain();
}

// ---- places by the wall clock ----------------------------------------------------------------

using Clock = std::chrono::steady_clock;

// A TLS peer from `source` that sends a request head that never ends, one byte a record `every`
// (or as fast as the listener takes them, when it is slower), until the listener closes its
// connection; then `lived` is how long it was open, from its connect. `handshakes` counts those
// whose handshake is done.
asio::awaitable<void> trickle_head(uint16_t port, std::string source,
                                   std::optional<Clock::duration>& lived,
                                   std::chrono::microseconds every = 1ms,
                                   std::atomic<int>* handshakes = nullptr) {
    static auto ctx = client_tls();
    auto ex = co_await asio::this_coro::executor;
    tcp::socket s(ex);
    s.open(tcp::v4());
    s.bind(tcp::endpoint(asio::ip::make_address(source), 0));
    const auto t0 = Clock::now();
    try {
        co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                 asio::use_awaitable);
        Tls_socket tls(std::move(s), *ctx);
        co_await tls.async_handshake(ssl::stream_base::client, asio::use_awaitable);
        if (handshakes)
            ++*handshakes;
        const std::string head = "POST / HTTP/1.1\r\nHost: x\r\n";
        const std::string filler = "X-Filler: 0123456789\r\n";
        for (std::size_t i = 0;; ++i) {
            const char c = i < head.size() ? head[i] : filler[(i - head.size()) % filler.size()];
            co_await asio::async_write(tls, asio::buffer(&c, 1), asio::use_awaitable);
            if (every > 0us)
                co_await async::sleep(every);
        }
    } catch (const boost::system::system_error&) {
        // closed by the listener
    }
    lived = Clock::now() - t0;
}

// Resolves `go` after `after`.
asio::awaitable<void> resolve_after(async::OneShot<> go, std::chrono::milliseconds after) {
    co_await async::sleep(after);
    go.resolver().resolve();
}

// Peers whose reads always wait for their turns in the pace (two dozen tricklers of a byte every
// 50 ms, each read costing the pace 50 ms of a budget that fills with the clock: twenty reads a
// second for them all) hold seats that pass the guard by the wall clock: newcomers of new
// addresses take them, the one let in first going first, and are answered (a new address's reads
// go before theirs).
TEST(HttpsDoor, SeatsWhosePeersWaitForThePacePassTheGuardAndGiveWayInTurn) {
    async::test::Loop loop;
    constexpr int tricklers = 24;
    Running srv(loop, server_tls(), answer_ok(),
                Https_server::Limits{
                    .connections = tricklers, .waiting = 8, .guard = 500ms, .read_floor = 50ms});
    std::vector<std::optional<Clock::duration>> lived(tricklers);
    std::vector<std::shared_ptr<async::test::Task>> peers;
    for (int i = 0; i < tricklers; ++i) {
        peers.push_back(loop.spawn(
            trickle_head(srv.server.port(), "127.0.5." + std::to_string(10 + i), lived[i], 50ms)));
        ASSERT_TRUE(run_until(
            loop, [&] { return srv.server.connections() == static_cast<std::size_t>(i + 1); },
            10s));
    }
    loop.run(async::sleep(1500ms)); // every seat past the guard, its peer trickling all along
    // Two more tricklers of new addresses, one after the other: each takes the seat let in first
    // of those left.
    std::vector<std::optional<Clock::duration>> newcomers(2);
    for (int i = 0; i < 2; ++i) {
        peers.push_back(loop.spawn(trickle_head(
            srv.server.port(), "127.0.5." + std::to_string(100 + i), newcomers[i], 50ms)));
        EXPECT_TRUE(run_until(
            loop, [&] { return lived[i].has_value(); }, 5s))
            << "trickler " << i << " gave way";
    }
    // A call of a new address takes the next one's.
    auto call = loop.spawn(call_from(srv.server.port(), "127.0.5.102", client_tls()));
    EXPECT_TRUE(run_until(
        loop, [&] { return call->done; }, 5s));
    EXPECT_TRUE(call->ok()) << async::test::what(call->error);
    EXPECT_TRUE(lived[2]) << "trickler 2 gave way";
    for (int i = 3; i < tricklers; ++i)
        EXPECT_FALSE(lived[i]) << "trickler " << i << " keeps its seat";
    EXPECT_FALSE(newcomers[0] || newcomers[1]) << "the young seats are kept";
    loop.on_loop([&] { srv.stop(); });
    loop.drain();
}

// Strangers whose reads wait for the pace however long (a share of the loop that one read spends
// for longer than the test runs) keep their seats no longer than twice their head limit from their
// letting in: the waits move their deadlines on, one head limit in all at most. Each is closed by
// then, the one let in first too (its first read went, its second waits).
TEST(HttpsDoor, AHeadWhoseReadsWaitForThePaceIsLateByTwiceItsLimit) {
    async::test::Loop loop;
    constexpr auto head = 500ms;
    Running srv(loop, server_tls(), answer_ok(),
                Https_server::Limits{.head = head, .strangers_share = 1e-9});
    constexpr int peers = 4;
    std::vector<std::optional<Clock::duration>> lived(peers);
    for (int i = 0; i < peers; ++i)
        loop.spawn(trickle_head(srv.server.port(), "127.0.5." + std::to_string(10 + i), lived[i]));
    const bool all_closed = run_until(
        loop,
        [&] {
            return std::all_of(lived.begin(), lived.end(), [](auto& l) { return l.has_value(); });
        },
        12s);
    EXPECT_TRUE(all_closed) << "a wait for the pace outlived twice the head limit";
    for (int i = 0; i < peers; ++i)
        if (lived[i])
            EXPECT_GE(*lived[i], 2 * head) << "peer " << i << " was late before its waits' credit";
    loop.on_loop([&] { srv.stop(); });
    loop.drain();
}

// A stranger's request sent as one-byte TLS records, which pile up while its reads wait for the
// pace (each read costing 50 ms of a budget that fills with the clock): the records that come in
// one read of the socket each take a turn too (the TLS layer reads nothing for them), so the
// request's 48 records take 47 waits of about 50 ms, where a read of many records would take one.
TEST(HttpsDoor, EveryRecordTakesATurnHoweverManyCameInOneRead) {
    async::test::Loop loop;
    Running srv(loop, server_tls(), answer_ok(), Https_server::Limits{.read_floor = 50ms});
    auto call = [port = srv.server.port()]() -> asio::awaitable<Clock::duration> {
        static auto ctx = client_tls();
        Tls_socket s(co_await asio::this_coro::executor, *ctx);
        co_await tls_open(s, port);
        const auto t0 = Clock::now();
        for (const char c : ping_text)
            co_await asio::async_write(s, asio::buffer(&c, 1), asio::use_awaitable);
        boost::beast::flat_buffer buf;
        http::response<http::string_body> res;
        co_await http::async_read(s, buf, res, asio::use_awaitable);
        EXPECT_EQ(res.result_int(), 200u);
        co_return Clock::now() - t0;
    };
    const auto took = loop.run(call());
    EXPECT_GT(took, 1500ms) << "records that came in one read went without their turns";
    loop.on_loop([&] { srv.stop(); });
    loop.drain();
}

// A stranger's call whose first read waits for the pace longer than its head limit, but less than
// twice it, behind the ClientHellos of twelve peers that came first (each read costing the pace a
// tenth of a second of a budget that fills with the clock): the wait moves its deadline on, and it
// is answered.
TEST(HttpsDoor, WaitsForThePaceMoveAHeadsDeadlineOn) {
    async::test::Loop loop;
    Running srv(loop, server_tls(), answer_ok(),
                Https_server::Limits{.head = 1s, .read_floor = 100ms});
    const std::string hello = client_hello();
    std::vector<tcp::socket> ahead;
    for (int i = 0; i < 12; ++i) {
        const std::string source = "127.0.9." + std::to_string(10 + i);
        ahead.push_back(connect_from(loop, srv.server.port(), source.c_str()));
        asio::write(ahead.back(), asio::buffer(hello));
    }
    ASSERT_TRUE(run_until(
        loop, [&] { return srv.server.connections() == ahead.size(); }, 10s));
    loop.run(async::sleep(50ms)); // their reads are queued
    const auto t0 = Clock::now();
    auto call = loop.spawn(call_from(srv.server.port(), "127.0.9.9", client_tls()));
    EXPECT_TRUE(run_until(
        loop, [&] { return call->done; }, 10s));
    EXPECT_TRUE(call->ok()) << async::test::what(call->error);
    EXPECT_GT(Clock::now() - t0, 1s) << "its first read did not wait its head limit";
    loop.on_loop([&] { srv.stop(); });
    loop.drain();
}

std::unique_ptr<Tls_socket> tls_sent(async::test::Loop& loop, uint16_t port, const char* source,
                                     std::string text);

// A stranger's address that has cost the loop little (a joining host's handshake and its one
// call) is read at once while the budgets hold back an address that has cost more: here a
// trickler whose records spent the records' budget for longer than the test runs (each read
// costing 40 ms; the allowances, 200 ms for handshake steps and 100 ms for records, pay for the
// trickler's handshake and first records).
TEST(HttpsPace, AnAddressChargedLittleIsReadWhileTheRecordsBudgetIsSpent) {
    async::test::Loop loop;
    Running srv(loop, server_tls(), answer_ok(),
                Https_server::Limits{.records_share = 1e-9,
                                     .read_floor = 40ms,
                                     .read_allowance = 200ms,
                                     .read_records_allowance = 100ms});
    std::optional<Clock::duration> lived;
    std::atomic<int> handshakes = 0;
    loop.spawn(trickle_head(srv.server.port(), "127.0.6.10", lived, 5ms, &handshakes));
    loop.run(async::sleep(500ms)); // its reads past the allowance wait
    ASSERT_EQ(handshakes, 1);
    auto call = loop.spawn(call_from(srv.server.port(), "127.0.6.20", client_tls()));
    EXPECT_TRUE(run_until(
        loop, [&] { return call->done; }, 10s))
        << "the joining host's reads waited for the spent budget";
    EXPECT_TRUE(call->ok()) << async::test::what(call->error);
    EXPECT_FALSE(lived) << "the trickler's seat is kept";
    loop.on_loop([&] { srv.stop(); });
    loop.drain();
}

// A spent budget is waited for until half its burst has filled again, so strangers' reads go in
// slices of the loop's time: a stranger whose handshake spent a full budget (each read costing
// 600 ms of a budget of 800 ms that fills with the clock, 400 ms beyond nothing after the second
// step) waits 800 ms for its request's read, not the 400 ms that pays the debt, though another
// stranger's read comes meanwhile (a look at the budget while it is under half its burst).
TEST(HttpsPace, ASpentBudgetIsWaitedForUntilHalfItsBurstIsBack) {
    async::test::Loop loop;
    Running srv(loop, server_tls(), answer_ok(),
                Https_server::Limits{.read_floor = 600ms, .read_burst = 800ms});
    auto other = tls_sent(loop, srv.server.port(), "127.0.6.31", "");
    loop.run(async::sleep(1500ms)); // the budget is full again
    const auto t0 = Clock::now();
    auto call = loop.spawn(call_from(srv.server.port(), "127.0.6.30", client_tls()));
    loop.run(async::sleep(500ms));
    auto send = [&tls = *other]() -> asio::awaitable<void> {
        co_await asio::async_write(tls, asio::buffer(ping_text), asio::use_awaitable);
    };
    loop.run(async::with_timeout(10s, std::move(send)));
    EXPECT_TRUE(run_until(
        loop, [&] { return call->done; }, 10s));
    EXPECT_TRUE(call->ok()) << async::test::what(call->error);
    EXPECT_GE(Clock::now() - t0, 800ms) << "a read went before half the burst was back";
    loop.on_loop([&] { srv.stop(); });
    loop.drain();
}

// Answers "/burn" once the loop's thread has spent `cpu` of its own CPU time (before its first
// wait, so within the read that brought the request), any other request at once.
Https_server::Handler burning(std::chrono::milliseconds cpu) {
    return [cpu](Https_server::Request r) -> asio::awaitable<std::optional<Https_server::Reply>> {
        if (r.target == "/burn") {
            const auto until = Https_server::Read_pace::thread_cpu_time() + cpu;
            while (Https_server::Read_pace::thread_cpu_time() < until) {
            }
        }
        co_return Https_server::Reply{200, "ok"};
    };
}

// What a read costs the loop is charged to its address after it, and an address whose place in
// line is taken (a read of its queued behind one being handed on) goes back in line when it is
// charged: here the request of H's first connection makes the loop burn a second, so the request
// of H's second, queued behind it, goes after L's, which came later (each read costing 100 ms of a
// budget that fills with the clock; H's connections charged 400 ms for their handshakes and 100 ms
// for its first request, L's 700 ms for theirs and three calls: H's second would go first but for
// the burn). The burn's charge keeps the budget spent for 1.1 s after it, so both later requests
// are in line before either may go, however slowly the test's own sends run.
TEST(HttpsPace, AnAddressChargedWhileItsReadWaitsGoesBackInLine) {
    async::test::Loop loop;
    Running srv(loop, server_tls(), burning(1000ms),
                Https_server::Limits{.read_floor = 100ms, .read_burst = 0ms});
    const uint16_t port = srv.server.port();
    auto h1 = tls_sent(loop, port, "127.0.6.51", "");
    auto h2 = tls_sent(loop, port, "127.0.6.51", "");
    auto l1 = tls_sent(loop, port, "127.0.6.52", "");
    auto l2 = tls_sent(loop, port, "127.0.6.52", "");
    auto ask = [&loop](Tls_socket& s, std::string text) {
        return loop.run(async::with_timeout(10s, [&s, text] { return tls_exchange(s, text); }));
    };
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(ask(*l1, ping_text), 200u);
    loop.run(async::sleep(150ms)); // the budget has filled again
    // L's third call spends it; H's two requests and L's queue behind it, H's first first.
    auto send = [&loop](Tls_socket& s, std::string text) {
        loop.run(async::with_timeout(10s, [&s, text]() -> asio::awaitable<void> {
            co_await asio::async_write(s, asio::buffer(text), asio::use_awaitable);
        }));
    };
    send(*l1, ping_text);
    send(*h1, "POST /burn HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    loop.run(async::sleep(20ms));
    send(*h2, ping_text);
    send(*l2, ping_text);
    std::vector<std::string> answered;
    auto answer = [&answered](Tls_socket& s, std::string who) -> asio::awaitable<void> {
        boost::beast::flat_buffer buf;
        http::response<http::string_body> res;
        co_await http::async_read(s, buf, res, asio::use_awaitable);
        answered.push_back(who);
    };
    loop.spawn(answer(*l1, "L1"));
    loop.spawn(answer(*h1, "H1"));
    loop.spawn(answer(*h2, "H2"));
    loop.spawn(answer(*l2, "L2"));
    EXPECT_TRUE(run_until(
        loop, [&] { return answered.size() == 4; }, 20s));
    EXPECT_EQ(answered, (std::vector<std::string>{"L1", "H1", "L2", "H2"}));
    loop.on_loop([&] { srv.stop(); });
    loop.drain();
}

// A read's wait for its turn ends by its phase's limit in the body's phase too: a stranger whose
// head was read (its handshake within its allowance of 500 ms at 200 ms a read, its head the one
// record of its allowance of 200 ms) and whose body's read waits for a records' budget spent for
// longer than the test runs is closed once the body's limit, moved on by what credit is left, has
// passed.
TEST(HttpsPace, ABodysReadWaitsForItsTurnNoLongerThanTheBodysLimit) {
    async::test::Loop loop;
    Running srv(loop, server_tls(), answer_ok(),
                Https_server::Limits{.head = 500ms,
                                     .records_share = 1e-9,
                                     .read_floor = 200ms,
                                     .read_allowance = 500ms,
                                     .read_records_allowance = 200ms,
                                     .body_time = 500ms});
    auto s = tls_sent(loop, srv.server.port(), "127.0.6.40", head_announcing("/", 100));
    loop.run(async::sleep(300ms)); // the head is read
    auto send = [&tls = *s]() -> asio::awaitable<void> {
        co_await asio::async_write(tls, asio::buffer(std::string(10, 'b')), asio::use_awaitable);
    };
    loop.run(async::with_timeout(10s, std::move(send)));
    auto end = loop.spawn(until_end(s->next_layer()));
    EXPECT_TRUE(run_until(
        loop, [&] { return end->done; }, 10s))
        << "the body's read waited past its limit";
    loop.on_loop([&] { srv.stop(); });
    loop.drain();
}

// A stranger's seat is sure of the guard from its letting in: a newcomer that needs it waits, and
// takes it only once the guard has passed (timed here from the seat's connect, which comes
// before its letting in).
TEST(HttpsDoor, ASeatKeepsItsPlaceForTheWholeGuard) {
    async::test::Loop loop;
    Running srv(loop, nullptr, answer_ok(),
                Https_server::Limits{.connections = 1, .waiting = 4, .guard = 2s});
    const auto t0 = Clock::now();
    auto seat = withholding_body(loop, srv.server.port(), "127.0.4.11");
    ASSERT_TRUE(run_until(
        loop, [&] { return srv.server.connections() == 1; }, 10s));
    auto newcomer = connect_from(loop, srv.server.port(), "127.0.4.12");
    asio::write(newcomer, asio::buffer(ping_text));
    EXPECT_TRUE(closed_within(loop, seat, 10s));
    EXPECT_GE(Clock::now() - t0, 2s) << "the seat gave way before the guard had passed";
    auto got = exchange_within(loop, newcomer, "", 10s);
    EXPECT_TRUE(got && got->first == 200);
    loop.on_loop([&] { srv.stop(); });
    loop.drain();
}

// The room's timer puts out a newcomer whose grace has passed in silence, and wakes the door: the
// newcomer of its address that waited because its address held more than the seat's is let in
// at once, not when something else happens. (The seat, past the guard, waits for a body that
// never comes, for a minute; a ready newcomer waits in the room with no limit.)
TEST(HttpsDoor, ANewcomerPutOutByTheRoomsTimerLetsInThoseItsAddressHeldUp) {
    async::test::Loop loop;
    Running srv(loop, server_tls(), answer_ok(),
                Https_server::Limits{.connections = 1, .waiting = 1, .guard = 100ms});
    auto seat = tls_sent(loop, srv.server.port(), "127.0.4.21", head_announcing("/", 100));
    loop.run(async::sleep(200ms)); // past the guard
    // A silent newcomer, then a caller, of one address: it holds two to the seat's one.
    auto silent = connect_from(loop, srv.server.port(), "127.0.4.22");
    auto call = loop.spawn(call_from(srv.server.port(), "127.0.4.22", client_tls()));
    EXPECT_TRUE(run_until(
        loop, [&] { return call->done; }, 10s));
    EXPECT_TRUE(call->ok()) << async::test::what(call->error);
    EXPECT_TRUE(closed_within(loop, silent, 1s)) << "the silent one is put out";
    loop.on_loop([&] { srv.stop(); });
    loop.drain();
}

// A member's newcomer that must wait (its address at its share, its one seat younger than the
// guard) holds up no stranger's newcomer behind it: the stranger's is let in to a free seat at
// once.
TEST(HttpsDoor, AMembersNewcomerThatMustWaitHoldsUpNoStranger) {
    async::test::Loop loop;
    Running srv(loop, nullptr, answer_ok(),
                Https_server::Limits{.connections = 4,
                                     .per_address = 1,
                                     .guard = 5s,
                                     .first = [](const asio::ip::address& a) {
                                         return a.to_string() == "127.0.0.3";
                                     }});
    auto held = withholding_body(loop, srv.server.port(), "127.0.0.3");
    ASSERT_TRUE(run_until(
        loop, [&] { return srv.server.connections() == 1; }, 10s));
    auto member = connect_from(loop, srv.server.port(), "127.0.0.3");
    asio::write(member, asio::buffer(ping_text));
    ASSERT_TRUE(run_until(
        loop, [&] { return srv.server.waiting() == 1; }, 10s));
    auto stranger = connect_from(loop, srv.server.port(), "127.0.0.2");
    auto got = exchange_within(loop, stranger, ping_text, 2s);
    EXPECT_TRUE(got && got->first == 200);
    EXPECT_EQ(srv.server.waiting(), 1u) << "the member's newcomer still waits for the guard";
    loop.on_loop([&] { srv.stop(); });
    loop.drain();
}

// An address whose connection just gave way to a newcomer calls again at once: its new connection
// ties with the others' and takes the seat held longest past the guard, like any newcomer's.
TEST(HttpsDoor, ARetryFromAnAddressThatJustLostAPlaceIsLetInLikeAnyNewcomer) {
    async::test::Loop loop;
    Running srv(loop, nullptr, answer_ok(),
                Https_server::Limits{.connections = 2, .waiting = 4, .guard = 300ms});
    std::vector<tcp::socket> held;
    for (const char* source : {"127.0.6.1", "127.0.6.2", "127.0.6.3"}) {
        if (held.size() == 2)
            loop.run(async::sleep(400ms)); // both seats past the guard
        held.push_back(withholding_body(loop, srv.server.port(), source));
        ASSERT_TRUE(run_until(
            loop, [&] { return srv.server.connections() == std::min<std::size_t>(held.size(), 2); },
            10s));
        loop.run(async::sleep(20ms)); // the first is held the longer
    }
    EXPECT_TRUE(closed_within(loop, held[0], 5s)) << "the seat held longest gave way";
    loop.run(async::sleep(400ms)); // the newcomer's seat past the guard too
    auto retry = connect_from(loop, srv.server.port(), "127.0.6.1");
    auto got = exchange_within(loop, retry, ping_text, 3s);
    EXPECT_TRUE(got && got->first == 200);
    EXPECT_TRUE(closed_within(loop, held[1], 5s)) << "the seat held longest gave way to the retry";
    loop.on_loop([&] { srv.stop(); });
    loop.drain();
}

// Newcomers of addresses that hold more than the seats' wait in the room, more of them than a
// letting in once looked at; a newcomer of a new address behind them, tied with the seats past
// the guard, is let in at once.
TEST(HttpsDoor, ANewcomerBehindManyThatMustWaitIsLetInAtOnce) {
    async::test::Loop loop;
    Running srv(loop, nullptr, answer_ok(),
                Https_server::Limits{.connections = 2, .waiting = 64, .guard = 300ms});
    std::vector<tcp::socket> held;
    for (const char* source : {"127.0.7.1", "127.0.7.2"}) {
        held.push_back(withholding_body(loop, srv.server.port(), source));
    }
    ASSERT_TRUE(run_until(
        loop, [&] { return srv.server.connections() == 2; }, 10s));
    std::vector<tcp::socket> waiting;
    for (int a = 0; a < 17; ++a)
        for (int i = 0; i < 2; ++i) {
            const std::string source = "127.0.8." + std::to_string(10 + a);
            waiting.push_back(connect_from(loop, srv.server.port(), source.c_str()));
            asio::write(waiting.back(), asio::buffer(ping_text));
        }
    ASSERT_TRUE(run_until(
        loop, [&] { return srv.server.waiting() == 34; }, 10s));
    loop.run(async::sleep(500ms)); // the seats pass the guard; the 34 are looked at, and wait
    EXPECT_EQ(srv.server.waiting(), 34u);
    auto newcomer = connect_from(loop, srv.server.port(), "127.0.9.1");
    auto got = exchange_within(loop, newcomer, ping_text, 2s);
    EXPECT_TRUE(got && got->first == 200);
    loop.on_loop([&] { srv.stop(); });
    loop.drain();
}

// A TLS connection from `source` whose handshake is done and which has sent `text`, then reads
// nothing; the caller keeps it.
std::unique_ptr<Tls_socket> tls_sent(async::test::Loop& loop, uint16_t port, const char* source,
                                     std::string text) {
    static auto ctx = client_tls();
    auto s = std::make_unique<Tls_socket>(loop.io, *ctx);
    s->next_layer().open(tcp::v4());
    s->next_layer().bind(tcp::endpoint(asio::ip::make_address(source), 0));
    auto send = [&tls = *s, port, text]() -> asio::awaitable<void> {
        co_await tls_open(tls, port);
        co_await asio::async_write(tls, asio::buffer(text), asio::use_awaitable);
    };
    loop.run(async::with_timeout(10s, std::move(send)));
    return s;
}

// Whether the server sends something on `s` within the bound (a newcomer's ClientHello answered:
// it was let in).
bool answered_within(async::test::Loop& loop, tcp::socket& s, std::chrono::milliseconds bound) {
    auto first_byte = [&s]() -> asio::awaitable<bool> {
        char c;
        auto [ec, n] =
            co_await s.async_read_some(asio::buffer(&c, 1), asio::as_tuple(asio::use_awaitable));
        co_return !ec && n == 1;
    };
    try {
        return loop.run(async::with_timeout(bound, std::move(first_byte)));
    } catch (const async::Timeout&) {
        return false;
    }
}

// Resets a connection (its peer sees it gone at once).
void reset(tcp::socket& s) {
    s.set_option(asio::socket_base::linger(true, 0));
    s.close();
}

// A seat closed to make room while its request's last bytes are coming (the newcomer's connect
// seen first, then the bytes, in one turn of the loop) ends quietly: its request goes to no
// handler, and no failure of its closed socket is logged.
TEST(HttpsBounds, ASeatClosedAsItsRequestComesEndsQuietly) {
    async::test::Loop loop;
    int handled = 0;
    Https_server::Handler count =
        [&handled](Https_server::Request) -> asio::awaitable<std::optional<Https_server::Reply>> {
        ++handled;
        co_return Https_server::Reply{200, "ok"};
    };
    Running srv(loop, nullptr, count, Https_server::Limits{.connections = 1, .guard = 0s});
    auto holder = connect_to(loop, srv.server.port());
    asio::write(holder, asio::buffer(std::string("POST / HTTP/1.1\r\n")));
    ASSERT_TRUE(run_until(
        loop, [&] { return srv.server.connections() == 1; }, 10s));
    loop.run(async::sleep(50ms)); // the holder's read waits for the rest of its head
    testing::internal::CaptureStdout();
    const bool was_on = Debug::get_stdout();
    Debug::set_stdout(true);
    auto newcomer = connect_to(loop, srv.server.port());
    asio::write(holder, asio::buffer(std::string("Host: x\r\nContent-Length: 0\r\n\r\n")));
    std::this_thread::sleep_for(50ms); // both in the kernel before the loop looks
    auto got = exchange_within(loop, newcomer, ping_text, 10s);
    EXPECT_TRUE(got && got->first == 200);
    EXPECT_TRUE(closed_within(loop, holder, 10s));
    loop.run(async::sleep(50ms));
    Debug::set_stdout(was_on);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(log.find("HTTP connection ended"), std::string::npos) << log;
    EXPECT_EQ(handled, 1) << "the closed seat's request was handled";
    loop.on_loop([&] { srv.stop(); });
    loop.drain();
}

// A table of three, full: two seats past the guard of addresses that hold one each, and a young
// seat of address A, whose newcomer waits in the room, silent: A holds the most. B's newcomer waits
// for A's seat to pass the guard (10 s: the case's steps run within it on a busy machine too), the
// first to give way while A holds the most. When A's newcomer leaves the room, however it leaves,
// A holds no more than the others and B's newcomer is let in at once, in the place of the seat held
// longest, well before A's seat passes the guard: every way out of the room wakes the door.
TEST(HttpsDoor, ANewcomerThatLeavesTheRoomLetsInThoseItsAddressHeldUp) {
    enum class Leaves {
        silent_peer_goes,       // its peer resets before it has sent anything
        silent_past_its_limit,  // it sends nothing for its head limit
        found_gone_at_its_turn, // it sends its ClientHello, waits its turn after B's, then resets
        closed_at_its_share,    // A's one seat writes an answer: at its share, it is closed
    };
    struct Case {
        const char* what;
        Leaves leaves;
    };
    const Case cases[] = {
        {"a silent newcomer whose peer goes", Leaves::silent_peer_goes},
        {"a silent newcomer past its head limit", Leaves::silent_past_its_limit},
        {"a ready newcomer found gone at its turn", Leaves::found_gone_at_its_turn},
        {"a newcomer closed at its address's share", Leaves::closed_at_its_share},
    };
    const std::string hello = client_hello();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        async::test::Loop loop;
        int handled = 0;
        Https_server::Handler big =
            [&handled](
                Https_server::Request r) -> asio::awaitable<std::optional<Https_server::Reply>> {
            ++handled;
            co_return Https_server::Reply{200,
                                          r.target == "/big" ? std::string(64 << 20, 'x') : "ok"};
        };
        const auto head = c.leaves == Leaves::silent_past_its_limit ? 1s : 30s;
        constexpr auto guard = 10s;
        Running srv(loop, server_tls(), big,
                    Https_server::Limits{.connections = 3,
                                         .per_address = 1,
                                         .head = head,
                                         .guard = guard,
                                         .write_progress = 60s});
        const uint16_t port = srv.server.port();
        const std::string withheld = head_announcing("/", 100);
        auto x = tls_sent(loop, port, "127.0.11.1", withheld);
        auto y = tls_sent(loop, port, "127.0.11.2", withheld);
        loop.run(async::sleep(guard + 200ms)); // past the guard
        // A's seat is let in after this: it passes the guard no sooner than that much later.
        const auto a_young_until = std::chrono::steady_clock::now() + guard;
        auto a = tls_sent(loop, port, "127.0.11.3",
                          c.leaves == Leaves::closed_at_its_share
                              ? "POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"
                              : withheld);
        ASSERT_TRUE(run_until(
            loop,
            [&] {
                return srv.server.connections() == 3 &&
                       (c.leaves != Leaves::closed_at_its_share || handled == 1);
            },
            10s));
        auto a_newcomer = connect_from(loop, port, "127.0.11.3");
        ASSERT_TRUE(run_until(
            loop, [&] { return srv.server.waiting() == 1; }, 10s));
        auto b_newcomer = connect_from(loop, port, "127.0.11.4");
        asio::write(b_newcomer, asio::buffer(hello));
        ASSERT_TRUE(run_until(
            loop, [&] { return srv.server.waiting() == 2; }, 10s));
        loop.run(async::sleep(500ms));
        EXPECT_EQ(srv.server.waiting(), 2u) << "A's young seat gave way";
        std::optional<tcp::socket> trigger;
        switch (c.leaves) {
        case Leaves::silent_peer_goes:
            reset(a_newcomer);
            break;
        case Leaves::silent_past_its_limit:
            break;
        case Leaves::found_gone_at_its_turn:
            asio::write(a_newcomer, asio::buffer(hello));
            loop.run(
                async::sleep(300ms)); // a letting in looks at B's newcomer, then A's: both wait
            ASSERT_EQ(srv.server.waiting(), 2u);
            reset(a_newcomer);
            loop.run(async::sleep(100ms));
            // A letting in that finds it gone, after B's newcomer has waited its turn.
            trigger = connect_from(loop, port, "127.0.11.5");
            break;
        case Leaves::closed_at_its_share:
            asio::write(a_newcomer, asio::buffer(hello));
            break;
        }
        const auto before_a_passes = a_young_until - std::chrono::steady_clock::now() - 500ms;
        ASSERT_GT(before_a_passes, 0s) << "the case's steps took the whole guard";
        EXPECT_TRUE(
            answered_within(loop, b_newcomer,
                            std::chrono::duration_cast<std::chrono::milliseconds>(before_a_passes)))
            << "B's newcomer waited for A's seat to pass the guard";
        loop.on_loop([&] { srv.stop(); });
        loop.drain();
    }
}

// A member's newcomer is let in before a stranger's that came first and waits with it: when the one
// seat frees (another member's, which no newcomer may take before the guard, a minute here), the
// member takes it, and the stranger waits for the member's call to end and is answered too (it is
// not let in only to be closed for the member).
TEST(HttpsDoor, AMembersNewcomerGoesInBeforeAStrangersThatCameFirst) {
    async::test::Loop loop;
    async::OneShot<> release;
    std::vector<std::string> order;
    Https_server::Handler record =
        [&](Https_server::Request r) -> asio::awaitable<std::optional<Https_server::Reply>> {
        order.push_back(r.from);
        if (r.from == "127.0.0.5")
            co_await release.wait();
        co_return Https_server::Reply{200, "ok"};
    };
    Running srv(loop, nullptr, record,
                Https_server::Limits{
                    .connections = 1, .guard = 60s, .first = [](const asio::ip::address& a) {
                        return a.to_string() == "127.0.0.3" || a.to_string() == "127.0.0.5";
                    }});
    const std::string closing = post_text("", "Connection: close\r\n");
    auto held = connect_from(loop, srv.server.port(), "127.0.0.5");
    asio::write(held, asio::buffer(closing));
    ASSERT_TRUE(run_until(
        loop, [&] { return order.size() == 1; }, 10s));
    auto stranger = connect_from(loop, srv.server.port(), "127.0.0.4");
    asio::write(stranger, asio::buffer(closing));
    auto member = connect_from(loop, srv.server.port(), "127.0.0.3");
    asio::write(member, asio::buffer(closing));
    ASSERT_TRUE(run_until(
        loop, [&] { return srv.server.waiting() == 2; }, 10s));
    loop.on_loop([&] { release.resolver().resolve(); });
    auto got = exchange_within(loop, member, "", 10s);
    EXPECT_TRUE(got && got->first == 200);
    got = exchange_within(loop, stranger, "", 10s);
    EXPECT_TRUE(got && got->first == 200) << "the stranger's newcomer was closed for the member's";
    EXPECT_EQ(order, (std::vector<std::string>{"127.0.0.5", "127.0.0.3", "127.0.0.4"}));
    loop.on_loop([&] { srv.stop(); });
    loop.drain();
}

// A room of TLS newcomers while every seat is with the handler, and a stranger whose first bytes
// trail its connect: while it is within the grace (a second here, so that a loaded loop surely
// sees its trailing flight within it) it does not count against the room's bound, and the newcomer
// that overflows the room puts out the entry that came first; once it has been silent past the
// grace it counts, and goes out first.
TEST(HttpsDoor, AFirstFlightThatTrailsItsConnectIsNotTakenForSilentWithinTheGrace) {
    struct Case {
        const char* what;
        std::chrono::milliseconds silent; // before the newcomers that overflow the room come
        int newcomers;                    // ready ones after it, the last overflowing the room
        bool put_out;                     // the trailing stranger goes out, not the first entry
    };
    const Case cases[] = {
        {"its ClientHello 5 ms after its connect", 0ms, 3, false},
        {"silent past the grace", 1300ms, 2, true},
    };
    const std::string hello = client_hello();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        async::test::Loop loop;
        async::OneShot<> release;
        int handled = 0;
        Running srv(loop, server_tls(), held_until(release, &handled),
                    Https_server::Limits{.connections = 2, .waiting = 3, .silence_grace = 1s});
        std::vector<std::shared_ptr<async::test::Task>> busy;
        for (const char* s : {"127.0.2.1", "127.0.2.2"})
            busy.push_back(loop.spawn(call_from(srv.server.port(), s, client_tls())));
        ASSERT_TRUE(run_until(
            loop, [&] { return handled == 2; }, 10s));
        std::vector<tcp::socket> ready;
        ready.push_back(connect_from(loop, srv.server.port(), "127.0.3.1"));
        asio::write(ready.back(), asio::buffer(hello));
        ASSERT_TRUE(run_until(
            loop, [&] { return srv.server.waiting() == 1; }, 10s));
        loop.run(async::sleep(20ms));
        tcp::socket trailing = connect_from(loop, srv.server.port(), "127.0.3.2");
        async::OneShot<> go;
        auto call = loop.spawn(slow_call(trailing, go, 0ms));
        if (c.silent > 0ms) {
            ASSERT_TRUE(run_until(
                loop, [&] { return srv.server.waiting() == 2; }, 10s));
            loop.run(async::sleep(c.silent));
        }
        // The newcomers that overflow the room come at once after the trailing stranger's connect.
        for (int i = 0; i < c.newcomers; ++i) {
            const std::string source = "127.0.3." + std::to_string(10 + i);
            ready.push_back(connect_from(loop, srv.server.port(), source.c_str()));
            asio::write(ready.back(), asio::buffer(hello));
        }
        loop.spawn(resolve_after(go, 5ms));
        auto first_end = loop.spawn(until_end(ready[0]));
        EXPECT_TRUE(run_until(
            loop, [&] { return first_end->done || call->done; }, 10s));
        loop.run(async::sleep(50ms));
        EXPECT_EQ(first_end->done, !c.put_out) << "the entry that came first went out";
        loop.on_loop([&] { release.resolver().resolve(); });
        EXPECT_TRUE(run_until(
            loop, [&] { return call->done; }, 10s));
        EXPECT_EQ(call->ok(), !c.put_out) << async::test::what(call->error);
        loop.on_loop([&] { srv.stop(); });
        loop.drain();
    }
}

// A burst of newcomers whose first flights are on their way enters a full room beyond its bound
// (two here), but only for the grace (a second here): once they have sent their ClientHellos, or
// stayed silent past the grace, the room puts out those beyond the bound.
TEST(HttpsDoor, TheGracesExtraNewcomersGoOnceTheyCountAgainstTheRoom) {
    for (const bool send : {true, false}) {
        SCOPED_TRACE(send ? "they send their ClientHellos" : "they stay silent");
        async::test::Loop loop;
        async::OneShot<> release;
        int handled = 0;
        Running srv(loop, server_tls(), held_until(release, &handled),
                    Https_server::Limits{.connections = 1, .waiting = 2, .silence_grace = 1s});
        auto busy = loop.spawn(call_from(srv.server.port(), "127.0.12.1", client_tls()));
        ASSERT_TRUE(run_until(
            loop, [&] { return handled == 1; }, 10s));
        std::vector<tcp::socket> burst;
        for (int i = 0; i < 4; ++i)
            burst.push_back(connect_from(loop, srv.server.port(),
                                         ("127.0.12." + std::to_string(10 + i)).c_str()));
        ASSERT_TRUE(run_until(
            loop, [&] { return srv.server.waiting() == 4; }, 10s));
        if (send) {
            const std::string hello = client_hello();
            for (auto& s : burst)
                asio::write(s, asio::buffer(hello));
        }
        EXPECT_TRUE(run_until(
            loop, [&] { return srv.server.waiting() == 2; }, 10s))
            << srv.server.waiting() << " newcomers wait";
        loop.run(async::sleep(1200ms));
        EXPECT_EQ(srv.server.waiting(), 2u);
        loop.on_loop([&] { release.resolver().resolve(); });
        loop.on_loop([&] { srv.stop(); });
        loop.drain();
    }
}

// A stranger that sent nothing for a while in the room has that much less of its head limit once
// let in: its handshake, begun and stalled, is closed by the head limit from its connect.
TEST(HttpsDoor, SilenceInTheRoomCountsAgainstTheHeadLimit) {
    async::test::Loop loop;
    // Closed 2 s from its connect where its silence counts, 3.5 s where it does not.
    Running srv(loop, server_tls(), answer_ok(), Https_server::Limits{.head = 2s});
    auto s = connect_from(loop, srv.server.port(), "127.0.3.5");
    const auto t0 = Clock::now();
    loop.run(async::sleep(1500ms));
    const std::string hello = client_hello();
    asio::write(s, asio::buffer(hello));
    auto ended = loop.run([&s]() -> asio::awaitable<boost::system::error_code> {
        for (;;) { // (the server's first flight comes before the end)
            auto ec = co_await read_end(s);
            if (ec)
                co_return ec;
        }
    }());
    EXPECT_TRUE(ended == asio::error::eof || ended == asio::error::connection_reset)
        << ended.message();
    EXPECT_LT(Clock::now() - t0, 2750ms) << "closed by the head limit from its connect";
    loop.on_loop([&] { srv.stop(); });
    loop.drain();
}

// Bodies of 100 KiB against a budget of 250 KiB: two are held at once (each with its read
// buffer), the third waits unread.
struct Budget_fixture {
    static constexpr std::size_t body_size = 100 * 1024;

    explicit Budget_fixture(Https_server::Limits limits) : srv(loop, nullptr, gated(), limits) {}

    Https_server::Handler gated() {
        return
            [this](Https_server::Request r) -> asio::awaitable<std::optional<Https_server::Reply>> {
                ++entered;
                co_await release.wait();
                co_return Https_server::Reply{200, std::to_string(r.body.size())};
            };
    }

    tcp::socket send_body() {
        auto s = connect_to(loop, srv.server.port());
        asio::write(s, asio::buffer(post_text(std::string(body_size, 'b'))));
        loop.drain();
        return s;
    }

    async::test::Loop loop;
    async::OneShot<> release;
    int entered = 0;
    Running srv;
};

const Https_server::Limits budget_limits{
    .connections = 8, .body = 1024 * 1024, .body_budget = 250 * 1024};

TEST(HttpsBounds, BodiesBeyondTheBudgetWaitUntilItFrees) {
    Budget_fixture f(budget_limits);
    auto a = f.send_body();
    auto b = f.send_body();
    auto c = f.send_body();
    f.loop.drain();
    EXPECT_EQ(f.entered, 2);
    EXPECT_GE(f.srv.server.body_bytes(), 2 * Budget_fixture::body_size);
    EXPECT_LE(f.srv.server.body_bytes(), budget_limits.body_budget);
    f.loop.on_loop([&] { f.release.resolver().resolve(); });
    for (auto* s : {&a, &b, &c}) {
        auto got = exchange_within(f.loop, *s, "", 10s);
        EXPECT_TRUE(got && got->second == std::to_string(Budget_fixture::body_size));
    }
    EXPECT_EQ(f.entered, 3);
    EXPECT_TRUE(run_until(
        f.loop, [&] { return f.srv.server.body_bytes() == 0; }, 10s));
    f.loop.on_loop([&] { f.srv.stop(); });
}

TEST(HttpsBounds, ABodyWaitingForTheBudgetGivesWayAndRunsOutOfTime) {
    {
        SCOPED_TRACE("a newcomer replaces it");
        auto limits = budget_limits;
        limits.connections = 3;
        Budget_fixture f(limits);
        auto a = f.send_body();
        auto b = f.send_body();
        auto waiting = f.send_body();
        auto fresh = connect_to(f.loop, f.srv.server.port());
        asio::write(fresh, asio::buffer(ping_text));
        EXPECT_TRUE(closed_within(f.loop, waiting, 10s));
        EXPECT_TRUE(run_until(
            f.loop, [&] { return f.entered == 3; }, 10s));
        f.loop.on_loop([&] { f.release.resolver().resolve(); });
        auto got = exchange_within(f.loop, fresh, "", 10s);
        EXPECT_TRUE(got && got->second == "0");
        f.loop.on_loop([&] { f.srv.stop(); });
    }
    {
        SCOPED_TRACE("its time runs out");
        auto limits = budget_limits;
        limits.body_time = 300ms;
        Budget_fixture f(limits);
        auto a = f.send_body();
        auto b = f.send_body();
        auto waiting = f.send_body();
        EXPECT_TRUE(closed_within(f.loop, waiting, 10s));
        EXPECT_EQ(f.entered, 2);
        f.loop.on_loop([&] { f.release.resolver().resolve(); });
        f.loop.on_loop([&] { f.srv.stop(); });
    }
    {
        // The body's own time is a minute; its wait for room alone runs out, and the bodies that
        // hold room go on.
        SCOPED_TRACE("its wait for room runs out");
        auto limits = budget_limits;
        limits.room_wait = 300ms;
        Budget_fixture f(limits);
        auto a = f.send_body();
        auto b = f.send_body();
        auto waiting = f.send_body();
        EXPECT_TRUE(closed_within(f.loop, waiting, 10s));
        EXPECT_EQ(f.entered, 2);
        f.loop.on_loop([&] { f.release.resolver().resolve(); });
        for (auto* s : {&a, &b}) {
            auto got = exchange_within(f.loop, *s, "", 10s);
            EXPECT_TRUE(got && got->second == std::to_string(Budget_fixture::body_size));
        }
        f.loop.on_loop([&] { f.srv.stop(); });
    }
}

// A chunked request's head (its body announces no length): the bytes of a body sent as one chunk
// follow it.
std::string chunked_head() {
    return "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
}
std::string one_chunk(const std::string& bytes, bool last = true) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    return size + bytes + "\r\n" + (last ? "0\r\n\r\n" : "");
}

// A large body (one whose head announces more than a connection may hold outside the shared
// budget, or no length at all: chunked) takes all its room from the budget, and its first step's
// once its head has come, before any of it is read (so that one that must wait for room waits
// before the daemon reads it): with 64 KiB outside the budget, a 60 KiB body announced holds none
// of the budget while it is handled, a 150 KiB one all of it (where before it held what went
// beyond its first 80 KiB), and a chunked one all of it whatever its size.
TEST(HttpsBudget, ABodyAnnouncedBeyondWhatAConnectionHoldsOutsideTheBudgetTakesAllItsRoomFromIt) {
    struct Case {
        const char* what;
        std::size_t size;
        bool chunked;
        bool large;
    };
    const Case cases[] = {
        {"60 KiB announced", 60 * 1024, false, false},
        {"150 KiB announced", 150 * 1024, false, true},
        {"60 KiB chunked", 60 * 1024, true, true},
        {"150 KiB chunked", 150 * 1024, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Budget_fixture f(Https_server::Limits{.connections = 8,
                                              .body = 1024 * 1024,
                                              .small_body = 64 * 1024,
                                              .body_budget = 1024 * 1024});
        auto s = connect_to(f.loop, f.srv.server.port());
        asio::write(s, asio::buffer(c.chunked ? chunked_head() : head_announcing("/", c.size)));
        f.loop.drain();
        run_until(
            f.loop, [&] { return f.srv.server.body_bytes() > 0; }, 1s);
        if (c.large)
            EXPECT_GE(f.srv.server.body_bytes(), 16 * 1024u)
                << "no room was taken for its first step before any of it was read";
        else
            EXPECT_EQ(f.srv.server.body_bytes(), 0u);
        const std::string bytes(c.size, 'b');
        asio::write(s, asio::buffer(c.chunked ? one_chunk(bytes) : bytes));
        EXPECT_TRUE(run_until(
            f.loop, [&] { return f.entered == 1; }, 10s));
        if (c.large)
            EXPECT_GE(f.srv.server.body_bytes(), c.size);
        else
            EXPECT_EQ(f.srv.server.body_bytes(), 0u);
        f.loop.on_loop([&] { f.release.resolver().resolve(); });
        auto got = exchange_within(f.loop, s, "", 10s);
        EXPECT_TRUE(got && got->second == std::to_string(c.size));
        f.loop.on_loop([&] { f.srv.stop(); });
    }
}

// A large body has the large body's time from its head to come (0.5 s here), whatever it waits
// for: one whose peer stops after part of it is closed then, not at its body's time (a minute),
// announced or chunked, while a body within what a connection holds outside the budget, whose peer
// stops alike, keeps its connection.
TEST(HttpsBudget, ALargeBodyHasItsOwnTimeToCome) {
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "announced");
        Budget_fixture f(Https_server::Limits{.connections = 8,
                                              .large_body_time = 500ms,
                                              .body = 1024 * 1024,
                                              .small_body = 64 * 1024,
                                              .body_budget = 1024 * 1024});
        auto large = connect_to(f.loop, f.srv.server.port());
        const std::string part(100 * 1024, 'b');
        asio::write(large, asio::buffer(chunked ? chunked_head() + one_chunk(part, false)
                                                : head_announcing("/", 150 * 1024) + part));
        auto small = connect_to(f.loop, f.srv.server.port());
        asio::write(small,
                    asio::buffer(head_announcing("/", 60 * 1024) + std::string(30 * 1024, 'b')));
        EXPECT_TRUE(closed_within(f.loop, large, 10s));
        EXPECT_EQ(f.srv.server.connections(), 1u) << "the small body's connection was closed too";
        f.loop.on_loop([&] { f.srv.stop(); });
    }
}

// ---- room for bodies ------------------------------------------------------------------------

asio::awaitable<void> write_all(tcp::socket& s, std::string text) {
    co_await asio::async_write(s, asio::buffer(text), asio::use_awaitable);
}

std::string head_announcing(const std::string& target, std::size_t length) {
    return "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
}

// Heads from one address announcing bodies at the limit (250 KiB of budget, none outside it),
// each followed by a part of its body and then nothing: what they hold of the budget, and a
// 100 KiB body from another address answered beside them.
TEST(HttpsBudget, ABodyHoldsRoomOnlyForTheBytesThatHaveArrived) {
    struct Case {
        const char* name;
        int heads;
        std::size_t sent;      // of each body
        std::size_t most_each; // of the budget
    };
    const Case cases[] = {
        {"nothing of the body sent", 4, 0, 0},
        {"three bytes sent", 4, 3, 48 * 1024},
        {"64 KiB sent", 1, 64 * 1024, 2 * 64 * 1024 + 32 * 1024},
    };
    const Https_server::Limits limits{
        .connections = 16, .body = 1024 * 1024, .body_budget = 250 * 1024};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        async::test::Loop loop;
        Running srv(loop, nullptr, answer_ok(), limits);
        std::vector<tcp::socket> heads;
        for (int i = 0; i < c.heads; ++i) {
            heads.push_back(connect_from(loop, srv.server.port(), "127.0.0.2"));
            asio::write(heads.back(),
                        asio::buffer(head_announcing("/", limits.body) + std::string(c.sent, 'h')));
            loop.drain();
        }
        loop.run(async::sleep(50ms));
        EXPECT_LE(srv.server.body_bytes(), c.heads * c.most_each);
        auto other = connect_from(loop, srv.server.port(), "127.0.0.3");
        auto got = exchange_within(loop, other, post_text(std::string(100 * 1024, 'b')), 10s);
        EXPECT_TRUE(got && got->first == 200);
        loop.on_loop([&] { srv.stop(); });
    }
}

// Bodies sent one after another (each once the server has taken what it can of those before),
// to a handler that holds every request until it is let go.
struct Sent_body {
    const char* tag; // the request's target is "/<tag>"; a tag seen before sends more of its body
    const char* source;
    std::size_t size; // announced
    std::size_t sent; // of it, now
};

struct Budget_case {
    const char* name;
    Https_server::Limits limits;
    std::vector<Sent_body> bodies;
    std::set<std::string> handled;  // with the handler at once, before any is let go
    std::set<std::string> closed;   // closed to make room
    std::set<std::string> answered; // once the handler lets them go
};

TEST(HttpsBudget, LargerBodiesShareTheBudgetInTheOrderTheyBeganAndBySource) {
    const std::size_t KiB = 1024;
    const std::size_t MiB = 1024 * KiB;
    const Budget_case cases[] = {
        {"a body within the small size does not wait behind larger ones that hold the budget",
         {.connections = 16, .body = MiB, .small_body = 32 * KiB, .body_budget = 250 * KiB},
         {{"big", "127.0.0.2", MiB, 200 * KiB},
          {"next", "127.0.0.3", MiB, 100 * KiB},
          {"small", "127.0.0.4", 32 * KiB, 32 * KiB}},
         {"small"},
         {},
         {"small"}},
        {"no address holds more than its share; one waiting on its share holds up no other",
         {.connections = 16, .body = 100 * KiB, .body_budget = MiB, .body_share = 256 * KiB},
         {{"a1", "127.0.0.2", 100 * KiB, 100 * KiB},
          {"a2", "127.0.0.2", 100 * KiB, 100 * KiB},
          {"a3", "127.0.0.2", 100 * KiB, 100 * KiB},
          {"a4", "127.0.0.2", 100 * KiB, 100 * KiB},
          {"b1", "127.0.0.3", 100 * KiB, 100 * KiB}},
         {"a1", "a2", "b1"},
         {},
         {"a1", "a2", "a3", "a4", "b1"}},
        {"a body waiting for the budget is not passed by a later one from another address",
         {.connections = 16, .body = MiB, .body_budget = 330 * KiB},
         {{"a", "127.0.0.2", 100 * KiB, 100 * KiB},
          {"b", "127.0.0.3", 100 * KiB, 100 * KiB},
          {"c", "127.0.0.4", 150 * KiB, 150 * KiB},
          {"d", "127.0.0.5", 20 * KiB, 20 * KiB}},
         {"a", "b"},
         {},
         {"a", "b", "c", "d"}},
        {"a body at the limit gets in, alone beyond the budget and its address's share",
         {.connections = 16, .body = MiB, .body_budget = 250 * KiB, .body_share = 64 * KiB},
         {{"big", "127.0.0.2", MiB, MiB}},
         {"big"},
         {},
         {"big"}},
        {"when every body that holds room waits for more, the one that began last gives way",
         {.connections = 16, .body = MiB, .body_budget = 250 * KiB},
         {{"p", "127.0.0.2", 200 * KiB, 100 * KiB},
          {"q", "127.0.0.3", 200 * KiB, 100 * KiB},
          {"p", nullptr, 200 * KiB, 100 * KiB},
          {"q", nullptr, 200 * KiB, 100 * KiB}},
         {"p"},
         {"q"},
         {"p"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        async::test::Loop loop;
        async::OneShot<> release;
        std::set<std::string> entered;
        Https_server::Handler gated =
            [&entered, release](
                Https_server::Request r) -> asio::awaitable<std::optional<Https_server::Reply>> {
            entered.insert(r.target.substr(1));
            co_await release.wait();
            co_return Https_server::Reply{200, r.target};
        };
        Running srv(loop, nullptr, gated, c.limits);
        std::map<std::string, tcp::socket> peers;
        for (const auto& b : c.bodies) {
            std::string text(b.sent, 'x');
            if (!peers.contains(b.tag)) {
                peers.emplace(b.tag, connect_from(loop, srv.server.port(), b.source));
                text = head_announcing(std::string("/") + b.tag, b.size) + text;
            }
            loop.spawn(write_all(peers.at(b.tag), std::move(text)));
            loop.run(async::sleep(50ms));
        }
        // (A loaded machine may take longer than the pauses above to read the bodies.)
        run_until(
            loop, [&] { return entered.size() >= c.handled.size(); }, 10s);
        loop.run(async::sleep(100ms));
        EXPECT_EQ(entered, c.handled);
        for (const auto& tag : c.closed)
            EXPECT_TRUE(closed_within(loop, peers.at(tag), 10s)) << tag;
        loop.on_loop([&] { release.resolver().resolve(); });
        for (const auto& tag : c.answered) {
            auto got = exchange_within(loop, peers.at(tag), "", 10s);
            EXPECT_TRUE(got && got->second == "/" + tag) << tag;
        }
        loop.on_loop([&] { srv.stop(); });
    }
}

// Heads announcing 20 KiB, each sent with 15 KiB of its body, against a budget of 100 KiB and no
// room outside it: the bytes that came with a head are held within the budget like any others
// (those that do not fit wait in their read buffers), also while the rest comes. Each body is
// answered, or closed when every body that held room waited for more (never the first).
TEST(HttpsBudget, TheBytesThatComeWithAHeadTakeRoomFromTheBudget) {
    const Https_server::Limits limits{
        .connections = 48, .body = 1024 * 1024, .small_body = 0, .body_budget = 100 * 1024};
    const std::size_t announced = 20 * 1024;
    const std::size_t with_head = 15 * 1024;
    async::test::Loop loop;
    Running srv(loop, nullptr, answer_ok(), limits);
    std::size_t most = 0;
    std::vector<tcp::socket> peers;
    for (int i = 0; i < 40; ++i) {
        peers.push_back(connect_from(loop, srv.server.port(), "127.0.0.2"));
        asio::write(peers.back(),
                    asio::buffer(head_announcing("/", announced) + std::string(with_head, 'h')));
        loop.run(async::sleep(5ms));
        most = std::max(most, srv.server.body_bytes());
    }
    loop.run(async::sleep(50ms));
    EXPECT_LE(most, limits.body_budget);
    for (auto& s : peers)
        asio::write(s, asio::buffer(std::string(announced - with_head, 'h')));
    int answered = 0;
    for (std::size_t i = 0; i < peers.size(); ++i) {
        auto got =
            loop.run(async::with_timeout(30s, [&s = peers[i]]() { return exchange(s, ""); }));
        EXPECT_TRUE(got ? got->first == 200 : i > 0) << i;
        answered += got.has_value();
    }
    EXPECT_TRUE(run_until(
        loop, [&] { return srv.server.body_bytes() == 0; }, 10s));
    std::cout << answered << " of " << peers.size() << " answered; at most " << most
              << " bytes held of the budget\n";
    loop.on_loop([&] { srv.stop(); });
}

// A holder keeps 128 KiB of a 150 KiB budget; W waits first for a 16 KiB step, L (which fits)
// waits behind it. When a newcomer of W's address replaces W, L gets its room at once, and a
// later body that fits does not pass it.
TEST(HttpsBudget, AWaiterThatLeavesLetsInThoseBehindIt) {
    const std::size_t KiB = 1024;
    const Https_server::Limits limits{
        .connections = 16, .per_address = 1, .body = 1024 * KiB, .body_budget = 150 * KiB};
    async::test::Loop loop;
    async::OneShot<> release;
    std::vector<std::string> entered;
    Https_server::Handler gated =
        [&entered,
         release](Https_server::Request r) -> asio::awaitable<std::optional<Https_server::Reply>> {
        entered.push_back(r.target.substr(1));
        co_await release.wait();
        co_return Https_server::Reply{200, r.target};
    };
    Running srv(loop, nullptr, gated, limits);
    auto send = [&](tcp::socket& s, std::string text) {
        loop.spawn(write_all(s, std::move(text)));
        loop.run(async::sleep(50ms));
    };
    auto holder = connect_from(loop, srv.server.port(), "127.0.0.2");
    send(holder, head_announcing("/H", 128 * KiB) + std::string(128 * KiB, 'x'));
    run_until(
        loop, [&] { return !entered.empty(); }, 10s);
    ASSERT_EQ(entered, std::vector<std::string>{"H"});
    auto w = connect_from(loop, srv.server.port(), "127.0.0.3");
    send(w, head_announcing("/W", 100 * KiB));
    auto l = connect_from(loop, srv.server.port(), "127.0.0.4");
    send(l, head_announcing("/L", 1));
    send(w, std::string(16 * KiB, 'x'));
    send(l, "x");
    ASSERT_EQ(entered, std::vector<std::string>{"H"});
    auto newcomer = connect_from(loop, srv.server.port(), "127.0.0.3");
    EXPECT_TRUE(closed_within(loop, w, 10s));
    EXPECT_TRUE(run_until(
        loop, [&] { return entered.size() == 2; }, 5s));
    auto m = connect_from(loop, srv.server.port(), "127.0.0.5");
    send(m, head_announcing("/M", 1));
    send(m, "x");
    EXPECT_TRUE(run_until(
        loop, [&] { return entered.size() == 3; }, 10s));
    EXPECT_EQ(entered, (std::vector<std::string>{"H", "L", "M"}));
    loop.on_loop([&] { release.resolver().resolve(); });
    for (auto* s : {&holder, &l, &m})
        EXPECT_TRUE(exchange_within(loop, *s, "", 10s));
    loop.on_loop([&] { srv.stop(); });
}

// H (127.0.0.3) and then X (127.0.0.2) have each sent a head announcing 100 KiB and one byte of
// the body, against a budget of 64 KiB and one connection per address. With the loop held, X is
// sent a step and a bit (its step fits, and it reads the bit on its own next) and H a step (which
// waits for the budget); once X's step has been taken in, a newcomer from X's address comes,
// which closes X while X's read of the bit may have completed already. X must then ask for no
// room: queued, it would be closed once more as the newest of bodies that all wait, and its
// address would count the newcomer out. A second newcomer of that address then finds it at its
// share still, and takes the first one's place. (Which of the reads and the newcomer the loop
// sees first may vary: a few rounds.)
TEST(HttpsBudget, AConnectionClosedAsItsReadCompletesIsCountedOutOnce) {
    const std::size_t KiB = 1024;
    const Https_server::Limits limits{.connections = 8,
                                      .per_address = 1,
                                      .body = 1024 * KiB,
                                      .small_body = 0,
                                      .body_budget = 64 * KiB};
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        async::test::Loop loop;
        Running srv(loop, nullptr, answer_ok(), limits);
        auto h = connect_from(loop, srv.server.port(), "127.0.0.3");
        asio::write(h, asio::buffer(head_announcing("/", 100 * KiB) + "h"));
        loop.run(async::sleep(50ms));
        auto x = connect_from(loop, srv.server.port(), "127.0.0.2");
        asio::write(x, asio::buffer(head_announcing("/", 100 * KiB) + "x"));
        loop.run(async::sleep(50ms));
        ASSERT_EQ(srv.server.body_bytes(), 8 * KiB); // a first piece of 4 KiB each
        loop.drain();

        asio::write(x, asio::buffer(std::string(16 * KiB + 10, 'x')));
        asio::write(h, asio::buffer(std::string(16 * KiB + 10, 'h')));
        loop.io.restart();
        loop.io.poll_one(); // sees both, and serves the first that came
        auto newcomer = connect_from(loop, srv.server.port(), "127.0.0.2");
        loop.drain();
        EXPECT_TRUE(closed_within(loop, x, 10s));

        auto second = connect_from(loop, srv.server.port(), "127.0.0.2");
        auto got = exchange_within(loop, second, ping_text, 10s);
        EXPECT_TRUE(got && got->first == 200);
        EXPECT_EQ(exchange_within(loop, newcomer, ping_text, 10s), std::nullopt);
        loop.on_loop([&] { srv.stop(); });
    }
}

// Reads until the peer closes; the bytes read.
asio::awaitable<std::size_t> read_to_end(tcp::socket& s) {
    std::vector<char> chunk(1 << 20);
    std::size_t total = 0;
    for (;;) {
        auto [ec, n] =
            co_await s.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
        total += n;
        if (ec)
            co_return total;
    }
}

// An address at its share of 2 opens one more connection. Its holders either write a 64 MiB
// answer that their peers do not read yet, or wait for a request.
TEST(HttpsBounds, ANewcomerAtItsSharePassesOverAnswersBeingWritten) {
    struct Case {
        const char* name;
        std::vector<bool> writing;           // of the holders, in the order they came
        std::optional<std::size_t> replaced; // nothing: the newcomer is closed
    };
    const Case cases[] = {
        {"every connection of the address writes an answer: the newcomer is closed",
         {true, true},
         std::nullopt},
        {"a younger connection waits for a request: it gives way, not the older writing one",
         {true, false},
         1},
    };
    const std::size_t size = 64 << 20;
    const std::string big_close =
        "POST /big HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        async::test::Loop loop;
        Running srv(loop, nullptr, answer_size(size),
                    Https_server::Limits{.connections = 8, .per_address = 2});
        std::vector<tcp::socket> holders;
        for (bool writing : c.writing) {
            holders.push_back(connect_from(loop, srv.server.port(), "127.0.0.2"));
            if (writing)
                asio::write(holders.back(), asio::buffer(big_close));
            loop.run(async::sleep(50ms));
        }
        auto fresh = connect_from(loop, srv.server.port(), "127.0.0.2");
        auto run = [&fresh]() { return exchange(fresh, ping_text); };
        std::optional<std::pair<unsigned, std::string>> got;
        try {
            got = loop.run(async::with_timeout(4s, std::move(run)));
        } catch (const async::Timeout&) {
            ADD_FAILURE() << "the newcomer was neither served nor closed";
        }
        EXPECT_EQ(got.has_value(), c.replaced.has_value());
        for (std::size_t i = 0; i < holders.size(); ++i) {
            SCOPED_TRACE("holder " + std::to_string(i));
            if (c.writing[i]) {
                auto read = [&s = holders[i]]() { return read_to_end(s); };
                EXPECT_GT(loop.run(async::with_timeout(20s, std::move(read))), size);
            } else if (c.replaced == i) {
                EXPECT_TRUE(closed_within(loop, holders[i], 10s));
            } else {
                auto answer = exchange_within(loop, holders[i], ping_text, 10s);
                EXPECT_TRUE(answer && answer->first == 200);
            }
        }
        loop.on_loop([&] { srv.stop(); });
    }
}

asio::awaitable<Rpc::response> counted_dispatch(std::shared_ptr<int> count, Rpc::call c) {
    ++*count;
    co_return Rpc::success(Rpc::Value::String("hi " + c.name));
}

asio::awaitable<std::optional<Https_server::Reply>> gated_call(Https_server::Handler inner,
                                                               async::OneShot<> release,
                                                               std::shared_ptr<int> entered,
                                                               Https_server::Request r) {
    ++*entered;
    co_await release.wait();
    auto pending = inner(std::move(r));
    co_return co_await std::move(pending);
}

// Bodies wait their turn (here, at a gate in front of the processor) while one of the two peers
// leaves, or only shuts its sending side: a large body whose peer has gone is dropped unread, a
// small call is read and run all the same (and a peer that only shut its sending side gets the
// answer); the peer that stayed is answered.
TEST(HttpsBounds, ALargeBodyWhosePeerHasGoneIsDroppedUnread) {
    struct Case {
        const char* name;
        std::size_t pad; // bytes of padding in the call
        bool half_close; // the peer shuts its sending side only (else it closes)
        int dispatched;  // calls run
        bool answered;   // the peer that left gets its answer
    };
    const Case cases[] = {
        {"large, closed", 100 * 1024, false, 1, false},
        {"large, half-closed", 100 * 1024, true, 1, false},
        {"small, closed", 100, false, 2, false},
        {"small, half-closed", 100, true, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        async::test::Loop loop;
        auto dispatched = std::make_shared<int>(0);
        auto entered = std::make_shared<int>(0);
        async::OneShot<> release;
        Rpc_async::Dispatch counting = [dispatched](Rpc::call call) {
            return counted_dispatch(dispatched, std::move(call));
        };
        auto inner = Https_server::post_root(Rpc_processor::json(counting, "remote"));
        Https_server::Handler gated = [inner, release, entered](Https_server::Request r) {
            return gated_call(inner, release, entered, std::move(r));
        };
        Running srv(loop, nullptr, gated);
        const std::string body =
            R"({"method":"ping","params":[{"pad":")" + std::string(c.pad, 'p') + R"("}],"id":1})";
        auto left = connect_to(loop, srv.server.port());
        auto stays = connect_to(loop, srv.server.port());
        asio::write(left, asio::buffer(post_text(body)));
        asio::write(stays, asio::buffer(post_text(body)));
        ASSERT_TRUE(run_until(
            loop, [&] { return *entered == 2; }, 10s));
        if (c.half_close)
            left.shutdown(tcp::socket::shutdown_send);
        else
            left.close();
        loop.run(async::sleep(50ms)); // its end reaches the server
        loop.on_loop([&] { release.resolver().resolve(); });
        auto got = exchange_within(loop, stays, "", 30s);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->second, R"({"result":"hi ping","error":null,"id":0})");
        if (c.half_close) {
            auto answer = exchange_within(loop, left, "", 30s);
            EXPECT_EQ(answer.has_value(), c.answered);
        }
        EXPECT_TRUE(run_until(
            loop, [&] { return *dispatched == c.dispatched; }, 10s));
        EXPECT_TRUE(run_until(
            loop, [&] { return srv.server.connections() == 1; }, 10s));
        EXPECT_EQ(*dispatched, c.dispatched);
        loop.on_loop([&] { srv.stop(); });
    }
}

// What the half-close table's handler saw: how many requests entered, and the last one's `gone`.
struct Seen {
    int entered = 0;
    Https_server::Gone gone;
    async::OneShot<> release; // the handler answers once resolved
};

asio::awaitable<std::optional<Https_server::Reply>>
seen_call(Https_server::Handler inner, std::shared_ptr<Seen> seen, Https_server::Request r) {
    ++seen->entered;
    seen->gone = r.gone;
    co_await seen->release.wait();
    auto pending = inner(std::move(r));
    co_return co_await std::move(pending);
}

// A peer's end as the listener sees it, over plain TCP and TLS: one that sends its whole request
// and shuts its sending side (an HTTP/1.0 client, `nc -N`) gets its answer; one that closes having
// sent nothing is closed before the handler; one that resets while its request is with the handler
// reads as gone.
TEST(HttpsBounds, APeersEndIsReadForWhatItIs) {
    enum class End { half_close_after_request, close_before_sending, reset_while_handled };
    struct Case {
        const char* name;
        bool tls;
        End end;
    };
    const Case cases[] = {
        {"plain, whole request then half-close", false, End::half_close_after_request},
        {"TLS, whole request then half-close", true, End::half_close_after_request},
        {"plain, closed before sending", false, End::close_before_sending},
        {"TLS, closed before sending", true, End::close_before_sending},
        {"plain, reset while handled", false, End::reset_while_handled},
        {"TLS, reset while handled", true, End::reset_while_handled},
    };
    static auto client = client_tls();
    const std::string body = R"({"method":"ping","params":[{}],"id":7})";
    const std::string request =
        "POST / HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        async::test::Loop loop;
        auto seen = std::make_shared<Seen>();
        if (c.end != End::reset_while_handled)
            seen->release.resolver().resolve();
        auto inner = json_handler();
        Https_server::Handler handler = [inner, seen](Https_server::Request r) {
            return seen_call(inner, seen, std::move(r));
        };
        Running srv(loop, c.tls ? server_tls() : nullptr, handler);
        const uint16_t port = srv.server.port();
        Tls_socket peer(loop.io, *client);
        auto& tcp_side = peer.next_layer();
        if (c.end == End::close_before_sending) {
            tcp_side.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
            tcp_side.close();
            loop.run(async::sleep(100ms));
            EXPECT_TRUE(run_until(
                loop, [&] { return srv.server.waiting() == 0 && srv.server.connections() == 0; },
                10s));
            EXPECT_EQ(seen->entered, 0);
            loop.on_loop([&] { srv.stop(); });
            continue;
        }
        // Over plain TCP the whole request is sent (and, for the half-close, the sending side
        // shut) before the listener has run: it finds the peer's end as it takes the connection
        // in. Over TLS the handshake comes first.
        if (c.tls) {
            auto send = [&]() -> asio::awaitable<void> {
                co_await tls_open(peer, port);
                co_await asio::async_write(peer, asio::buffer(request), asio::use_awaitable);
            };
            loop.run(async::with_timeout(10s, send));
        } else {
            tcp_side.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
            asio::write(tcp_side, asio::buffer(request));
        }
        if (c.end == End::half_close_after_request) {
            tcp_side.shutdown(tcp::socket::shutdown_send);
            auto read = [&]() -> asio::awaitable<unsigned> {
                boost::beast::flat_buffer buf;
                http::response<http::string_body> res;
                if (c.tls)
                    co_await http::async_read(peer, buf, res, asio::use_awaitable);
                else
                    co_await http::async_read(tcp_side, buf, res, asio::use_awaitable);
                co_return res.result_int();
            };
            unsigned status = 0;
            try {
                status = loop.run(async::with_timeout(10s, read));
            } catch (const std::exception& e) {
                ADD_FAILURE() << "no answer: " << e.what();
            }
            EXPECT_EQ(status, 200u);
            EXPECT_EQ(seen->entered, 1);
        } else {
            ASSERT_TRUE(run_until(
                loop, [&] { return seen->entered == 1; }, 10s));
            EXPECT_FALSE(seen->gone && seen->gone()) << "gone before it reset";
            tcp_side.set_option(asio::socket_base::linger(true, 0));
            tcp_side.close();
            EXPECT_TRUE(run_until(
                loop, [&] { return seen->gone && seen->gone(); }, 10s));
            loop.on_loop([&] { seen->release.resolver().resolve(); });
        }
        loop.on_loop([&] { srv.stop(); });
    }
}

// ---- a peer's end, and the TLS close -----------------------------------------------------------

// How a TLS client's own close_notify is met: true when the listener's came back (the client's
// close completed), false when the connection ended without it or nothing came within the bound.
bool close_answered_within(async::test::Loop& loop, Tls_socket& s, std::chrono::seconds bound) {
    auto close = [&s]() -> asio::awaitable<bool> {
        auto [ec] = co_await s.async_shutdown(asio::as_tuple(asio::use_awaitable));
        co_return !ec;
    };
    try {
        return loop.run(async::with_timeout(bound, std::move(close)));
    } catch (const async::Timeout&) {
        return false;
    }
}

// The listener answers a peer's close_notify with its own, wherever the exchange has got to: after
// the handshake alone, after a call answered, and in the middle of a request's head (a stray
// byte); for a member (not paced) and for a stranger whose reads wait for the records' budget,
// spent for longer than the test runs by its first record (each read costing 40 ms): its
// close_notify, a record of its own, still goes within the TLS close's limit.
TEST(HttpsEnds, APeersCloseNotifyIsAnsweredWithTheListenersOwn) {
    enum class Before { handshake, call, stray_byte };
    struct Case {
        const char* name;
        Before before;
        bool paced; // a stranger whose records wait (else a member, not paced)
    };
    const Case cases[] = {
        {"member, after the handshake", Before::handshake, false},
        {"member, after a call", Before::call, false},
        {"member, after a stray byte", Before::stray_byte, false},
        {"stranger, after the handshake", Before::handshake, true},
        {"stranger, after a call", Before::call, true},
        {"stranger, after a stray byte", Before::stray_byte, true},
    };
    static auto client = client_tls();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        async::test::Loop loop;
        Running srv(loop, server_tls(), answer_ok(),
                    Https_server::Limits{.records_share = 1e-9,
                                         .read_floor = 40ms,
                                         .first = [](const asio::ip::address& a) {
                                             return a == asio::ip::make_address("127.0.7.1");
                                         }});
        const char* source = c.paced ? "127.0.7.2" : "127.0.7.1";
        auto s =
            tls_sent(loop, srv.server.port(), source, c.before == Before::stray_byte ? "P" : "");
        if (c.before == Before::call) {
            auto ask = [&tls = *s]() { return tls_exchange(tls, ping_text); };
            EXPECT_EQ(loop.run(async::with_timeout(10s, std::move(ask))), 200u);
        }
        EXPECT_TRUE(close_answered_within(loop, *s, 10s)) << "no close_notify came back";
        EXPECT_TRUE(run_until(
            loop, [&] { return srv.server.connections() == 0; }, 10s));
        loop.on_loop([&] { srv.stop(); });
        loop.drain();
    }
}

// A stranger whose peer goes while its read waits for its turn (the records' budget spent by its
// first record for longer than the test runs, each read costing 40 ms, its head limit a minute)
// leaves the table as soon as its end comes: one that resets is closed at once; one that sends its
// close_notify and shuts its sending side has what it sent before wait for its turns no longer
// than the listener gives a peer's end (0.3 s here), then gets the listener's close_notify and is
// closed. Without a look at its end, it would keep its seat for its head limit.
TEST(HttpsEnds, AStrangerWhosePeerGoesLeavesTheTableAtOnce) {
    for (const bool reset_it : {false, true}) {
        SCOPED_TRACE(reset_it ? "reset" : "close_notify and FIN");
        async::test::Loop loop;
        Running srv(
            loop, server_tls(), answer_ok(),
            Https_server::Limits{
                .head = 60s, .records_share = 1e-9, .read_floor = 40ms, .after_end = 300ms});
        // Its first record spends the budget; the second waits.
        auto s = tls_sent(loop, srv.server.port(), "127.0.7.3", "POST / HTTP/1.1\r\n");
        auto more = [&tls = *s]() -> asio::awaitable<void> {
            co_await asio::async_write(tls, asio::buffer(std::string("Host: x\r\n")),
                                       asio::use_awaitable);
        };
        loop.run(async::with_timeout(10s, std::move(more)));
        loop.run(async::sleep(100ms)); // the second record's read waits for its turn
        ASSERT_EQ(srv.server.connections(), 1u);
        // The client's close: its close_notify (asio writes it before it waits for the
        // listener's), then its end; or a reset.
        std::optional<bool> answered;
        auto close = [&tls = *s, &answered]() -> asio::awaitable<void> {
            auto [ec] = co_await tls.async_shutdown(asio::as_tuple(asio::use_awaitable));
            answered = !ec;
        };
        if (reset_it) {
            reset(s->next_layer());
        } else {
            loop.spawn(close());
            loop.run(async::sleep(50ms));
            s->next_layer().shutdown(tcp::socket::shutdown_send);
        }
        EXPECT_TRUE(run_until(
            loop, [&] { return srv.server.connections() == 0; }, 10s))
            << "the connection kept its seat";
        if (!reset_it) {
            EXPECT_TRUE(run_until(
                loop, [&] { return answered.has_value(); }, 10s));
            EXPECT_TRUE(answered.value_or(false)) << "no close_notify came back";
        }
        loop.on_loop([&] { srv.stop(); });
        loop.drain();
    }
}

// What a TLS peer sends until the listener's connection ends: the bytes, and how it ended (a
// bound on the wait, failing the test when nothing ends it).
struct Heard {
    std::string bytes;
    boost::system::error_code end;
};
Heard heard_until_end(async::test::Loop& loop, tcp::socket& s, std::chrono::seconds bound) {
    auto listen = [&s]() -> asio::awaitable<Heard> {
        Heard h;
        for (;;) {
            char buf[4096];
            auto [ec, n] =
                co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            h.bytes.append(buf, n);
            if (ec) {
                h.end = ec;
                co_return h;
            }
        }
    };
    try {
        return loop.run(async::with_timeout(bound, std::move(listen)));
    } catch (const async::Timeout&) {
        ADD_FAILURE() << "the connection did not end within " << bound.count() << " s";
        return {};
    }
}

// After a stranger's FIN, what it sent before waits for its turns as any read does: a FIN is no
// way past the pace. Every read costs 40 ms and the budget it waits for fills for longer than
// the test runs, spent by a first stranger's read:
// - a ClientHello whose read waits for its turn, then a FIN: no client finishes a handshake after
//   its end, so the handshake ends at once (well before the minute a peer's end leaves the rest
//   here), and no first flight is written for it (before, the FIN sent its read on without its
//   turn: the costliest step of a handshake, for free);
// - a whole request whose read waits for its turn, then a FIN: it is not read before its turn,
//   so it is not answered; once the time a peer's end leaves it has passed (0.3 s here), the
//   listener writes its close_notify and closes (before, the FIN let it and three more reads
//   through).
TEST(HttpsEnds, AFinLetsNoReadGoBeforeItsTurn) {
    enum class Sends { hello, request };
    for (const Sends sends : {Sends::hello, Sends::request}) {
        SCOPED_TRACE(sends == Sends::hello ? "ClientHello, FIN" : "request, FIN");
        async::test::Loop loop;
        Https_server::Limits limits{.after_end = sends == Sends::hello ? 60s : 300ms};
        limits.read_floor = 40ms;
        if (sends == Sends::hello)
            limits.strangers_share = 1e-9; // handshake steps wait for the budget of all reads
        else
            limits.records_share = 1e-9; // records wait for the records' budget
        Running srv(loop, server_tls(), answer_ok(), limits);
        const uint16_t port = srv.server.port();
        if (sends == Sends::hello) {
            // The first stranger's ClientHello spends the budget of all reads.
            tcp::socket first = connect_from(loop, port, "127.0.7.11");
            asio::write(first, asio::buffer(client_hello()));
            ASSERT_TRUE(answered_within(loop, first, 10s));
            tcp::socket late = connect_from(loop, port, "127.0.7.12");
            asio::write(late, asio::buffer(client_hello()));
            loop.run(async::sleep(200ms)); // let in; its ClientHello's read waits for its turn
            late.shutdown(tcp::socket::shutdown_send);
            const Heard heard = heard_until_end(loop, late, 10s);
            EXPECT_EQ(heard.bytes.size(), 0u) << "a first flight was written after the FIN";
            first.close();
        } else {
            // Its first record (the request's first line) spends the records' budget; the rest
            // of its request waits for its turn.
            auto s = tls_sent(loop, port, "127.0.7.13", "POST / HTTP/1.1\r\n");
            auto send = [&tls = *s]() -> asio::awaitable<void> {
                co_await asio::async_write(
                    tls, asio::buffer(std::string("Host: x\r\nContent-Length: 0\r\n\r\n")),
                    asio::use_awaitable);
            };
            loop.run(async::with_timeout(10s, std::move(send)));
            loop.run(async::sleep(200ms));
            s->next_layer().shutdown(tcp::socket::shutdown_send);
            auto answer = [&tls = *s]() -> asio::awaitable<unsigned> {
                boost::beast::flat_buffer buf;
                http::response<http::string_body> res;
                auto [ec, n] =
                    co_await http::async_read(tls, buf, res, asio::as_tuple(asio::use_awaitable));
                (void)n;
                co_return ec ? 0u : res.result_int();
            };
            EXPECT_EQ(loop.run(async::with_timeout(10s, std::move(answer))), 0u)
                << "the request was answered before its turn";
        }
        EXPECT_TRUE(run_until(
            loop, [&] { return srv.server.connections() == 0; }, 10s));
        loop.on_loop([&] { srv.stop(); });
        loop.drain();
    }
}

// What a stranger sent before its FIN is read, in its turns, for the request in flight: a whole
// request is answered in however many records it came (here 20, each read costing 40 ms of a
// budget that fills at half the clock, so each waits for its turn, the FIN seen long before the
// last), and a request after it is not read (here it came in the record that ends the first one,
// which waits 0.6 s for its turn while the FIN comes): the answer says the connection closes,
// and it does, with the listener's close_notify. (Before, four reads went after the FIN and the
// rest was dropped: the 20 records were never answered, and both requests were.)
TEST(HttpsEnds, TheRequestInFlightBeforeAFinIsAnsweredAndNoneAfterIt) {
    enum class Sends { twenty_records, two_requests };
    for (const Sends sends : {Sends::twenty_records, Sends::two_requests}) {
        SCOPED_TRACE(sends == Sends::twenty_records ? "one request in 20 records"
                                                    : "two requests in one record");
        async::test::Loop loop;
        Https_server::Limits limits{.after_end = 60s};
        limits.records_share = 0.5;
        limits.read_floor = sends == Sends::twenty_records ? 40ms : 300ms;
        Running srv(loop, server_tls(), answer_ok(), limits);
        static auto ctx = client_tls();
        Tls_socket s(loop.io, *ctx);
        s.next_layer().open(tcp::v4());
        s.next_layer().bind(tcp::endpoint(asio::ip::make_address("127.0.7.14"), 0));
        auto send = [&s, port = srv.server.port(), sends]() -> asio::awaitable<void> {
            co_await tls_open(s, port);
            if (sends == Sends::two_requests) {
                co_await asio::async_write(s, asio::buffer(std::string("POST / HTTP/1.1\r\n")),
                                           asio::use_awaitable);
                co_await asio::async_write(
                    s, asio::buffer("Host: x\r\nContent-Length: 0\r\n\r\n" + ping_text),
                    asio::use_awaitable);
                co_return;
            }
            const std::string text = post_text("{}");
            for (std::size_t i = 0, at = 0; i < 20; ++i) {
                const std::size_t next = (i + 1) * text.size() / 20;
                co_await asio::async_write(s, asio::buffer(text.data() + at, next - at),
                                           asio::use_awaitable);
                at = next;
            }
        };
        loop.run(async::with_timeout(10s, std::move(send)));
        s.next_layer().shutdown(tcp::socket::shutdown_send);
        auto answers = [&s]() -> asio::awaitable<std::pair<int, bool>> {
            boost::beast::flat_buffer buf;
            int answered = 0;
            for (;;) {
                http::response<http::string_body> res;
                auto [ec, n] =
                    co_await http::async_read(s, buf, res, asio::as_tuple(asio::use_awaitable));
                (void)n;
                if (ec)
                    co_return std::pair{answered, ec == ssl::error::stream_truncated ||
                                                      ec == http::error::end_of_stream ||
                                                      ec == asio::error::eof};
                ++answered;
                EXPECT_EQ(res.result_int(), 200u);
                EXPECT_FALSE(res.keep_alive()) << "after its peer's end, a connection is not kept";
            }
        };
        const auto [answered, ended] = loop.run(async::with_timeout(10s, std::move(answers)));
        EXPECT_EQ(answered, 1);
        EXPECT_TRUE(ended);
        EXPECT_TRUE(run_until(
            loop, [&] { return srv.server.connections() == 0; }, 10s));
        loop.on_loop([&] { srv.stop(); });
        loop.drain();
    }
}

// A read already queued for its turn when its connection's FIN comes goes behind its address's
// other reads, queued before or after it: a cut attempt still being read holds its address's next
// connection back in no line. Two connections of one address each send a whole request while
// their reads wait for the records' budget (spent by the first's earlier call, each read costing
// 50 ms of a budget that fills at 0.0005 of the clock: about 3 s to fill again); the first
// came first, then its peer ends it. When the budget has filled, one read goes: the second
// connection's request is handled first. (Its peer's end leaves the first a minute here, so
// that its read is still in line then.)
TEST(HttpsEnds, AReadQueuedWhenItsPeerEndsGoesBehindItsAddresssOthers) {
    async::test::Loop loop;
    auto handled = std::make_shared<std::vector<std::string>>();
    Https_server::Handler record =
        [handled](Https_server::Request r) -> asio::awaitable<std::optional<Https_server::Reply>> {
        handled->push_back(r.target);
        co_return Https_server::Reply{200, "ok"};
    };
    Running srv(loop, server_tls(), record,
                Https_server::Limits{
                    .head = 60s, .records_share = 0.0005, .read_floor = 50ms, .after_end = 60s});
    const uint16_t port = srv.server.port();
    auto cut = tls_sent(loop, port, "127.0.7.18", "");
    auto next = tls_sent(loop, port, "127.0.7.18", "");
    auto spend = [&tls = *cut]() { return tls_exchange(tls, ping_text); };
    ASSERT_EQ(loop.run(async::with_timeout(10s, std::move(spend))), 200u);
    ASSERT_EQ(handled->size(), 1u);
    const auto ask = [&loop](Tls_socket& tls, const char* target) {
        auto send = [&tls, target]() -> asio::awaitable<void> {
            co_await asio::async_write(
                tls,
                asio::buffer("POST " + std::string(target) +
                             " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"),
                asio::use_awaitable);
        };
        loop.run(async::with_timeout(10s, std::move(send)));
        loop.run(async::sleep(100ms)); // its read waits for its turn
    };
    ask(*cut, "/cut");
    ask(*next, "/next");
    ASSERT_EQ(handled->size(), 1u) << "a read went before the budget had filled";
    cut->next_layer().shutdown(tcp::socket::shutdown_send);
    EXPECT_TRUE(run_until(
        loop, [&] { return handled->size() >= 2; }, 20s));
    ASSERT_GE(handled->size(), 2u);
    EXPECT_EQ((*handled)[1], "/next") << "the ended connection's read kept its place in line";
    loop.on_loop([&] { srv.stop(); });
    loop.drain();
}

// A read that holds nothing but one alert record goes without its turn once a connection, no
// more: alerts are no way past the pace. A stranger sends its ClientHello, whose read spends the
// budget of all reads (each read costing 40 ms, the budget filling for longer than the test
// runs), then warning alerts, each as a read of its own (plaintext, as in a handshake before the
// client's keys): the first goes without its turn, the second waits for its turn until the
// connection's head is late, and the listener closes it without another word. Had every lone
// alert gone without its turn, the TLS layer would have read five and failed the connection with
// an alert of its own ("too many warn alerts").
TEST(HttpsEnds, ALoneAlertGoesWithoutItsTurnOnceAConnection) {
    async::test::Loop loop;
    Running srv(loop, server_tls(), answer_ok(),
                Https_server::Limits{.head = 500ms, .strangers_share = 1e-9, .read_floor = 40ms});
    tcp::socket s = connect_from(loop, srv.server.port(), "127.0.7.15");
    asio::write(s, asio::buffer(client_hello()));
    ASSERT_TRUE(answered_within(loop, s, 10s));
    loop.run(async::sleep(100ms));
    std::string flight(s.available(), '\0');
    asio::read(s, asio::buffer(flight)); // the rest of the server's first flight
    // A warning alert (user_canceled) in a plaintext record.
    const std::string warning("\x15\x03\x03\x00\x02\x01\x5a", 7);
    for (int i = 0; i < 6; ++i) {
        asio::write(s, asio::buffer(warning));
        loop.run(async::sleep(50ms)); // each comes as a read of its own
    }
    const Heard heard = heard_until_end(loop, s, 10s);
    EXPECT_EQ(heard.bytes.size(), 0u) << "the listener read the alerts past its turns";
    loop.on_loop([&] { srv.stop(); });
    loop.drain();
}

// A seat whose peer has ended (a FIN) and whose request is not with the handler gives way, however
// young, and no longer counts in what its address holds: a host whose first attempt was cut in
// its request by a FIN has its next connection let in at once at a full table, and not put out
// of a full room for holding more than the others. The table's seat is the address's cut attempt,
// young (the guard is a minute), its request waiting for its turn (the records' budget spent for
// longer than the test runs):
// - with another stranger's young connection at the table too, the address then holds two (its
//   cut attempt and its newcomer), so only its own seat may give way to that newcomer: without
//   the rule it would wait for that seat's guard, its head's limit or its end's time (a minute
//   each here);
// - with a silent newcomer of another address filling the room (its bound one), the newcomer of
//   the cut attempt's address ties with it: the silent one goes out, where counting the cut
//   attempt the address would have held the most, and its newcomer would have gone out itself.
TEST(HttpsDoor, ASeatWhosePeerHasEndedGivesWayAndHoldsItsAddresssNextConnectionBackNowhere) {
    for (const bool full_room : {false, true}) {
        SCOPED_TRACE(full_room ? "a full room" : "a full table");
        async::test::Loop loop;
        Running srv(loop, server_tls(), answer_ok(),
                    Https_server::Limits{.connections = full_room ? 1u : 2u,
                                         .waiting = 1,
                                         .head = 60s,
                                         .guard = 60s,
                                         .records_share = 1e-9,
                                         .read_floor = 40ms,
                                         .after_end = 60s});
        const uint16_t port = srv.server.port();
        // Its first record spends the records' budget; the rest of its request waits for its
        // turn.
        auto cut = tls_sent(loop, port, "127.0.7.16", "POST / HTTP/1.1\r\n");
        auto send = [&tls = *cut]() -> asio::awaitable<void> {
            co_await asio::async_write(tls, asio::buffer(std::string("Host: x\r\n")),
                                       asio::use_awaitable);
        };
        loop.run(async::with_timeout(10s, std::move(send)));
        std::unique_ptr<Tls_socket> other;
        std::optional<tcp::socket> silent;
        if (full_room) {
            silent.emplace(connect_from(loop, port, "127.0.7.17"));
            loop.run(async::sleep(400ms)); // past the room's grace: it counts against the room
            ASSERT_EQ(srv.server.waiting(), 1u);
        } else {
            other = tls_sent(loop, port, "127.0.7.17", "");
            loop.run(async::sleep(100ms));
            ASSERT_EQ(srv.server.connections(), 2u);
        }
        cut->next_layer().shutdown(tcp::socket::shutdown_send);
        loop.run(async::sleep(100ms));
        EXPECT_NO_THROW(tls_sent(loop, port, "127.0.7.16", ""))
            << "the address's next connection waited for its cut attempt's seat, or went out";
        loop.on_loop([&] { srv.stop(); });
        loop.drain();
    }
}

// What a stranger's requests refused for their size (413, from the head) make the listener log:
// the first written in full, headed by its address, the rest counted, and the interval's summary
// written by the log's timer once the interval has ended, with no request after it.
TEST(HttpsEnds, AStrangersRequestsOverTheLimitAreWrittenOrCountedAndSummarized) {
    async::test::Loop loop;
    Sink_capture sink;
    auto strangers = std::make_shared<Stranger_log::Log>(
        loop.io.get_executor(), [](const std::string&) { return true; },
        Stranger_log::Policy{.interval = 300ms, .per_address = 1, .in_full = 1});
    Running srv(loop, nullptr, answer_ok(),
                Https_server::Limits{.body = 1000, .strangers = strangers});
    for (int i = 0; i < 3; ++i) {
        auto s = connect_from(loop, srv.server.port(), "127.0.7.4");
        auto got = exchange_within(loop, s, head_announcing("/", 5000), 10s);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->first, 413u);
    }
    auto has = [&sink](const std::string& part) {
        const auto lines = sink.messages();
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(part) != std::string::npos;
        });
    };
    EXPECT_EQ(has("From 127.0.7.4 without the token"), 1);
    EXPECT_EQ(has("HTTP connection ended: a request body over the limit of 1000 bytes"), 1);
    // What the summaries count (one interval's, or two if the requests spanned its end).
    auto counted = [&sink] {
        long n = 0;
        for (const std::string& l : sink.messages()) {
            const auto more = l.find(" more call");
            if (more == std::string::npos || more == 0 ||
                l.find(" without the token from 127.0.7.4 in the last") == std::string::npos)
                continue;
            const auto number = l.rfind(' ', more - 1);
            n += std::atol(l.c_str() + (number == std::string::npos ? 0 : number + 1));
        }
        return n;
    };
    EXPECT_TRUE(run_until(
        loop, [&] { return counted() == 2; }, 10s))
        << "the interval's summary was not written";
    loop.on_loop([&] { srv.stop(); });
    loop.drain();
}

// A server that reads one request head, answers 413 from it and closes, the body unread: over
// TLS when `tls` is given.
asio::awaitable<void> refuse_from_head(std::shared_ptr<tcp::acceptor> acceptor,
                                       std::shared_ptr<ssl::context> tls) {
    tcp::socket s = co_await acceptor->async_accept(asio::use_awaitable);
    boost::beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(1024); // the head alone tells the body is too large
    http::response<http::string_body> res{http::status::payload_too_large, 11};
    res.body() = "too large";
    res.keep_alive(false);
    res.prepare_payload();
    if (tls) {
        ssl::stream<tcp::socket> t(std::move(s), *tls);
        co_await t.async_handshake(ssl::stream_base::server, asio::use_awaitable);
        auto [ec, n] = co_await http::async_read_header(t, buffer, parser,
                                                        asio::as_tuple(asio::use_awaitable));
        EXPECT_EQ(ec, http::error::body_limit);
        co_await http::async_write(t, res, asio::use_awaitable);
        t.next_layer().close();
    } else {
        auto [ec, n] = co_await http::async_read_header(s, buffer, parser,
                                                        asio::as_tuple(asio::use_awaitable));
        EXPECT_EQ(ec, http::error::body_limit);
        co_await http::async_write(s, res, asio::use_awaitable);
        s.close();
    }
}

TEST(HttpsClient, AnAnswerSentBeforeTheServerClosedIsTheResult) {
    // Far more than the socket buffers hold: the server closes long before the body is written.
    const std::string body(32 * 1024 * 1024, 'x');
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        async::test::Loop loop;
        auto acceptor = std::make_shared<tcp::acceptor>(
            loop.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        const uint16_t port = acceptor->local_endpoint().port();
        auto server = loop.spawn(
            refuse_from_head(acceptor, tls ? Tls_contexts::server_context(pem_file()) : nullptr));
        Https_client::Endpoint ep{"127.0.0.1", port, "/", tls};
        try {
            auto r = loop.run(Https_client::post(client_tls(), ep, body, 10s));
            EXPECT_EQ(r.status, 413u);
            EXPECT_EQ(r.body, "too large");
        } catch (const std::exception& e) {
            ADD_FAILURE() << "the call failed: " << e.what();
        }
    }
}

TEST(HttpsClient, EndpointOfUrl) {
    auto e = Https_client::endpoint_of_url("https://10.0.0.2:8896/");
    EXPECT_EQ(e.host, "10.0.0.2");
    EXPECT_EQ(e.port, 8896);
    EXPECT_EQ(e.target, "/");
    EXPECT_TRUE(e.tls);
    auto p = Https_client::endpoint_of_url("http://127.0.0.1:8900");
    EXPECT_FALSE(p.tls);
    EXPECT_EQ(p.target, "/");
    EXPECT_EQ(Https_client::endpoint_of_url("https://h/a?b=1").target, "/a?b=1");
    EXPECT_EQ(Https_client::endpoint_of_url("https://h/a").port, 443);
    EXPECT_THROW(Https_client::endpoint_of_url("ftp://h/"), std::invalid_argument);
    EXPECT_THROW(Https_client::endpoint_of_url("::::"), std::invalid_argument);
}

} // namespace
