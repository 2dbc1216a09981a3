/*
 * Opens Unix-domain stream connections to the quebus broker and runs one HTTP request and reply
 * over them as Asio coroutines. connect retries for as long as the broker's socket is missing or
 * refusing, and rpc writes a request, then reads the reply head and body through the same
 * connection buffer. Any failed read closes the connection, so the next exchange never starts in
 * the middle of an old reply.
 */
#include "quebus/protocol_async.hpp"

#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>
#include <fstream>

#include "quebus/async_connection.hpp"
#include "quebus/exchange.hpp"

namespace Protocol_async {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace detail {

// The function-local static is built on first use and shared by every later log call.
const Logs::Src& log() {
  static const Logs::Src src("quebus", "quebus broker client and queue server");
  return src;
}

// Closes an already open socket first, so the same Connection can be connected again; a failed
// connect closes the socket before it throws.
asio::awaitable<void> connect_once(const connection& c, const std::string& path) {
  asio::local::stream_protocol::endpoint ep(path);
  error_code ec;
  if (c->socket.is_open()) c->close();
  c->socket.open(asio::local::stream_protocol(), ec);
  if (ec) throw boost::system::system_error(ec, "socket");
  co_await c->socket.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    c->close();
    throw boost::system::system_error(ec, "connect " + path);
  }
}

// These errors mean the broker is not up yet (no socket file, refused, aborted) and are retried;
// any other error ends connect.
bool retry_connect(const error_code& ec) {
  return ec == boost::system::errc::no_such_file_or_directory || ec == boost::system::errc::connection_refused ||
         ec == boost::system::errc::connection_aborted;
}

std::string current_failure() { return Quebus_core::log_text(std::current_exception()); }

}  // namespace detail

// Takes the first NUL-terminated argument, strips the directory and appends the pid, e.g.
// "/usr/bin/qs" with pid 42 gives "qs:42"; an unreadable file gives ":42".
std::string whoami() {
  std::string name;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::getline(in, name, '\0');
  if (auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  return name + ":" + std::to_string(::getpid());
}

// Each attempt uses a fresh Connection, and retry_pause is waited between attempts with no limit
// on their number.
asio::awaitable<connection> connect(std::string path, duration retry_pause) {
  auto ex = co_await asio::this_coro::executor;
  bool waiting = false;
  for (;;) {
    auto c = std::make_shared<Connection>(ex);
    try {
      co_await detail::connect_once(c, path);
      co_return c;
    } catch (const boost::system::system_error& e) {
      if (!detail::retry_connect(e.code())) throw;
      // One warning when the wait for the broker starts; each further attempt at debug level.
      if (!waiting)
        detail::log().warn("%s; waiting for the quebus broker", e.what());
      else
        detail::log().debug("%s; trying again", e.what());
      waiting = true;
    }
    asio::steady_timer pause(ex, retry_pause);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

void disconnect(const connection& c) {
  if (c) c->close();
}

asio::awaitable<result<std::string>> rpc(connection c, Quebus_core::Protocol::In::t request) {
  namespace X = Quebus_core::Connection;
  X::request req = X::make_request(request);
  co_await http::async_write(c->socket, req, asio::use_awaitable);
  X::response_parser p;
  X::prepare(p);
  error_code ec;
  co_await http::async_read_header(c->socket, c->buffer, p, asio::redirect_error(asio::use_awaitable, ec));
  // A reply that could not be read leaves the stream at an unknown place: close it, so that no
  // later exchange reads the rest of this reply as its own.
  if (ec) {
    c->close();
    co_return X::on_head_failure(ec);
  }
  // Any status other than 200 is reported and turned into Unsuccessful_response, not into an
  // exception.
  if (p.get().result_int() != 200) {
    X::report_status(p.get().base());
    // Read and drop the body so the next exchange starts at the next reply.
    co_await http::async_read(c->socket, c->buffer, p, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) c->close();
    co_return Quebus_core::Unsuccessful_response{};
  }
  co_await http::async_read(c->socket, c->buffer, p, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    c->close();
    co_return X::on_body_failure(ec);
  }
  co_return std::move(p.get().body());
}

}  // namespace Protocol_async
