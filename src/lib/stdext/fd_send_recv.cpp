/*
 * Sends and receives one descriptor together with data over a Unix-domain socket. Both calls first
 * validate the range with check_range, cap the data at max_data and turn the caller's flag list
 * into socket flag bits. A failed system call prints its reason and raises Unix_error with the
 * saved errno. The receiver reads into a stack staging buffer, then unpacks the control message
 * and the sender's address into Received.
 */
#include "stdext/fd_send_recv.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace Fd_send_recv {

Unix_error::Unix_error(int code)
    : std::runtime_error(std::string("Fd_send_recv.Unix_error: ") + std::strerror(code)), code_(code) {}

namespace {

int flag_bits(const std::vector<Msg_flag>& flags) {
  int bits = 0;
  for (Msg_flag f : flags) {
    switch (f) {
      case Msg_flag::Msg_oob: bits |= MSG_OOB; break;
      case Msg_flag::Msg_dontroute: bits |= MSG_DONTROUTE; break;
      case Msg_flag::Msg_peek: bits |= MSG_PEEK; break;
    }
  }
  return bits;
}

void check_range(std::size_t size, std::size_t offset, std::size_t length, const char* fn) {
  // Written as length > size - offset so that offset + length cannot overflow: with size 10,
  // offset 4 and length 7, 7 > 6 and the call is rejected.
  if (offset > size || length > size - offset) throw std::invalid_argument(std::string(fn) + ": bad offset or length");
}

[[noreturn]] void fail(const char* call) {
  // errno is saved first because perror may change it.
  int code = errno;
  std::perror(call);
  throw Unix_error(code);
}

}  // namespace

std::size_t send_fd_substring(int socket, std::string_view buffer, std::size_t offset, std::size_t length,
                              const std::vector<Msg_flag>& flags, int fd) {
  check_range(buffer.size(), offset, length, "Fd_send_recv.send_fd");
  std::size_t n = length < max_data ? length : max_data;

  iovec iov{};
  iov.iov_base = const_cast<char*>(buffer.data() + offset);
  iov.iov_len = n;

  // alignas gives the buffer the alignment that CMSG_FIRSTHDR and CMSG_DATA need for a cmsghdr; it
  // has room for one header and one int.
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = CMSG_LEN(sizeof(int));
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof(int));

  // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of a SIGPIPE.
  ssize_t sent = ::sendmsg(socket, &msg, flag_bits(flags) | MSG_NOSIGNAL);
  if (sent < 0) fail("sendmsg");
  return static_cast<std::size_t>(sent);
}

std::size_t send_fd(int socket, const std::string& buffer, std::size_t offset, std::size_t length,
                    const std::vector<Msg_flag>& flags, int fd) {
  return send_fd_substring(socket, std::string_view(buffer), offset, length, flags, fd);
}

Received recv_fd(int socket, std::string& buffer, std::size_t offset, std::size_t length,
                 const std::vector<Msg_flag>& flags) {
  check_range(buffer.size(), offset, length, "Fd_send_recv.recv_fd");
  std::size_t n = length < max_data ? length : max_data;

  std::array<char, max_data> staging;
  iovec iov{};
  iov.iov_base = staging.data();
  iov.iov_len = n;

  sockaddr_un from{};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();

  // MSG_CMSG_CLOEXEC marks the received descriptor close-on-exec as it arrives.
  ssize_t got = ::recvmsg(socket, &msg, flag_bits(flags) | MSG_CMSG_CLOEXEC);
  if (got < 0) fail("recvmsg");

  // Every descriptor that arrived is either handed to the caller or closed.
  int received = -1;
  bool bad_control = false;
  if (msg.msg_controllen > 0) {
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    if (c != nullptr && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
        c->cmsg_len >= CMSG_LEN(sizeof(int))) {
      std::memcpy(&received, CMSG_DATA(c), sizeof(int));
    } else {
      bad_control = true;
    }
  }
  // The caller's buffer is still untouched here, because the copy out of staging comes after this
  // check.
  if (bad_control) throw std::runtime_error("Failed to receive an fd!");
  // A zero-byte read means the peer closed; a descriptor that came with it is closed here and
  // reported as -1.
  if (got == 0 && received >= 0) {
    ::close(received);
    received = -1;
  }

  std::size_t count = static_cast<std::size_t>(got);
  std::memcpy(buffer.data() + offset, staging.data(), count < n ? count : n);

  std::string address = "nothing";
  if (count > 0) {
    address.clear();
    constexpr std::size_t path_at = offsetof(sockaddr_un, sun_path);
    if (msg.msg_namelen > path_at) {
      std::size_t len = msg.msg_namelen - path_at;
      // A path that starts with a NUL byte keeps all namelen bytes; any other path is cut at its
      // first NUL.
      if (from.sun_path[0] != '\0') len = strnlen(from.sun_path, len);
      address.assign(from.sun_path, len);
    }
  }
  return Received{count, std::move(address), received};
}

}  // namespace Fd_send_recv
