// Internal to the quebus library: the event-loop connection and the pieces the server and the
// client share.
#pragma once

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "quebus/protocol_async.hpp"
#include "stdext/logs.hpp"

namespace Protocol_async {

class Connection {
 public:
  explicit Connection(const boost::asio::any_io_executor& ex) : socket(ex) {}
  void close() noexcept {
    boost::system::error_code ignored;
    socket.close(ignored);
  }

  boost::asio::local::stream_protocol::socket socket;
  boost::beast::flat_buffer buffer;
};

namespace detail {

// The log source of the quebus components.
const Logs::Src& log();

// One connection attempt (no retry); throws boost::system::system_error.
boost::asio::awaitable<void> connect_once(const connection& c, const std::string& path);
// Whether a failed connect is one to retry after the pause.
bool retry_connect(const boost::system::error_code& ec);

// The printed text of the current exception (call inside a catch block).
std::string current_failure();

}  // namespace detail

}  // namespace Protocol_async
