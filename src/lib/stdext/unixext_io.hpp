// Descriptor-level I/O: exact-count reads and writes, reading everything
// (optionally up to a limit), chunked reading with a callback, reads and
// writes bounded by an absolute deadline, and select over descriptor sets.
//
// Blocking calls on descriptors. One read or write call moves at most 65536
// bytes. Failed system calls raise Unixext::Unix_error; writes never raise
// SIGPIPE (a vanished socket peer gives Unix_error EPIPE).
#pragma once

#include <sys/select.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "stdext/unixext.hpp"

namespace Unixext {

// The input ended before the asked-for count was read.
struct End_of_file : std::runtime_error {
  End_of_file() : std::runtime_error("End_of_file") {}
};

// A time-limited operation did not finish by its deadline. What was already
// transferred stays transferred.
struct Timeout : std::runtime_error {
  Timeout() : std::runtime_error("Unixext.Timeout") {}
};

// ---------------------------------------------------------------------------
// Exact counts

// Reads until exactly n bytes are stored at buffer[offset ..]. End of input
// first raises End_of_file (the bytes read so far stay stored). Read failures,
// EINTR included, are raised. Bad offset or n: std::invalid_argument.
void really_read(int fd, std::span<char> buffer, std::size_t offset, std::size_t n);
std::string really_read_string(int fd, std::size_t n);

// Writes exactly n bytes of text from offset, restarting on EINTR and short
// counts. Bad offset or n: std::invalid_argument.
void really_write(int fd, std::string_view text, std::size_t offset, std::size_t n);
void really_write_string(int fd, std::string_view text);

// Everything read until end of input; with a limit, at most limit bytes.
std::string try_read_string(int fd, std::optional<std::size_t> limit = std::nullopt);

// Reads blocks of at most block_size bytes (no more than max_bytes in total
// when max_bytes >= 0) and calls f(chunk, count) with a fresh copy of each
// non-empty read; returns the total read. Stops at end of input.
std::size_t read_data_in_chunks(const std::function<void(std::vector<char> chunk, std::size_t count)>& f, int fd,
                                std::size_t block_size = 1024, long long max_bytes = -1);
std::size_t read_data_in_string_chunks(const std::function<void(std::string chunk, std::size_t count)>& f, int fd,
                                       std::size_t block_size = 1024, long long max_bytes = -1);

// ---------------------------------------------------------------------------
// Deadlines (absolute wall-clock seconds since the epoch)

// Writes length bytes of data before deadline or raises Timeout. The
// deadline is checked between calls: on a blocking descriptor that is not a
// socket one write may outlast it (socket writes never block here). Length beyond data: std::invalid_argument.
void time_limited_write(int fd, std::size_t length, std::string_view data, double deadline);
void time_limited_write_substring(int fd, std::size_t length, std::string_view data, double deadline);

// Exactly length bytes read before deadline; Timeout when it passes first,
// End_of_file when the input ends first.
std::string time_limited_read(int fd, std::size_t length, double deadline);

// ---------------------------------------------------------------------------
// Descriptor sets for select: descriptors 0 to FD_SETSIZE - 1 only.

namespace Fdset {

class Set {
 public:
  Set() noexcept;  // empty, bound -1
  // The highest descriptor ever recorded in the set (-1: none).
  int bound() const noexcept { return bound_; }

 private:
  friend Set of_list(const std::vector<int>&);
  friend bool is_set(const Set&, int) noexcept;
  friend void set(Set&, int);
  friend void clear(Set&, int) noexcept;
  friend bool is_empty(const Set&) noexcept;
  friend std::tuple<Set, Set, Set> select(const Set&, const Set&, const Set&, double);
  friend Set select_ro(const Set&, double);
  friend Set select_wo(const Set&, double);
  fd_set members_;
  int bound_;
};

// A set of the descriptors; bound = the largest (-1 for none). A descriptor
// outside 0 .. FD_SETSIZE - 1 raises std::invalid_argument.
Set of_list(const std::vector<int>& fds);
// Membership; a descriptor outside the set's range is never a member.
bool is_set(const Set& s, int fd) noexcept;
// Adds fd and raises the bound to it; outside the range: std::invalid_argument.
void set(Set& s, int fd);
// Removes fd (the bound stays); a descriptor outside the range is ignored.
void clear(Set& s, int fd) noexcept;
// Removes fd and returns true when it was a member; false otherwise.
bool is_set_and_clear(Set& s, int fd) noexcept;
bool is_empty(const Set& s) noexcept;

// select over copies of the three sets with max(bounds) + 1 descriptors and
// a limit of timeout seconds (negative: none); returns the ready descriptors
// as new sets carrying the input sets' bounds. A failure, EINTR included,
// raises Unix_error(errno, "select", "").
std::tuple<Set, Set, Set> select(const Set& r, const Set& w, const Set& e, double timeout);
Set select_ro(const Set& r, double timeout);
Set select_wo(const Set& w, double timeout);

}  // namespace Fdset

}  // namespace Unixext
