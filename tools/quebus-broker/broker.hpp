// A stand-in quebus broker for tests and demos: the server side of the quebus HTTP protocol on a
// Unix-domain socket, with its state in memory. Not a product broker (no persistence, no access
// control, no limits beyond the HTTP codec's).
//
// It runs on the caller's io_context thread; every member function must be called there.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quebus/protocol.hpp"

namespace Quebus_broker {

// One request the broker received, in the order received.
struct Served {
  int connection = 0;                 // numbered from 1 in accept order
  std::optional<std::string> token;   // the connection's session when the request came
  std::string method;
  std::string target;
  std::optional<Quebus_core::Protocol::In::t> request;  // none when not understood
  unsigned status = 0;  // 0 while held, or when the broker stopped before answering
};

struct Options {
  std::string socket_path;
  // Receives one line per request served (and a few life-cycle lines). None: silent.
  std::function<void(const std::string&)> log;
  // Called once the broker has stopped after a Shutdown request.
  std::function<void()> on_shutdown;
  // A session's transient queues are dropped once no connection has been logged in with its
  // token for this long.
  std::chrono::steady_clock::duration transient_grace = std::chrono::seconds(60);
  // Called after each reply was written, before the connection's next request is read (tests use
  // it to act between two requests of a client).
  std::function<void(const Served&)> after_request;
};

class Broker {
 public:
  Broker(const boost::asio::any_io_executor& ex, Options options);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Listens on the socket path (a stale socket file there is removed first) and serves in the
  // background. Throws boost::system::system_error when it cannot listen.
  void start();
  // Closes the listener and every connection (held long-polls end without reply) and removes
  // the socket file. Queues, messages and the message counter are kept, so a later start()
  // resumes like a broker restarted with its state.
  void stop();
  bool running() const;

  const std::vector<Served>& served() const;
  // Tokens of every Login, in order.
  std::vector<std::string> logins() const;
  // Number of connections open now.
  std::size_t open_connections() const;
  // Unacknowledged messages of a queue (empty when it does not exist).
  std::vector<std::pair<Quebus_core::Protocol::message_id, Quebus_core::Protocol::Message::t>> pending(
      const std::string& queue) const;
  bool has_queue(const std::string& queue) const;
  // Removes a queue as a Destroy request would.
  void destroy_queue(const std::string& queue);
  // Number of transfers and traces being held (waiting for a message or their time-out).
  std::size_t held_polls() const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace Quebus_broker
