// Service servers: the XML-RPC server on a Unix socket, met by raw clients that send exact
// bytes and by the HTTP transport of Qelp_client; the JSON-RPC queue server against the
// in-process stand-in broker; the choice between them.
#include "service/qelp_service_servers.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "broker_thread.hpp"
#include "http_peer.hpp"
#include "rpc/errors.hpp"
#include "rpc/jsonrpc.hpp"
#include "rpc/xmlrpc.hpp"
#include "service/qelp_client.hpp"
#include "service/qelp_service.hpp"
#include "sink_capture.hpp"
#include "stdext/settings.hpp"
#include "stdext/unixext.hpp"

namespace asio = boost::asio;
namespace Q = Qelp_service;
namespace U = Quebus_unix::Protocol_unix;
using namespace std::chrono_literals;

namespace {

constexpr auto hang_limit = 20s;

const Rpc::call the_call = Rpc::make_call("echo", {Rpc::Value::String("x"), Rpc::Value::Bool(true)});

// Answers "echo" with its first parameter, fails on "fail".
Rpc::response echo(const Rpc::call& c) {
  if (c.name == "fail") throw Rpc::Failure("handler broke");
  return Rpc::success(c.params.empty() ? Rpc::Value::String("") : c.params[0]);
}

std::string post(const std::string& body, const std::string& target = "/anything") {
  return "POST " + target + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string ok_answer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nuser-agent: " + Q::settings().service_name +
         "\r\ncontent-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

int connect_unix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("cannot connect to " + path);
  timeval tv{static_cast<time_t>(hang_limit.count()), 0};  // hang guard
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Everything the server sends until it closes the connection.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A connection closed with our bytes unread is reset rather than ended.
    if (n < 0 && errno == ECONNRESET) return out;
    if (n < 0) throw std::runtime_error("read failed (hang guard?)");
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Sends the bytes, ends the sending side when asked, and gives the whole answer.
std::string talk(const std::string& path, const std::string& bytes, bool end_input = true) {
  int fd = connect_unix(path);
  try {
    Posix_http_io::write_fd(fd, bytes);
  } catch (const boost::system::system_error& e) {
    // A server that closes the connection before reading the request ends the write with a
    // broken pipe; what it sent before closing is still read below.
    if (e.code() != boost::system::errc::broken_pipe) throw;
  }
  if (end_input) ::shutdown(fd, SHUT_WR);
  std::string out = read_all(fd);
  ::close(fd);
  return out;
}

bool logged(Sink_capture& sink, const std::string& text) {
  for (const auto& m : sink.messages())
    if (m.find(text) != std::string::npos) return true;
  return false;
}

class Use_switch {
 public:
  explicit Use_switch(bool on) : saved_(Settings::use_switch()) { Settings::set_use_switch(on); }
  ~Use_switch() { Settings::set_use_switch(saved_); }

 private:
  bool saved_;
};

// A socket server running serve_forever on a thread of its own; the listener's shutdown ends it.
class Running {
 public:
  explicit Running(Q::Server s) : server_(std::move(s)) {
    done_ = std::async(std::launch::async, [this] {
      try {
        Q::serve_forever(server_);
      } catch (const Unixext::Unix_error& e) {
        return std::string(e.what());
      }
    });
  }
  ~Running() { stop(); }
  // Ends the accept loop and gives the error it ended with.
  std::string stop() {
    if (!done_.valid()) return {};
    std::get<Q::Socket>(server_).listener->shutdown();
    if (done_.wait_for(hang_limit) != std::future_status::ready) std::abort();
    return done_.get();
  }

 private:
  Q::Server server_;
  std::future<std::string> done_;
};

class SocketServer : public ::testing::Test {
 protected:
  http_peer::TempDir dir;
  std::string path = dir.file("run/svc/rpc.sock");
  Sink_capture sink;
};

TEST_F(SocketServer, XmlRpcCallGetsTheExactAnswerAndOneRequestPerConnection) {
  std::mutex m;
  std::vector<Rpc::call> seen;
  Running r(Q::make_socket_server(path, [&](int fd) {
    Q::default_raw_fn(
        [&](const Rpc::call& c) {
          std::lock_guard lock(m);
          seen.push_back(c);
          return echo(c);
        },
        fd);
  }));
  EXPECT_TRUE(logged(sink, "Listening on " + path));

  // A second request behind the first is never read: one answer, then the connection closes.
  std::string body = Xmlrpc::string_of_call(the_call);
  std::string got = talk(path, post(body) + post(body));
  EXPECT_EQ(got, ok_answer(Xmlrpc::string_of_response(Rpc::success(Rpc::Value::String("x")))));
  std::lock_guard lock(m);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], the_call);
}

TEST_F(SocketServer, TheHttpTransportTalksToIt) {
  Running r(Q::make_socket_server(path, [](int fd) { Q::default_raw_fn(echo, fd); }));
  std::string url = "file://" + path;
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Qelp_client::xml_http_rpc("a", "b", [&] { return url; }, the_call),
              Rpc::success(Rpc::Value::String("x")));
}

TEST_F(SocketServer, RequestsThatGetNoAnswerOr404) {
  Running r(Q::make_socket_server(path, [](int fd) { Q::default_raw_fn(echo, fd); }));
  std::string body = Xmlrpc::string_of_call(the_call);
  struct Case {
    std::string name;
    std::string bytes;
    std::string answer;
    std::string log;  // a line expected in the log
  };
  std::vector<Case> cases = {
      {"GET", "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nuser-agent: " + Q::settings().service_name + "\r\ncontent-length: 0\r\n\r\n", ""},
      {"no content-length", "POST / HTTP/1.1\r\n\r\n" + body, "", "Failed to read content-length"},
      {"nothing sent", "", "", "Failed to read HTTP request"},
      {"input ends inside the head", "POST / HTTP/1.1\r\nContent-Length: 3\r\n", "", "Failed to read HTTP request"},
      {"bad request line", "HELLO\r\n\r\n", "", "Failed to read HTTP request. Got: 'bad request line'"},
      {"bad header", "POST / HTTP/1.1\r\nno colon\r\n\r\n", "", "Failed to read HTTP request. Got: 'bad header line'"},
      {"header too long", "POST / HTTP/1.1\r\nX: " + std::string(Posix_http_io::max_header_bytes, 'a') + "\r\n\r\n",
       "", "Failed to read HTTP request. Got: 'HTTP header longer than"},
      {"length not a number", "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n" + body, "",
       "Connection handler failed: Failure(\"Invalid content-length '1x'\")"},
      {"negative length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "", "Invalid content-length '-1'"},
      {"length over the bound", "POST / HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", "", "is larger than"},
      {"short body", "POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc", "", "Connection handler failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink.clear();
    EXPECT_EQ(talk(path, c.bytes), c.answer);
    // The thread logs before it closes the connection, so the line is there once we saw the end.
    if (!c.log.empty()) {
      EXPECT_TRUE(logged(sink, c.log)) << ::testing::PrintToString(sink.messages());
    }
  }
  // The server still serves.
  EXPECT_EQ(talk(path, post(body)), ok_answer(Xmlrpc::string_of_response(Rpc::success(Rpc::Value::String("x")))));
}

TEST_F(SocketServer, AFailingHandlerOrUnreadableCallIsAnsweredWithTheFailure) {
  Running r(Q::make_socket_server(path, [](int fd) { Q::default_raw_fn(echo, fd); }));
  std::string got = talk(path, post(Xmlrpc::string_of_call(Rpc::make_call("fail", {}))));
  EXPECT_EQ(got, ok_answer(Xmlrpc::string_of_response(
                     Rpc::failure(Rpc::Value::String(Rpc::error_text(Rpc::Failure("handler broke")))))));
  EXPECT_TRUE(logged(sink, "RPC call failed"));

  got = talk(path, post("<not xml-rpc"));
  EXPECT_NE(got.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
  EXPECT_EQ(Xmlrpc::response_of_string(got.substr(got.find("\r\n\r\n") + 4)).success, false);
}

TEST_F(SocketServer, AConnectionHandlerThatThrowsEndsOnlyItsConnection) {
  std::atomic<int> calls{0};
  Running r(Q::make_socket_server(path, [&](int fd) {
    if (calls++ == 0) throw std::runtime_error("first connection broke");
    Q::default_raw_fn(echo, fd);
  }));
  EXPECT_EQ(talk(path, post(Xmlrpc::string_of_call(the_call))), "");
  EXPECT_TRUE(logged(sink, "Connection handler failed: "));
  EXPECT_NE(talk(path, post(Xmlrpc::string_of_call(the_call))), "");
}

TEST_F(SocketServer, ConnectionsAreServedConcurrently) {
  // Each call waits until both are inside the handler: one thread per connection or no answer.
  std::mutex m;
  std::condition_variable cv;
  int inside = 0;
  auto handler = [&](const Rpc::call&) {
    std::unique_lock lock(m);
    ++inside;
    cv.notify_all();
    bool both = cv.wait_for(lock, hang_limit, [&] { return inside >= 2; });
    return Rpc::success(Rpc::Value::Bool(both));
  };
  Running r(Q::make_socket_server(path, [&](int fd) { Q::default_raw_fn(handler, fd); }));
  std::string expected = ok_answer(Xmlrpc::string_of_response(Rpc::success(Rpc::Value::Bool(true))));
  std::string body = Xmlrpc::string_of_call(the_call);
  auto a = std::async(std::launch::async, [&] { return talk(path, post(body), false); });
  auto b = std::async(std::launch::async, [&] { return talk(path, post(body), false); });
  EXPECT_EQ(a.get(), expected);
  EXPECT_EQ(b.get(), expected);
}

TEST_F(SocketServer, AFailingAcceptEndsServing) {
  Running r(Q::make_socket_server(path, [](int) {}));
  EXPECT_NE(r.stop().find("accept("), std::string::npos);
}

TEST_F(SocketServer, StaleSocketReplacedOtherFilesKeptParentsCreated) {
  mode_t old = ::umask(022);
  Q::Server first = Q::make_socket_server(path, [](int) {});
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(Unixext::dirname(path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(dir.file("run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // The first server's socket is left behind; a new server replaces it and is reachable.
  Running r(Q::make_socket_server(path, [](int fd) { Q::default_raw_fn(echo, fd); }));
  EXPECT_NE(talk(path, post(Xmlrpc::string_of_call(the_call))), "");

  std::string file = dir.file("plain");
  std::ofstream(file) << "keep me";
  sink.clear();
  try {
    Q::make_socket_server(file, [](int) {});
    ADD_FAILURE() << "listened in place of a regular file";
  } catch (const Unixext::Unix_error& e) {
    EXPECT_EQ(e.code(), EEXIST);
  }
  EXPECT_TRUE(logged(sink, "Failed to listen on Unix domain socket " + file + ". Raw error was: "));
  std::ifstream in(file);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep me");
}

TEST_F(SocketServer, AccessDeniedExitsWithStatusOne) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  std::string denied = dir.file("locked/sub/rpc.sock");
  ASSERT_EQ(::mkdir(dir.file("locked").c_str(), 0755), 0);
  EXPECT_EXIT(
      {
        // Root passes every permission check: drop to an unprivileged user first.
        if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) std::_Exit(3);
        if (::geteuid() != 0) ::chmod(dir.file("locked").c_str(), 0500);
        Q::make_socket_server(denied, [](int) {});
        std::_Exit(2);
      },
      ::testing::ExitedWithCode(1), "");
}

TEST(ServerChoice, UseSwitchGivesTheQueueAndTouchesNoSocket) {
  http_peer::TempDir dir;
  std::string path = dir.file("rpc.sock");
  {
    Use_switch on(true);
    Q::Server s = Q::make(path, "org.mirn.tavo.svc", std::nullopt, echo);
    ASSERT_TRUE(std::holds_alternative<Q::Queue>(s));
    EXPECT_EQ(std::get<Q::Queue>(s).name, "org.mirn.tavo.svc");
    EXPECT_EQ(std::get<Q::Queue>(s).handler(the_call), echo(the_call));
    EXPECT_FALSE(Unixext::file_exists(path));
  }
  {
    // Without the switch: the default XML-RPC handler over the RPC handler.
    Use_switch off(false);
    Q::Server s = Q::make(path, "org.mirn.tavo.svc", std::nullopt, echo);
    ASSERT_TRUE(std::holds_alternative<Q::Socket>(s));
    Running r(std::move(s));
    EXPECT_EQ(talk(path, post(Xmlrpc::string_of_call(the_call))),
              ok_answer(Xmlrpc::string_of_response(Rpc::success(Rpc::Value::String("x")))));
  }
  {
    // ... or the connection handler given.
    Use_switch off(false);
    Running r(Q::make(path, "q", Q::connection_handler([](int fd) { Posix_http_io::write_fd(fd, "raw"); }), echo));
    EXPECT_EQ(talk(path, ""), "raw");
  }
}

TEST(QueueProcess, AnswersJsonRpcWithVersionOneAndIdZero) {
  // A version 2 call with a text id: the answer is still version 1 with id 0.
  std::string text = R"({"jsonrpc":"2.0","method":"echo","params":["x",true],"id":"abc"})";
  EXPECT_EQ(Q::process(echo, text), Jsonrpc::string_of_response(Rpc::success(Rpc::Value::String("x"))));
  EXPECT_ANY_THROW(Q::process(echo, "not json"));
  EXPECT_THROW(Q::process(echo, Jsonrpc::string_of_call(Rpc::make_call("fail", {}))), Rpc::Failure);
}

// The queue flavour against the stand-in broker on an io_context of its own thread.
class QueueServer : public ::testing::Test, protected Quebus_broker::Broker_thread {
 protected:
  QueueServer() {
    Quebus_broker::Options o;
    o.socket_path = path;
    start_broker(o);
  }
  ~QueueServer() override {
    for (auto& c : clients) U::close(c);
    stop_thread();
  }
  U::client client() {
    auto c = U::create(path, settings);
    EXPECT_TRUE(c.ok());
    clients.push_back(c.value());
    return c.value();
  }

  http_peer::TempDir dir;
  std::string path = dir.file("quebus.sock");
  // The server's threads outlive the test's broker: they retry slowly, without end.
  U::Settings settings{200ms, 200ms, 0.2, nullptr};
  std::vector<U::client> clients;
};

TEST_F(QueueServer, ServesJsonRpcOnTheQueue) {
  std::string queue = std::string(Settings::service_queue_prefix) + "servers-test";
  Use_switch on(true);
  Q::Server s = Q::make(dir.file("unused.sock"), queue, std::nullopt, echo);
  ASSERT_TRUE(Q::listen_queue(std::get<Q::Queue>(s), path, settings).ok());
  EXPECT_TRUE(on_io([&] { return broker->has_queue(queue); }));

  auto c = client();
  auto r = U::rpc(c, queue, std::nullopt, Jsonrpc::string_of_call(the_call));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), Jsonrpc::string_of_response(Rpc::success(Rpc::Value::String("x"))));

  // A failing handler: the queue server answers with the failure's text.
  r = U::rpc(c, queue, std::nullopt, Jsonrpc::string_of_call(Rpc::make_call("fail", {})));
  ASSERT_TRUE(r.ok());
  EXPECT_NE(r.value().find("handler broke"), std::string::npos) << r.value();
}

}  // namespace
