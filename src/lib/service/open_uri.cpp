/*
 * Connects a stream socket to the endpoint a URI names and hands its descriptor to a callback,
 * with the Fd guard closing it on every exit. with_open_uri_fd parses the text and either builds a
 * Unix-domain address from a "file" path or passes an "http" host and port to open_tcp, which
 * resolves them. Both paths then go through connect_or_throw and handle_socket, which runs the
 * callback. redact keeps passwords out of error texts and falls back to a plain-text cut when the
 * URI does not parse.
 */
#include "service/open_uri.hpp"

#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstring>

#include "rpc/rpc.hpp"
#include "service/backtrace.hpp"

namespace Open_uri {

namespace urls = boost::urls;
using boost::system::error_code;
using boost::system::system_error;

namespace {

constexpr std::string_view hidden_password = "xxxx";

// Closes the descriptor when the scope ends.
struct Fd {
  int fd;
  // A negative value, as a failed socket() leaves, is not closed; the guard closes the descriptor
  // after handle_socket returns or throws.
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Wrapping errno in the system category makes system_error messages carry the operating system's
// text for the code.
error_code errno_code(int e) { return error_code(e, boost::system::system_category()); }

// Cuts the password out of text that is not a URI: between the first ':' of the user
// information and its '@'.
std::string redact_text(std::string_view text) {
  std::size_t start = text.find("//");
  start = (start == std::string_view::npos) ? 0 : start + 2;
  std::size_t end = text.find_first_of("/?#", start);
  std::string_view authority = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  std::size_t colon = authority.find(':');
  // A ':' after the '@' belongs to the host's port, so there is no password to cut and the text is
  // returned as given.
  if (colon == std::string_view::npos || colon > at) return std::string(text);
  std::string out(text.substr(0, start + colon + 1));
  out += hidden_password;
  out += text.substr(start + at);
  return out;
}

void connect_or_throw(int fd, const sockaddr* addr, socklen_t len, const std::string& what) {
  if (::connect(fd, addr, len) == 0) return;
  int e = errno;
  if (e == EINTR) {
    // An interrupted connect goes on in the background: wait for its outcome.
    pollfd p{fd, POLLOUT, 0};
    // A time-out of -1 waits for as long as the connect takes; only EINTR retries the wait.
    while (::poll(&p, 1, -1) < 0)
      if (errno != EINTR) throw system_error(errno_code(errno), "connect " + what);
    socklen_t size = sizeof e;
    // SO_ERROR holds the background connect's final result; if getsockopt itself fails, its own
    // errno is reported instead.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &size) < 0) e = errno;
    if (e == 0) return;
  }
  throw system_error(errno_code(e), "connect " + what);
}

}  // namespace

std::string redact(std::string_view uri) {
  auto parsed = urls::parse_uri_reference(uri);
  if (!parsed) return redact_text(uri);
  // Without a password the input is returned byte for byte and not re-serialised.
  if (!parsed->has_password()) return std::string(uri);
  urls::url u(*parsed);
  u.set_password(hidden_password);
  return std::string(u.buffer());
}

void handle_socket(const std::function<void(int fd)>& f, int fd) {
  try {
    f(fd);
  } catch (...) {
    // The exception is only marked; the bare throw passes on the same exception object.
    Backtrace::is_important(std::current_exception());
    throw;
  }
}

void open_tcp(const std::function<void(int fd)>& f, const std::string& host, unsigned port) {
  addrinfo hints{};
  // AF_UNSPEC lets the lookup return IPv4 or IPv6 addresses, but only the first one is tried.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
    throw Rpc::Failure("Cannot resolve host " + host + ": " + ::gai_strerror(rc));
  if (!found) throw Rpc::Failure("Cannot resolve host " + host + ": no address");
  struct Free {
    addrinfo* a;
    ~Free() { ::freeaddrinfo(a); }
  } release{found};
  Fd s{::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) throw system_error(errno_code(errno), "socket");
  connect_or_throw(s.fd, found->ai_addr, found->ai_addrlen, host + ":" + service);
  handle_socket(f, s.fd);
}

void with_open_uri_fd(std::string_view uri, const std::function<void(int fd)>& f) {
  auto parsed = urls::parse_uri_reference(uri);
  // Relative references parse but have no scheme, so they are refused here too; the message shows
  // the redacted text.
  if (!parsed || !parsed->has_scheme()) throw Rpc::Failure("Failed to parse URI: " + redact(uri));
  urls::url_view u = *parsed;
  std::string scheme(u.scheme());

  if (scheme == "file") {
    std::string path = u.path();
    // The query is put back so that a socket path holding '?' still reaches connect whole, e.g.
    // "file:/run/a?b" gives "/run/a?b".
    if (u.has_query()) path += "?" + std::string(u.query());
    if (path.empty()) path = "/";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must leave room for the terminating NUL that addr{} zeroed, so a path exactly as
    // long as sun_path is refused.
    if (path.size() >= sizeof addr.sun_path) throw system_error(errno_code(ENAMETOOLONG), "connect " + path);
    std::memcpy(addr.sun_path, path.data(), path.size());
    Fd s{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (s.fd < 0) throw system_error(errno_code(errno), "socket");
    connect_or_throw(s.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr, path);
    handle_socket(f, s.fd);
    return;
  }

  if (scheme == "http") {
    std::string host;
    // The IPv6 address text comes without brackets, as getaddrinfo needs.
    if (u.host_type() == urls::host_type::ipv6) host = u.host_ipv6_address().to_string();
    else host = u.host();
    unsigned port = 80;
    bool port_ok = true;
    if (u.has_port() && !u.port().empty()) {
      port = 0;
      for (char c : u.port()) {
        port = port * 10 + static_cast<unsigned>(c - '0');  // the parser admits digits only
        if (port > 65535) break;
      }
      port_ok = port >= 1 && port <= 65535;
    }
    if (!u.has_authority() || host.empty() || !port_ok)
      throw Rpc::Failure("Failed to parse host and port from URI: " + redact(uri));
    open_tcp(f, host, port);
    return;
  }

  throw Rpc::Failure("Unsupported URI scheme: " + scheme);
}

}  // namespace Open_uri
