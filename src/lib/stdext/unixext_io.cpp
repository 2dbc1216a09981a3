/*
 * Moves bytes between descriptors and memory by repeating single capped calls: write_nosignal and
 * read_once each transfer at most 64 KiB, and the public functions loop over them until a count,
 * end of input or a deadline is reached. The deadline functions poll the descriptor before each
 * attempt and recompute the time left from the wall clock every round. The Fdset part wraps fd_set
 * with a bound that only grows, which select uses as its descriptor count and is_empty as its scan
 * limit.
 */
#include "stdext/unixext_io.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

namespace Unixext {

namespace {

// Cap on one read or write call; callers split larger requests over loop iterations.
constexpr std::size_t max_io = 65536;

double now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Comparing n with size - offset, once offset <= size is known, avoids overflowing offset + n;
// e.g. size 10, offset 8, n 3 fails since 3 > 2.
void check_range(std::size_t size, std::size_t offset, std::size_t n, const char* fn) {
  if (offset > size || n > size - offset) throw std::invalid_argument(std::string(fn) + ": bad offset or length");
}

// One write(2) that never raises SIGPIPE on a socket whose peer has gone;
// extra_flags go to send on sockets.
ssize_t write_nosignal(int fd, const char* p, std::size_t n, int extra_flags = 0) {
  n = std::min(n, max_io);
  ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL | extra_flags);
  // send fails with ENOTSOCK on pipes and files, which then get a plain write of the same capped
  // count.
  if (r < 0 && errno == ENOTSOCK) r = ::write(fd, p, n);
  return r;
}

ssize_t read_once(int fd, char* p, std::size_t n) { return ::read(fd, p, std::min(n, max_io)); }

// Waits until fd is ready for events or the deadline passes; true when ready
// (an error or hang-up on fd counts as ready: the following call reports it).
bool wait_ready(int fd, short events, double deadline, double current) {
  // Rounding up keeps a sub-millisecond remainder from becoming a zero timeout that would spin:
  // 0.0004 s left gives 1 ms. A passed deadline clamps to 0, and more than 1e9 ms is capped so it
  // fits an int.
  double left_ms = std::ceil((deadline - current) * 1000.0);
  int timeout = left_ms > 1e9 ? 1000000000 : static_cast<int>(std::max(0.0, left_ms));
  pollfd p{fd, events, 0};
  int r = ::poll(&p, 1, timeout);
  // A failing poll, EINTR included, raises; a result of 0 means the timeout expired with nothing
  // ready.
  if (r < 0) raise_errno("poll");
  return r > 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Exact counts

void really_read(int fd, std::span<char> buffer, std::size_t offset, std::size_t n) {
  check_range(buffer.size(), offset, n, "Unixext.really_read");
  std::size_t got = 0;
  while (got < n) {
    // Each round asks only for the bytes still missing; EINTR is not retried here but raised.
    ssize_t r = read_once(fd, buffer.data() + offset + got, n - got);
    if (r < 0) raise_errno("read");
    if (r == 0) throw End_of_file();
    got += static_cast<std::size_t>(r);
  }
}

std::string really_read_string(int fd, std::size_t n) {
  std::string s(n, '\0');
  really_read(fd, s, 0, n);
  return s;
}

void really_write(int fd, std::string_view text, std::size_t offset, std::size_t n) {
  check_range(text.size(), offset, n, "Unixext.really_write");
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = write_nosignal(fd, text.data() + offset + done, n - done);
    if (r < 0) {
      // An interrupted write moved nothing, so the same remainder is tried again.
      if (errno == EINTR) continue;
      raise_errno("write");
    }
    done += static_cast<std::size_t>(r);
  }
}

void really_write_string(int fd, std::string_view text) { really_write(fd, text, 0, text.size()); }

std::string try_read_string(int fd, std::optional<std::size_t> limit) {
  std::string out;
  // Without a limit each read asks for 4096 bytes; with one, each read asks for exactly what is
  // left of the limit, so chunk matters only in the unlimited case.
  const std::size_t chunk = limit ? *limit : 4096;
  for (;;) {
    std::size_t want = limit ? *limit - out.size() : chunk;
    if (want == 0) return out;
    std::size_t at = out.size();
    // Grows first so the read lands in the string's own storage, then trims to the count actually
    // read.
    out.resize(at + want);
    ssize_t r = read_once(fd, out.data() + at, want);
    if (r < 0) {
      out.resize(at);
      raise_errno("read");
    }
    out.resize(at + static_cast<std::size_t>(r));
    // A zero-byte read is end of input; a limit of 0 returns an empty string before any read.
    if (r == 0) return out;
  }
}

namespace {
template <class Chunk>
std::size_t read_chunks(const std::function<void(Chunk, std::size_t)>& f, int fd, std::size_t block_size,
                        long long max_bytes) {
  if (block_size == 0) throw std::invalid_argument("Unixext.read_data_in_chunks: block size 0");
  std::vector<char> buf(block_size);
  std::size_t total = 0;
  for (;;) {
    std::size_t want = block_size;
    if (max_bytes >= 0) {
      // The total never passes max_bytes because each request is at most what remains: max_bytes
      // 2500 with block_size 1024 reads 1024, 1024, then 452.
      std::size_t remaining = static_cast<std::size_t>(max_bytes) - total;
      if (remaining == 0) return total;
      want = std::min(remaining, block_size);
    }
    std::size_t n = read_some(fd, buf.data(), want);
    if (n == 0) return total;
    // Each callback gets a newly built Chunk copied from buf, so buf is reused for the next read.
    f(Chunk(buf.data(), buf.data() + n), n);
    total += n;
  }
}
}  // namespace

std::size_t read_data_in_chunks(const std::function<void(std::vector<char>, std::size_t)>& f, int fd,
                                std::size_t block_size, long long max_bytes) {
  return read_chunks<std::vector<char>>(f, fd, block_size, max_bytes);
}

std::size_t read_data_in_string_chunks(const std::function<void(std::string, std::size_t)>& f, int fd,
                                       std::size_t block_size, long long max_bytes) {
  return read_chunks<std::string>(f, fd, block_size, max_bytes);
}

// ---------------------------------------------------------------------------
// Deadlines

void time_limited_write(int fd, std::size_t length, std::string_view data, double deadline) {
  if (length > data.size()) throw std::invalid_argument("Unixext.time_limited_write: length beyond data");
  std::size_t written = 0;
  // The clock is read once per outer round; a round without progress still refreshes t, so the
  // loop ends once the deadline passes.
  double t = now();
  while (written < length && t < deadline) {
    if (wait_ready(fd, POLLOUT, deadline, t)) {
      // Write what the descriptor takes; stop early only when it would block.
      // On a socket the writes never block, so the deadline holds even for
      // a blocking descriptor.
      while (written < length) {
        ssize_t r = write_nosignal(fd, data.data() + written, length - written, MSG_DONTWAIT);
        if (r < 0) {
          // The descriptor is full again: go back to poll with the remaining time.
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          raise_errno("write");
        }
        written += static_cast<std::size_t>(r);
      }
    }
    t = now();
  }
  if (written < length) throw Timeout();
}

void time_limited_write_substring(int fd, std::size_t length, std::string_view data, double deadline) {
  time_limited_write(fd, length, data, deadline);
}

std::string time_limited_read(int fd, std::size_t length, double deadline) {
  std::string buf(length, '\0');
  std::size_t got = 0;
  double t = now();
  while (got < length && t < deadline) {
    if (wait_ready(fd, POLLIN, deadline, t)) {
      // One read per wake-up, for no more than what is still missing.
      ssize_t r = read_once(fd, buf.data() + got, length - got);
      if (r < 0) {
        // A spurious wake-up on a non-blocking descriptor: wait again.
        if (errno != EAGAIN && errno != EWOULDBLOCK) raise_errno("read");
      } else if (r == 0) {
        throw End_of_file();
      } else {
        got += static_cast<std::size_t>(r);
      }
    }
    t = now();
  }
  if (got < length) throw Timeout();
  return buf;
}

// ---------------------------------------------------------------------------
// Descriptor sets

namespace Fdset {

namespace {
// Every accessor checks this before using the FD_ macros, whose fd_set holds only descriptors 0 ..
// FD_SETSIZE - 1.
bool in_range(int fd) noexcept { return fd >= 0 && fd < FD_SETSIZE; }

void check(int fd) {
  if (!in_range(fd))
    throw std::invalid_argument("Unixext.Fdset: descriptor " + std::to_string(fd) +
                                " outside 0.." + std::to_string(FD_SETSIZE - 1));
}

// Splits seconds into timeval: 1.25 gives 1 s and 250000 µs. A negative timeout returns nullptr,
// which select takes as no limit; tv is the caller's storage and must outlive the call.
timeval* limit(double timeout, timeval& tv) {
  if (timeout < 0) return nullptr;
  tv.tv_sec = static_cast<time_t>(timeout);
  tv.tv_usec = static_cast<suseconds_t>((timeout - static_cast<double>(tv.tv_sec)) * 1000000.0);
  return &tv;
}
}  // namespace

Set::Set() noexcept : bound_(-1) { FD_ZERO(&members_); }

Set of_list(const std::vector<int>& fds) {
  Set s;
  for (int fd : fds) set(s, fd);
  return s;
}

bool is_set(const Set& s, int fd) noexcept { return in_range(fd) && FD_ISSET(fd, &s.members_); }

void set(Set& s, int fd) {
  check(fd);
  FD_SET(fd, &s.members_);
  // The bound only grows; clear never lowers it.
  s.bound_ = std::max(s.bound_, fd);
}

void clear(Set& s, int fd) noexcept {
  if (in_range(fd)) FD_CLR(fd, &s.members_);
}

bool is_set_and_clear(Set& s, int fd) noexcept {
  if (!is_set(s, fd)) return false;
  clear(s, fd);
  return true;
}

bool is_empty(const Set& s) noexcept {
  // Scanning up to the bound covers every member, since set raises the bound for each added
  // descriptor.
  for (int fd = 0; fd <= s.bound_; ++fd)
    if (FD_ISSET(fd, &s.members_)) return false;
  return true;
}

std::tuple<Set, Set, Set> select(const Set& r, const Set& w, const Set& e, double timeout) {
  // select overwrites its sets with the ready subset, so it works on copies and the callers' sets
  // stay intact.
  Set rr = r, ww = w, ee = e;
  timeval tv{};
  // The count is the highest bound plus one; with three empty sets it is 0 and select only waits
  // out the timeout.
  int n = std::max({r.bound_, w.bound_, e.bound_}) + 1;
  if (::select(n, &rr.members_, &ww.members_, &ee.members_, limit(timeout, tv)) < 0)
    throw Unix_error(errno, "select", "");
  return {rr, ww, ee};
}

Set select_ro(const Set& r, double timeout) {
  Set rr = r;
  timeval tv{};
  if (::select(r.bound_ + 1, &rr.members_, nullptr, nullptr, limit(timeout, tv)) < 0)
    throw Unix_error(errno, "select", "");
  return rr;
}

Set select_wo(const Set& w, double timeout) {
  Set ww = w;
  timeval tv{};
  if (::select(w.bound_ + 1, nullptr, &ww.members_, nullptr, limit(timeout, tv)) < 0)
    throw Unix_error(errno, "select", "");
  return ww;
}

}  // namespace Fdset

}  // namespace Unixext
