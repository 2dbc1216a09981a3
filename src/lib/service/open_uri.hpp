// Opens the endpoint a URI names, runs a function on the connected socket descriptor and closes
// the socket afterwards, on every path. "file" names a Unix-domain socket by its path (and
// query), "http" a TCP host and port (80 by default).
//
// URIs appear in error texts only through redact(): a password never shows.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace Open_uri {

// The URI text with the password of its user information (if any) replaced by "xxxx". Text
// that does not parse as a URI is cut the same way at the authority's last '@'.
std::string redact(std::string_view uri);

// Runs f on a socket connected to what the URI names. Fails (Rpc::Failure) with
// "Failed to parse URI: %s" when the text has no scheme, "Failed to parse host and port from
// URI: %s" for an http URI without host or with a bad port, "Unsupported URI scheme: %s" for
// another scheme; connect failures are system errors (boost::system::system_error) after the
// socket is closed. f's own failure is recorded as important and passed on. f must not close
// the descriptor.
void with_open_uri_fd(std::string_view uri, const std::function<void(int fd)>& f);

template <class F>
std::invoke_result_t<F&, int> with_open_uri(std::string_view uri, F&& f) {
  using R = std::invoke_result_t<F&, int>;
  if constexpr (std::is_void_v<R>) {
    with_open_uri_fd(uri, f);
  } else {
    std::optional<R> result;
    with_open_uri_fd(uri, [&](int fd) { result.emplace(f(fd)); });
    return std::move(*result);
  }
}

// Resolves the host (first address of the system's lookup), connects a stream socket to it and
// the port, runs f, closes the socket.
void open_tcp(const std::function<void(int fd)>& f, const std::string& host, unsigned port);

// Runs f on the socket; a failure of f is marked important for backtrace recording and passed
// on.
void handle_socket(const std::function<void(int fd)>& f, int fd);

}  // namespace Open_uri
