/*
 * Starts, waits for and stops processes, opens client sockets and relays bytes between two
 * descriptors. The forking functions prepare their allocations (argument vectors, program paths)
 * before fork, so the child calls only dup2, exec and _exit. kill_and_wait recognises its target
 * through /proc rather than waitpid, comparing against the command line captured before
 * signalling. proxy drives two Ring_buffer objects from one poll loop: each is filled from one
 * descriptor and emptied into the other, and its closed flags decide when a direction is shut
 * down.
 */
#include "stdext/unixext_proc.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>

#include "stdext/backtrace_hook.hpp"
#include "stdext/logs.hpp"

namespace Unixext {

namespace {

// Built on first use, so the log source exists whenever a function here logs.
const Logs::Src& proc_src() {
  static const Logs::Src src("unixext", "logs from Unixext");
  return src;
}

// An argument vector for exec, built before fork (the child must not allocate).
class Argv {
 public:
  // args_ owns copies of the strings and ptrs_ points into them, ending with the null entry execv
  // needs; the pointers are valid only while this object lives.
  explicit Argv(const std::vector<std::string>& args) : args_(args) {
    for (auto& a : args_) ptrs_.push_back(a.data());
    ptrs_.push_back(nullptr);
  }
  char* const* get() noexcept { return ptrs_.data(); }

 private:
  std::vector<std::string> args_;
  std::vector<char*> ptrs_;
};

pid_t fork_or_raise() {
  pid_t pid = ::fork();
  if (pid < 0) raise_errno("fork");
  return pid;
}

int waitpid_or_raise(pid_t pid) {
  int status = 0;
  for (;;) {
    // EINTR retries; any other failure raises with the pid as argument.
    if (::waitpid(pid, &status, 0) >= 0) return status;
    if (errno != EINTR) raise_errno("waitpid", std::to_string(pid));
  }
}

void sleep_seconds(double s) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(s);
  ts.tv_nsec = static_cast<long>((s - static_cast<double>(ts.tv_sec)) * 1e9);
  // nanosleep writes the unslept remainder back into ts, so each interrupted sleep resumes with
  // only what is left.
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

std::string read_cmdline(pid_t pid) {
  try {
    // Any failure, such as the process having gone, gives an empty string.
    return string_of_file(fmt::format("/proc/{}/cmdline", pid));
  } catch (const std::exception&) {
    return {};
  }
}

// A zombie has ended; only its exit status is left for its parent.
bool is_zombie(pid_t pid) {
  try {
    std::string stat = string_of_file(fmt::format("/proc/{}/stat", pid));
    // The command name in parentheses may itself contain ')', so the last one is used; the state
    // letter follows after one space, hence + 2. 'Z' is a zombie, 'X' dead.
    auto close_paren = stat.rfind(')');
    return close_paren != std::string::npos && close_paren + 2 < stat.size() &&
           (stat[close_paren + 2] == 'Z' || stat[close_paren + 2] == 'X');
  } catch (const std::exception&) {
    return false;
  }
}

bool proc_exists(pid_t pid) { return ::access(fmt::format("/proc/{}", pid).c_str(), F_OK) == 0; }

[[noreturn]] void fail_connect(int fd, int code, std::string arg) {
  // code comes from the caller, taken right after connect, so closing fd cannot change the
  // reported error.
  auto e = std::make_exception_ptr(Unix_error(code, "connect", std::move(arg)));
  Backtrace_hook::is_important(e);
  detail::close_noexcept(fd);
  std::rethrow_exception(e);
}

// write(2) that never raises SIGPIPE on a socket whose peer has gone.
ssize_t proc_write_nosignal(int fd, const char* p, std::size_t n) {
  ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
  if (r < 0 && errno == ENOTSOCK) r = ::write(fd, p, n);
  return r;
}

void set_nonblock(int fd, bool on) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0) raise_errno("fcntl", "F_GETFL");
  // Read-modify-write keeps every other status flag as it was.
  fl = on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
  if (::fcntl(fd, F_SETFL, fl) < 0) raise_errno("fcntl", "F_SETFL");
}

}  // namespace

// ---------------------------------------------------------------------------
// Processes

Process_status Process_status::of_wait_status(int status) {
  if (WIFEXITED(status)) return {Kind::Exited, WEXITSTATUS(status)};
  if (WIFSIGNALED(status)) return {Kind::Signaled, WTERMSIG(status)};
  // Anything neither exited nor signaled is reported as Stopped.
  return {Kind::Stopped, WSTOPSIG(status)};
}

void daemonize() {
  // Output buffered so far is written once, here, not once per exiting process.
  std::fflush(nullptr);
  // The first parent exits so the child is not a process-group leader and setsid can succeed.
  if (fork_or_raise() != 0) std::exit(0);
  if (::setsid() < 0) raise_errno("setsid");
  // The second fork leaves a process that is not a session leader and so cannot acquire a
  // controlling terminal.
  if (fork_or_raise() != 0) std::exit(0);
  int devnull = open_or_raise("/dev/null", O_WRONLY | O_CLOEXEC, 0);
  ::close(0);
  // dup2 copies do not carry O_CLOEXEC, so output and error stay on /dev/null across a later exec;
  // the original descriptor is closed afterwards.
  if (::dup2(devnull, 1) < 0 || ::dup2(devnull, 2) < 0) {
    int code = errno;
    ::close(devnull);
    throw Unix_error(code, "dup2", "/dev/null");
  }
  detail::close_or_raise(devnull);
}

std::pair<pid_t, int> execv_get_output(const std::string& program, const std::vector<std::string>& argv) {
  Argv args(argv);
  // Copied before fork so the child uses memory that already exists.
  std::string path = program;
  int fds[2];
  // Both ends are close-on-exec, so after exec the child keeps only the dup2 copy on descriptor 1.
  if (::pipe2(fds, O_CLOEXEC) != 0) raise_errno("pipe2");
  pid_t pid = ::fork();
  if (pid < 0) {
    int code = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    // errno was saved before the closes could overwrite it.
    throw Unix_error(code, "fork", program);
  }
  if (pid == 0) {
    // dup2 gives descriptor 1 without close-on-exec; both pipe ends close at exec.
    if (::dup2(fds[1], 1) < 0) ::_exit(127);
    ::execv(path.c_str(), args.get());
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent's write end is closed just above, so reading the returned end sees end of input
  // once the child's copy closes.
  return {pid, fds[0]};
}

Process_status spawnvp(const std::string& program, const std::vector<std::string>& argv,
                       const std::function<void(pid_t)>& pid_callback) {
  Argv args(argv);
  std::string file = program;
  pid_t pid = fork_or_raise();
  if (pid == 0) {
    ::execvp(file.c_str(), args.get());
    ::_exit(127);
  }
  // Exceptions from the callback are logged and swallowed, so the child is always waited for.
  if (pid_callback) {
    try {
      pid_callback(pid);
    } catch (const std::exception& e) {
      proc_src().warn("spawnvp: the pid callback failed (ignored): %s", e.what());
    } catch (...) {
      proc_src().warn("spawnvp: the pid callback failed (ignored)");
    }
  }
  return Process_status::of_wait_status(waitpid_or_raise(pid));
}

void double_fork(const std::function<void()>& f) {
  pid_t pid = fork_or_raise();
  if (pid == 0) {
    pid_t grandchild = ::fork();
    // The intermediate exits at once, orphaning the grandchild; the caller waits only for the
    // intermediate, so the grandchild is never its child to reap.
    if (grandchild != 0) ::_exit(0);  // also when the second fork failed
    try {
      f();
    } catch (...) {
    }
    ::_exit(0);
  }
  waitpid_or_raise(pid);
}

void kill_and_wait(pid_t pid, int signal, double timeout) {
  // Checked before kill: a pid without a /proc entry returns without being signalled.
  if (pid <= 0 || !proc_exists(pid)) return;
  double left = timeout;
  // Captured before the signal, as the reference for spotting a reused pid.
  const std::string reference = read_cmdline(pid);
  if (::kill(pid, signal) != 0) raise_errno("kill", std::to_string(pid));
  while (proc_exists(pid) && left > 0) {
    // A zombie has gone. A changed command line means the pid was reused.
    // (The command line alone cannot tell: a process caught in exec reads
    // empty, as a zombie does.)
    if (is_zombie(pid) || read_cmdline(pid) != reference) break;
    sleep_seconds(0.03);
    // Each check spends 0.03 s of the budget: a 10 s timeout allows about 334 checks. A timeout of
    // 0 or less skips the loop and raises right after the signal.
    left -= 0.03;
  }
  if (left <= 0) throw Process_still_alive();
}

std::string string_of_signal(int signal) {
  static constexpr std::pair<int, const char*> names[] = {
      {SIGABRT, "SIGABRT"}, {SIGALRM, "SIGALRM"},     {SIGFPE, "SIGFPE"},   {SIGHUP, "SIGHUP"},
      {SIGILL, "SIGILL"},   {SIGINT, "SIGINT"},       {SIGKILL, "SIGKILL"}, {SIGPIPE, "SIGPIPE"},
      {SIGQUIT, "SIGQUIT"}, {SIGSEGV, "SIGSEGV"},     {SIGTERM, "SIGTERM"}, {SIGUSR1, "SIGUSR1"},
      {SIGUSR2, "SIGUSR2"}, {SIGCHLD, "SIGCHLD"},     {SIGCONT, "SIGCONT"}, {SIGSTOP, "SIGSTOP"},
      {SIGTTIN, "SIGTTIN"}, {SIGTTOU, "SIGTTOU"},     {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"},
  };
  for (const auto& [sig, name] : names)
    if (sig == signal) return name;
  return fmt::format("(unknown name for signal number {})", signal);
}

void close_all_fds_except(const std::vector<int>& keep) {
  // Negative entries count as -1, so an empty or all-negative keep closes everything from
  // descriptor 0.
  int highest = keep.empty() ? -1 : std::max(-1, *std::max_element(keep.begin(), keep.end()));
  long max = ::sysconf(_SC_OPEN_MAX);
  // Everything above the highest kept descriptor in one call where the kernel
  // has it; one close per descriptor up to the open-files limit otherwise.
  if (::close_range(static_cast<unsigned>(highest + 1), UINT_MAX, 0) != 0) {
    // Fallback when close_range fails; a failing sysconf returns -1, which skips this loop.
    for (long fd = highest + 1; fd <= max; ++fd) ::close(static_cast<int>(fd));
  }
  // highest is itself kept, so the loop stops below it: keep {0, 1, 2, 5} closes 6 and up, then 3
  // and 4.
  for (int fd = 0; fd < highest; ++fd)
    if (std::find(keep.begin(), keep.end(), fd) == keep.end()) ::close(fd);
}

// ---------------------------------------------------------------------------
// Sockets

int open_connection_fd(const std::string& host, int port) {
  addrinfo hints{};
  // The family is left unspecified, so IPv4 and IPv6 results both qualify; only the first result
  // is tried.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || res == nullptr) {
    if (res != nullptr) ::freeaddrinfo(res);
    throw std::runtime_error(fmt::format("Couldn't resolve hostname: {}", host));
  }
  // Frees the list on every later path, including the exception from fail_connect.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, ::freeaddrinfo);
  int fd = ::socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, 0);
  if (fd < 0) raise_errno("socket", host);
  if (::connect(fd, res->ai_addr, res->ai_addrlen) != 0) fail_connect(fd, errno, host + ":" + service);
  return fd;
}

int open_connection_unix_fd(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The zeroed byte after the path in addr is its terminator, so the path must be at least one
  // byte shorter than sun_path.
  if (path.size() >= sizeof addr.sun_path)
    throw std::invalid_argument(fmt::format("Unix socket path too long: {}", path));
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) raise_errno("socket", path);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) fail_connect(fd, errno, path);
  return fd;
}

std::optional<int> domain_of_addr(const std::string& text) {
  // Sized for an IPv6 address, which also fits IPv4.
  unsigned char buf[sizeof(in6_addr)];
  if (::inet_pton(AF_INET, text.c_str(), buf) == 1) return AF_INET;
  if (::inet_pton(AF_INET6, text.c_str(), buf) == 1) return AF_INET6;
  return std::nullopt;
}

void set_tcp_nodelay(int fd, bool flag) {
  int v = flag ? 1 : 0;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0) raise_errno("setsockopt");
}

void set_sock_keepalives(int fd, int count, int idle, int interval) {
  const std::pair<int, int> opts[] = {{TCP_KEEPCNT, count}, {TCP_KEEPIDLE, idle}, {TCP_KEEPINTVL, interval}};
  const char* names[] = {"setsockopt(TCP_KEEPCNT)", "setsockopt(TCP_KEEPIDLE)", "setsockopt(TCP_KEEPINTVL)"};
  // Stops at the first failing option; options set before it stay set.
  for (std::size_t i = 0; i < 3; ++i) {
    int v = opts[i].second;
    if (::setsockopt(fd, IPPROTO_TCP, opts[i].first, &v, sizeof v) != 0) raise_errno(names[i]);
  }
}

// ---------------------------------------------------------------------------
// Proxy

Ring_buffer Ring_buffer::empty(std::size_t capacity) {
  // A capacity of 0 would make the modulo in drop and read a division by zero.
  if (capacity == 0) throw std::invalid_argument("Ring_buffer.empty: capacity 0");
  Ring_buffer b;
  b.storage.assign(capacity, '\0');
  return b;
}

void Ring_buffer::drop(std::size_t n) {
  if (n > filled) throw std::runtime_error(fmt::format("drop {} > {}", n, filled));
  // Wraps around: capacity 8, head 6, drop 3 gives head 1.
  head = (head + n) % capacity();
  filled -= n;
}

void Ring_buffer::write(int fd) {
  // Only up to the end of storage: capacity 8, head 6, filled 4 gives a run of 2; the wrapped
  // bytes at 0 and 1 go in a later call.
  std::size_t run = std::min(filled, capacity() - head);
  ssize_t n = proc_write_nosignal(fd, storage.data() + head, run);
  if (n >= 0) {
    drop(static_cast<std::size_t>(n));
  } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
    write_closed = true;
    // Dropping the run shrinks filled, and write_closed turns should_write off for good.
    drop(run);
  }
}

void Ring_buffer::read(int fd) {
  std::size_t tail = (head + filled) % capacity();
  // Free space from tail to the end of storage or to head, whichever is nearer: capacity 8, head
  // 6, filled 4 gives tail 2 and room 4; head 2, filled 3 gives tail 5 and room 3.
  std::size_t room = std::min(capacity() - tail, capacity() - filled);
  ssize_t n = ::read(fd, storage.data() + tail, room);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    raise_errno("read");
  }
  if (n == 0) read_closed = true;
  filled += static_cast<std::size_t>(n);
}

void proxy(int a, int b) {
  try {
    Ring_buffer a_to_b = Ring_buffer::empty(65536);  // filled from a, emptied into b
    Ring_buffer b_to_a = Ring_buffer::empty(65536);  // filled from b, emptied into a
    set_nonblock(a, true);
    set_nonblock(b, true);
    for (;;) {
      // poll rather than select: any descriptor number works.
      pollfd fds[2] = {{a, 0, 0}, {b, 0, 0}};
      // A direction reads from its source only while it has room and writes to its sink only while
      // it holds bytes.
      if (a_to_b.should_read()) fds[0].events |= POLLIN;
      if (b_to_a.should_read()) fds[1].events |= POLLIN;
      if (a_to_b.should_write()) fds[1].events |= POLLOUT;
      if (b_to_a.should_write()) fds[0].events |= POLLOUT;
      // Nothing can progress: every source has ended and drained, or its sink failed.
      if (fds[0].events == 0 && fds[1].events == 0) break;
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        raise_errno("poll");
      }
      // An error or hang-up counts as ready for what was asked: the call then
      // reports what happened.
      auto ready = [](const pollfd& p, short what) {
        return (p.events & what) != 0 && (p.revents & (what | POLLERR | POLLHUP | POLLNVAL)) != 0;
      };
      // Writes run before reads, so space freed in a buffer this round is available to the read
      // that follows.
      if (ready(fds[1], POLLOUT)) a_to_b.write(b);
      if (ready(fds[0], POLLOUT)) b_to_a.write(a);
      if (ready(fds[0], POLLIN)) a_to_b.read(a);
      if (ready(fds[1], POLLIN)) b_to_a.read(b);
      for (auto [buf, fd] : {std::pair<Ring_buffer*, int>{&a_to_b, b}, {&b_to_a, a}}) {
        // A source that ended with its bytes delivered passes the end on as a write shutdown of
        // the sink; a failed write to the sink shuts reading on it. These run every round while
        // the condition holds.
        if (buf->end_of_reads() && ::shutdown(fd, SHUT_WR) != 0) raise_errno("shutdown", "SHUT_WR");
        if (buf->end_of_writes() && ::shutdown(fd, SHUT_RD) != 0) raise_errno("shutdown", "SHUT_RD");
      }
    }
  } catch (const std::exception& e) {
    // Any failure ends the proxy, logged at debug level; the cleanup below still runs.
    proc_src().debug("proxy: ended by %s", e.what());
  }
  for (int fd : {a, b}) {
    try {
      // Blocking mode is restored before closing; failures are ignored because both descriptors
      // are closed next.
      set_nonblock(fd, false);
    } catch (const std::exception&) {
    }
  }
  ::close(a);
  ::close(b);
}

}  // namespace Unixext
