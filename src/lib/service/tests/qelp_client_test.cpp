// RPC client transports: one POST to a file: or http: URL (a peer of the test's own answers),
// the length-prefixed road, and the broker road to a queue served on the event loop.
#include "service/qelp_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "broker.hpp"
#include "failure_of.hpp"
#include "http_peer.hpp"
#include "quebus/protocol_async.hpp"
#include "rpc/jsonrpc.hpp"
#include "service/http_fd.hpp"
#include "stdext/settings.hpp"

namespace asio = boost::asio;
namespace Qc = Qelp_client;

namespace {

const Rpc::call ping_call = Rpc::make_call("ping", {Rpc::Value::String("x")});
const std::string ok_body = Jsonrpc::string_of_response(Rpc::success(Rpc::Value::String("pong")));

std::string fixed_call(const Rpc::call&) { return "CALL"; }
Rpc::response json_reply(const std::string& s) { return Jsonrpc::response_of_string(s); }

std::string http_reply(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(QelpClient, SplitColonAndBasicCredentials) {
  using P = std::pair<std::string, std::optional<std::string>>;
  EXPECT_EQ(Qc::split_colon("user"), (P{"user", std::nullopt}));
  EXPECT_EQ(Qc::split_colon("user:"), (P{"user", ""}));
  EXPECT_EQ(Qc::split_colon("bob:pa:ss"), (P{"bob", "pa:ss"}));
  EXPECT_EQ(Qc::basic_authorization("Aladdin", "open sesame"),
            "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(Qc::basic_authorization("bob", "pa:ss"), "Basic Ym9iOnBhOnNz");
  EXPECT_EQ(Qc::basic_authorization("", ""), "Basic Og==");
}

class Http : public ::testing::Test {
 protected:
  ~Http() override { ::close(listener); }
  std::string url(const std::string& rest) { return "http://bob:pa:ss@127.0.0.1:" + std::to_string(port) + rest; }
  unsigned port = 0;
  int listener = http_peer::listen_tcp(&port);
};

TEST_F(Http, ExactRequestBytesWithBasicAuthorization) {
  http_peer::Peer peer(listener, http_peer::answer(http_reply("200 OK", ok_body)));
  std::string u = url("/rpc/x?y=1");
  Rpc::response r = Qc::http_rpc(
      fixed_call, json_reply, "ringd", "ringd", [&] { return u; }, ping_call);
  EXPECT_EQ(r, Rpc::success(Rpc::Value::String("pong")));
  EXPECT_EQ(peer.result(),
            "POST /rpc/x?y=1 HTTP/1.1\r\nuser-agent: " + Qc::get_user_agent() +
                "\r\ncontent-length: 4\r\nauthorization: Basic Ym9iOnBhOnNz\r\nhost: 127.0.0.1:" +
                std::to_string(port) + "\r\n\r\nCALL");
}

TEST_F(Http, JsonRpcWithoutPathOrCredentials) {
  http_peer::Peer peer(listener, http_peer::answer(http_reply("200 OK", ok_body)));
  std::string u = "http://127.0.0.1:" + std::to_string(port);
  Rpc::response r = Qc::json_http_rpc(
      "ringd", "ringd", [&] { return u; }, ping_call);
  EXPECT_EQ(r, Rpc::success(Rpc::Value::String("pong")));
  std::string request = peer.result();
  EXPECT_EQ(request.rfind("POST / HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_EQ(request.find("authorization"), std::string::npos);
  EXPECT_EQ(Jsonrpc::call_of_string(request.substr(request.find("\r\n\r\n") + 4)), ping_call);
}

TEST_F(Http, FailuresNameTheUrlWithoutItsPassword) {
  struct Case {
    std::string name;
    std::string reply;
    std::string text;  // with <url> for the redacted URL
  };
  std::vector<Case> cases = {
      {"not 200", http_reply("500 Internal Server Error", ok_body),
       "Unexpected HTTP response code: 500 Internal Server Error"},
      {"not 200, no reason", "HTTP/1.1 503 \r\nContent-Length: " + std::to_string(ok_body.size()) + "\r\n\r\n" + ok_body,
       "Unexpected HTTP response code: 503 Service Unavailable"},
      {"not 200, unreadable body", http_reply("500 Internal Server Error", ""), "Blank input data"},
      {"no response", "", "Failed to read HTTP response from: <url>"},
      {"garbage", "SPEAK FRIEND\r\n\r\n", "Failed to read HTTP response from: <url> (got '"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http_peer::Peer peer(listener, http_peer::answer(c.reply));
    std::string u = url("/");
    std::string text = failure_of([&] {
        Qc::json_http_rpc(
            "a", "b", [&] { return u; }, ping_call);
    });
    std::string expected = c.text;
    if (auto at = expected.find("<url>"); at != std::string::npos)
      expected.replace(at, 5, "http://bob:xxxx@127.0.0.1:" + std::to_string(port) + "/");
    EXPECT_EQ(text.substr(0, expected.size()), expected);
    EXPECT_EQ(text.find("pa:ss"), std::string::npos) << text;
    peer.result();
  }
}

TEST(QelpClientFile, PostToAUnixSocketUrl) {
  http_peer::TempDir dir;
  int listener = http_peer::listen_unix(dir.file("rpc.sock"));
  http_peer::Peer peer(listener, http_peer::answer(http_reply("200 OK", ok_body)));
  std::string u = "file://" + dir.file("rpc.sock");
  Rpc::response r = Qc::http_rpc(
      fixed_call, json_reply, "unset", "unset", [&] { return u; }, ping_call);
  EXPECT_EQ(r, Rpc::success(Rpc::Value::String("pong")));
  EXPECT_EQ(peer.result(), "POST " + dir.file("rpc.sock") +
                               " HTTP/1.1\r\nuser-agent: " + Qc::get_user_agent() +
                               "\r\ncontent-length: 4\r\nhost: localhost\r\n\r\nCALL");
  ::close(listener);
}

TEST(QelpClientBinary, LengthPrefixedExchange) {
  http_peer::TempDir dir;
  int listener = http_peer::listen_unix(dir.file("bin.sock"));
  std::string u = "file://" + dir.file("bin.sock");
  auto url = [&] { return u; };
  // The peer reads the prefixed request and answers `reply` as it stands.
  auto serve = [&](std::string reply) {
    return std::make_unique<http_peer::Peer>(listener, [reply](int fd) {
      Posix_http_io::Unbuffered_IO::channel ch(fd);
      std::string prefix = ch.read_exactly(16).value_or("");
      std::string body = ch.read_exactly(std::stoul(prefix)).value_or("");
      ch.write(reply);
      return prefix + body;
    });
  };
  auto prefixed = [](const std::string& s) {
    std::string n = std::to_string(s.size());
    return std::string(16 - n.size(), '0') + n + s;
  };

  auto peer = serve(prefixed(ok_body));
  EXPECT_EQ(Qc::binary_rpc(fixed_call, json_reply, "a", "b", url, ping_call),
            Rpc::success(Rpc::Value::String("pong")));
  EXPECT_EQ(peer->result(), "0000000000000004CALL");

  struct Case {
    std::string reply;
    std::string text;
  };
  std::vector<Case> cases = {
      {"00000000000000x3abc", "int_of_string"},
      {"-000000000000003abc", "int_of_string"},
      {"9999999999999999", "Response length 9999999999999999 exceeds the limit of 67108864 bytes"},
      {"0000000000000010abc", "End_of_file"},
      {"00000", "End_of_file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    peer = serve(c.reply);
    EXPECT_EQ(failure_of([&] { Qc::json_binary_rpc("a", "b", url, ping_call); }), c.text);
    peer->result();
  }
  peer.reset();
  ::close(listener);
}

// The broker road: a stand-in broker and a queue served on the event loop in a thread of their
// own; the call goes through the process's blocking client.
TEST(QelpClientSwitch, JsonSwitchRpcToAServedQueue) {
  http_peer::TempDir dir;
  std::string path = dir.file("quebus.sock");
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread io_thread([&] { io.run(); });
  std::unique_ptr<Quebus_broker::Broker> broker;
  std::promise<void> started;
  asio::post(io, [&] {
    Quebus_broker::Options options;
    options.socket_path = path;
    broker = std::make_unique<Quebus_broker::Broker>(io.get_executor(), options);
    broker->start();
    started.set_value();
  });
  started.get_future().get();

  std::string queue = std::string(Settings::service_queue_prefix) + "cluster";
  Protocol_async::Server::process_fn handler = [](std::string payload) -> asio::awaitable<std::string> {
    auto request = Jsonrpc::version_id_and_call_of_string(payload);
    co_return Jsonrpc::string_of_response(Rpc::success(Rpc::Value::String("hello " + request.call.name)));
  };
  auto listening = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<Protocol_async::Server::handle> {
        auto r = co_await Protocol_async::Server::listen(handler, path, queue);
        if (!r) throw std::runtime_error("listen failed");
        co_return r.value();
      },
      asio::use_future);
  Protocol_async::Server::handle server = listening.get();

  std::string before = Settings::switch_path();
  Settings::set_switch_path(path);
  Qc::rpc_fn call = Qc::json_switch_rpc(std::nullopt, queue);
  Settings::set_switch_path(before);
  EXPECT_EQ(call(Rpc::make_call("diagnostics", {})), Rpc::success(Rpc::Value::String("hello diagnostics")));
  EXPECT_EQ(call(Rpc::make_call("join", {})), Rpc::success(Rpc::Value::String("hello join")));

  asio::co_spawn(io, Protocol_async::Server::shutdown(server), asio::use_future).get();
  std::promise<void> stopped;
  asio::post(io, [&] {
    broker.reset();
    stopped.set_value();
  });
  stopped.get_future().get();
  work.reset();
  io_thread.join();
}

}  // namespace
