// Daemonising and the pidfile.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "service/qelp_service.hpp"
#include "stdext/exception_text.hpp"
#include "stdext/unixext.hpp"

namespace Qelp_service {

namespace {

// The readiness channel (a socket pair) between the started process and the final background process:
// the final process writes 'K' once it is ready, or 'E' and the error text when a step fails.
constexpr char ready_byte = 'K';
constexpr char error_byte = 'E';

void write_all_noexcept(int fd, const std::string& s) noexcept {
  std::size_t off = 0;
  while (off < s.size()) {
    // MSG_NOSIGNAL: a starter that is gone must not kill the final process with SIGPIPE.
    const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    off += static_cast<std::size_t>(n);
  }
}

[[noreturn]] void report_and_exit(int fd, const std::string& message) noexcept {
  write_all_noexcept(fd, std::string(1, error_byte) + message);
  ::_exit(1);
}

// In the started process: wait until the final process reports, then end this process.
[[noreturn]] void wait_for_ready(int fd, pid_t child) noexcept {
  std::string got;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!got.empty() && got[0] == ready_byte) ::_exit(0);
  std::string message;
  if (!got.empty() && got[0] == error_byte)
    message = got.substr(1);
  else
    message = "the background process ended before it was ready";
  std::fprintf(stderr, "Failed to daemonise: %s\n", message.c_str());
  std::fflush(stderr);
  ::_exit(1);
}

}  // namespace

bool have_daemonized() { return ::getppid() == 1; }

void pidfile_write(const std::string& path) { Unixext::pidfile_write(path); }

void mkdir_rec(const std::string& dir, unsigned mode) { Unixext::mkdir_rec(dir, static_cast<mode_t>(mode)); }

void daemonize(const std::function<void()>& start) {
  if (::getppid() != 1) ::umask(0);

  int ready[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ready) != 0)
    throw Unixext::Unix_error(errno, "socketpair", "");
  // Buffered output would otherwise be written once by every process.
  std::fflush(nullptr);

  const pid_t first = ::fork();
  if (first < 0) {
    const int e = errno;
    ::close(ready[0]);
    ::close(ready[1]);
    throw Unixext::Unix_error(e, "fork", "");
  }
  if (first > 0) {
    ::close(ready[1]);
    wait_for_ready(ready[0], first);
  }

  // First child.
  ::close(ready[0]);
  const int report = ready[1];
  if (::setsid() == -1) report_and_exit(report, "Unix.setsid failed");
  ::signal(SIGHUP, SIG_IGN);
  const pid_t second = ::fork();
  if (second < 0) report_and_exit(report, std::string("fork: ") + std::strerror(errno));
  if (second > 0) ::_exit(0);

  // The final background process.
  try {
    if (start) start();
    if (::chdir("/") != 0) throw Unixext::Unix_error(errno, "chdir", "/");
    const std::string& pidfile = settings().pidfile;
    mkdir_rec(Unixext::dirname(pidfile), 0755);
    pidfile_write(pidfile);
    const int devnull = ::open("/dev/null", O_RDWR);
    if (devnull < 0) throw Unixext::Unix_error(errno, "open", "/dev/null");
    for (int fd = 0; fd <= 2; ++fd) {
      if (::dup2(devnull, fd) < 0) {
        const int e = errno;
        ::close(devnull);
        throw Unixext::Unix_error(e, "dup2", std::to_string(fd));
      }
    }
    if (devnull > 2) ::close(devnull);
  } catch (...) {
    const auto e = std::current_exception();
    write_all_noexcept(report, std::string(1, error_byte) + Exception_text::text_of(e));
    ::close(report);
    throw;
  }
  write_all_noexcept(report, std::string(1, ready_byte));
  ::close(report);
}

void maybe_daemonize(const std::function<void()>& start) {
  if (settings().daemon)
    daemonize(start);
  else if (start)
    start();
}

}  // namespace Qelp_service
