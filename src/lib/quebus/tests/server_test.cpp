// The queue server and the promise-based client against the stand-in broker on a real Unix
// socket, all on one io_context.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "broker.hpp"
#include "loop.hpp"
#include "quebus/protocol_async.hpp"
#include "rpc/jsonrpc.hpp"

namespace asio = boost::asio;
namespace P = Quebus_core::Protocol;
using namespace std::chrono_literals;
using quebus_test::run;
using quebus_test::until;

namespace {

// Short pauses and polls, so that no test waits the protocol's 5 and 30 seconds.
Protocol_async::Settings fast() { return {std::chrono::milliseconds(20), 0.2}; }

asio::awaitable<std::string> echo(std::string payload) { co_return "re:" + payload; }

class Quebus : public ::testing::Test {
 protected:
  Quebus() {
    Quebus_broker::Options o;
    o.socket_path = path;
    o.after_request = [this](const Quebus_broker::Served& s) {
      if (after_request) after_request(s);
    };
    broker = std::make_unique<Quebus_broker::Broker>(io.get_executor(), o);
    broker->start();
  }

  // A plain logged-in connection for the test's own requests.
  Protocol_async::connection raw() {
    auto c = run(io, Protocol_async::connect(path));
    EXPECT_TRUE(run(io, Protocol_async::rpc(c, P::In::Login{"test"})).ok());
    return c;
  }

  P::message_id send(const Protocol_async::connection& c, const std::string& queue, const std::string& payload,
                     const std::string& reply_queue = "replies") {
    auto r = run(io, Protocol_async::rpc(c, P::In::Send{queue, {payload, P::Message::Request{reply_queue}}}));
    EXPECT_TRUE(r.ok());
    auto id = P::message_id_opt_of_rpc(Jsonrpc::of_string(r.value()));
    EXPECT_TRUE(id.has_value());
    return *id;
  }

  void create(const Protocol_async::connection& c, const std::string& queue) {
    EXPECT_TRUE(run(io, Protocol_async::rpc(c, P::In::CreatePersistent{queue})).ok());
  }

  Protocol_async::Server::handle listen(Protocol_async::Server::process_fn f, Protocol_async::Settings s = fast()) {
    auto r = run(io, Protocol_async::Server::listen(std::move(f), path, "svc", s));
    EXPECT_TRUE(r.ok());
    return r.value();
  }

  std::vector<std::string> reply_payloads() {
    std::vector<std::string> out;
    for (const auto& [id, m] : broker->pending("replies")) out.push_back(m.payload);
    return out;
  }

  // The requests the broker served to the connections logged in with the server's token.
  std::vector<P::In::t> server_requests() {
    std::string token = std::to_string(::getpid());
    std::vector<P::In::t> out;
    for (const auto& s : broker->served())
      if (s.request && ((s.token && *s.token == token) || std::holds_alternative<P::In::Login>(*s.request)) &&
          !(std::holds_alternative<P::In::Login>(*s.request) && std::get<P::In::Login>(*s.request).token != token))
        out.push_back(*s.request);
    return out;
  }

  asio::io_context io;
  quebus_test::TempDir dir;
  std::string path = dir.file("sock");
  std::function<void(const Quebus_broker::Served&)> after_request;
  std::unique_ptr<Quebus_broker::Broker> broker;
};

TEST_F(Quebus, ServerAnswersAndAcknowledgesInOrder) {
  auto c = raw();
  create(c, "svc");
  create(c, "replies");
  std::vector<P::message_id> ids;
  for (auto p : {"a", "b", "c"}) ids.push_back(send(c, "svc", p));

  std::vector<std::string> seen;
  auto h = listen([&](std::string p) -> asio::awaitable<std::string> {
    seen.push_back(p);
    co_return "re:" + p;
  });
  run(io, until([&] { return server_requests().size() >= 10; }));
  run(io, Protocol_async::Server::shutdown(h));

  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(reply_payloads(), (std::vector<std::string>{"re:a", "re:b", "re:c"}));
  EXPECT_TRUE(broker->pending("svc").empty());

  // Login, create, one transfer with the three messages, then reply and ack for each in turn,
  // then the next transfer from the cursor the first one gave.
  auto reqs = server_requests();
  ASSERT_GE(reqs.size(), 10u);
  std::string token = std::to_string(::getpid());
  EXPECT_EQ(reqs[0], P::In::t(P::In::Login{token}));
  EXPECT_EQ(reqs[1], P::In::t(P::In::CreatePersistent{"svc"}));
  EXPECT_EQ(reqs[2], P::In::t(P::In::Transfer{{std::nullopt, 0.2, {"svc"}}}));
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(reqs[3 + 2 * i],
              P::In::t(P::In::Send{"replies", {"re:" + seen[i], P::Message::Response{ids[i]}}}));
    EXPECT_EQ(reqs[4 + 2 * i], P::In::t(P::In::Ack{ids[i]}));
  }
  EXPECT_EQ(reqs[9], P::In::t(P::In::Transfer{{std::to_string(ids[2].number), 0.2, {"svc"}}}));
}

TEST_F(Quebus, ThrowingProcessorRepliesWithItsErrorText) {
  auto c = raw();
  create(c, "svc");
  create(c, "replies");
  send(c, "svc", "bad");
  send(c, "svc", "good");
  auto h = listen([](std::string p) -> asio::awaitable<std::string> {
    if (p == "bad") throw std::runtime_error("boom");
    co_return "re:" + p;
  });
  run(io, until([&] { return broker->pending("replies").size() == 2 && broker->pending("svc").empty(); }));
  EXPECT_EQ(reply_payloads(), (std::vector<std::string>{
                                  Quebus_core::failure_text(std::make_exception_ptr(std::runtime_error("boom"))),
                                  "re:good"}));
  EXPECT_TRUE(broker->pending("svc").empty());
  // A message that is a reply is acknowledged without an answer; the server goes on.
  auto id = send(c, "svc", "x");
  auto r = run(io, Protocol_async::rpc(c, P::In::Send{"svc", {"late", P::Message::Response{id}}}));
  EXPECT_TRUE(r.ok());
  run(io, until([&] { return broker->pending("svc").empty() && broker->pending("replies").size() == 3; }));
  run(io, Protocol_async::Server::shutdown(h));
}

TEST_F(Quebus, ShutdownEndsAHeldPoll) {
  auto h = listen(echo, {std::chrono::milliseconds(20), 3600.0});
  run(io, until([&] { return broker->held_polls() == 1; }));
  run(io, Protocol_async::Server::shutdown(h));  // would hang for an hour if it waited for the poll
  run(io, until([&] { return broker->open_connections() == 0; }));
}

TEST_F(Quebus, ServerSurvivesABrokerRestart) {
  auto c = raw();
  create(c, "replies");
  auto h = listen(echo);
  send(c, "svc", "one");
  run(io, until([&] { return reply_payloads().size() == 1 && broker->pending("svc").empty(); }));
  size_t served_before = broker->served().size();

  broker->stop();
  broker->start();  // the queues and the message counter are kept
  c = raw();
  auto id = send(c, "svc", "two");
  run(io, until([&] { return reply_payloads().size() == 2; }));
  run(io, Protocol_async::Server::shutdown(h));

  EXPECT_EQ(reply_payloads(), (std::vector<std::string>{"re:one", "re:two"}));
  std::string token = std::to_string(::getpid());
  auto logins = broker->logins();
  EXPECT_EQ(std::count(logins.begin(), logins.end(), token), 2);
  // After the restart: login with the same token, no new creation, and a transfer from the
  // cursor that "one" had left (so "one" is not served again).
  std::vector<P::In::t> after;
  for (size_t i = served_before; i < broker->served().size(); ++i) {
    const auto& s = broker->served()[i];
    if (s.request && ((s.token && *s.token == token) || s.request == P::In::t(P::In::Login{token})))
      after.push_back(*s.request);
  }
  ASSERT_GE(after.size(), 2u);
  EXPECT_EQ(after[0], P::In::t(P::In::Login{token}));
  auto* t = std::get_if<P::In::Transfer>(&after[1]);
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(t->transfer.from.has_value());
  EXPECT_LT(std::stoll(*t->transfer.from), id.number);
  for (const auto& r : after) EXPECT_FALSE(std::holds_alternative<P::In::CreatePersistent>(r));
}

TEST_F(Quebus, ShutdownWhileTheBrokerIsDown) {
  for (auto pause : {std::chrono::milliseconds(5), std::chrono::milliseconds(3600 * 1000)}) {
    SCOPED_TRACE(pause.count());
    if (!broker->running()) broker->start();
    auto h = listen(echo, {pause, 3600.0});
    run(io, until([&] { return broker->held_polls() == 1; }));
    broker->stop();
    run(io, until([&] { return broker->open_connections() == 0; }));
    run(io, Protocol_async::Server::shutdown(h));
  }
}

TEST_F(Quebus, ListenWaitsForTheBroker) {
  broker->stop();
  std::optional<Quebus_core::result<Protocol_async::Server::handle>> listened;
  quebus_test::spawn(io, Protocol_async::Server::listen(echo, path, "svc", fast()), &listened);
  // Several connect attempts find no socket and listen keeps waiting.
  run(io, quebus_test::for_a_while(100ms));
  EXPECT_FALSE(listened.has_value());
  broker->start();
  run(io, until([&] { return listened.has_value(); }));
  ASSERT_TRUE(listened->ok());
  run(io, Protocol_async::Server::shutdown(listened->value()));
}

// ---------------------------------------------------------------------------------------------
// The promise-based client

TEST_F(Quebus, ClientRoundTrip) {
  auto h = listen(echo);
  auto cr = run(io, Protocol_async::Client::connect(path, fast()));
  ASSERT_TRUE(cr.ok());
  auto client = cr.value();
  EXPECT_EQ(Protocol_async::Client::reply_queue_name(client), Protocol_async::whoami());
  for (auto body : {"one", "two"}) {
    auto r = run(io, Protocol_async::Client::rpc(client, "svc", std::nullopt, body));
    ASSERT_TRUE(r.ok()) << Quebus_core::pp_error(r.err());
    EXPECT_EQ(r.value(), std::string("re:") + body);
  }
  EXPECT_EQ(Protocol_async::Client::waiting_calls(client), 0u);

  auto names = run(io, Protocol_async::Client::list(client, ""));
  ASSERT_TRUE(names.ok());
  EXPECT_NE(std::find(names.value().begin(), names.value().end(), "svc"), names.value().end());
  auto d = run(io, Protocol_async::Client::diagnostics(client));
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d.value().transient_queues.size(), 1u);

  run(io, Protocol_async::Server::shutdown(h));
  Protocol_async::Client::disconnect(client);
}

TEST_F(Quebus, ClientTimesOutOnAnUnservedQueue) {
  auto client = run(io, Protocol_async::Client::connect(path, fast())).value();
  auto r = run(io, Protocol_async::Client::rpc(client, "nobody", 50ms, "hello"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(std::holds_alternative<Quebus_core::Timeout>(r.err()));
  EXPECT_EQ(Protocol_async::Client::waiting_calls(client), 1u);  // the call stays registered
  EXPECT_EQ(broker->pending("nobody").size(), 1u);              // its request was sent
  Protocol_async::Client::disconnect(client);
}

TEST_F(Quebus, ClientWakesTheNewCallWhenAMessageIdIsSeenAgain) {
  auto client = run(io, Protocol_async::Client::connect(path, fast())).value();
  auto first = run(io, Protocol_async::Client::rpc(client, "svc", 50ms, "first"));
  ASSERT_FALSE(first.ok());  // timed out; its id stays registered

  // The broker comes back without its state and numbers its messages from the start again, so
  // the next call's request gets the id of the timed-out one.
  broker->stop();
  Quebus_broker::Options o;
  o.socket_path = path;
  broker = std::make_unique<Quebus_broker::Broker>(io.get_executor(), o);
  broker->start();
  auto c = raw();
  create(c, Protocol_async::Client::reply_queue_name(client));
  auto h = listen(echo);
  // The time-out only bounds the failure: the reply must wake this call.
  auto r = run(io, Protocol_async::Client::rpc(client, "svc", 5s, "second"));
  ASSERT_TRUE(r.ok()) << Quebus_core::pp_error(r.err());
  EXPECT_EQ(r.value(), "re:second");
  Protocol_async::Client::disconnect(client);
  run(io, Protocol_async::Server::shutdown(h));
}

TEST_F(Quebus, ClientReportsADeletedQueue) {
  // Someone removes the queue between the client's creation of it and its send.
  after_request = [this](const Quebus_broker::Served& s) {
    if (s.request == P::In::t(P::In::CreatePersistent{"doomed"})) broker->destroy_queue("doomed");
  };
  auto client = run(io, Protocol_async::Client::connect(path, fast())).value();
  auto r = run(io, Protocol_async::Client::rpc(client, "doomed", std::nullopt, "hello"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Protocol_async::Client::pp_error(r.err()), "The queue doomed has been deleted");
  Protocol_async::Client::disconnect(client);
}

TEST_F(Quebus, ClientRetriesItsSendWhileTheBrokerRestarts) {
  auto h = listen(echo);
  auto client = run(io, Protocol_async::Client::connect(path, fast())).value();
  broker->stop();
  std::optional<Quebus_core::result<std::string>> r;
  quebus_test::spawn(io, Protocol_async::Client::rpc(client, "svc", std::nullopt, "again"), &r);
  run(io, quebus_test::for_a_while(30ms));
  broker->start();
  run(io, until([&] { return r.has_value(); }));
  ASSERT_TRUE(r->ok()) << Quebus_core::pp_error(r->err());
  EXPECT_EQ(r->value(), "re:again");
  Protocol_async::Client::disconnect(client);
  run(io, Protocol_async::Server::shutdown(h));
}

}  // namespace
