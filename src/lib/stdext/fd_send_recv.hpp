// Passing one open descriptor, together with some data, to another process
// over a connected Unix-domain socket (an SCM_RIGHTS control message).
//
// Both calls block in the system call without holding any lock of ours, so
// other threads run meanwhile. At most max_data bytes travel per call in
// either direction; the returned count tells how many did.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Fd_send_recv {

// A failed sendmsg or recvmsg: the system error number.
class Unix_error : public std::runtime_error {
 public:
  explicit Unix_error(int code);
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// The data limit of one call.
inline constexpr std::size_t max_data = 16384;

// The socket message flags a caller may ask for.
enum class Msg_flag { Msg_oob, Msg_dontroute, Msg_peek };

// Sends min(length, max_data) bytes of buffer from offset, and the descriptor
// fd, in one message; returns the number of data bytes sent. The send never
// raises SIGPIPE (a vanished peer gives Unix_error EPIPE). Offset and length
// outside the buffer: std::invalid_argument. On failure "sendmsg: <reason>"
// goes to standard error and Unix_error is raised.
std::size_t send_fd(int socket, const std::string& buffer, std::size_t offset, std::size_t length,
                    const std::vector<Msg_flag>& flags, int fd);
// The same with any immutable text as the buffer.
std::size_t send_fd_substring(int socket, std::string_view buffer, std::size_t offset, std::size_t length,
                              const std::vector<Msg_flag>& flags, int fd);

struct Received {
  std::size_t count;    // data bytes received (0: the peer closed)
  std::string address;  // the sender's socket path; "nothing" when count is 0,
                        // empty when the sender's socket has no bound path
  int fd;               // the received descriptor (close-on-exec), -1 when none came
};

// Receives one message of at most min(length, max_data) data bytes into
// buffer at offset, and the descriptor that came with it. Control data that
// is not one SCM_RIGHTS message fails with std::runtime_error "Failed to
// receive an fd!" (the buffer is then left unchanged). On a system failure
// "recvmsg: <reason>" goes to standard error and Unix_error is raised.
// Offset and length outside the buffer: std::invalid_argument.
Received recv_fd(int socket, std::string& buffer, std::size_t offset, std::size_t length,
                 const std::vector<Msg_flag>& flags);

inline int int_of_fd(int fd) noexcept { return fd; }
inline int fd_of_int(int n) noexcept { return n; }

}  // namespace Fd_send_recv
