// The quebus client for programs that run plain threads instead of the event loop: blocking
// broker connections over a Unix-domain socket, the shared thread and connection helpers, and
// the client itself (one per process: two logged-in connections, a transient reply queue named
// by the login identity, and an event thread that long-polls that queue and wakes the caller
// waiting for each reply).
//
// Exchanges use Beast's blocking HTTP codec over the socket (writes with MSG_NOSIGNAL, so a
// vanished broker is an error, not SIGPIPE). Call time-outs run on the timer scheduler.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "quebus/connection.hpp"
#include "quebus/protocol.hpp"
#include "quebus/protocol_unix_scheduler.hpp"

namespace Quebus_unix::Protocol_unix {

using Quebus_core::error;
using Quebus_core::error_to_msg;
using Quebus_core::pp_error;
using Quebus_core::result;
using duration = std::chrono::steady_clock::duration;

// Timing of the client; the defaults are the protocol's. Tests shorten them.
struct Settings {
  // Pause between connection attempts while the broker's socket is missing or refuses, and
  // between a call's send attempts.
  duration retry_pause = std::chrono::seconds(5);
  // Pause before the event thread starts its loop again after the loop ended.
  duration restart_pause = std::chrono::seconds(1);
  // The long-poll time-out every transfer asks for, in seconds.
  double poll_timeout = Quebus_core::Protocol::timeout;
  // Runs the call time-outs; the process-wide scheduler when null.
  Protocol_unix_scheduler::Scheduler* scheduler = nullptr;
};

// "<program base name>:<pid>": the login token and the reply queue's name.
std::string whoami();

// ---------------------------------------------------------------------------------------------
// Connections and shared helpers

// One stream socket to the broker with its read buffer (opaque outside the library).
class Connection;
using connection = std::shared_ptr<Connection>;

namespace IO {
// Connects to the broker's socket. While the socket is missing or refuses (ENOENT,
// ECONNREFUSED) it tries again after `retry_pause`, without limit (until `stop` is requested:
// then it throws operation_canceled); any other failure is thrown as
// boost::system::system_error.
connection connect(const std::string& path, duration retry_pause, std::stop_token stop = {});
// Shuts the socket down: a thread blocked on it sees its exchange fail. The descriptor is
// released when the last holder lets go. Closing twice does nothing.
void disconnect(const connection& c) noexcept;
}  // namespace IO

// One exchange (the request's HTTP form, the body of a 200 reply). Never throws: a failure
// raised during the exchange is returned as Communication.
result<std::string> do_rpc(const connection& c, const Quebus_core::Protocol::In::t& request) noexcept;

// Connects and runs f on the connection. An error result or a failure of f closes the
// connection (and is returned or passed on); a success leaves it open.
template <class T>
result<T> protect_connect(const std::string& path, duration retry_pause, std::stop_token stop,
                          const std::function<result<T>(const connection&)>& f) {
  connection c = IO::connect(path, retry_pause, stop);
  try {
    result<T> r = f(c);
    if (!r) IO::disconnect(c);
    return r;
  } catch (...) {
    IO::disconnect(c);
    throw;
  }
}

// Runs f holding m; m is released on every path.
template <class M, class F>
decltype(auto) with_lock(M& m, F&& f) {
  std::lock_guard<M> guard(m);
  return std::forward<F>(f)();
}

// Sleeps for d; false when cut short by a stop request.
bool sleep_for(duration d, std::stop_token stop);

// A thread that runs f, and again after `pause` whenever f ends by returning or failing (a
// failure is logged), until a stop is requested. The caller keeps or detaches the thread.
std::jthread thread_forever(std::function<void(std::stop_token)> f, duration pause);

// A one-shot cell: the first value stays; later fills are ignored.
template <class T>
class Ivar {
 public:
  // Stores v unless the cell already holds a value; true when v was stored.
  bool fill(T v) {
    {
      std::lock_guard lock(m_);
      if (value_) return false;
      value_.emplace(std::move(v));
    }
    cv_.notify_all();
    return true;
  }
  // Waits until the cell holds a value and gives it (the value stays).
  T read() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return value_.has_value(); });
    return *value_;
  }
  bool is_filled() const {
    std::lock_guard lock(m_);
    return value_.has_value();
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

// ---------------------------------------------------------------------------------------------
// The client

class Client;
using client = std::shared_ptr<Client>;

// The process's client: the first successful connect makes it (on `path`, with `settings`) and
// every later connect returns it, whatever path it names. Waits while the broker's socket is
// missing. A login refused or unreadable, or a failed reply-queue creation, is returned as an
// error (the connections opened are closed); other connect failures are thrown.
result<client> connect(const std::string& path, Settings settings = {});

// A client of its own, outside the process's slot, that close() can end (tests, tools).
result<client> create(const std::string& path, Settings settings = {});
// Disconnects a client made by create(), stops its event thread and waits for it.
void close(const client& c);

// Sends `body` to `queue` (creating it as a persistent queue first) with the reply queue as the
// return address, and waits for the reply's payload. Queue_deleted at once when the broker names
// no message; any other send failure is retried after the retry pause, without limit. With a
// time-out of n whole seconds, Timeout when no reply came within n seconds (between n - 1 and n
// after the call, or at once when the time-out expired while the send was being retried); a
// reply that arrives later is acknowledged and dropped, and a reply that arrived first is never
// replaced by the time-out. A reply to the send that does not read throws the reader's failure.
result<std::string> rpc(const client& c, const std::string& queue, std::optional<int> timeout,
                        const std::string& body);

// One exchange each on the requests connection, without retry.
result<Quebus_core::Protocol::Out::queue_list> list(
    const client& c, const std::string& prefix,
    Quebus_core::Protocol::In::filter filter = Quebus_core::Protocol::In::filter::All);
result<void> ack(const client& c, const Quebus_core::Protocol::message_id& id);
result<Quebus_core::Protocol::Diagnostics::t> diagnostics(const client& c);
result<Quebus_core::Protocol::Out::trace> trace(const client& c, int64_t from = 0, double timeout = 0.0);
result<void> shutdown(const client& c);
result<void> destroy(const client& c, const std::string& queue);

// Closes both connections; the event thread reconnects and later calls use the new ones.
void disconnect(const client& c);

// The reply queue's name as the broker gave it.
const std::string& reply_queue_name(const client& c);
// Calls registered as waiting for a reply (a timed-out call stays registered).
std::size_t waiting_calls(const client& c);

// ---------------------------------------------------------------------------------------------
// The blocking queue server: serves one queue from a background thread that long-polls it and
// starts one thread per received message; each runs the processing function on the payload,
// sends what it returns to the reply queue the message names (a message that is itself a reply
// gets no answer) and acknowledges the message. It transfers on one connection and answers and
// acknowledges on a second, and runs until the process ends.

namespace Server {

// Takes a payload and gives the reply text; called from several threads at once. A failure
// becomes the reply: its printed text.
using process_fn = std::function<std::string(const std::string& payload)>;

using Quebus_core::error_to_msg;
using Quebus_core::pp_error;

// Logs in twice with whoami(), creates `queue` as a persistent queue and starts the serving
// thread; returns without waiting for any message. Waits while the broker's socket is missing;
// an error answer to a login or to the creation is returned (the connections are closed); other
// connect failures are thrown.
//
// A failed transfer closes both connections and logs in again with the same cursor; answers and
// acknowledgements that fail (also those of message threads still holding replaced
// connections) are dropped, and such a message may be delivered again.
result<void> listen(process_fn process, const std::string& path, const std::string& queue, Settings settings = {});

// A blocking server cannot be stopped: always throws Rpc::Failure("Shutdown is unimplemented").
[[noreturn]] void shutdown();

}  // namespace Server

}  // namespace Quebus_unix::Protocol_unix
