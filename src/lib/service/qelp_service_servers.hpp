// Blocking servers for a service's RPC interface:
//  - Socket: an HTTP server on a Unix-domain stream socket speaking XML-RPC (or another pair of
//    call reader and response writer), one thread per accepted connection, one request per
//    connection;
//  - Queue: a JSON-RPC server on a quebus queue, run by the blocking queue server on the broker
//    socket Settings::switch_path().
// make() picks one by Settings::use_switch().
//
// Requests are bounded: a header line or the whole head longer than
// Posix_http_io::max_header_bytes, or a body announced longer than Posix_http_io::max_body_bytes,
// ends the exchange without an answer. Writes never raise SIGPIPE.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "quebus/protocol_unix.hpp"
#include "rpc/rpc.hpp"

namespace Qelp_service {

// Answers one call; called from several threads at once.
using rpc_handler = std::function<Rpc::response(const Rpc::call&)>;
// Serves one connected socket (the caller closes it afterwards).
using connection_handler = std::function<void(int fd)>;
using call_parser = std::function<Rpc::call(const std::string&)>;
using response_writer = std::function<std::string(const Rpc::response&)>;

// A listening Unix-domain stream socket (close-on-exec); closed when the last holder lets go.
class Listener {
 public:
  Listener(int fd, std::string path) noexcept : fd_(fd), path_(std::move(path)) {}
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Shuts the socket down: a blocked or later accept fails, which ends serve_forever.
  void shutdown() noexcept;

 private:
  int fd_;
  std::string path_;
};

struct Socket {
  std::shared_ptr<Listener> listener;
  connection_handler handler;
};

struct Queue {
  std::string name;
  rpc_handler handler;
};

using Server = std::variant<Socket, Queue>;

// Listens on `path`: a stale socket there is removed (any other kind of file is left alone and
// the listen fails), the directory part is created with missing parents (mode 0755), backlog 5.
// Logs "Listening on %s". On failure logs "Failed to listen on Unix domain socket %s. Raw error
// was: %s"; when access was denied it also logs the fixes and exits the process with status 1,
// any other failure is thrown.
Server make_socket_server(const std::string& path, connection_handler handler);

// The Queue case; nothing else happens.
Server make_queue_server(const std::string& queue, rpc_handler handler);

// With Settings::use_switch(): the Queue case. Otherwise a socket server on `path` with the
// given connection handler, or default_raw_fn over `handler` when none is given.
Server make(const std::string& path, const std::string& queue, std::optional<connection_handler> raw_fn,
            rpc_handler handler);

// Socket: accepts connections without end, each served by a thread of its own that runs the
// handler and closes the connection (a failure of the handler is logged and ends that thread
// only). A failing accept ends it with that error (Unixext::Unix_error).
// Queue: starts the blocking queue server on Settings::switch_path() and then sleeps forever.
// When the server cannot start (login or queue creation refused) it logs the error and fails
// with Rpc::Failure carrying the error's text.
[[noreturn]] void serve_forever(const Server& server);

// The start of serve_forever for a Queue: the blocking queue server running process(handler)
// on `path`. Returns once it serves, or with the error that stopped it.
Quebus_core::result<void> listen_queue(const Queue& q, const std::string& path,
                                       Quebus_unix::Protocol_unix::Settings settings = {});

// One HTTP exchange on a connected socket. A method other than POST gets 404; a POST without
// content-length gets no answer; otherwise the body is read as a call, the handler answers and
// the response goes back with status 200, headers "user-agent" (the service name) and
// "content-length". A body the parser rejects or a failing handler is answered (status 200)
// with the writer's form of Rpc::failure(the failure's text) and logged at error. An
// unreadable request, a bad content-length or a short body end the exchange without an answer
// (the latter two by throwing).
void http_handler(const call_parser& parse, const response_writer& write, const rpc_handler& handler, int fd);

// http_handler with Xmlrpc::call_of_string and Xmlrpc::string_of_response.
void default_raw_fn(const rpc_handler& handler, int fd);

// The queue server's message handler: reads a JSON-RPC call (version and id ignored), runs the
// handler and writes the JSON-RPC response (version 1, id 0). A text that does not read throws.
std::string process(const rpc_handler& handler, const std::string& text);

// Sleeps 3600 s, again and again.
[[noreturn]] void forever();

inline void ign_int(int) {}

}  // namespace Qelp_service
