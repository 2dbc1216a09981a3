/*
 * Tests the general Unixext file helpers: Unix_error contents, replacing files through a sibling
 * temporary, path normalizing, recursive directory creation and existence predicates. It also
 * covers waiting for a path, pidfiles, line and block folding, copying through callbacks, pipes
 * and files, the Direct_io write and lseek wrappers, seeking and file system queries. TempDir
 * gives each fixture test a fresh directory under /tmp with umask 022 and removes it afterwards.
 * Its entries listing lets tests show that no temporary file was left behind. Pipe supplies raw
 * pipe ends for the descriptor-level tests.
 */
#include "stdext/unixext.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    char tmpl[] = "/tmp/unixext-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string path(const std::string& name) const { return dir + "/" + name; }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    // Collects names only and sorts them, so comparisons with ElementsAre do not depend on
    // directory order.
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  static mode_t mode_of(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // Keeps the permission, setuid, setgid and sticky bits and drops the file type.
    return st.st_mode & 07777;
  }
  // mode applies only when open creates the file. An existing file keeps its mode, while O_TRUNC
  // still empties it.
  static void put(const std::string& p, const std::string& content, mode_t mode = 0600) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
  }

  std::string dir;
};

struct Pipe {
  int rd = -1, wr = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    rd = fds[0];
    wr = fds[1];
  }
  ~Pipe() {
    if (rd >= 0) ::close(rd);
    if (wr >= 0) ::close(wr);
  }
  void close_writer() {
    ::close(wr);
    // Marking -1 keeps the destructor from closing the number again.
    wr = -1;
  }
};

// --- errors -----------------------------------------------------------------

TEST(UnixError, CarriesCodeCallAndArgument) {
  try {
    Unixext::string_of_file("/nonexistent/velkard-file");
    FAIL() << "no error";
  } catch (const Unixext::Unix_error& e) {
    EXPECT_EQ(e.code(), ENOENT);
    EXPECT_EQ(e.code_name(), "ENOENT");
    EXPECT_EQ(e.call(), "open");
    EXPECT_EQ(e.arg(), "/nonexistent/velkard-file");
    // what() combines the call, the argument in parentheses and the system's message for the code.
    EXPECT_STREQ(e.what(), "open(/nonexistent/velkard-file): No such file or directory");
  }
}

// --- atomic replacement -------------------------------------------------------

TEST_F(TempDir, WriteStringReplacesContentAndSetsMode0644) {
  put(path("f"), "old content that is longer", 0600);
  // The shorter content fully replaces the longer one, and the result gets mode 0644 although the
  // old file was 0600.
  Unixext::write_string_to_file(path("f"), "new");
  EXPECT_EQ(Unixext::string_of_file(path("f")), "new");
  EXPECT_EQ(mode_of(path("f")), 0644u);
  // Only f remains, so no temporary was left next to it.
  EXPECT_THAT(entries(), ElementsAre("f"));
}

TEST_F(TempDir, AtomicWriteCreatesFileWithGivenModeAndReturnsResult) {
  int r = Unixext::atomic_write_to_file(path("new"), 0640, [](int fd) {
    Unixext::write_all(fd, "abc\n");
    return 42;
  });
  // The writer's return value passes through as the result.
  EXPECT_EQ(r, 42);
  EXPECT_EQ(Unixext::string_of_file(path("new")), "abc\n");
  EXPECT_EQ(mode_of(path("new")), 0640u);
  EXPECT_THAT(entries(), ElementsAre("new"));
}

TEST_F(TempDir, AtomicWriteTemporaryIsSiblingWithSixHexDigitsAndMode0600) {
  std::string seen;
  mode_t seen_mode = 0;
  Unixext::atomic_write_to_file(path("f"), 0644, [&](int fd) {
    // The /proc symlink of the descriptor gives the temporary's full path while it is being
    // written.
    seen = fs::read_symlink("/proc/self/fd/" + std::to_string(fd));
    struct stat st {};
    ::fstat(fd, &st);
    seen_mode = st.st_mode & 07777;
  });
  EXPECT_EQ(fs::path(seen).parent_path(), fs::path(dir));
  // The temporary sits in the target's own directory and is named with six lowercase hex digits
  // followed by .tmp.
  EXPECT_THAT(fs::path(seen).filename().string(), ::testing::MatchesRegex("[0-9a-f]{6}\\.tmp"));
  EXPECT_EQ(seen_mode, 0600u);
}

TEST_F(TempDir, FailingWriterLeavesOldContentAndNoTemporary) {
  put(path("f"), "old", 0600);
  EXPECT_THROW(Unixext::atomic_write_to_file(path("f"), 0644,
                                             [](int fd) {
                                               Unixext::write_all(fd, "partial");
                                               throw std::runtime_error("writer failed");
                                             }),
               std::runtime_error);
  // The throw leaves f with its old content and mode, and no temporary remains.
  EXPECT_EQ(Unixext::string_of_file(path("f")), "old");
  EXPECT_EQ(mode_of(path("f")), 0600u);
  EXPECT_THAT(entries(), ElementsAre("f"));
}

TEST_F(TempDir, AtomicWriteIntoMissingDirectoryRaisesOpenError) {
  try {
    Unixext::write_string_to_file(path("missing/f"), "x");
    FAIL() << "no error";
  } catch (const Unixext::Unix_error& e) {
    EXPECT_EQ(e.code(), ENOENT);
    EXPECT_EQ(e.call(), "open");
    // The argument is the temporary's path inside the missing directory, so only its prefix is
    // checked.
    EXPECT_THAT(e.arg(), HasSubstr(path("missing/")));
  }
  EXPECT_TRUE(entries().empty());
}

// --- paths ----------------------------------------------------------------------

TEST(ResolveDotAndDotdot, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/a/./b/../../c", "/c"}, {"../x", "/x"},     {"/../a", "/a"},   {"/a/b/../c", "/a/c"},
      {"a/./b", "/a/b"},        {"/", "/"},         {"", "/"},         {".", "/"},
      {"/a/b/", "/a/b"},        {"//a//b", "/a/b"}, {"/a/../..", "/"}, {"a/b/../../../c/.", "/c"},
      {"/a/..b/.c", "/a/..b/.c"},
  };
  // Results are always absolute. A relative input is taken from the root, ".." never climbs above
  // "/", "." and empty components vanish, and names that merely start with dots stay. Tracing
  // "a/b/../../../c/." gives a, then b, then pops b, then pops a; the third ".." stays at the
  // root, then c is added, giving "/c".
  for (const auto& c : cases) EXPECT_EQ(Unixext::resolve_dot_and_dotdot(c.in), c.out) << c.in;
}

TEST(Dirname, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"/a/b", "/a"}, {"/a", "/"}, {"a", "."}, {"a/b/", "a"}, {"/", "/"}, {"a//b", "a"}, {"", "."}};
  // Trailing and repeated slashes are skipped before cutting, so "a/b/" and "a//b" both give "a".
  // A name with no slash, or the empty string, gives ".".
  for (const auto& c : cases) EXPECT_EQ(Unixext::dirname(c.in), c.out) << c.in;
}

TEST_F(TempDir, MkdirRecCreatesEveryLevelAndIsRepeatable) {
  Unixext::mkdir_rec(path("a/b/c"), 0755);
  EXPECT_TRUE(fs::is_directory(path("a/b/c")));
  // Intermediate levels get the requested mode too.
  EXPECT_EQ(mode_of(path("a/b")), 0755u);
  // Repeating the call on an existing tree succeeds. A regular file in the path makes creation
  // fail with Unix_error.
  EXPECT_NO_THROW(Unixext::mkdir_rec(path("a/b/c"), 0755));
  put(path("file"), "");
  EXPECT_THROW(Unixext::mkdir_rec(path("file/sub"), 0755), Unixext::Unix_error);
}

TEST_F(TempDir, FilePredicates) {
  EXPECT_FALSE(Unixext::file_exists(path("x")));
  // A missing file is neither empty nor deletable. delete_empty_file returns whether it removed
  // something and leaves non-empty files alone.
  EXPECT_FALSE(Unixext::is_empty_file(path("x")));
  EXPECT_FALSE(Unixext::delete_empty_file(path("x")));
  Unixext::touch_file(path("x"));
  EXPECT_TRUE(Unixext::file_exists(path("x")));
  EXPECT_TRUE(Unixext::is_empty_file(path("x")));
  put(path("y"), "data");
  EXPECT_FALSE(Unixext::delete_empty_file(path("y")));
  EXPECT_TRUE(Unixext::delete_empty_file(path("x")));
  EXPECT_FALSE(Unixext::file_exists(path("x")));
  Unixext::unlink_safe(path("y"));
  Unixext::unlink_safe(path("y"));  // missing: ignored
  EXPECT_TRUE(entries().empty());
}

TEST_F(TempDir, WaitForPathCountsChecksThroughTheDelay) {
  int delays = 0;
  auto delay = [&](double s) {
    // Every delay requested is half a second.
    EXPECT_EQ(s, 0.5);
    ++delays;
  };
  try {
    // A count of 0 fails with "No path!" without any delay. A count of 2 leads to four delays, so
    // each unit of the count stands for two half-second waits.
    Unixext::wait_for_path(path("never"), delay, 0);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "No path!");
  }
  EXPECT_EQ(delays, 0);
  EXPECT_THROW(Unixext::wait_for_path(path("never"), delay, 2), std::runtime_error);
  EXPECT_EQ(delays, 4);
  // The path appears during the second delay.
  delays = 0;
  // The delay creates the file on its second call, and the next check finds it. So only two of the
  // ten delays a count of 5 allows are taken.
  Unixext::wait_for_path(path("late"), [&](double) { if (++delays == 2) put(path("late"), ""); }, 5);
  EXPECT_EQ(delays, 2);
}

// --- pidfiles -------------------------------------------------------------------

TEST_F(TempDir, PidfileWriteAndRead) {
  Unixext::pidfile_write(path("pid"));
  // The file holds the decimal pid and a newline, with mode 0640.
  EXPECT_EQ(Unixext::string_of_file(path("pid")), std::to_string(::getpid()) + "\n");
  EXPECT_EQ(mode_of(path("pid")), 0640u);
  EXPECT_EQ(Unixext::pidfile_read(path("pid")), ::getpid());
}

TEST_F(TempDir, PidfileReadTable) {
  struct Case {
    const char* content;
    std::optional<int> want;
  } cases[] = {
      {"", std::nullopt},  {"abc", std::nullopt},   {"1234\n", 1234},      {"-7 trailing", -7},
      {"+12", 12},         {"+-1", std::nullopt},    {" 12", std::nullopt}, {"99999999999", std::nullopt},
      {"42abc", 42},
  };
  // pidfile_read accepts one optional sign and leading digits, and ignores anything after them. It
  // returns nullopt for empty content, a non-digit first, a leading space, a doubled sign, or a
  // value too large for an int. A missing file throws instead.
  for (const auto& c : cases) {
    put(path("pid"), c.content);
    EXPECT_EQ(Unixext::pidfile_read(path("pid")), c.want) << '"' << c.content << '"';
  }
  EXPECT_THROW(Unixext::pidfile_read(path("missing")), Unixext::Unix_error);
}

// --- lines and blocks -----------------------------------------------------------

TEST_F(TempDir, LinesFoldTable) {
  struct Case {
    const char* content;
    std::vector<std::string> lines;
  } cases[] = {
      {"x\ny", {"x", "y"}}, {"x\n", {"x"}}, {"", {}}, {"\n\n", {"", ""}}, {"a\r\nb", {"a\r", "b"}},
  };
  // Lines split on newline. A final newline ends the last line rather than starting an empty one,
  // two newlines give two empty lines, and carriage returns stay in the text.
  for (const auto& c : cases) {
    put(path("f"), c.content);
    EXPECT_EQ(Unixext::read_lines(path("f")), c.lines) << c.content;
    auto folded = Unixext::file_lines_fold(
        [](std::vector<std::string> acc, const std::string& l) {
          acc.push_back(l);
          return acc;
        },
        std::vector<std::string>{}, path("f"));
    // Folding with push_back rebuilds the same list, so both read paths split identically.
    EXPECT_EQ(folded, c.lines);
  }
}

TEST_F(TempDir, LinesLongerThanTheChannelBuffer) {
  std::string big(200000, 'q');
  put(path("f"), "a\n" + big + "\nb");
  // A 200000-byte line comes back whole rather than split at a buffer boundary.
  EXPECT_THAT(Unixext::read_lines(path("f")), ElementsAre("a", big, "b"));
}

TEST_F(TempDir, BreakEndsTheFoldWithThePreviousAccumulator) {
  put(path("f"), "1\n2\n3\n");
  int sum = Unixext::file_lines_fold(
      [](int acc, const std::string& l) {
        if (l == "2") throw Unixext::Break();
        return acc + std::stoi(l);
      },
      0, path("f"));
  EXPECT_EQ(sum, 1);
  std::vector<std::string> seen;
  // file_lines_iter is unaffected and visits all three lines.
  Unixext::file_lines_iter([&](const std::string& l) { seen.push_back(l); }, path("f"));
  EXPECT_THAT(seen, ElementsAre("1", "2", "3"));
}

TEST_F(TempDir, FailureInsideScopedOperationPassesOnAndClosesTheDescriptor) {
  put(path("f"), "x");
  int seen_fd = -1;
  EXPECT_THROW(Unixext::with_file(path("f"), O_RDONLY, 0,
                                  [&](int fd) -> int {
                                    seen_fd = fd;
                                    throw std::logic_error("inner");
                                  }),
               std::logic_error);
  ASSERT_GE(seen_fd, 0);
  // The exception passes through unchanged, and the descriptor handed to the function is closed
  // afterwards, so F_GETFD fails with EBADF.
  EXPECT_EQ(::fcntl(seen_fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(FdBlocksFold, ShortLastBlock) {
  Pipe p;
  ASSERT_EQ(::write(p.wr, "abcdefghij", 10), 10);
  p.close_writer();
  // Block size 4 over ten bytes gives two full blocks and a final short block of 2.
  auto blocks = Unixext::fd_blocks_fold(
      4,
      [](std::vector<std::string> acc, std::string_view b) {
        acc.emplace_back(b);
        return acc;
      },
      std::vector<std::string>{}, p.rd);
  EXPECT_THAT(blocks, ElementsAre("abcd", "efgh", "ij"));
}

// --- copying ----------------------------------------------------------------------

TEST_F(TempDir, CopyFileLimits) {
  std::string data(100, 'd');
  for (int i = 0; i < 100; ++i) data[i] = static_cast<char>('a' + i % 26);
  struct Case {
    std::optional<std::int64_t> limit;
    std::int64_t want;
  } cases[] = {{0, 0}, {10, 10}, {std::nullopt, 100}, {1000, 100}};
  // Each case reopens both files, so reading starts at offset 0 and the output is truncated. The
  // result is the byte count: capped by the limit when one is given, otherwise by the input's 100
  // bytes.
  for (const auto& c : cases) {
    put(path("in"), data);
    int in = ::open(path("in").c_str(), O_RDONLY);
    int out = ::open(path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(Unixext::copy_file(in, out, c.limit), c.want);
    ::close(in);
    ::close(out);
    EXPECT_EQ(Unixext::string_of_file(path("out")), data.substr(0, c.want));
  }
}

TEST(CopyWith, ShortWritesAreContinuedUntilEveryByteIsWritten) {
  std::string src(200000, '\0');
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<char>(i * 7 % 251);
  std::size_t pos = 0;
  std::string dst;
  auto reader = [&](char* buf, std::size_t len) {
    std::size_t n = std::min(len, src.size() - pos);
    std::copy_n(src.data() + pos, n, buf);
    pos += n;
    return n;
  };
  auto writer = [&](const char* buf, std::size_t len) {
    std::size_t n = std::min<std::size_t>(len, 1000);  // never takes more than 1000 bytes
    dst.append(buf, n);
    return n;
  };
  // The writer takes at most 1000 bytes per call, so copy_with must call it again with the rest of
  // each buffer. All 200000 bytes arrive in order.
  EXPECT_EQ(Unixext::copy_with(reader, writer, std::nullopt), 200000);
  EXPECT_EQ(dst, src);
}

TEST(CopyWith, WriterWithoutProgressFails) {
  auto reader = [](char* buf, std::size_t) {
    buf[0] = 'x';
    return std::size_t{1};
  };
  auto writer = [](const char*, std::size_t) { return std::size_t{0}; };
  // The reader never reaches end of input, so a writer that accepts nothing would stall the copy;
  // copy_with throws runtime_error instead.
  EXPECT_THROW(Unixext::copy_with(reader, writer, std::nullopt), std::runtime_error);
}

TEST_F(TempDir, DirectCopyFromPipeToFile) {
  Pipe p;
  std::string data(70000, 'z');
  ASSERT_EQ(::write(p.wr, data.data(), 65536), 65536);  // fills the default pipe buffer
  // The last 4464 bytes are written on a thread because the full pipe blocks that write until
  // copy_from_fd starts draining it.
  std::thread rest([&] { ASSERT_EQ(::write(p.wr, data.data() + 65536, data.size() - 65536), 70000 - 65536); });
  int out = ::open(path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // A length of 70000 makes the copy keep reading across pipe refills until every byte has come.
  std::int64_t copied = Unixext::Direct_io::copy_from_fd(p.rd, out, 70000);
  rest.join();
  ::close(out);
  EXPECT_EQ(copied, 70000);
  EXPECT_EQ(Unixext::string_of_file(path("out")), data);
}

TEST(DirectCopy, ShortWriteIntoAFullSinkFailsInsteadOfDroppingData) {
  Pipe src, sink;
  ASSERT_GE(::fcntl(sink.wr, F_SETFL, O_NONBLOCK), 0);
  // F_SETPIPE_SZ returns the capacity actually set, which can exceed 4096, so cap is used for the
  // sizes.
  int cap = ::fcntl(sink.wr, F_SETPIPE_SZ, 4096);
  ASSERT_GT(cap, 0);
  std::string data(3 * static_cast<std::size_t>(cap), 's');
  ASSERT_EQ(::write(src.wr, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  src.close_writer();
  // The sink takes cap bytes and then would block: the copy must not report
  // success with the rest silently lost.
  try {
    // The non-blocking sink accepts cap bytes and then makes write fail with EAGAIN. That failure
    // must reach the caller as Unix_error.
    Unixext::Direct_io::copy_from_fd(src.rd, sink.wr);
    FAIL() << "copy reported success";
  } catch (const Unixext::Unix_error& e) {
    EXPECT_EQ(e.code(), EAGAIN);
  }
}

TEST(DirectWrite, RejectsBadRangesBeforeWriting) {
  Pipe p;
  std::string buf(12, 'b');
  struct Case {
    std::int64_t offset, length;
  } cases[] = {{5, 10}, {-1, 2}, {0, -1}, {13, 0}};
  // Against a 12-byte buffer, 5 plus 10 runs past the end, a negative offset or length is refused,
  // and offset 13 lies beyond the end even with length 0. Each case throws invalid_argument naming
  // Unixext.write.
  for (const auto& c : cases) {
    try {
      Unixext::Direct_io::write(p.wr, buf, c.offset, c.length);
      ADD_FAILURE() << c.offset << "," << c.length;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Unixext.write");
    }
  }
  // Offset 12 with length 0 is allowed, since it sits exactly at the end, and writes nothing.
  EXPECT_EQ(Unixext::Direct_io::write(p.wr, buf, 12, 0), 0);
  // Bytes 2 to 11 are written, so the reader sees exactly ten 'b' characters.
  EXPECT_EQ(Unixext::Direct_io::write(p.wr, buf, 2, 10), 10);
  p.close_writer();
  EXPECT_EQ(Unixext::string_of_fd(p.rd), std::string(10, 'b'));
}

TEST(DirectWrite, ShortCountOnlyAfterProgressThenEagainFails) {
  Pipe p;
  ASSERT_GE(::fcntl(p.wr, F_SETFL, O_NONBLOCK), 0);
  int cap = ::fcntl(p.wr, F_SETPIPE_SZ, 4096);
  ASSERT_GT(cap, 0);
  std::string buf(3 * static_cast<std::size_t>(cap), 'w');
  // Into an empty non-blocking pipe of capacity cap, a request for 3*cap returns the short count
  // cap, since some bytes went through.
  EXPECT_EQ(Unixext::Direct_io::write(p.wr, buf, 0, static_cast<std::int64_t>(buf.size())), cap);
  try {
    // With the pipe full, even one byte makes no progress, so EAGAIN comes back as a Unix_error
    // naming the write call.
    Unixext::Direct_io::write(p.wr, buf, 0, 1);
    FAIL();
  } catch (const Unixext::Unix_error& e) {
    EXPECT_EQ(e.code(), EAGAIN);
    EXPECT_EQ(e.call(), "write");
  }
}

// --- positions, file systems --------------------------------------------------

TEST_F(TempDir, SeekAndFileSystemQueries) {
  put(path("f"), "0123456789");
  Unixext::with_file(path("f"), O_RDWR, 0, [](int fd) {
    // seek_to sets the absolute position 4, and seek_rel adds 3 to make 7. lseek by -2 from the
    // end of the 10-byte file gives 8.
    EXPECT_EQ(Unixext::seek_to(fd, 4), 4);
    EXPECT_EQ(Unixext::seek_rel(fd, 3), 7);
    EXPECT_EQ(Unixext::current_cursor_pos(fd), 7);
    EXPECT_EQ(Unixext::Direct_io::lseek(fd, -2, SEEK_END), 8);
    Unixext::fsync(fd);
    try {
      // A regular file is not a block device, so the size ioctl fails, with the call named after
      // the request.
      Unixext::blkgetsize64(fd);
      ADD_FAILURE();
    } catch (const Unixext::Unix_error& e) {
      EXPECT_EQ(e.call(), "ioctl(BLKGETSIZE64)");
    }
  });
  auto s = Unixext::statvfs(dir);
  // statvfs returns the system structure, so its block size and name-length limit are positive for
  // a real directory.
  EXPECT_GT(s.f_bsize, 0);
  EXPECT_GT(s.f_namemax, 0);
  try {
    Unixext::statvfs(path("missing"));
    FAIL();
  } catch (const Unixext::Unix_error& e) {
    EXPECT_EQ(e.call(), "statvfs");
  }
}

TEST_F(TempDir, WithDirectoryListsAndCloses) {
  put(path("a"), "");
  // with_directory passes the open DIR handle to the function and returns the function's result.
  int n = Unixext::with_directory(dir, [](DIR* d) {
    int count = 0;
    while (::readdir(d) != nullptr) ++count;
    return count;
  });
  EXPECT_EQ(n, 3);  // ".", ".." and "a"
  EXPECT_THROW(Unixext::with_directory(path("none"), [](DIR*) {}), Unixext::Unix_error);
}

}  // namespace
