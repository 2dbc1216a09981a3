/*
 * Checks the Unixext I/O helpers against real pipes and socket pairs. It covers exact-count reads
 * and writes that must survive short transfers and end of input, string and chunked reads with
 * limits, reads and writes bounded by an absolute deadline, and the Fdset wrapper around select.
 * Fds owns one descriptor pair per test and closes whatever is still open when it goes out of
 * scope; put fills a descriptor with a whole string, and pattern makes position-dependent data so
 * misplaced bytes fail the comparisons. Reader or writer threads run beside the main thread
 * wherever one side would otherwise block on a full buffer.
 */
#include "stdext/unixext_io.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Wall-clock seconds as a double. Every deadline below is an absolute time built as now() plus or
// minus an offset, so now() - 10 is already past.
double now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// Both ends start at -1, meaning not open. The closers reset a field to -1 so the destructor never
// closes a number twice, which could hit a descriptor reopened under the same number.
struct Fds {
  int r = -1, w = -1;
  static Fds pipe() {
    int p[2];
    // EXPECT rather than ASSERT, because ASSERT_* returns from the enclosing function and so needs
    // it to return void.
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    return {p[0], p[1]};
  }
  static Fds sockets() {
    int p[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p), 0);
    return {p[0], p[1]};
  }
  void close_w() {
    if (w >= 0) ::close(w);
    w = -1;
  }
  void close_r() {
    if (r >= 0) ::close(r);
    r = -1;
  }
  ~Fds() {
    close_r();
    close_w();
  }
};

void put(int fd, std::string_view s) { Unixext::really_write_string(fd, s); }

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // Byte i is (i*31 + 7) modulo 256, so bytes 0, 1 and 2 are 7, 38 and 69. Since 31 is odd, the
  // values repeat only every 256 positions.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + 7);
  return s;
}

// ---------------------------------------------------------------------------
// Exact counts

TEST(UnixextIo, ReallyReadStopsAtEndOfInputKeepingWhatCame) {
  auto p = Fds::pipe();
  put(p.w, "abcd");
  p.close_w();
  std::string buf(12, '.');
  // really_read is asked for 10 bytes into buf starting at offset 1. Only four arrive before end
  // of input, so End_of_file is thrown after "abcd" has already landed at positions 1 to 4, which
  // the next check sees.
  EXPECT_THROW(Unixext::really_read(p.r, buf, 1, 10), Unixext::End_of_file);
  EXPECT_EQ(buf, ".abcd.......");
  // Offset 5 plus length 10 is 15, beyond the 12-byte buffer, so the range is refused with
  // invalid_argument.
  EXPECT_THROW(Unixext::really_read(p.r, buf, 5, 10), std::invalid_argument);
  Unixext::really_read(p.r, buf, 0, 0);  // nothing asked: returns at once
}

TEST(UnixextIo, ExactCountsAcrossShortTransfers) {
  auto s = Fds::sockets();
  int small = 4096;
  // A 4096-byte send buffer makes each write take only a small part of the 1 MiB payload,
  // exercising the loop over short counts.
  ASSERT_EQ(::setsockopt(s.w, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  const std::string data = pattern(1 << 20);
  // The writer runs on its own thread because the payload cannot fit in the socket buffers;
  // writing it all before reading would block.
  std::thread writer([&] {
    Unixext::really_write(s.w, data, 100, data.size() - 100);  // many short counts
    s.close_w();
  });
  // Reads arrive in pieces far smaller than asked.
  EXPECT_EQ(Unixext::really_read_string(s.r, 10), data.substr(100, 10));
  // The rest of the payload from byte 110 on, 1048576 - 110 bytes, gathered from many small reads.
  EXPECT_EQ(Unixext::really_read_string(s.r, data.size() - 110), data.substr(110));
  writer.join();
  // Once the writer has closed its end, try_read_string meets end of input and returns an empty
  // string instead of throwing.
  EXPECT_EQ(Unixext::try_read_string(s.r), "");
  // Offset 2 plus length 2 exceeds the three-byte string, so the call fails with invalid_argument.
  EXPECT_THROW(Unixext::really_write(s.r, "abc", 2, 2), std::invalid_argument);
}

TEST(UnixextIo, ReallyWriteToAVanishedPeerFailsWithoutSignal) {
  auto s = Fds::sockets();
  // Closing the reading end leaves the socket without a peer. The write must come back as
  // Unix_error with EPIPE, whereas a SIGPIPE at its default action would end the whole test
  // process.
  s.close_r();
  try {
    Unixext::really_write_string(s.w, "lost");
    FAIL() << "no failure";
  } catch (const Unixext::Unix_error& e) {
    EXPECT_EQ(e.code(), EPIPE);
  }
}

TEST(UnixextIo, TryReadString) {
  struct Case {
    std::optional<std::size_t> limit;
    std::string expected;
  };
  const std::string twelve = "0123456789AB";
  const std::string big = pattern(10000);
  // Each input is written and its writer closed before reading. A limit of nullopt reads to end of
  // input, 0 reads nothing, and a limit past the input returns all of it.
  const std::vector<std::pair<std::string, Case>> cases = {
      {twelve, {5, "01234"}},
      {twelve, {std::nullopt, twelve}},
      {twelve, {0, ""}},
      {twelve, {100, twelve}},
      {big, {std::nullopt, big}},  // more than one 4096-byte chunk
      {"", {std::nullopt, ""}},
  };
  for (const auto& [input, c] : cases) {
    auto p = Fds::pipe();
    put(p.w, input);
    p.close_w();
    EXPECT_EQ(Unixext::try_read_string(p.r, c.limit), c.expected);
  }
}

TEST(UnixextIo, ReadDataInChunks) {
  auto p = Fds::pipe();
  put(p.w, "abcdefghijklmnop");
  std::vector<std::pair<std::string, std::size_t>> seen;
  // Records each chunk's contents together with the length passed beside it.
  auto f = [&](std::vector<char> chunk, std::size_t n) { seen.emplace_back(std::string(chunk.begin(), chunk.end()), n); };

  // A maximum of 0 returns 0 without calling f.
  EXPECT_EQ(Unixext::read_data_in_chunks(f, p.r, 4, 0), 0u);  // reads nothing
  EXPECT_TRUE(seen.empty());
  // With chunk size 4 and a maximum of 10, the callback sees 4, then 4, then the short remainder
  // of 2, and the total 10 is returned. The other six bytes stay in the pipe.
  EXPECT_EQ(Unixext::read_data_in_chunks(f, p.r, 4, 10), 10u);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::size_t>>{{"abcd", 4}, {"efgh", 4}, {"ij", 2}}));

  p.close_w();
  std::vector<std::string> strings;
  // With no maximum the call reads until the writer's close; the six remaining bytes come as one
  // string chunk.
  EXPECT_EQ(Unixext::read_data_in_string_chunks([&](std::string s, std::size_t) { strings.push_back(s); }, p.r), 6u);
  EXPECT_EQ(strings, (std::vector<std::string>{"klmnop"}));
}

// ---------------------------------------------------------------------------
// Deadlines (short ones; nothing here asserts how long a call took)

TEST(UnixextIo, TimeLimitedRead) {
  auto s = Fds::sockets();
  // The peer never writes, so 50 ms pass with no data and Timeout is thrown.
  EXPECT_THROW(Unixext::time_limited_read(s.r, 4, now() + 0.05), Unixext::Timeout);  // silent peer
  // A zero count needs no data, so even a deadline ten seconds gone returns an empty string. One
  // byte with that same deadline times out.
  EXPECT_EQ(Unixext::time_limited_read(s.r, 0, now() - 10), "");
  EXPECT_THROW(Unixext::time_limited_read(s.r, 1, now() - 10), Unixext::Timeout);

  put(s.w, "wxyz12");
  // Four of the six bytes are taken, and "12" stays behind for the next call.
  EXPECT_EQ(Unixext::time_limited_read(s.r, 4, now() + 30), "wxyz");
  // Two bytes arrive, then nothing: the deadline passes with the count short.
  EXPECT_THROW(Unixext::time_limited_read(s.r, 4, now() + 0.05), Unixext::Timeout);

  put(s.w, "ab");
  s.close_w();
  // After "ab" and the close, fewer than four bytes come before end of input. So End_of_file,
  // rather than Timeout, is thrown with a deadline 30 seconds away.
  EXPECT_THROW(Unixext::time_limited_read(s.r, 4, now() + 30), Unixext::End_of_file);
}

TEST(UnixextIo, TimeLimitedReadOnANonBlockingDescriptor) {
  auto s = Fds::sockets();
  // With O_NONBLOCK set, a read that finds no data fails with EAGAIN. time_limited_read must keep
  // waiting for the writer thread's bytes until the deadline rather than give up.
  ASSERT_EQ(::fcntl(s.r, F_SETFL, O_NONBLOCK), 0);
  std::thread writer([&] { put(s.w, "late"); });
  EXPECT_EQ(Unixext::time_limited_read(s.r, 4, now() + 30), "late");
  writer.join();
}

TEST(UnixextIo, TimeLimitedWrite) {
  auto s = Fds::sockets();
  Unixext::time_limited_write(s.w, 0, "", now() - 10);  // nothing to write: at once
  // One byte with a deadline already past throws Timeout.
  EXPECT_THROW(Unixext::time_limited_write(s.w, 1, "x", now() - 10), Unixext::Timeout);

  // Only the first 3 bytes of "abcdef" are written, and they read back as "abc".
  Unixext::time_limited_write_substring(s.w, 3, "abcdef", now() + 30);
  EXPECT_EQ(Unixext::really_read_string(s.r, 3), "abc");

  // Nobody reads: the socket fills and the deadline passes, even though the
  // descriptor is blocking.
  const std::string big = pattern(8 << 20);
  EXPECT_THROW(Unixext::time_limited_write(s.w, big.size(), big, now() + 0.05), Unixext::Timeout);
  // A length of 10 for a three-byte string is refused with invalid_argument.
  EXPECT_THROW(Unixext::time_limited_write(s.w, 10, "abc", now() + 30), std::invalid_argument);
}

TEST(UnixextIo, TimeLimitedWriteCompletesWhileThePeerReads) {
  auto s = Fds::sockets();
  const std::string big = pattern(2 << 20);
  std::string got;
  // The reader thread drains while the write proceeds, so the 2 MiB transfer completes well before
  // its 60-second deadline and the bytes match in order.
  std::thread reader([&] { got = Unixext::really_read_string(s.r, big.size()); });
  Unixext::time_limited_write(s.w, big.size(), big, now() + 60);
  reader.join();
  EXPECT_EQ(got, big);
}

// ---------------------------------------------------------------------------
// Descriptor sets

TEST(UnixextIo, FdsetMembershipAndBound) {
  namespace F = Unixext::Fdset;
  // bound() is the highest descriptor ever set: 7 here.
  F::Set s = F::of_list({3, 7});
  EXPECT_EQ(s.bound(), 7);
  EXPECT_TRUE(F::is_set(s, 7));
  EXPECT_TRUE(F::is_set(s, 3));
  EXPECT_FALSE(F::is_set(s, 4));
  EXPECT_FALSE(F::is_empty(s));
  // Clearing removes membership but never lowers bound(), which stays 7 even after the set
  // empties. Setting 9 raises it, and a set built from an empty list has bound -1.
  F::clear(s, 7);
  // is_set_and_clear reports membership and removes it in one call, so the second call on 3
  // answers false.
  EXPECT_TRUE(F::is_set_and_clear(s, 3));
  EXPECT_FALSE(F::is_set_and_clear(s, 3));
  EXPECT_TRUE(F::is_empty(s));
  EXPECT_EQ(s.bound(), 7);
  F::set(s, 9);
  EXPECT_EQ(s.bound(), 9);
  EXPECT_EQ(F::of_list({}).bound(), -1);
  EXPECT_TRUE(F::is_empty(F::of_list({})));
}

TEST(UnixextIo, FdsetRefusesDescriptorsOutsideItsRange) {
  namespace F = Unixext::Fdset;
  F::Set s;
  // Adding a descriptor outside 0 to FD_SETSIZE-1 throws invalid_argument, and so does a list
  // containing 5000. Queries and clears with such numbers only answer false or do nothing, leaving
  // the set untouched with bound -1.
  EXPECT_THROW(F::set(s, FD_SETSIZE), std::invalid_argument);
  EXPECT_THROW(F::set(s, -1), std::invalid_argument);
  EXPECT_THROW(F::of_list({1, 5000}), std::invalid_argument);
  EXPECT_FALSE(F::is_set(s, FD_SETSIZE));
  EXPECT_FALSE(F::is_set(s, -3));
  F::clear(s, 100000);
  EXPECT_FALSE(F::is_set_and_clear(s, 100000));
  EXPECT_EQ(s.bound(), -1);
}

TEST(UnixextIo, FdsetSelect) {
  namespace F = Unixext::Fdset;
  auto quiet = Fds::pipe();
  auto busy = Fds::pipe();
  put(busy.w, "x");

  // Nothing ready: three empty sets, bounds kept, inputs unchanged.
  F::Set r = F::of_list({quiet.r});
  F::Set none;
  // select takes read, write and error sets plus a timeout in seconds, and returns three ready
  // sets. With nothing ready after 10 ms, all three are empty, the read result keeps the input's
  // bound, and r itself is unchanged.
  auto [rr, ww, ee] = F::select(r, none, none, 0.01);
  EXPECT_TRUE(F::is_empty(rr));
  EXPECT_TRUE(F::is_empty(ww));
  EXPECT_TRUE(F::is_empty(ee));
  EXPECT_EQ(rr.bound(), quiet.r);
  EXPECT_TRUE(F::is_set(r, quiet.r));

  // A descriptor added with set is seen by the next select (no time limit).
  F::set(r, busy.r);
  // A timeout of -1.0 waits with no time limit. The byte in busy makes it return at once, with
  // only busy.r ready.
  F::Set ready = F::select_ro(r, -1.0);
  EXPECT_TRUE(F::is_set(ready, busy.r));
  EXPECT_FALSE(F::is_set(ready, quiet.r));

  // An empty pipe's write end is writable, so a zero timeout, which polls without waiting, still
  // reports it.
  F::Set writable = F::select_wo(F::of_list({quiet.w}), 0);
  EXPECT_TRUE(F::is_set(writable, quiet.w));

  // dup followed by close yields a number known to be closed, so select fails with EBADF. The
  // error names the call and carries an empty argument, since no path is involved.
  int closed = ::dup(quiet.r);
  ::close(closed);
  try {
    F::select_ro(F::of_list({closed}), 0);
    FAIL() << "no failure";
  } catch (const Unixext::Unix_error& e) {
    EXPECT_EQ(e.code(), EBADF);
    EXPECT_EQ(e.call(), "select");
    EXPECT_EQ(e.arg(), "");
  }
}

}  // namespace
