// The exchange against a scripted peer on a socket pair: what goes on the wire, how replies are
// framed and read, the failure outcomes and their standard-error lines.
#include <gtest/gtest.h>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "loop.hpp"
#include "quebus/async_connection.hpp"
#include "quebus/exchange.hpp"

namespace asio = boost::asio;
namespace P = Quebus_core::Protocol;
using quebus_test::run;

namespace {

// Flattens a result to "Ok <value>" or "Error <text>" so expectations are plain strings.
std::string outcome(const Quebus_core::result<std::string>& r) {
  return r ? "Ok " + r.value() : "Error " + Quebus_core::pp_error(r.err());
}

// Everything the client wrote that is waiting on the peer's side.
std::string drain(asio::local::stream_protocol::socket& peer) {
  std::string out;
  char buf[4096];
  // Reads only what available() reports, so it never blocks; call it after the exchange has
  // finished.
  while (peer.available() > 0) {
    size_t n = peer.read_some(asio::buffer(buf));
    out.append(buf, n);
  }
  return out;
}

class ScriptedPeer : public ::testing::Test {
 protected:
  ScriptedPeer() : conn(std::make_shared<Protocol_async::Connection>(io.get_executor())), peer(io) {
    // The client's socket and peer share the fixture's io_context, which run() drives.
    asio::local::connect_pair(conn->socket, peer);
  }
  asio::io_context io;
  Protocol_async::connection conn;
  asio::local::stream_protocol::socket peer;
};

// The user-agent value is taken from the headers themselves, so the expected wire text does not
// pin it.
const std::string ua = P::In::headers("")[0].second;

TEST_F(ScriptedPeer, RequestsOnTheWire) {
  struct Case {
    P::In::t request;
    std::string wire;
  };
  // Each request is followed by content-length, connection and then host. The 7 in the second case
  // is the byte length of {"r":1}.
  const std::vector<Case> cases = {
      {P::In::Login{"brask:4711"}, "GET /login/brask:4711 HTTP/1.1\r\nuser-agent: " + ua +
                                       "\r\ncontent-length: 0\r\nconnection: keep-alive\r\nhost: localhost\r\n\r\n"},
      {P::In::Send{"brask:4711", {"{\"r\":1}", P::Message::Response{{"org.mirn.tavo.cluster", 42}}}},
       "POST /response/brask:4711/org.mirn.tavo.cluster/42 HTTP/1.1\r\nuser-agent: " + ua +
           "\r\ncontent-length: 7\r\nconnection: keep-alive\r\nhost: localhost\r\n\r\n{\"r\":1}"},
  };
  for (const auto& c : cases) {
    // The reply is queued before the request is sent, so the exchange can finish within run().
    asio::write(peer, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")));
    EXPECT_EQ(outcome(run(io, Protocol_async::rpc(conn, c.request))), "Ok ");
    EXPECT_EQ(drain(peer), c.wire);
  }
}

struct ReplyCase {
  std::string name;
  std::string script;       // bytes the peer sends
  bool close_after = false; // the peer closes its side after the script
  std::vector<std::string> outcomes;  // one exchange per entry
  std::string stderr_text;
};

// The cases cover every framing the reader accepts: a length, chunks, or body until end of input.
// A failure reply is read in full (14 bytes for "Please log in.") so the next reply on the same
// stream still parses.
const std::vector<ReplyCase> reply_cases = {
    {"sized body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, {"Ok hello"}, ""},
    {"empty body", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, {"Ok "}, ""},
    {"chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n1\r\nd\r\n2\r\nef\r\n0\r\n\r\n",
     false, {"Ok abcdef"}, ""},
    {"body until end of input", "HTTP/1.1 200 OK\r\n\r\nrest", true, {"Ok rest"}, ""},
    {"no reply", "", true, {"Error Failed to read response from the quebus"}, "Empty response\n"},
    {"404 then a success on the same connection",
     "HTTP/1.1 404 Not Found\r\nContent-Length: 14\r\n\r\nPlease log in.HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
     false,
     {"Error Received an unexpected failure from the quebus", "Ok ok"},
     "Server sent: 404 Not Found\n"},
    {"chunked 500 then a success", "HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nno\r\n0\r\n\r\n"
                                   "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\ny",
     false,
     {"Error Received an unexpected failure from the quebus", "Ok y"},
     "Server sent: 500 Oops\n"},
    {"truncated body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc", true,
     {"Error Failed to read response from the quebus"}, "Invalid response: 'partial message'\n"},
};

TEST_F(ScriptedPeer, Replies) {
  for (const auto& c : reply_cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own loop and socket pair, so leftover bytes or a shut-down side cannot
    // reach the next case.
    asio::io_context io2;
    auto conn2 = std::make_shared<Protocol_async::Connection>(io2.get_executor());
    asio::local::stream_protocol::socket peer2(io2);
    asio::local::connect_pair(conn2->socket, peer2);
    asio::write(peer2, asio::buffer(c.script));
    // Shutting down the sending side gives the reader end of input, which the unsized and
    // truncated cases need.
    if (c.close_after) peer2.shutdown(asio::socket_base::shutdown_send);
    testing::internal::CaptureStderr();
    std::vector<std::string> got;
    for (size_t i = 0; i < c.outcomes.size(); ++i)
      got.push_back(outcome(run(io2, Protocol_async::rpc(conn2, P::In::Ack{{"q", 1}}))));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderr_text);
    EXPECT_EQ(got, c.outcomes);
  }
}

TEST_F(ScriptedPeer, GarbageHead) {
  // The garbage is followed by a well-formed reply; it must not be taken as the next reply.
  asio::write(peer, asio::buffer(std::string("SPAM\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstale")));
  testing::internal::CaptureStderr();
  EXPECT_EQ(outcome(run(io, Protocol_async::rpc(conn, P::In::Login{"t"}))),
            "Error Failed to read response from the quebus");
  // rfind at position 0 checks that stderr starts with the prefix, leaving the rest of the
  // parser's text unpinned.
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("Invalid response: '", 0), 0u);
  // The connection is unusable after the unreadable reply, so the queued "stale" reply is never
  // read.
  EXPECT_THROW(run(io, Protocol_async::rpc(conn, P::In::Login{"t"})), boost::system::system_error);
}

TEST(BlockingExchange, AnUnreadableReplyClosesTheStream) {
  asio::io_context io;
  asio::local::stream_protocol::socket client(io), peer(io);
  asio::local::connect_pair(client, peer);
  boost::beast::flat_buffer buffer;
  asio::write(peer, asio::buffer(std::string("SPAM\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstale")));
  testing::internal::CaptureStderr();
  auto first = Quebus_core::Connection::rpc(client, buffer, P::In::Login{"t"});
  // This stderr text is discarded; the test checks only the outcome and the closed socket.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(outcome(first), "Error Failed to read response from the quebus");
  EXPECT_FALSE(client.is_open());
}

TEST_F(ScriptedPeer, WriteToClosedConnectionFails) {
  Protocol_async::disconnect(conn);
  Protocol_async::disconnect(conn);  // twice is harmless
  // After disconnect, sending throws instead of returning an error result.
  EXPECT_THROW(run(io, Protocol_async::rpc(conn, P::In::Login{"t"})), boost::system::system_error);
}

// The same exchange from a blocking stream, as the blocking client uses it.
TEST(BlockingExchange, StaysInStepAfterAFailure) {
  asio::io_context io;
  asio::local::stream_protocol::socket client(io), peer(io);
  asio::local::connect_pair(client, peer);
  boost::beast::flat_buffer buffer;
  // Both replies arrive in one write; the second call must start exactly where the 404's 14-byte
  // body ended.
  asio::write(peer, asio::buffer(std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 14\r\n\r\nPlease log in."
                                             "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n[]\r\n0\r\n\r\n")));
  testing::internal::CaptureStderr();
  auto first = Quebus_core::Connection::rpc(client, buffer, P::In::Login{"t"});
  auto second = Quebus_core::Connection::rpc(client, buffer, P::In::Send{"q", {"p", P::Message::Request{"r"}}});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Server sent: 404 Not Found\n");
  EXPECT_EQ(outcome(first), "Error Received an unexpected failure from the quebus");
  EXPECT_EQ(outcome(second), "Ok []");
  // With the peer's side shut, the third call meets end of input and logs "Empty response".
  peer.shutdown(asio::socket_base::shutdown_send);
  testing::internal::CaptureStderr();
  EXPECT_EQ(outcome(Quebus_core::Connection::rpc(client, buffer, P::In::Login{"t"})),
            "Error Failed to read response from the quebus");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Empty response\n");
}

TEST(QuebusErrors, Texts) {
  using namespace Quebus_core;
  const std::vector<std::pair<error, std::string>> cases = {
      {Failed_to_read_response{}, "Failed to read response from the quebus"},
      {Unsuccessful_response{}, "Received an unexpected failure from the quebus"},
      {Timeout{}, "Timeout"},
      {Queue_deleted{"q"}, "The queue q has been deleted"},
      {Msg{"text"}, "text"},
      {Communication{std::make_exception_ptr(std::runtime_error("broken pipe"))},
       "There was a communication failure with quebus: " +
           failure_text(std::make_exception_ptr(std::runtime_error("broken pipe")))},
  };
  for (const auto& [e, t] : cases) EXPECT_EQ(pp_error(e), t);
  // error_to_msg turns any other error into a Msg carrying its pp_error text and passes success
  // values through.
  auto m = error_to_msg(result<int>(Queue_deleted{"q"}));
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(std::get<Msg>(m.err()).text, "The queue q has been deleted");
  EXPECT_EQ(error_to_msg(result<int>(3)).value(), 3);
}

}  // namespace
