// Test peers for the descriptor-level HTTP code: listeners on a Unix socket or 127.0.0.1, and a
// thread that accepts one connection and runs a handler on it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "service/http_fd.hpp"

namespace http_peer {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/service-http-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline int listen_unix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 5) != 0)
    throw std::runtime_error("cannot listen on " + path);
  return fd;
}

// Listens on 127.0.0.1 on a free port, given back in *port.
inline int listen_tcp(unsigned* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 5) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("cannot listen on 127.0.0.1");
  *port = ntohs(a.sin_port);
  return fd;
}

// Reads one request: its head and as many body bytes as its content-length says.
inline std::string read_request(int fd) {
  std::string head = Posix_http_io::Buffered_IO::read_http_headers(fd);
  std::size_t length = 0;
  if (std::size_t at = head.find("content-length: "); at != std::string::npos) length = std::stoul(head.substr(at + 16));
  Posix_http_io::Buffered_IO::input in(fd);
  auto body = Posix_http_io::Buffered_IO::read_exactly(in, length);
  return head + (body ? *body : std::string());
}

// Accepts one connection on the listener and runs the handler on it in a thread; the
// connection is closed when the handler returns. What the handler returns is kept.
class Peer {
 public:
  Peer(int listener, std::function<std::string(int fd)> handler)
      : listener_(listener), done_(std::async(std::launch::async, [this, handler = std::move(handler)] {
          int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
          if (fd < 0) return std::string("accept failed");
          std::string out;
          try {
            out = handler(fd);
          } catch (const std::exception& e) {
            out = std::string("handler failed: ") + e.what();
          }
          ::close(fd);
          return out;
        })) {}
  ~Peer() {
    if (done_.valid()) {
      ::shutdown(listener_, SHUT_RDWR);  // ends an accept still waiting
      done_.wait();
    }
  }
  // What the handler returned (waits for it).
  std::string result() { return done_.get(); }

 private:
  int listener_;
  std::future<std::string> done_;
};

// A handler that reads one HTTP request, answers `reply` and gives the request's bytes.
inline std::function<std::string(int)> answer(std::string reply) {
  return [reply = std::move(reply)](int fd) {
    std::string request = read_request(fd);
    Posix_http_io::write_fd(fd, reply);
    return request;
  };
}

}  // namespace http_peer
