/*
 * Serves RPC calls either over HTTP on a Unix-domain socket or over a quebus queue, with make()
 * choosing the kind and serve_forever() dispatching on it. In the socket path, serve_socket
 * accepts connections and runs serve_connection on a detached thread for each one. The default
 * handler is default_raw_fn, which goes through http_handler: read_head, then content_length_of,
 * the parser, the rpc handler and answer(). In the queue path, each message goes through process()
 * and the thread then sleeps in forever(). The only shared state is the module logger, built on
 * first use, and settings().
 */
#include "service/qelp_service_servers.hpp"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "rpc/errors.hpp"
#include "rpc/jsonrpc.hpp"
#include "rpc/xmlrpc.hpp"
#include "service/debug.hpp"
#include "service/http_fd.hpp"
#include "service/qelp_service.hpp"
#include "stdext/settings.hpp"
#include "stdext/unixext.hpp"

namespace Qelp_service {

namespace {

// This module's logger; its component name is the service name.
const Debug::Logger& qelp_service_servers_logger() {
    // A function-local static, initialised once and thread-safely; the service name is read on the
    // first call only. An empty name gives the component "service".
    static const Debug::Logger l(settings().service_name.empty() ? std::string("service")
                                                                 : settings().service_name);
    return l;
}

// ---------------------------------------------------------------------------------------------
// Reading one request head

// A request head the server does not accept; what() says why.
class Bad_request : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Headers keep arrival order and duplicates; find_header returns the first match.
struct request_head {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Compares case-insensitively for ASCII letters only, so "Content-Length" equals "content-length".
// Strings of different lengths differ at once.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Strips only spaces and tabs, the whitespace allowed around header values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Rejects empty names, controls, space, DEL and ':'.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c <= ' ' || c == 0x7f || c == ':') return false;
  return true;
}

// Reads the request line and the header lines up to the blank line; none when the input ends
// first. The whole head is bounded by max_header_bytes.
std::optional<request_head> read_head(Posix_http_io::Unbuffered_IO::channel& in) {
  // One budget covers the request line and every header line together, so many short lines cannot
  // exceed the bound either.
  std::size_t budget = Posix_http_io::max_header_bytes;
  auto next_line = [&]() -> std::optional<std::string> {
    std::optional<std::string> line;
    try {
      line = in.read_line(budget);
    } catch (const Posix_http_io::Header_too_long& e) {
      throw Bad_request(e.what());
    }
    // Each line also costs one byte for its terminator, and std::min keeps the budget from
    // wrapping below zero. With a budget of 10, a 9-character line leaves 0.
    if (line) budget -= std::min(budget, line->size() + 1);
    return line;
  };

  std::optional<std::string> first = next_line();
  if (!first) return std::nullopt;
  request_head head;
  {
    std::string_view l = *first;
    // There must be exactly two spaces. For "POST /RPC2 HTTP/1.1", sp1=4 and sp2=10, giving method
    // "POST", target "/RPC2" and version "HTTP/1.1". A third space, or fewer than two, is
    // rejected.
    std::size_t sp1 = l.find(' ');
    std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : l.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos || l.find(' ', sp2 + 1) != std::string_view::npos)
      throw Bad_request("bad request line");
    head.method = std::string(l.substr(0, sp1));
    head.target = std::string(l.substr(sp1 + 1, sp2 - sp1 - 1));
    std::string_view version = l.substr(sp2 + 1);
    // Only the prefix "HTTP/1." is checked, so "HTTP/1.0" and "HTTP/1.1" pass and "HTTP/2" fails.
    if (!is_token(head.method) || head.target.empty() || version.substr(0, 7) != "HTTP/1.")
      throw Bad_request("bad request line");
  }
  for (;;) {
    std::optional<std::string> line = next_line();
    // A head cut off part-way is treated like no request at all.
    if (!line) return std::nullopt;  // the input ended inside the head
    if (line->empty()) return head;
    std::string_view l = *line;
    std::size_t colon = l.find(':');
    // A line without a colon, or whose name is not a token, fails the whole head. An empty value
    // is accepted.
    if (colon == std::string_view::npos || !is_token(l.substr(0, colon))) throw Bad_request("bad header line");
    head.headers.emplace_back(std::string(l.substr(0, colon)), std::string(trim(l.substr(colon + 1))));
  }
}

const std::string* find_header(const request_head& h, std::string_view name) {
  for (const auto& [k, v] : h.headers)
    if (iequals(k, name)) return &v;
  return nullptr;
}

// A content length: decimal digits only, at most max_body_bytes.
std::size_t content_length_of(const std::string& text) {
  std::uint64_t n = 0;
  const char* end = text.data() + text.size();
  // from_chars rejects a sign, spaces and hex digits but accepts leading zeros, so "007" gives 7
  // and "+5" fails. A value past uint64 gives result_out_of_range and fails.
  auto [ptr, ec] = std::from_chars(text.data(), end, n);
  if (text.empty() || ec != std::errc() || ptr != end)
    throw Failure("Invalid content-length '" + Debug::escaped(text) + "'");
  if (n > Posix_http_io::max_body_bytes)
    throw Failure("content-length " + text + " is larger than " + std::to_string(Posix_http_io::max_body_bytes));
  return static_cast<std::size_t>(n);
}

// The service name as a header value (line breaks dropped).
std::string user_agent() {
  std::string s = settings().service_name;
  // Dropping CR and LF keeps the name from ending the header line early or adding header lines.
  std::erase_if(s, [](char c) { return c == '\r' || c == '\n'; });
  return s;
}

std::string answer(unsigned status, std::string_view reason, std::string_view body) {
  // The content-length comes from body.size(), so answer(404, "Not Found", "") sends
  // "content-length: 0".
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  out += "user-agent: " + user_agent() + "\r\n";
  out += "content-length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

// ---------------------------------------------------------------------------------------------
// The listening socket

int unix_error_code(const std::exception_ptr& e) {
  // Any exception other than Unixext::Unix_error yields 0, which never matches EACCES below.
  try {
    std::rethrow_exception(e);
  } catch (const Unixext::Unix_error& u) {
    return u.code();
  } catch (...) {
  }
  return 0;
}

// Removes a socket left at the path; nothing there is fine, any other kind of file is refused.
void remove_stale_socket(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a symlink at the path is not S_ISSOCK and is refused.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    Unixext::raise_errno("lstat", path);
  }
  if (!S_ISSOCK(st.st_mode)) throw Unixext::Unix_error(EEXIST, "socket path (not a socket)", path);
  // ENOENT is tolerated because the socket may vanish between lstat and unlink.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) Unixext::raise_errno("unlink", path);
}

std::shared_ptr<Listener> listen_unix(const std::string& path) {
  remove_stale_socket(path);
  Unixext::mkdir_rec(Unixext::dirname(path), 0755);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is zero-filled by addr{}, so a path shorter than the array stays NUL-terminated. The
  // stale-socket removal and mkdir above run before this check.
  if (path.empty() || path.size() >= sizeof addr.sun_path) throw Unixext::Unix_error(ENAMETOOLONG, "bind", path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Unixext::raise_errno("socket");
  // The fd is owned by the Listener before bind, so a throwing bind or listen still closes it
  // through the destructor.
  auto listener = std::make_shared<Listener>(fd, path);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) Unixext::raise_errno("bind", path);
  if (::listen(fd, 5) != 0) Unixext::raise_errno("listen", path);
  return listener;
}

// Runs the handler on the connection and closes it, whatever the handler did.
void serve_connection(const connection_handler& handler, int fd) noexcept {
  try {
    handler(fd);
  } catch (...) {
    qelp_service_servers_logger().error("Connection handler failed: %s",
                                        Rpc::error_text(std::current_exception()));
  }
  ::close(fd);
}

[[noreturn]] void serve_socket(const Socket& s) {
  for (;;) {
    int fd = ::accept4(s.listener->fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Interruptions and connections that went away before we took them are not the server's.
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      Unixext::raise_errno("accept", s.listener->path());
    }
    // A failure to start a thread closes only that connection; the accept loop goes on.
    try {
      std::thread([handler = s.handler, fd] { serve_connection(handler, fd); }).detach();
    } catch (const std::exception& e) {
      qelp_service_servers_logger().error("Cannot start a thread for a connection on %s: %s",
                                          s.listener->path(), e.what());
      ::close(fd);
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

void Listener::shutdown() noexcept { ::shutdown(fd_, SHUT_RDWR); }

Server make_socket_server(const std::string& path, connection_handler handler) {
  try {
    auto listener = listen_unix(path);
    qelp_service_servers_logger().info("Listening on %s", path);
    return Socket{std::move(listener), std::move(handler)};
  } catch (...) {
    auto e = std::current_exception();
    qelp_service_servers_logger().error(
        "Failed to listen on Unix domain socket %s. Raw error was: %s", path, Rpc::error_text(e));
    // Only EACCES exits the process; every other error is rethrown to the caller.
    if (unix_error_code(e) == EACCES) {
      qelp_service_servers_logger().error("Access was denied.");
      qelp_service_servers_logger().error("Possible fixes include:");
      qelp_service_servers_logger().error("1. Run this program as root (recommended)");
      qelp_service_servers_logger().error(
          "2. Make the permissions in the filesystem more permissive (my effective uid is %d)",
          static_cast<int>(::geteuid()));
      qelp_service_servers_logger().error("3. Adjust the sockets-path directive in %s",
                                          settings().config);
      std::exit(1);
    }
    throw;
  }
}

Server make_queue_server(const std::string& queue, rpc_handler handler) {
  return Queue{queue, std::move(handler)};
}

Server make(const std::string& path, const std::string& queue, std::optional<connection_handler> raw_fn,
            rpc_handler handler) {
  // When the switch is in use, path and raw_fn are ignored.
  if (::Settings::use_switch()) return make_queue_server(queue, std::move(handler));
  if (raw_fn) return make_socket_server(path, std::move(*raw_fn));
  return make_socket_server(path, [handler = std::move(handler)](int fd) { default_raw_fn(handler, fd); });
}

Quebus_core::result<void> listen_queue(const Queue& q, const std::string& path,
                                       Quebus_unix::Protocol_unix::Settings settings) {
  return Quebus_unix::Protocol_unix::Server::listen(
      [handler = q.handler](const std::string& text) { return process(handler, text); }, path, q.name, settings);
}

void serve_forever(const Server& server) {
  // serve_socket never returns, so the std::get below runs only for a Queue.
  if (const auto* s = std::get_if<Socket>(&server)) serve_socket(*s);
  const auto& q = std::get<Queue>(server);
  auto started = listen_queue(q, ::Settings::switch_path());
  if (!started) {
    std::string text = Quebus_core::pp_error(started.err());
    qelp_service_servers_logger().error("Failed to serve queue %s: %s", q.name, text);
    throw Rpc::Failure(text);
  }
  // listen_queue returns once the queue server runs, so this thread must stay alive by sleeping.
  forever();
}

void http_handler(const call_parser& parse, const response_writer& write, const rpc_handler& handler, int fd) {
  Posix_http_io::Unbuffered_IO::channel io(fd);
  std::optional<request_head> head;
  try {
    head = read_head(io);
  } catch (const Bad_request& e) {
    qelp_service_servers_logger().debug("Failed to read HTTP request. Got: '%s'", e.what());
    return;
  }
  if (!head) {
    qelp_service_servers_logger().debug("Failed to read HTTP request");
    return;
  }
  // The method is compared case-sensitively, so "post" also gets 404.
  if (head->method != "POST") {
    io.write(answer(404, "Not Found", ""));
    return;
  }
  // With duplicate content-length headers, the first one wins.
  const std::string* length = find_header(*head, "content-length");
  if (!length) {
    qelp_service_servers_logger().debug("Failed to read content-length");
    return;
  }
  // A bad length (Failure) or a short body (End_of_file) propagates to serve_connection, which
  // logs it and closes the connection without an answer.
  std::optional<std::string> body = io.read_exactly(content_length_of(*length));
  if (!body) throw Posix_http_io::End_of_file();

  Rpc::response response;
  // Parse errors are caught together with handler errors, so a malformed body still gets a 200
  // failure response.
  try {
    Rpc::call call = parse(*body);
    qelp_service_servers_logger().debug("%s", Rpc::string_of_call(call));
    response = handler(call);
  } catch (...) {
    // The caller learns that its call failed instead of meeting a closed connection.
    std::string text = Rpc::error_text(std::current_exception());
    qelp_service_servers_logger().error("RPC call failed: %s", text);
    response = Rpc::failure(Rpc::Value::String(text));
  }
  qelp_service_servers_logger().debug("   %s", Rpc::string_of_response(response));
  io.write(answer(200, "OK", write(response)));
}

void default_raw_fn(const rpc_handler& handler, int fd) {
  http_handler([](const std::string& s) { return Xmlrpc::call_of_string(s); },
               [](const Rpc::response& r) { return Xmlrpc::string_of_response(r); }, handler, fd);
}

std::string process(const rpc_handler& handler, const std::string& text) {
  // The request's version and id are discarded; only the call reaches the handler.
  Jsonrpc::version_id_and_call request = Jsonrpc::version_id_and_call_of_string(text);
  return Jsonrpc::string_of_response(handler(request.call));
}

void forever() {
  // Sleeps in one-hour steps for as long as the process lives.
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(3600));
}

}  // namespace Qelp_service
