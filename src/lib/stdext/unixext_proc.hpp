// Process, signal and socket utilities: daemonising, starting programs,
// detached double forks, stopping a process and waiting until it is gone,
// signal names, closing every descriptor but a few, TCP and Unix-domain
// client connections, TCP socket options and a bidirectional byte proxy.
//
// Programs are always started from an argument vector (never through a
// shell). Descriptors created here are close-on-exec. Failed system calls
// raise Unixext::Unix_error; other failures std::runtime_error.
//
// The forking calls are meant for programs that may have other threads: the
// child only calls async-signal-safe functions between fork and exec, and
// children that do not exec end with _exit (no exit handlers, no flushing of
// the parent's buffered output a second time). double_fork's function runs in
// a child process where only the forking thread exists: it must not rely on
// locks other threads might have held.
#pragma once

#include <sys/types.h>

#include <csignal>

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "stdext/fd_send_recv.hpp"
#include "stdext/unixext.hpp"

namespace Unixext {

// ---------------------------------------------------------------------------
// Processes

struct Process_status {
  enum class Kind { Exited, Signaled, Stopped };
  Kind kind;
  int value;  // the exit code, or the signal number
  static Process_status of_wait_status(int status);
  friend bool operator==(const Process_status&, const Process_status&) = default;
};

// The process outlived kill_and_wait's timeout.
struct Process_still_alive : std::runtime_error {
  Process_still_alive() : std::runtime_error("Unixext.Process_still_alive") {}
};

// Forks twice and returns only in the grandchild, which has a new session,
// standard input closed and standard output and error on /dev/null. The
// parent and the intermediate process exit with status 0 (exit handlers run).
void daemonize();

// Starts program (no PATH search) with argv, its standard output on a pipe;
// returns (child pid, read end of the pipe, close-on-exec). Does not wait:
// the caller reads the output and reaps the child. A program that cannot be
// executed ends its child with status 127.
std::pair<pid_t, int> execv_get_output(const std::string& program, const std::vector<std::string>& argv);

// Starts program (searching PATH) with argv, calls pid_callback with the
// child's pid (a failure of the callback is ignored), waits for the child and
// returns its status. A program that cannot be executed ends its child with
// status 127.
Process_status spawnvp(const std::string& program, const std::vector<std::string>& argv,
                       const std::function<void(pid_t)>& pid_callback = {});

// Runs f in a detached grandchild (whose failure is ignored) and returns once
// the intermediate child has ended. Nobody has to reap the grandchild.
void double_fork(const std::function<void()>& f);

// Sends signal to pid and waits until /proc/<pid> is gone, is a zombie, or
// holds another command line (the pid was reused), polling every
// 0.03 seconds. Returns at once for pid <= 0 or a pid without /proc entry.
// Raises Process_still_alive when timeout seconds pass first; a failing kill
// raises Unix_error. Works for processes that are not children of the caller.
void kill_and_wait(pid_t pid, int signal = SIGTERM, double timeout = 10.0);

// The signal's name ("SIGTERM") for the twenty common signals; otherwise
// "(unknown name for signal number N)".
std::string string_of_signal(int signal);

// Closes every descriptor that is not in keep (failures ignored).
void close_all_fds_except(const std::vector<int>& keep);

inline int int_of_file_descr(int fd) noexcept { return fd; }
inline int file_descr_of_int(int n) noexcept { return n; }

// ---------------------------------------------------------------------------
// Sockets

// A stream socket connected to the first address host:port resolves to.
// No address: std::runtime_error "Couldn't resolve hostname: <host>". A
// failed connect is marked important for backtraces, the socket is closed
// and Unix_error("connect", "<host>:<port>") is raised.
int open_connection_fd(const std::string& host, int port);
// A Unix-domain stream socket connected to the socket file at path.
int open_connection_unix_fd(const std::string& path);

// AF_INET for a dotted quad, AF_INET6 for an IPv6 address, empty otherwise.
std::optional<int> domain_of_addr(const std::string& text);

// Sets TCP_NODELAY to 1 or 0; failure: Unix_error with call "setsockopt".
void set_tcp_nodelay(int fd, bool flag);
// Sets TCP_KEEPCNT, TCP_KEEPIDLE and TCP_KEEPINTVL in this order (keep-alive
// itself is not switched on); the first failure raises Unix_error with call
// "setsockopt(TCP_KEEPCNT)", "setsockopt(TCP_KEEPIDLE)" or "setsockopt(TCP_KEEPINTVL)".
void set_sock_keepalives(int fd, int count, int idle, int interval);

// A fixed ring of bytes, one per direction of a proxy.
struct Ring_buffer {
  std::vector<char> storage;  // its size is the capacity
  std::size_t filled = 0;     // valid bytes
  std::size_t head = 0;       // index of the first valid byte
  bool read_closed = false;   // the source reached end of input
  bool write_closed = false;  // writing to the sink failed

  static Ring_buffer empty(std::size_t capacity);
  std::size_t capacity() const noexcept { return storage.size(); }
  // Discards n bytes from the front; n > filled: std::runtime_error "drop <n> > <filled>".
  void drop(std::size_t n);
  bool should_read() const noexcept { return !read_closed && filled + 1 < capacity(); }
  bool should_write() const noexcept { return !write_closed && filled > 0; }
  bool end_of_reads() const noexcept { return read_closed && filled == 0; }
  bool end_of_writes() const noexcept { return write_closed; }
  // One write of the contiguous valid bytes from head (never wrapping); a
  // failing write closes the writing side and drops that run. A write that
  // would block or was interrupted writes nothing and changes nothing.
  void write(int fd);
  // One read into the contiguous free space; 0 bytes closes the reading
  // side. Would-block and interruption read nothing; other failures raise.
  void read(int fd);
};

// Copies bytes both ways between a and b (64 KiB ring per direction,
// non-blocking descriptors) until neither direction can progress; an end of
// input is passed on as a shutdown of the sending direction once the buffered
// bytes are delivered. Always returns normally, and a and b are closed then.
void proxy(int a, int b);

// ---------------------------------------------------------------------------
// Descriptor passing under this module's names.

using Fd_send_recv::recv_fd;
using Fd_send_recv::send_fd;
using Fd_send_recv::send_fd_substring;

}  // namespace Unixext
