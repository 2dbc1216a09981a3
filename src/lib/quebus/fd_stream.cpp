/*
 * Implements the Socket operations behind Fd_stream::Stream. The calls block, retry on EINTR and
 * report failures as system error codes. Reads and writes refuse to run once close() has marked
 * the socket closed.
 */
#include "quebus/fd_stream.hpp"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Fd_stream {

namespace {
error_code errno_code(int e) { return error_code(e, boost::system::system_category()); }
}  // namespace

Socket::~Socket() {
  // Only an owned, non-negative descriptor is closed here; close() never releases it.
  if (owned_ && fd_ >= 0) ::close(fd_);
}

void Socket::close() noexcept {
  // exchange() returns the previous flag, so only the first call reaches shutdown.
  if (closed_.exchange(true)) return;
  // Wakes any thread blocked on the socket; not a socket (or not connected): nothing to wake.
  ::shutdown(fd_, SHUT_RDWR);
}

std::size_t Socket::read_some(void* data, std::size_t n, error_code& ec) noexcept {
  if (closed_.load()) {
    ec = boost::asio::error::bad_descriptor;
    return 0;
  }
  for (;;) {
    ssize_t got = ::read(fd_, data, n);
    if (got > 0) {
      ec = {};
      return static_cast<std::size_t>(got);
    }
    // A zero-byte read is the peer's end of input, reported as eof rather than as success.
    if (got == 0) {
      ec = boost::asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    // errno is read at once, before any other call can overwrite it.
    ec = errno_code(errno);
    return 0;
  }
}

std::size_t Socket::write_some(const iovec* iov, int count, error_code& ec) noexcept {
  if (closed_.load()) {
    ec = boost::asio::error::bad_descriptor;
    return 0;
  }
  for (;;) {
    ssize_t put;
    // not_socket_ starts at -1, so the first write tries sendmsg. ENOTSOCK records 1 and retries
    // with writev; any other outcome records 0, so later writes keep using sendmsg.
    if (not_socket_.load() != 1) {
      msghdr msg{};
      msg.msg_iov = const_cast<iovec*>(iov);
      msg.msg_iovlen = static_cast<std::size_t>(count);
      put = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (put < 0 && errno == ENOTSOCK) {
        not_socket_.store(1);
        continue;
      }
      not_socket_.store(0);
    } else {
      put = ::writev(fd_, iov, count);
    }
    if (put >= 0) {
      ec = {};
      return static_cast<std::size_t>(put);
    }
    if (errno == EINTR) continue;
    ec = errno_code(errno);
    return 0;
  }
}

bool Socket::write_all(const void* data, std::size_t n, error_code& ec) noexcept {
  const char* p = static_cast<const char*>(data);
  // Loops over partial writes, advancing past the bytes each call took. An n of 0 returns true
  // without writing.
  while (n > 0) {
    iovec v{const_cast<char*>(p), n};
    std::size_t put = write_some(&v, 1, ec);
    if (ec) return false;
    p += put;
    n -= put;
  }
  ec = {};
  return true;
}

}  // namespace Fd_stream
