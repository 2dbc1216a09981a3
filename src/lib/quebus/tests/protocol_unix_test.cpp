// The blocking quebus client against the stand-in broker, which runs with the event-loop queue
// server on an io_context in a thread of its own; the test thread plays the blocking caller.
// Call time-outs run on a scheduler with a hand-moved clock.
#include "quebus/protocol_unix.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "broker_thread.hpp"
#include "loop.hpp"
#include "quebus/fd_stream.hpp"
#include "quebus/protocol_async.hpp"
#include "rpc/jsonrpc.hpp"

namespace asio = boost::asio;
namespace P = Quebus_core::Protocol;
namespace U = Quebus_unix::Protocol_unix;
namespace S = Quebus_unix::Protocol_unix_scheduler;
using namespace std::chrono_literals;

namespace {

// Waits (polling) until pred() holds; a hang guard, not a timing assertion.
void poll_until(const std::function<bool()>& pred) {
    auto deadline = std::chrono::steady_clock::now() + quebus_test::hang_limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("condition never held (hang guard)");
        std::this_thread::sleep_for(1ms);
    }
}

template <class T>
T ready(std::future<T>& f) {
  if (f.wait_for(quebus_test::hang_limit) != std::future_status::ready)
    throw std::runtime_error("call never returned (hang guard)");
  return f.get();
}

struct StillClock {
  std::atomic<int64_t> ns{1'000'000'000'000'000'000};
  S::Clock clock() {
    return S::Clock{[this] { return ns.load(); }, [this] { return ns.load(); }};
  }
};

asio::awaitable<std::string> unix_echo(std::string payload) { co_return "re:" + payload; }

// co_spawn's future needs a default-constructible value.
template <class T>
asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> a) {
  T value = co_await std::move(a);
  co_return std::optional<T>(std::move(value));
}

class Blocking : public ::testing::Test, protected Quebus_broker::Broker_thread {
 protected:
  Blocking() {
    Quebus_broker::Options o;
    o.socket_path = path;
    o.after_request = [this](const Quebus_broker::Served& s) {
      if (after_request) after_request(s);
    };
    start_broker(o);
  }
  ~Blocking() override {
    for (auto& c : clients) U::close(c);
    for (auto& h : servers) asio::co_spawn(io, Protocol_async::Server::shutdown(h), asio::use_future).get();
    stop_thread();
  }

  U::client client() {
    auto c = U::create(path, settings);
    EXPECT_TRUE(c.ok());
    clients.push_back(c.value());
    return c.value();
  }

  void serve(const std::string& queue) {
    auto h =
        asio::co_spawn(
            io, optional_of(Protocol_async::Server::listen(unix_echo, path, queue, {20ms, 0.2})),
            asio::use_future)
            .get();
    ASSERT_TRUE(h && h->ok());
    servers.push_back(h->value());
  }

  std::vector<P::In::t> requests_of(const std::string& token) {
    return on_io([&] {
      std::vector<P::In::t> out;
      for (const auto& s : broker->served())
        if (s.request && ((s.token && *s.token == token) || s.request == P::In::t(P::In::Login{token})))
          out.push_back(*s.request);
      return out;
    });
  }

  size_t pending(const std::string& queue) {
    return on_io([&] { return broker->pending(queue).size(); });
  }

  quebus_test::TempDir dir;
  std::string path = dir.file("sock");
  std::function<void(const Quebus_broker::Served&)> after_request;
  StillClock clock;
  S::Scheduler sched{clock.clock()};
  U::Settings settings{20ms, 20ms, 0.2, &sched};
  std::vector<U::client> clients;
  std::vector<Protocol_async::Server::handle> servers;
};

TEST_F(Blocking, RoundTripThroughAServedQueue) {
  serve("svc");
  auto c = client();
  auto r = U::rpc(c, "svc", std::nullopt, "ping");
  ASSERT_TRUE(r.ok()) << U::pp_error(r.err());
  EXPECT_EQ(r.value(), "re:ping");
  EXPECT_EQ(U::waiting_calls(c), 0u);

  // Login on both connections with the identity, the reply queue under that name, then the
  // call: create the destination, send with the reply queue as return address.
  std::string token = U::whoami();
  EXPECT_EQ(U::reply_queue_name(c), token);
  auto reqs = requests_of(token);
  ASSERT_GE(reqs.size(), 5u);
  EXPECT_EQ(reqs[0], P::In::t(P::In::Login{token}));
  EXPECT_EQ(reqs[1], P::In::t(P::In::Login{token}));
  EXPECT_EQ(reqs[2], P::In::t(P::In::CreateTransient{token}));
  EXPECT_NE(std::find(reqs.begin(), reqs.end(), P::In::t(P::In::Send{"svc", {"ping", P::Message::Request{token}}})),
            reqs.end());
  EXPECT_EQ(pending(token), 0u);  // the reply was acknowledged

  // After a disconnect the event thread reconnects and the next call goes through.
  U::disconnect(c);
  U::disconnect(c);
  r = U::rpc(c, "svc", std::nullopt, "again");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), "re:again");

  auto names = U::list(c, "sv");
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(names.value(), (P::Out::queue_list{"svc"}));
  EXPECT_TRUE(U::destroy(c, "svc").ok());
  EXPECT_FALSE(on_io([&] { return broker->has_queue("svc"); }));
}

TEST_F(Blocking, TimeOutWithoutReplyAndALateReplyIsAcknowledged) {
  auto c = client();
  auto call = std::async(std::launch::async, [&] { return U::rpc(c, "quiet", 2, "anyone?"); });
  poll_until([&] { return pending("quiet") == 1; });
  EXPECT_EQ(sched.make(), (S::dump{{2, "rpc"}}));
  clock.ns += 1'000'000'000;  // one second: not yet
  sched.process_expired();
  EXPECT_EQ(call.wait_for(0s), std::future_status::timeout);
  clock.ns += 1'000'000'000;
  sched.process_expired();
  auto r = ready(call);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(U::pp_error(r.err()), "Timeout");
  EXPECT_EQ(U::waiting_calls(c), 1u);  // stays registered for the late reply

  serve("quiet");
  poll_until([&] { return pending("quiet") == 0 && pending(U::reply_queue_name(c)) == 0; });
}

TEST_F(Blocking, AReplyIsNeverReplacedByALateTimeOut) {
  U::Ivar<Quebus_core::result<std::string>> cell;
  EXPECT_TRUE(cell.fill(std::string("reply")));
  EXPECT_FALSE(cell.fill(Quebus_core::Timeout{}));
  EXPECT_EQ(cell.read().value(), "reply");

  serve("svc");
  auto c = client();
  auto r = U::rpc(c, "svc", 5, "quick");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), "re:quick");
  EXPECT_TRUE(sched.make().empty());  // the timer was cancelled
}

TEST_F(Blocking, AMessageIdSeenAgainWakesTheNewCallNotTheTimedOutOne) {
  // A call times out on an unserved queue; its id stays registered.
  auto c = client();
  auto call = std::async(std::launch::async, [&] { return U::rpc(c, "q", 1, "first"); });
  poll_until([&] { return pending("q") == 1; });
  clock.ns += 1'000'000'000;
  sched.process_expired();
  ASSERT_FALSE(ready(call).ok());

  // The broker comes back without its state and numbers its messages from the start again, so
  // the next call's request gets the id of the timed-out one.
  on_io([&] {
    Quebus_broker::Options o;
    o.socket_path = path;
    broker = std::make_unique<Quebus_broker::Broker>(io.get_executor(), o);
    broker->start();
  });
  U::connection raw = U::IO::connect(path, 20ms);
  ASSERT_TRUE(U::do_rpc(raw, P::In::Login{"test"}).ok());
  ASSERT_TRUE(U::do_rpc(raw, P::In::CreatePersistent{U::reply_queue_name(c)}).ok());
  serve("q");
  call = std::async(std::launch::async, [&] { return U::rpc(c, "q", 1, "second"); });
  if (call.wait_for(quebus_test::hang_limit) != std::future_status::ready) {
    clock.ns += 1'000'000'000;  // ends the call that never got its reply
    sched.process_expired();
  }
  auto r = ready(call);
  ASSERT_TRUE(r.ok()) << U::pp_error(r.err());
  EXPECT_EQ(r.value(), "re:second");
  U::IO::disconnect(raw);
}

TEST_F(Blocking, QueueDeletedIsReturnedAtOnce) {
  after_request = [this](const Quebus_broker::Served& s) {
    if (s.request == P::In::t(P::In::CreatePersistent{"gone"})) broker->destroy_queue("gone");
  };
  auto c = client();
  auto r = U::rpc(c, "gone", 30, "hello");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(U::pp_error(r.err()), "The queue gone has been deleted");
  EXPECT_EQ(U::waiting_calls(c), 0u);
  EXPECT_TRUE(sched.make().empty());
}

TEST_F(Blocking, BrokerRestartDuringACallAndACallWhileItIsDown) {
  auto c = client();
  auto call = std::async(std::launch::async, [&] { return U::rpc(c, "svc", std::nullopt, "one"); });
  poll_until([&] { return pending("svc") == 1; });
  on_io([&] {
    broker->stop();
    broker->start();  // state kept, as after a restart
  });
  serve("svc");
  auto r = ready(call);
  ASSERT_TRUE(r.ok()) << U::pp_error(r.err());
  EXPECT_EQ(r.value(), "re:one");

  // Down while a call is made: its sends are retried until the broker is back.
  on_io([&] { broker->stop(); });
  call = std::async(std::launch::async, [&] { return U::rpc(c, "svc", std::nullopt, "two"); });
  on_io([&] { broker->start(); });
  r = ready(call);
  ASSERT_TRUE(r.ok()) << U::pp_error(r.err());
  EXPECT_EQ(r.value(), "re:two");

  auto logins = on_io([&] { return broker->logins(); });
  EXPECT_GE(std::count(logins.begin(), logins.end(), U::whoami()), 4);
}

TEST_F(Blocking, AReplyWithNoWaiterIsReportedAndLeftUnacknowledged) {
  serve("svc");
  auto c = client();
  // A raw connection of the test's own sends a reply nobody waits for.
  U::connection raw = U::IO::connect(path, 20ms);
  ASSERT_TRUE(U::do_rpc(raw, P::In::Login{"test"}).ok());
  testing::internal::CaptureStderr();
  ASSERT_TRUE(U::do_rpc(raw, P::In::Send{U::reply_queue_name(c), {"stray", P::Message::Response{{"q", 5}}}}).ok());
  // The event thread handles messages in order: once this reply is in, the stray one was seen.
  auto r = U::rpc(c, "svc", std::nullopt, "x");
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok());
  EXPECT_NE(err.find("no wakener for id q,5\n"), std::string::npos) << err;
  auto left = on_io([&] { return broker->pending(U::reply_queue_name(c)); });
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].second.payload, "stray");
  U::IO::disconnect(raw);
  U::IO::disconnect(raw);
}

TEST_F(Blocking, ConnectFailsAtOnceOnOtherErrors) {
  // A path that is not a socket: ECONNREFUSED would be retried; ENOTDIR is not.
  EXPECT_THROW(U::IO::connect(dir.file("sock/under"), 20ms), boost::system::system_error);
}

TEST_F(Blocking, OneClientPerProcess) {
  U::Settings slow = settings;
  slow.retry_pause = 1s;  // this client outlives the test's broker
  slow.scheduler = nullptr;
  auto a = U::connect(path, slow);
  ASSERT_TRUE(a.ok());
  auto b = U::connect("/nonexistent/elsewhere", slow);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a.value(), b.value());
}

std::string blocking_processor(const std::string& payload) {
  if (payload == "bad") throw std::runtime_error("boom");
  return "bs:" + payload;
}

TEST_F(Blocking, BlockingServerAnswersAndAcknowledges) {
  U::Settings server_settings = settings;
  server_settings.retry_pause = 200ms;  // its thread outlives the test's broker
  ASSERT_TRUE(U::Server::listen(blocking_processor, path, "bsvc", server_settings).ok());
  EXPECT_TRUE(on_io([&] { return broker->has_queue("bsvc"); }));

  auto c = client();
  std::vector<std::future<U::result<std::string>>> calls;
  for (std::string p : {"a", "b", "c"})
    calls.push_back(std::async(std::launch::async, [&, p] { return U::rpc(c, "bsvc", std::nullopt, p); }));
  for (std::string p : {"a", "b", "c"}) {
    auto r = ready(calls[p[0] - 'a']);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), "bs:" + p);
  }
  auto bad = U::rpc(c, "bsvc", std::nullopt, "bad");
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(bad.value(), Quebus_core::failure_text(std::make_exception_ptr(std::runtime_error("boom"))));

  // A message that is a reply is acknowledged without an answer.
  U::connection raw = U::IO::connect(path, 20ms);
  ASSERT_TRUE(U::do_rpc(raw, P::In::Login{"test"}).ok());
  ASSERT_TRUE(U::do_rpc(raw, P::In::Send{"bsvc", {"late", P::Message::Response{{"elsewhere", 1}}}}).ok());
  poll_until([&] { return pending("bsvc") == 0; });
  EXPECT_EQ(pending("elsewhere"), 0u);

  EXPECT_THROW(U::Server::shutdown(), Rpc::Failure);
}

TEST(FdStream, WritesToAVanishedPeerFailWithoutSignal) {
  ::signal(SIGPIPE, SIG_DFL);  // the process would die on SIGPIPE
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ::close(sv[1]);
  Fd_stream::Socket s(sv[0], true);
  boost::system::error_code ec;
  EXPECT_FALSE(s.write_all("hello", 5, ec));
  EXPECT_EQ(ec, boost::system::errc::broken_pipe);

  // Closing shuts down: reads and writes then fail.
  s.close();
  char buf[4];
  EXPECT_EQ(s.read_some(buf, sizeof buf, ec), 0u);
  EXPECT_TRUE(ec);
}

}  // namespace
