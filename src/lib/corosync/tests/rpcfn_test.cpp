// Host-to-host calls over HTTPS against a TLS stub server on 127.0.0.1 (port 0): the request and
// the reply, TLS 1.2 only, the backstop, a refused connection; and the callers' time limits,
// which are the limits of a call (eject under five times the operation limit).
#include <openssl/ssl.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "async/sleep.hpp"
#include "async/timeout.hpp"
#include "cluster/impl_corosync.hpp"
#include "corosync/corosync_real.hpp"
#include "host/db.hpp"
#include "host/tests/stub_peer.hpp"
#include "host/tests/test_cert.hpp"
#include "host/utils.hpp"
#include "interfaces/remote_api.hpp"
#include "loop.hpp"
#include "rpc/jsonrpc.hpp"
#include "service/tests/sink_capture.hpp"
#include "stdext/unixext.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A folder holding a fresh self-signed certificate and key, removed at the end.
struct Cert_dir {
    std::string path;
    Cert_dir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "rpcfn-test-XXXXXX").string();
        if (!::mkdtemp(tmpl.data()))
            throw std::runtime_error("mkdtemp");
        path = tmpl;
        std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=stub -days 1 "
                          "-keyout " +
                          path + "/key.pem -out " + path + "/cert.pem 2>/dev/null";
        if (std::system(cmd.c_str()) != 0)
            throw std::runtime_error("openssl req failed");
    }
    ~Cert_dir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

struct Seen {
    std::string method, target, body;
};

// Serves one connection: reads a request, answers 500 with a JSON-RPC response.
asio::awaitable<void> serve_one(tcp::acceptor& acceptor, asio::ssl::context& ctx,
                                std::shared_ptr<Seen> seen) {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    asio::ssl::stream<tcp::socket> stream(std::move(socket), ctx);
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    boost::beast::flat_buffer buf;
    http::request<http::string_body> req;
    co_await http::async_read(stream, buf, req, asio::use_awaitable);
    seen->method = std::string(req.method_string());
    seen->target = std::string(req.target());
    seen->body = req.body();
    http::response<http::string_body> res{http::status::internal_server_error, 11};
    res.body() = Jsonrpc::string_of_response(Rpc::success(Rpc::Value::String("pong")));
    res.prepare_payload();
    co_await http::async_write(stream, res, asio::use_awaitable);
}

struct RpcfnTest : ::testing::Test {
    Cert_dir certs;
    corosync_test::Loop loop;
    tcp::acceptor acceptor{loop.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    asio::ssl::context server{asio::ssl::context::tls_server};
    std::shared_ptr<asio::ssl::context> client =
        std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    Db::handle db = Db::init_fake();

    RpcfnTest() {
        server.use_certificate_chain_file(certs.path + "/cert.pem");
        server.use_private_key_file(certs.path + "/key.pem", asio::ssl::context::pem);
        Utils::configure_tls(client->native_handle());
    }
    Corosync_real::Driver driver(uint16_t port, std::chrono::milliseconds operation = 20s) {
        Corosync_real::Options o;
        o.tls = client;
        o.remote_port = port;
        o.operation_limit = operation;
        return Corosync_real::Driver(o);
    }
    uint16_t port() const { return acceptor.local_endpoint().port(); }
};

TEST_F(RpcfnTest, PostsTheCallAndReadsTheReplyWhateverItsStatus) {
    auto seen = std::make_shared<Seen>();
    asio::co_spawn(loop.io, serve_one(acceptor, server, seen), asio::detached);
    auto d = driver(port());
    auto call = Rpc::make_call("ping", {Rpc::Value::String("x")});
    auto r = loop.run(d.rpcfn(db, {"127.0.0.1"}, call));
    EXPECT_EQ(r, Rpc::success(Rpc::Value::String("pong")));
    EXPECT_EQ(seen->method, "POST");
    EXPECT_EQ(seen->target, "/");
    EXPECT_EQ(Jsonrpc::call_of_string(seen->body), call);
}

TEST_F(RpcfnTest, SpeaksTls12Only) {
    // A server that speaks TLS 1.3 and nothing older is refused.
    SSL_CTX_set_min_proto_version(server.native_handle(), TLS1_3_VERSION);
    auto seen = std::make_shared<Seen>();
    asio::co_spawn(loop.io, serve_one(acceptor, server, seen), asio::detached);
    auto d = driver(port());
    EXPECT_ANY_THROW(loop.run(d.rpcfn(db, {"127.0.0.1"}, Rpc::make_call("ping", {}))));
    EXPECT_TRUE(seen->method.empty());
}

TEST_F(RpcfnTest, BackstopAndRefusedConnection) {
    // Accepted but never answered: only the backstop, six times the operation limit, ends it.
    std::optional<tcp::socket> held;
    acceptor.async_accept(
        [&](boost::system::error_code, tcp::socket s) { held.emplace(std::move(s)); });
    auto d = driver(port(), 20ms);
    try {
        loop.run(d.rpcfn(db, {"127.0.0.1"}, Rpc::make_call("ping", {})));
        ADD_FAILURE();
    } catch (const Unixext::Unix_error& e) {
        EXPECT_EQ(e.code(), ETIMEDOUT);
    }

    auto closed = port();
    acceptor.close();
    auto refused = driver(closed);
    try {
        loop.run(refused.rpcfn(db, {"127.0.0.1"}, Rpc::make_call("ping", {})));
        ADD_FAILURE();
    } catch (const Unixext::Unix_error& e) {
        EXPECT_EQ(e.code(), ECONNREFUSED);
        EXPECT_EQ(e.call(), "connect");
    }
}

// The core and the engine share one operation limit (here 300 ms). A peer that answers after
// 750 ms is slower than one limit but within five: "eject", which the core runs under five times
// the limit, gets its answer; any other call ends at the one limit, with the time-out line.
TEST_F(RpcfnTest, TheCallersLimitsAreTheLimits) {
    const auto operation = 300ms;
    cluster_test::TempDir dir;
    const std::string pem = dir / "peer.pem";
    cluster_test::spit(pem, cluster_test::self_signed_pem());
    auto peer = cluster_test::Stub_peer::start(loop.io, "127.0.0.2", 0, pem,
                                               cluster_test::Stub_peer::Kind::answer, 750ms);
    auto d = driver(peer->port(), operation);
    Impl_corosync::Core core(d, loop.io.get_executor(), Impl_corosync::Core::Limits{operation});
    const Cluster_interface::address at{"127.0.0.2"};

    loop.run(core.retry_eject(db, "dbg", "tok", true, 2, {Cluster_interface::node{at, 1}}));
    EXPECT_EQ(peer->requests, 1);

    Sink_capture sink;
    const auto& api = Remote_interface::remote_api();
    Rpc_async::GenClient client;
    client.implement(api.interface);
    EXPECT_THROW(loop.run(client.call(core.rpc_node(db, at), api.ping, std::string("dbg"),
                                      std::string("tok"))),
                 async::Timeout);
    bool logged = false;
    for (const auto& m : sink.messages())
        logged = logged || m.find("Operation timed out after") != std::string::npos;
    EXPECT_TRUE(logged);
    // Let the abandoned call end before the core goes.
    EXPECT_TRUE(loop.run_until([&] { return peer->requests == 2; }));
    loop.run(async::sleep(100ms));
    peer->stop();
}

} // namespace
