// A blocking stream over a socket descriptor for Beast's synchronous HTTP reads and writes, for
// code that runs on plain threads (the blocking quebus client, HTTP over plain descriptors).
//
// Writes go out with MSG_NOSIGNAL: a peer that went away gives EPIPE, never SIGPIPE. A
// descriptor that is not a socket (a pipe in tests) is written with writev instead.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>
#include <cstddef>

namespace Fd_stream {

using boost::system::error_code;

// A socket descriptor that several threads may use. close() shuts the socket down, so that
// reads blocked on it see the end of input and writes fail, and marks it closed; the
// descriptor itself is closed only when the Socket is destroyed, so its number is never reused
// while a thread still holds the Socket.
class Socket {
 public:
  // owned: the Socket closes the descriptor when destroyed.
  Socket(int fd, bool owned) noexcept : fd_(fd), owned_(owned) {}
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const noexcept { return fd_; }
  bool is_open() const noexcept { return !closed_.load(); }
  // Idempotent; safe while other threads read or write.
  void close() noexcept;

  // One read of at most n bytes; 0 with boost::asio::error::eof at the end of input. EINTR is
  // retried. After close(): bad_descriptor.
  std::size_t read_some(void* data, std::size_t n, error_code& ec) noexcept;
  // One write of the vector; EINTR is retried. After close(): bad_descriptor.
  std::size_t write_some(const iovec* iov, int count, error_code& ec) noexcept;
  // Writes every byte; gives false with ec set on failure.
  bool write_all(const void* data, std::size_t n, error_code& ec) noexcept;

 private:
  int fd_;
  bool owned_;
  std::atomic<bool> closed_{false};
  std::atomic<int> not_socket_{-1};  // unknown, then 0 or 1
};

// Beast's SyncReadStream and SyncWriteStream over a Socket.
class Stream {
 public:
  explicit Stream(Socket& s) noexcept : s_(s) {}

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() > 0) return s_.read_some(b.data(), b.size(), ec);
    }
    ec = {};
    return 0;
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec, "read");
    return n;
  }

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, error_code& ec) {
    constexpr int max_iov = 64;
    iovec iov[max_iov];
    int count = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && count < max_iov; ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      iov[count].iov_base = const_cast<void*>(b.data());
      iov[count].iov_len = b.size();
      ++count;
    }
    if (count == 0) {
      ec = {};
      return 0;
    }
    return s_.write_some(iov, count, ec);
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec, "write");
    return n;
  }

  // Beast's lowest layer: closing it closes the Socket.
  void close(error_code& ec) noexcept {
    s_.close();
    ec = {};
  }

  Socket& socket() noexcept { return s_; }

 private:
  Socket& s_;
};

}  // namespace Fd_stream
