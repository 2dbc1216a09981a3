// URI connections: file and http endpoints, the refusals, redaction of passwords.
#include "service/open_uri.hpp"

#include <sys/socket.h>
#include <gtest/gtest.h>

#include <boost/system/system_error.hpp>

#include "failure_of.hpp"
#include "http_peer.hpp"
#include "rpc/rpc.hpp"

namespace {

// A peer's handler: what it read before the end of the stream. It waits at most
// 10 s for that end, so a descriptor the client left open shows as
// "<still open>". (Checking the client's descriptor number instead races with
// the peer's accept, which may be given that very number once it is closed.)
std::string read_to_end(int fd) {
  timeval limit{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string got;
  char buf[16];
  for (int reads = 0; reads < 64; ++reads) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return got;
    if (n < 0) break;
    got.append(buf, n);
  }
  return got + "<still open>";
}

// Connects through the URI, sends a word and gives what the peer read.
std::string say_hello(const std::string& uri, int listener) {
  http_peer::Peer peer(listener, read_to_end);
  Open_uri::with_open_uri(uri, [&](int fd) { ::write(fd, "hello", 5); });
  return peer.result();
}

TEST(OpenUri, FileUrisNameUnixSocketsWithTheirQuery) {
  http_peer::TempDir dir;
  for (std::string name : {"sock", "sock?q"}) {
    SCOPED_TRACE(name);
    int listener = http_peer::listen_unix(dir.file(name));
    std::string uri = "file://" + dir.file("sock");
    if (name == "sock?q") uri += "?q";
    EXPECT_EQ(say_hello(uri, listener), "hello");
    ::close(listener);
  }
}

TEST(OpenUri, HttpUrisNameTcpPorts) {
  unsigned port = 0;
  int listener = http_peer::listen_tcp(&port);
  EXPECT_EQ(say_hello("http://127.0.0.1:" + std::to_string(port) + "/x", listener), "hello");
  ::close(listener);
}

TEST(OpenUri, Refusals) {
  struct Case {
    std::string uri;
    std::string text;
  };
  std::vector<Case> cases = {
      {"/var/run/quebus/sock", "Failed to parse URI: /var/run/quebus/sock"},
      {"https://host/", "Unsupported URI scheme: https"},
      {"http:///path", "Failed to parse host and port from URI: http:///path"},
      {"http:/path", "Failed to parse host and port from URI: http:/path"},
      {"http://u:secret@host:99999/", "Failed to parse host and port from URI: http://u:xxxx@host:99999/"},
      {"http://u:sec ret@host/", "Failed to parse URI: http://u:xxxx@host/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    bool ran = false;
    EXPECT_EQ(failure_of([&] { Open_uri::with_open_uri(c.uri, [&](int) { ran = true; }); }), c.text);
    EXPECT_FALSE(ran);
  }
}

TEST(OpenUri, ConnectFailuresAreSystemErrorsWithoutThePassword) {
  http_peer::TempDir dir;
  try {
    Open_uri::with_open_uri("file://" + dir.file("missing"), [](int) {});
    ADD_FAILURE() << "connected to nothing";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::system::errc::no_such_file_or_directory);
  }
  unsigned port = 0;
  ::close(http_peer::listen_tcp(&port));  // a port nobody listens on now
  std::string text = failure_of(
      [&] { Open_uri::with_open_uri("http://u:secret@127.0.0.1:" + std::to_string(port) + "/", [](int) {}); });
  EXPECT_NE(text.find("127.0.0.1"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
}

TEST(OpenUri, TheFunctionsFailurePassesAfterTheClose) {
  http_peer::TempDir dir;
  int listener = http_peer::listen_unix(dir.file("s"));
  http_peer::Peer peer(listener, read_to_end);
  EXPECT_THROW(Open_uri::with_open_uri("file://" + dir.file("s"), [](int) { throw std::runtime_error("inner"); }),
               std::runtime_error);
  EXPECT_EQ(peer.result(), "");  // the client's end was closed
  ::close(listener);
}

TEST(OpenUri, Redact) {
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"http://bob:pa:ss@h:1/p?q", "http://bob:xxxx@h:1/p?q"},
           {"http://bob@h/", "http://bob@h/"},
           {"http://h/a@b", "http://h/a@b"},
           {"file:///tmp/s", "file:///tmp/s"},
           {"http://u:p w@h/", "http://u:xxxx@h/"},
           {"not a uri", "not a uri"},
       }) {
    EXPECT_EQ(Open_uri::redact(in), out) << in;
  }
}

}  // namespace
