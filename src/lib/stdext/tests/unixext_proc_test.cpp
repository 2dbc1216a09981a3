/*
 * Exercises the Unixext process and socket helpers with real children, pipes and loopback
 * connections. It covers spawning with captured output or a waited status, detaching by double
 * fork or daemonize, killing with a timeout, naming signals, and closing inherited descriptors. It
 * also covers TCP and Unix stream connections with their options, descriptor passing, and the
 * Ring_buffer that drives proxy. Forked children report through a pipe back to the parent, because
 * gtest failures recorded in a child never reach the parent. The small helpers wrap raw read,
 * write and waitpid in loops, so no check depends on how the kernel splits transfers.
 */
#include "stdext/unixext_proc.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using Unixext::Process_status;
using Kind = Unixext::Process_status::Kind;

// Blocks until that child ends and turns the raw waitpid status into a Process_status.
Process_status reap(pid_t pid) {
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  return Process_status::of_wait_status(status);
}

// Counts open descriptors below 1024 by probing each with F_GETFD, which fails for numbers that
// are not open. Comparing counts before and after an operation reveals descriptors it left behind.
int count_open_fds() {
  int n = 0;
  for (int fd = 0; fd < 1024; ++fd)
    if (::fcntl(fd, F_GETFD) >= 0) ++n;
  return n;
}

// Reads until end of input.
std::string drain(int fd) {
  // A read error ends the loop the same way as end of input, returning what came so far.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Loops because write may take fewer bytes than given. On error, ASSERT_GT returns from this
// helper only, and the caller continues.
void write_exactly(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    ASSERT_GT(n, 0);
    done += static_cast<std::size_t>(n);
  }
}

// Stops early at end of input or on error and shrinks the result to what arrived. A short stream
// therefore shows up as a mismatched string rather than a hang.
std::string read_exactly(int fd, std::size_t n) {
  std::string s(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, s.data() + got, n - got);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  s.resize(got);
  return s;
}

// ---------------------------------------------------------------------------
// Processes

TEST(UnixextProc, ExecvGetOutputCapturesStdoutAndStatus) {
  // execv_get_output runs the program directly with the given argv, argv[0] included, and returns
  // its pid with the read end of its standard output.
  auto [pid, rd] = Unixext::execv_get_output("/bin/echo", {"echo", "a b", "$HOME;x"});
  // The read end is close-on-exec, so children started later do not inherit it.
  EXPECT_EQ(::fcntl(rd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(drain(rd), "a b $HOME;x\n");  // arguments reach the program verbatim
  ::close(rd);
  EXPECT_EQ(reap(pid), (Process_status{Kind::Exited, 0}));

  // A missing program gives no output and an exit status of 127 from the child, rather than an
  // error in the caller.
  auto [pid2, rd2] = Unixext::execv_get_output("/nonexistent/program", {"program"});
  EXPECT_EQ(drain(rd2), "");
  ::close(rd2);
  EXPECT_EQ(reap(pid2), (Process_status{Kind::Exited, 127}));
}

TEST(UnixextProc, SpawnvpWaitsAndReportsStatus) {
  struct Case {
    std::vector<std::string> argv;
    Process_status expected;
  };
  // The first name is looked up on the search path, so bare names like sh and true are found. A
  // shell that kills itself yields Signaled with SIGKILL, and a name found nowhere exits with 127.
  const Case cases[] = {
      {{"sh", "-c", "exit 3"}, {Kind::Exited, 3}},
      {{"true"}, {Kind::Exited, 0}},
      {{"sh", "-c", "kill -KILL $$"}, {Kind::Signaled, SIGKILL}},
      {{"no-such-program-anywhere"}, {Kind::Exited, 127}},
  };
  for (const auto& c : cases) {
    pid_t seen = 0;
    // The callback receives the child's pid, and the returned status is compared with the expected
    // one.
    EXPECT_EQ(Unixext::spawnvp(c.argv[0], c.argv, [&](pid_t p) { seen = p; }), c.expected) << c.argv[0];
    EXPECT_GT(seen, 0);
  }
  // A failing callback changes nothing.
  EXPECT_EQ(Unixext::spawnvp("true", {"true"}, [](pid_t) { throw std::runtime_error("callback"); }),
            (Process_status{Kind::Exited, 0}));
}

TEST(UnixextProc, DoubleForkRunsTheFunctionDetached) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The function runs in a grandchild, and its exception stays there. The parent closes only its
  // own copy of the write end, so drain ends once the grandchild's copy is gone.
  Unixext::double_fork([&] {
    const char msg[] = "from the grandchild";
    (void)!::write(fds[1], msg, sizeof msg - 1);
    throw std::runtime_error("ignored");
  });
  ::close(fds[1]);
  EXPECT_EQ(drain(fds[0]), "from the grandchild");
  ::close(fds[0]);
  // The intermediate child was reaped by double_fork; no child is left to us.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  // ECHILD means this process has no children at all, so the check relies on no earlier child
  // being left unreaped.
  EXPECT_EQ(errno, ECHILD);
}

TEST(UnixextProc, DaemonizeDetachesIntoANewSession) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Taken before forking so the daemonized child can compare its session against it.
  const pid_t our_session = ::getsid(0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child reports through the pipe and leaves with _exit, which skips the atexit handlers and
  // stdio flushing inherited from the test process.
  if (pid == 0) {
    ::close(fds[0]);
    Unixext::daemonize();
    // In a new session, and not its leader (it cannot regain a terminal).
    std::string report = std::to_string(::getsid(0) != our_session && ::getsid(0) != ::getpid()) + std::to_string(::fcntl(0, F_GETFD) < 0);
    (void)!::write(fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // The forked pid itself exits with status 0. The report read next holds two characters, each 1
  // when its check held: first a new session not led by the reporter, then descriptor 0 closed.
  EXPECT_EQ(reap(pid), (Process_status{Kind::Exited, 0}));
  EXPECT_EQ(drain(fds[0]), "11");  // standard input closed too
  ::close(fds[0]);
}

TEST(UnixextProc, KillAndWait) {
  // Nothing to do for these.
  Unixext::kill_and_wait(0);
  // A pid of 0 or -1 passed to kill would signal the whole process group or every permitted
  // process, so these must do nothing.
  Unixext::kill_and_wait(-1);
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  reap(gone);
  // A pid that has already been reaped is also accepted without error.
  Unixext::kill_and_wait(gone);

  // A child ends on SIGTERM (it stays a zombie, whose command line reads empty).
  auto [pid, rd] = Unixext::execv_get_output("/bin/sh", {"sh", "-c", "echo ready; exec sleep 30"});
  // exec replaced the shell with sleep, so the pid signalled is the sleeping process itself.
  // Reading "ready" first ensures the child has started before the signal.
  EXPECT_EQ(read_exactly(rd, 6), "ready\n");
  Unixext::kill_and_wait(pid);
  ::close(rd);
  // kill_and_wait does not reap, so waitpid still finds the child and reports it ended by SIGTERM.
  EXPECT_EQ(reap(pid), (Process_status{Kind::Signaled, SIGTERM}));

  // A process ignoring the signal outlives the timeout.
  auto [stubborn, rd2] =
      Unixext::execv_get_output("/bin/sh", {"sh", "-c", "trap '' TERM; echo ready; while :; do sleep 0.05; done"});
  EXPECT_EQ(read_exactly(rd2, 6), "ready\n");
  // The trap makes the shell ignore SIGTERM, so after 0.1 s it is still alive and
  // Process_still_alive is thrown. SIGKILL cannot be ignored and ends it within 5 s.
  EXPECT_THROW(Unixext::kill_and_wait(stubborn, SIGTERM, 0.1), Unixext::Process_still_alive);
  Unixext::kill_and_wait(stubborn, SIGKILL, 5.0);
  ::close(rd2);
  EXPECT_EQ(reap(stubborn), (Process_status{Kind::Signaled, SIGKILL}));
}

TEST(UnixextProc, SignalNames) {
  const std::pair<int, const char*> table[] = {
      {SIGABRT, "SIGABRT"}, {SIGALRM, "SIGALRM"}, {SIGFPE, "SIGFPE"},   {SIGHUP, "SIGHUP"},   {SIGILL, "SIGILL"},
      {SIGINT, "SIGINT"},   {SIGKILL, "SIGKILL"}, {SIGPIPE, "SIGPIPE"}, {SIGQUIT, "SIGQUIT"}, {SIGSEGV, "SIGSEGV"},
      {SIGTERM, "SIGTERM"}, {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"}, {SIGCHLD, "SIGCHLD"}, {SIGCONT, "SIGCONT"},
      {SIGSTOP, "SIGSTOP"}, {SIGTTIN, "SIGTTIN"}, {SIGTTOU, "SIGTTOU"}, {SIGVTALRM, "SIGVTALRM"},
      {SIGPROF, "SIGPROF"},
  };
  // Each listed signal maps to its constant's name.
  for (const auto& [sig, name] : table) EXPECT_EQ(Unixext::string_of_signal(sig), name);
  // SIGTSTP is not in the name table, and the out-of-range 99 gets the same fallback, with the
  // number written in decimal.
  EXPECT_EQ(Unixext::string_of_signal(SIGTSTP), "(unknown name for signal number " + std::to_string(SIGTSTP) + ")");
  EXPECT_EQ(Unixext::string_of_signal(99), "(unknown name for signal number 99)");
}

TEST(UnixextProc, CloseAllFdsExceptKeepsExactlyTheChosenOnes) {
  int report[2], other[2];
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(other), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The keep list is unordered and includes the report pipe's write end. Every other descriptor
    // is closed, including the report read end and both ends of other.
    Unixext::close_all_fds_except({2, report[1], 0, 1});
    std::string open_fds;
    // Probing up to 4096 covers descriptors well past those the test opened.
    for (int fd = 0; fd < 4096; ++fd)
      if (::fcntl(fd, F_GETFD) >= 0) open_fds += std::to_string(fd) + " ";
    (void)!::write(report[1], open_fds.data(), open_fds.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string seen = drain(report[0]);
  reap(pid);
  // Exactly the standard three and the report write end remain, listed in ascending order.
  EXPECT_EQ(seen, "0 1 2 " + std::to_string(report[1]) + " ");
  ::close(report[0]);
  ::close(other[0]);
  ::close(other[1]);
}

// ---------------------------------------------------------------------------
// Sockets

struct Tcp_listener {
  // Bound to the loopback address with the zeroed port 0, so the kernel picks a free port;
  // getsockname then reads it back.
  int fd = -1;
  int port = 0;
  Tcp_listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 5), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // sin_port is in network byte order.
    port = ntohs(a.sin_port);
  }
  ~Tcp_listener() { close(); }
  // Can be called more than once. Tests close early to free a port that then refuses connections.
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Reads one integer TCP-level option. v starts at -1 so a failed call cannot pass for a zero
// value.
int getopt_tcp(int fd, int opt) {
  int v = -1;
  socklen_t len = sizeof v;
  EXPECT_EQ(::getsockopt(fd, IPPROTO_TCP, opt, &v, &len), 0);
  return v;
}

TEST(UnixextProc, TcpConnectionAndOptions) {
  Tcp_listener l;
  // The connection completes against the listen queue before accept runs, since the backlog of 5
  // holds it.
  int c = Unixext::open_connection_fd("127.0.0.1", l.port);
  int s = ::accept(l.fd, nullptr, nullptr);
  ASSERT_GE(s, 0);
  write_exactly(c, "hi");
  EXPECT_EQ(read_exactly(s, 2), "hi");
  EXPECT_EQ(::fcntl(c, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  Unixext::set_tcp_nodelay(c, true);
  // Only nonzero is checked for true, because getsockopt reports the flag as an int.
  EXPECT_NE(getopt_tcp(c, TCP_NODELAY), 0);
  Unixext::set_tcp_nodelay(c, false);
  EXPECT_EQ(getopt_tcp(c, TCP_NODELAY), 0);
  // The arguments are count, idle seconds and interval seconds, as the three reads confirm.
  Unixext::set_sock_keepalives(c, 4, 30, 7);
  EXPECT_EQ(getopt_tcp(c, TCP_KEEPCNT), 4);
  EXPECT_EQ(getopt_tcp(c, TCP_KEEPIDLE), 30);
  EXPECT_EQ(getopt_tcp(c, TCP_KEEPINTVL), 7);
  try {
    // A negative count fails at the first setsockopt, and the error's call names that option. A
    // negative idle time fails at the second.
    Unixext::set_sock_keepalives(c, -1, 30, 7);
    FAIL() << "no failure";
  } catch (const Unixext::Unix_error& e) {
    EXPECT_EQ(e.call(), "setsockopt(TCP_KEEPCNT)");
  }
  try {
    Unixext::set_sock_keepalives(c, 4, -1, 7);
    FAIL() << "no failure";
  } catch (const Unixext::Unix_error& e) {
    EXPECT_EQ(e.call(), "setsockopt(TCP_KEEPIDLE)");
  }
  ::close(s);
  ::close(c);

  int u[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, u), 0);
  try {
    // TCP_NODELAY does not apply to a Unix socket, so setsockopt fails; here the call is named
    // without an option.
    Unixext::set_tcp_nodelay(u[0], true);
    FAIL() << "no failure";
  } catch (const Unixext::Unix_error& e) {
    EXPECT_EQ(e.call(), "setsockopt");
  }
  ::close(u[0]);
  ::close(u[1]);
}

TEST(UnixextProc, FailedConnectionsLeakNoDescriptor) {
  int before = count_open_fds();
  {
    Tcp_listener l;
    int port = l.port;
    // Closing the listener leaves a port nothing listens on, so the connect is refused.
    l.close();
    try {
      Unixext::open_connection_fd("127.0.0.1", port);
      FAIL() << "no failure";
    } catch (const Unixext::Unix_error& e) {
      EXPECT_EQ(e.code(), ECONNREFUSED);
      EXPECT_EQ(e.call(), "connect");
    }
  }
  try {
    Unixext::open_connection_unix_fd("/nonexistent/dir/sock");
    FAIL() << "no failure";
  } catch (const Unixext::Unix_error& e) {
    EXPECT_EQ(e.code(), ENOENT);
  }
  try {
    // The .invalid domain never resolves, giving a plain runtime_error with the hostname instead
    // of a Unix_error.
    Unixext::open_connection_fd("no-such-host.invalid", 80);
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Couldn't resolve hostname: no-such-host.invalid");
  }
  // Equal counts show that each failed attempt closed any socket it opened.
  EXPECT_EQ(count_open_fds(), before);
}

TEST(UnixextProc, UnixConnection) {
  char tmpl[] = "/tmp/unixext-proc-XXXXXX";
  // A fresh directory holds the socket path, and it is removed with everything in it at the end.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string path = std::string(tmpl) + "/sock";
  int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(l, 5), 0);
  int c = Unixext::open_connection_unix_fd(path);
  int s = ::accept(l, nullptr, nullptr);
  write_exactly(s, "unix");
  EXPECT_EQ(read_exactly(c, 4), "unix");

  // Descriptor passing under this module's names; the accepting side's
  // socket carries the listener's path as the sender address.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // send_fd_substring sends bytes 0 to 1 of "fd" with the pipe's write end attached, and returns
  // 2, the number of bytes sent.
  EXPECT_EQ(Unixext::send_fd_substring(s, "fd", 0, 2, {}, p[1]), 2u);
  std::string buf(2, '\0');
  // recv_fd fills buf from offset 0 for 2 bytes and returns the sender's address together with a
  // new descriptor for the passed pipe end.
  auto r = Unixext::recv_fd(c, buf, 0, 2, {});
  EXPECT_EQ(buf, "fd");
  EXPECT_EQ(r.address, path);
  ASSERT_GE(r.fd, 0);
  ::close(p[1]);
  // Closing p[1] first shows that the passed descriptor stands on its own. The pipe stays writable
  // through r.fd, and drain sees end of input only after r.fd is closed.
  write_exactly(r.fd, "via passed pipe");
  ::close(r.fd);
  EXPECT_EQ(drain(p[0]), "via passed pipe");
  ::close(p[0]);
  ::close(c);
  ::close(s);
  ::close(l);
  std::filesystem::remove_all(tmpl);
}

TEST(UnixextProc, DomainOfAddr) {
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"10.0.0.1", AF_INET}, {"::1", AF_INET6}, {"fe80::1:2", AF_INET6}, {"example.org", std::nullopt},
      {"10.0.0", std::nullopt}, {"", std::nullopt},
  };
  // Only numeric addresses are classified, with no name lookup. A host name, a three-part dotted
  // form and the empty string all give nullopt.
  for (const auto& [text, family] : cases) EXPECT_EQ(Unixext::domain_of_addr(text), family) << text;
}

// ---------------------------------------------------------------------------
// Proxy

TEST(UnixextProc, RingBuffer) {
  // Capacity 8 with one slot always kept free, so at most 7 bytes are held. While empty, it wants
  // input and has nothing to write.
  auto b = Unixext::Ring_buffer::empty(8);
  EXPECT_TRUE(b.should_read());
  EXPECT_FALSE(b.should_write());
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  write_exactly(p[1], "abcdef");
  b.read(p[0]);
  EXPECT_EQ(b.filled, 6u);
  // Dropping 4 of the 6 bytes moves head to 4 and leaves "ef". Dropping 3, more than the 2 held,
  // throws.
  b.drop(4);
  EXPECT_EQ(b.head, 4u);
  try {
    b.drop(3);
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "drop 3 > 2");
  }
  write_exactly(p[1], "ghijk");
  b.read(p[0]);  // the contiguous free space up to the end of the storage
  // The tail is at 4 + 2 = 6, so only positions 6 and 7 are free before the end. "gh" is read,
  // making 4 bytes filled.
  EXPECT_EQ(b.filled, 4u);
  b.read(p[0]);  // then wrapping to the front
  // The wrapped read fills positions 0 to 2 with "ijk", reaching the 7-byte maximum.
  EXPECT_EQ(b.filled, 7u);
  EXPECT_FALSE(b.should_read());  // one slot always stays free
  int q[2];
  ASSERT_EQ(::pipe(q), 0);
  b.write(q[1]);  // contiguous run only: "efgh"
  b.write(q[1]);  // then "ijk"
  // Two writes empty the buffer, one per contiguous run, and the bytes leave in their original
  // order.
  EXPECT_EQ(b.filled, 0u);
  EXPECT_EQ(read_exactly(q[0], 7), "efghijk");
  ::close(p[1]);
  b.read(p[0]);
  // With the writer closed, a read meets end of input and marks reads as ended.
  EXPECT_TRUE(b.end_of_reads());
  ::close(q[0]);
  ::close(q[1]);
  ::close(p[0]);

  // A failing write closes the writing side and loses that run.
  int s[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
  ::close(s[1]);
  auto c = Unixext::Ring_buffer::empty(8);
  // filled is set directly so there is a 3-byte run to write without reading anything first.
  c.filled = 3;
  c.write(s[0]);  // EPIPE, without SIGPIPE
  EXPECT_TRUE(c.end_of_writes());
  EXPECT_FALSE(c.should_write());
  EXPECT_EQ(c.filled, 0u);
  ::close(s[0]);
}

TEST(UnixextProc, ProxyMovesBytesBothWaysAndPassesEndOfInput) {
  int x[2], y[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, x), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, y), 0);
  // proxy copies between x[1] and y[0] on its own thread until one side goes away. The test talks
  // through the other ends, x[0] and y[1].
  std::thread proxy([&] { Unixext::proxy(x[1], y[0]); });

  write_exactly(x[0], "ping");
  EXPECT_EQ(read_exactly(y[1], 4), "ping");
  write_exactly(y[1], "pong");
  EXPECT_EQ(read_exactly(x[0], 4), "pong");

  // A large transfer in both directions at once wraps both rings.
  std::string ab(300000, '\0'), ba(200000, '\0');
  for (std::size_t i = 0; i < ab.size(); ++i) ab[i] = static_cast<char>(i * 7);
  for (std::size_t i = 0; i < ba.size(); ++i) ba[i] = static_cast<char>(i * 13);
  // Both writers run on threads because each payload is more than the sockets and rings can hold
  // while the main thread reads the other direction.
  std::thread w1([&] {
    write_exactly(x[0], ab);
    ::shutdown(x[0], SHUT_WR);  // end of input from the a side
  });
  std::thread w2([&] { write_exactly(y[1], ba); });
  // The shutdown on x[0] reaches y[1] as end of input only after all of ab, so drain returns
  // exactly ab.
  EXPECT_EQ(drain(y[1]), ab);  // all bytes, then the end of input passed on
  EXPECT_EQ(read_exactly(x[0], ba.size()), ba);
  w1.join();
  w2.join();

  ::close(y[1]);  // the b side goes away: the proxy ends and closes both
  // End of input on x[0] shows the proxy closed x[1]. After the join, F_GETFD failing on x[1] and
  // y[0] shows both were closed.
  EXPECT_EQ(drain(x[0]), "");
  proxy.join();
  EXPECT_LT(::fcntl(x[1], F_GETFD), 0);
  EXPECT_LT(::fcntl(y[0], F_GETFD), 0);
  ::close(x[0]);
}

}  // namespace
