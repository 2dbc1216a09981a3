/*
 * Implements the sleep and failure-logging helpers that Thread_loop uses, the Delay one-shot wait
 * and keep_alive. Delay makes a fresh pipe for each wait and publishes its ends under lock_.
 * signal either writes a byte to wake the poll or, when no wait is in progress, leaves
 * early_signal_ for the next wait to consume.
 */
#include "stdext/threadext_loop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <ctime>

#include "stdext/logs.hpp"
#include "stdext/unixext.hpp"

namespace Threadext {

namespace {
const Logs::Src& loop_src() {
  static const Logs::Src src("threadext", "logs from Threadext");
  return src;
}
}  // namespace

namespace detail {

void sleep_seconds(double seconds) {
  // !(seconds > 0) also returns for NaN.
  if (!(seconds > 0)) return;
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(seconds);
  // Splits the time into whole seconds and nanoseconds: 1.25 gives 1 s and 250000000 ns.
  ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
  // nanosleep writes the remaining time back into ts, so an interrupted sleep resumes for only
  // what is left.
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void log_loop_failure(std::exception_ptr e) noexcept {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    loop_src().warn("Thread_loop: loop ended by a failure: %s", ex.what());
  } catch (...) {
    loop_src().warn("Thread_loop: loop ended by a failure");
  }
}

}  // namespace detail

bool Delay::wait(double seconds) {
  int fds[2];
  {
    std::lock_guard<std::mutex> g(lock_);
    if (early_signal_) {
      early_signal_ = false;
      return false;
    }
    // pipe2 fails before any ends are published, so the error leaves no state behind.
    if (::pipe2(fds, O_CLOEXEC) != 0) Unixext::raise_errno("pipe2");
    read_end_ = fds[0];
    write_end_ = fds[1];
    early_signal_ = false;
  }

  bool readable = false;
  std::exception_ptr failure;
  try {
    using Clock = std::chrono::steady_clock;
    const bool unlimited = seconds < 0;
    // The steady clock keeps the deadline from moving when the wall clock is changed.
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(unlimited ? 0.0 : seconds));
    for (;;) {
      int timeout = -1;
      if (!unlimited) {
        // The remaining time is rounded up to whole milliseconds and clamped to INT_MAX, and the
        // loop repeats until the deadline has truly passed.
        double left_ms = std::ceil(std::chrono::duration<double, std::milli>(until - Clock::now()).count());
        if (left_ms <= 0) break;
        timeout = left_ms > INT_MAX ? INT_MAX : static_cast<int>(left_ms);
      }
      pollfd p{fds[0], POLLIN, 0};
      int r = ::poll(&p, 1, timeout);
      if (r < 0) {
        if (errno == EINTR) continue;
        Unixext::raise_errno("poll");
      }
      if (r > 0) {
        readable = true;
        char byte;
        if (::read(fds[0], &byte, 1) < 0) Unixext::raise_errno("read");
        break;
      }
      // r == 0: the time ran out, or a limit beyond poll's range was cut: check again.
    }
  } catch (...) {
    failure = std::current_exception();
  }

  {
    std::lock_guard<std::mutex> g(lock_);
    // The published ends are cleared only if they still belong to this wait. A close error other
    // than EINTR is raised only when no earlier failure is pending.
    if (read_end_ == fds[0]) {
      read_end_.reset();
      write_end_.reset();
    }
    int r0 = ::close(fds[0]);
    int e0 = errno;
    int r1 = ::close(fds[1]);
    int e1 = errno;
    if (!failure && r0 != 0 && e0 != EINTR) failure = std::make_exception_ptr(Unixext::Unix_error(e0, "close", ""));
    if (!failure && r1 != 0 && e1 != EINTR) failure = std::make_exception_ptr(Unixext::Unix_error(e1, "close", ""));
  }
  if (failure) std::rethrow_exception(failure);
  return !readable;
}

void Delay::signal() {
  std::lock_guard<std::mutex> g(lock_);
  if (write_end_) {
    ssize_t r = ::write(*write_end_, "X", 1);
    (void)r;  // the pipe is fresh and its read end open: one byte always fits
  } else {
    early_signal_ = true;
  }
}

void keep_alive() {
  // Sleeps in slices of 20000 seconds, for ever.
  for (;;) detail::sleep_seconds(20000.0);
}

}  // namespace Threadext
