/*
 * Tests descriptor passing over a connected Unix stream socket pair, where send_fd sends a byte
 * range of a string with one descriptor and recv_fd fills a range of a buffer. recv_fd reports the
 * byte count, the received descriptor (or -1) and the peer address. The tests check that the
 * received descriptor reaches the same open file, the per-call data limit, plain data and a closed
 * peer, and which inputs raise invalid_argument or Unix_error.
 */
#include "stdext/fd_send_recv.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// Owns both ends of the pair; a test that closes an end itself sets the field to -1 so the
// destructor does not close it a second time.
struct Socket_pair {
  int a = -1, b = -1;
  Socket_pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a = fds[0];
    b = fds[1];
  }
  ~Socket_pair() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
};

// Flushes and rewinds so the whole file is read from offset zero, including bytes written through
// another descriptor on the same open file.
std::string read_file(FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[256];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

TEST(FdSendRecv, PassedDescriptorRefersToTheSameOpenFile) {
  Socket_pair sp;
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  int file_fd = ::fileno(f);

  EXPECT_EQ(Fd_send_recv::send_fd(sp.a, "hello", 0, 5, {}, file_fd), 5u);
  std::string buf(10, '.');
  // Offset 2 and length 8: the five received bytes land at positions 2 to 6, and the dots around
  // them stay untouched.
  auto r = Fd_send_recv::recv_fd(sp.b, buf, 2, 8, {});
  EXPECT_EQ(r.count, 5u);
  EXPECT_EQ(buf, "..hello...");
  ASSERT_GE(r.fd, 0);
  EXPECT_NE(r.fd, file_fd);
  EXPECT_EQ(r.address, "");  // an unbound socket pair has no path
  EXPECT_EQ(::fcntl(r.fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  ASSERT_EQ(::write(r.fd, "through the passed fd", 21), 21);
  ::close(r.fd);
  EXPECT_EQ(read_file(f), "through the passed fd");
  std::fclose(f);
}

TEST(FdSendRecv, AtMostTheDataLimitTravelsPerCall) {
  Socket_pair sp;
  int size = 1 << 20;
  ASSERT_EQ(::setsockopt(sp.a, SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
  std::string big(20000, 'x');
  // The 1 MiB send buffer holds all 20000 bytes, so a shorter count comes from send_fd's own limit
  // and not from the socket.
  EXPECT_EQ(Fd_send_recv::send_fd(sp.a, big, 0, big.size(), {}, 0), Fd_send_recv::max_data);
  std::string buf(20000, '\0');
  auto r = Fd_send_recv::recv_fd(sp.b, buf, 0, buf.size(), {});
  EXPECT_EQ(r.count, Fd_send_recv::max_data);
  EXPECT_GE(r.fd, 0);
  ::close(r.fd);
}

TEST(FdSendRecv, DataWithoutDescriptorAndPeerClosed) {
  Socket_pair sp;
  ASSERT_EQ(::write(sp.a, "abc", 3), 3);
  std::string buf(3, '\0');
  auto r = Fd_send_recv::recv_fd(sp.b, buf, 0, 3, {});
  EXPECT_EQ(r.count, 3u);
  EXPECT_EQ(buf, "abc");
  EXPECT_EQ(r.fd, -1);

  ::close(sp.a);
  sp.a = -1;
  // With the writing end closed, recv_fd reports zero bytes and the address "nothing" instead of
  // failing.
  r = Fd_send_recv::recv_fd(sp.b, buf, 0, 3, {});
  EXPECT_EQ(r.count, 0u);
  EXPECT_EQ(r.address, "nothing");
  EXPECT_EQ(r.fd, -1);
}

TEST(FdSendRecv, FailuresAndBadRanges) {
  Socket_pair sp;
  std::string buf(4, '\0');
  // Offset 3 with length 2 runs past the 4-byte buffer; below, offset 1 with length 2 runs past
  // the 2-byte string.
  EXPECT_THROW(Fd_send_recv::recv_fd(sp.b, buf, 3, 2, {}), std::invalid_argument);
  EXPECT_THROW(Fd_send_recv::send_fd(sp.a, "ab", 1, 2, {}, 0), std::invalid_argument);
  ::close(sp.b);
  sp.b = -1;
  try {
    Fd_send_recv::send_fd(sp.a, "ab", 0, 2, {}, 0);  // peer gone: EPIPE, no SIGPIPE
    FAIL() << "no failure";
  } catch (const Fd_send_recv::Unix_error& e) {
    EXPECT_EQ(e.code(), EPIPE);
  }
  try {
    Fd_send_recv::recv_fd(-1, buf, 0, 4, {Fd_send_recv::Msg_flag::Msg_peek});
    FAIL() << "no failure";
  } catch (const Fd_send_recv::Unix_error& e) {
    EXPECT_EQ(e.code(), EBADF);
  }
}

}  // namespace
