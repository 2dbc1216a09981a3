// The quebus components on the event loop (Boost.Asio C++20 coroutines, one io_context thread):
// broker connections over a Unix-domain socket, the exchange, the queue server and the
// promise-based client. Everything here runs on the loop's thread and takes no lock.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quebus/connection.hpp"
#include "quebus/protocol.hpp"

namespace Protocol_async {

using Quebus_core::error;
using Quebus_core::result;
using duration = std::chrono::steady_clock::duration;

// Timing of the components; the defaults are the protocol's. Tests shorten them.
struct Settings {
  // Pause between connection attempts while the broker's socket is missing or refuses, before a
  // reconnection after a failure, and between a client call's send attempts.
  duration retry_pause = std::chrono::seconds(5);
  // The long-poll time-out every transfer asks for, in seconds.
  double poll_timeout = Quebus_core::Protocol::timeout;
};

// "<program base name>:<pid>", the client's login identity.
std::string whoami();

// One stream socket to the broker with its read buffer (opaque outside the library).
class Connection;
using connection = std::shared_ptr<Connection>;

// Connects to the broker's socket. While the socket is missing, refuses or aborts (ENOENT,
// ECONNREFUSED, ECONNABORTED) it tries again after `retry_pause`, without limit; any other
// failure is thrown as boost::system::system_error.
boost::asio::awaitable<connection> connect(std::string path, duration retry_pause = std::chrono::seconds(5));
// Closes the socket; pending operations on it end with an error. Closing twice does nothing.
void disconnect(const connection& c);
// One exchange (see exchange.hpp for the outcomes); socket failures are thrown.
boost::asio::awaitable<result<std::string>> rpc(connection c, Quebus_core::Protocol::In::t request);

// ---------------------------------------------------------------------------------------------
// The queue server: serves one queue, handing each message's payload to `process` and sending
// what it returns to the reply queue the message names, then acknowledging the message.

namespace Server {

// Takes a payload and gives the reply text. A failure becomes the reply: its printed text.
using process_fn = std::function<boost::asio::awaitable<std::string>(std::string payload)>;

class State;
using handle = std::shared_ptr<State>;

// The printers of Quebus_core (this component never produces Timeout nor Queue_deleted).
using Quebus_core::error_to_msg;
using Quebus_core::pp_error;

// Logs in (token: the decimal process id) and creates `queue` as a persistent queue, then serves
// it in the background and returns the handle. Waits while the broker's socket is missing. An
// error answer to the login or the creation is returned; other connect failures are thrown.
//
// The serving loop never ends by itself: any failure (no or bad reply, unreadable transfer,
// refused re-login, socket error) is logged, the connection closed, and after the retry pause it
// reconnects and logs in again, keeping its cursor.
boost::asio::awaitable<result<handle>> listen(process_fn process, std::string path, std::string queue,
                                              Settings settings = {});

// Asks the loop to stop and waits until it has: at once while it waits for a transfer or
// reconnects (the held poll is abandoned and its connection closed); while it handles the
// messages of a transfer, once the last of them is answered and acknowledged. Call it once per
// handle.
boost::asio::awaitable<void> shutdown(handle h);

}  // namespace Server

// ---------------------------------------------------------------------------------------------
// The promise-based client: two logged-in connections, a transient reply queue named by the
// login identity, and a background loop that long-polls the reply queue and wakes the waiting
// call.

namespace Client {

class State;
using client = std::shared_ptr<State>;

using Quebus_core::error_to_msg;
using Quebus_core::pp_error;

// A new client (every call makes one). Waits while the broker's socket is missing.
boost::asio::awaitable<result<client>> connect(std::string path, Settings settings = {});
// Closes both connections and ends the client's background loop.
void disconnect(const client& c);

// Sends `body` to `queue` (creating it as a persistent queue first) with the reply queue as the
// return address and gives the reply's payload. Queue_deleted when the broker has no such queue;
// Timeout when `timeout` passes first (counted from the call). Other send failures are retried
// after the retry pause.
boost::asio::awaitable<result<std::string>> rpc(client c, std::string queue, std::optional<duration> timeout,
                                                std::string body);

boost::asio::awaitable<result<Quebus_core::Protocol::Out::queue_list>> list(
    client c, std::string prefix, Quebus_core::Protocol::In::filter filter = Quebus_core::Protocol::In::filter::All);
boost::asio::awaitable<result<Quebus_core::Protocol::Diagnostics::t>> diagnostics(client c);
boost::asio::awaitable<result<Quebus_core::Protocol::Out::trace>> trace(client c, int64_t from = 0,
                                                                        double timeout = 0.0);
boost::asio::awaitable<result<void>> ack(client c, Quebus_core::Protocol::message_id id);
boost::asio::awaitable<result<void>> destroy(client c, std::string queue);
// Asks the broker to shut down.
boost::asio::awaitable<result<void>> shutdown(client c);

// The name of the client's reply queue, as the broker gave it.
const std::string& reply_queue_name(const client& c);
// Number of calls registered as waiting for a reply (timed-out calls stay registered).
std::size_t waiting_calls(const client& c);

}  // namespace Client

}  // namespace Protocol_async
