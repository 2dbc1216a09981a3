/*
 * Wraps POSIX file, directory and descriptor calls so that failures become Unix_error exceptions
 * carrying errno, the call name and its argument, with EINTR retried where a call can simply be
 * repeated. Low-level helpers (open_or_raise, read_some, write_all, close_or_raise) are the base
 * on which In_channel's line buffering, the pidfile and whole-file readers, copy_with and the
 * Direct_io writes are built. Whole-file replacement goes through detail::atomic_write, which
 * writes a temporary file in the target's directory, syncs it and renames it over the target.
 * Scoped helpers from the header pair each open with a close through Pervasiveext::finally.
 */
#include "stdext/unixext.hpp"

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>

namespace Unixext {

// ---------------------------------------------------------------------------
// Errors

namespace {
std::string error_text(int code, const std::string& call, const std::string& arg) {
  // The result reads like "open(/etc/x): No such file or directory"; arg is placed between the
  // parentheses even when it is empty.
  return fmt::format("{}({}): {}", call, arg, std::strerror(code));
}
}  // namespace

Unix_error::Unix_error(int code, std::string call, std::string arg)
    : std::runtime_error(error_text(code, call, arg)), code_(code), call_(std::move(call)), arg_(std::move(arg)) {}

std::string Unix_error::code_name() const {
  // strerrorname_np is a GNU extension that returns null for a code it has no name for, so the
  // numeric fallback below covers that case.
  const char* name = ::strerrorname_np(code_);
  return name != nullptr ? std::string(name) : fmt::format("EUNKNOWNERR {}", code_);
}

std::string Unix_error::message() const { return std::strerror(code_); }

void raise_errno(std::string call, std::string arg) { throw Unix_error(errno, std::move(call), std::move(arg)); }

// ---------------------------------------------------------------------------
// Descriptor helpers

namespace detail {

void close_noexcept(int fd) noexcept {
  if (fd >= 0) ::close(fd);
}

void close_or_raise(int fd) {
  // After close fails the descriptor is released all the same (Linux), so
  // it is never retried.
  if (::close(fd) != 0 && errno != EINTR) raise_errno("close");
}

DIR* opendir_or_raise(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) raise_errno("opendir", path);
  return d;
}

void closedir_or_raise(DIR* d) {
  if (::closedir(d) != 0) raise_errno("closedir");
}

}  // namespace detail

int open_or_raise(const std::string& path, int flags, mode_t perm) {
  for (;;) {
    // The loop only repeats on EINTR; any other failure leaves through the raise with the path in
    // the error.
    int fd = ::open(path.c_str(), flags, perm);
    if (fd >= 0) return fd;
    if (errno != EINTR) raise_errno("open", path);
  }
}

std::size_t read_some(int fd, char* buf, std::size_t len, const std::string& what) {
  for (;;) {
    ssize_t n = ::read(fd, buf, len);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) raise_errno("read", what);
  }
}

std::size_t write_all(int fd, std::string_view data, const std::string& what) {
  std::size_t done = 0;
  while (done < data.size()) {
    // Each write call is capped at 64 KiB; a short count simply moves done forward and the loop
    // asks again for the rest.
    std::size_t chunk = std::min<std::size_t>(data.size() - done, 65536);
    ssize_t n = ::write(fd, data.data() + done, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      raise_errno("write", what);
    }
    // Breaking here makes the return value smaller than data.size(), so callers that compare the
    // count against the size can detect it.
    if (n == 0) break;  // cannot happen for a non-empty request; never loop on it
    done += static_cast<std::size_t>(n);
  }
  return done;
}

// ---------------------------------------------------------------------------
// Owned descriptor

Owned_fd::~Owned_fd() { detail::close_noexcept(fd_); }

void Owned_fd::close(const std::string& what) {
  // The field is cleared before closing, so if close throws, the destructor will not close the
  // same number again and a second call is a no-op.
  const int fd = std::exchange(fd_, -1);
  // After close fails the descriptor is released all the same (Linux).
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) raise_errno("close", what);
}

// ---------------------------------------------------------------------------
// Input channel

In_channel::~In_channel() { detail::close_noexcept(fd_); }

void In_channel::close() {
  int fd = std::exchange(fd_, -1);
  if (fd >= 0) detail::close_or_raise(fd);
}

bool In_channel::fill() {
  if (eof_) return false;
  // Consumed bytes are dropped before growing, so the buffer only holds the unread tail plus one
  // new 64 KiB read. This resets pos_ to 0, which input_line relies on.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  std::size_t old = buf_.size();
  buf_.resize(old + 65536);
  std::size_t n = read_some(fd_, buf_.data() + old, 65536);
  buf_.resize(old + n);
  // eof_ is sticky, so once a read returns 0 later calls return false without touching the
  // descriptor.
  if (n == 0) eof_ = true;
  return n > 0;
}

bool In_channel::input_line(std::string& line) {
  // Offsets are kept relative to pos_ so they stay valid after fill() compacts the buffer and
  // moves pos_ to 0.
  std::size_t from = 0;  // bytes after pos_ already known to hold no "\n"
  for (;;) {
    std::size_t nl = buf_.find('\n', pos_ + from);
    if (nl != std::string::npos) {
      line.assign(buf_, pos_, nl - pos_);
      pos_ = nl + 1;
      return true;
    }
    // Everything already buffered past pos_ has been searched, so after the next fill the search
    // resumes only over the newly read bytes.
    from = buf_.size() - pos_;
    if (!fill()) {
      // When input ends, any leftover bytes without a trailing "\n" are returned as a final line,
      // and the next call returns false.
      if (pos_ < buf_.size()) {
        line.assign(buf_, pos_, std::string::npos);
        pos_ = buf_.size();
        return true;
      }
      return false;
    }
  }
}

// ---------------------------------------------------------------------------
// Files and directories

void unlink_safe(const std::string& path) noexcept { ::unlink(path.c_str()); }

void mkdir_safe(const std::string& path, mode_t perm) {
  if (::mkdir(path.c_str(), perm) != 0 && errno != EEXIST) raise_errno("mkdir", path);
}

std::string dirname(std::string_view path) {
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;  // trailing slashes
  std::size_t slash = path.substr(0, end).rfind('/');
  if (slash == std::string_view::npos) return ".";
  while (slash > 0 && path[slash - 1] == '/') --slash;
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

void mkdir_rec(const std::string& path, mode_t perm) {
  std::string parent = dirname(path);
  // Recursion stops at "/", at "." or when dirname no longer shortens the path. Ancestors are
  // created first, and existing ones pass because mkdir_safe ignores EEXIST.
  if (parent != "/" && parent != "." && parent != path) mkdir_rec(parent, perm);
  mkdir_safe(path, perm);
}

bool file_exists(const std::string& path) noexcept { return ::access(path.c_str(), F_OK) == 0; }

void touch_file(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging when the path is a FIFO with no writer, and O_NOCTTY
  // keeps a terminal from becoming the controlling one.
  int fd = open_or_raise(path, O_WRONLY | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0666);
  detail::close_or_raise(fd);
  // A null times argument sets both access and modification time to the current time.
  if (::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) != 0) raise_errno("utimes", path);
}

bool is_empty_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only a missing path counts as "not empty"; any other stat failure, such as EACCES, is
    // raised.
    if (errno == ENOENT) return false;
    raise_errno("stat", path);
  }
  return st.st_size == 0;
}

bool delete_empty_file(const std::string& path) {
  if (!is_empty_file(path)) return false;
  if (::unlink(path.c_str()) != 0) raise_errno("unlink", path);
  return true;
}

void wait_for_path(const std::string& path, const std::function<void(double)>& delay, int timeout) {
  // A negative timeout waits until the path exists.
  for (long tries = 2L * timeout;; --tries) {
    if (tries == 0) throw std::runtime_error("No path!");
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return;
    delay(0.5);
  }
}

// ---------------------------------------------------------------------------
// Pidfiles

void pidfile_write(const std::string& path) {
  std::string text = fmt::format("{}\n", ::getpid());
  with_file(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640, [&](int fd) {
    if (write_all(fd, text) != text.size()) throw std::runtime_error("pidfile_write failed");
  });
}

std::optional<int> pidfile_read(const std::string& path) {
  return with_file(path, O_RDONLY | O_CLOEXEC, 0, [](int fd) -> std::optional<int> {
    // Only the first read of at most 80 bytes is parsed; a number is taken from the start of that
    // data.
    char buf[80];
    ssize_t n;
    do {
      n = ::read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return std::nullopt;
    const char* first = buf;
    const char* last = buf + n;
    // std::from_chars does not accept a leading '+', so it is skipped here, but only when no '-'
    // follows it.
    if (*first == '+') {
      ++first;
      if (first != last && *first == '-') return std::nullopt;  // "+-1" is not a number
    }
    int value = 0;
    auto [ptr, ec] = std::from_chars(first, last, value);
    // An empty number or an out-of-range value (errc::result_out_of_range) gives nullopt. Anything
    // after the digits, such as the "\n" from pidfile_write, is ignored.
    if (ec != std::errc() || ptr == first) return std::nullopt;
    return value;
  });
}

// ---------------------------------------------------------------------------
// Lines

void lines_iter(const std::function<void(const std::string&)>& f, In_channel& ch) {
  // An empty accumulator type lets the generic lines_fold drive a plain callback, including its
  // handling of Break.
  struct Unit {};
  lines_fold(
      [&f](const Unit&, const std::string& line) {
        f(line);
        return Unit{};
      },
      Unit{}, ch);
}

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  with_input_channel(path, [&](In_channel& ch) {
    std::string line;
    while (ch.input_line(line)) lines.push_back(line);
  });
  return lines;
}

void file_lines_iter(const std::function<void(const std::string&)>& f, const std::string& path) {
  with_input_channel(path, [&](In_channel& ch) { lines_iter(f, ch); });
}

std::string string_of_fd(int fd) {
  std::string out;
  out.reserve(1024);
  char block[1024];
  for (;;) {
    std::size_t n = read_some(fd, block, sizeof block);
    if (n == 0) return out;
    out.append(block, n);
  }
}

std::string string_of_file(const std::string& path) {
  return with_file(path, O_RDONLY | O_CLOEXEC, 0, [](int fd) { return string_of_fd(fd); });
}

// ---------------------------------------------------------------------------
// Whole-file replacement

namespace {

std::string random_tmp_name(std::mt19937& gen) {
  // The range 0..0xffffff always prints as exactly six zero-padded hex digits.
  std::uniform_int_distribution<unsigned> dist(0, 0xffffff);
  return fmt::format("{:06x}.tmp", dist(gen));
}

void fsync_or_raise(int fd) {
  if (::fsync(fd) != 0) raise_errno("fsync");
}

void fsync_directory(const std::string& dir) {
  int fd = open_or_raise(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  // The directory descriptor is closed even when fsync throws; finally decides which failure
  // propagates.
  Pervasiveext::finally([fd] { fsync_or_raise(fd); }, [fd] { detail::close_or_raise(fd); });
}

}  // namespace

namespace detail {

void atomic_write(const std::string& path, mode_t perms, const std::function<void(int)>& write) {
  const std::string dir = dirname(path);
  // A fresh random_device seed per call keeps concurrent writers in one directory from drawing the
  // same sequence of names.
  std::random_device seed;
  std::mt19937 gen(seed());

  std::string tmp;
  int fd = -1;
  for (int attempt = 1;; ++attempt) {
    tmp = dir + "/" + random_tmp_name(gen);
    // O_EXCL makes the open fail on an existing name, so a file that is already there is never
    // reused or truncated. Mode 0600 keeps the partial content private until fchmod.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    // Only a name clash is worth another draw; any other failure would
    // repeat for every name.
    if ((errno != EEXIST && errno != EINTR) || attempt >= 1001) raise_errno("open", tmp);
  }

  try {
    Pervasiveext::finally(
        [&] {
          write(fd);
          // fchmod sets perms exactly, with no umask applied, and it is done before the rename so
          // the target never shows the 0600 mode.
          if (::fchmod(fd, perms) != 0) raise_errno("fchmod", tmp);
          // Syncing the data before the rename means a crash cannot leave path naming a file whose
          // content is missing.
          fsync_or_raise(fd);
        },
        [fd] { close_or_raise(fd); });
    if (::rename(tmp.c_str(), path.c_str()) != 0) raise_errno("rename", tmp);
    // The directory fsync makes the rename itself durable.
    fsync_directory(dir);
  } catch (...) {
    // After a successful rename the temporary name no longer exists, so this unlink fails quietly;
    // the original error is rethrown either way.
    unlink_safe(tmp);
    throw;
  }
}

}  // namespace detail

void write_bytes_to_file(const std::string& path, std::string_view bytes) {
  atomic_write_to_file(path, 0644, [bytes](int fd) {
    // write_all only returns less than the full size when write reports 0 bytes; errors arrive as
    // Unix_error.
    if (write_all(fd, bytes) != bytes.size()) throw std::runtime_error("Short write occured!");
  });
}

void write_string_to_file(const std::string& path, std::string_view text) { write_bytes_to_file(path, text); }

// ---------------------------------------------------------------------------
// Copying

std::int64_t copy_with(const Reader& reader, const Writer& writer, std::optional<std::int64_t> limit) {
  constexpr std::size_t buffer_size = 65536;
  std::unique_ptr<char[]> buffer(new char[buffer_size]);
  std::int64_t total = 0;
  std::optional<std::int64_t> remaining = limit;
  for (;;) {
    if (remaining && *remaining <= 0) return total;
    std::size_t request =
        remaining ? static_cast<std::size_t>(std::min<std::int64_t>(*remaining, buffer_size)) : buffer_size;
    std::size_t n = reader(buffer.get(), request);
    if (n == 0) return total;
    for (std::size_t done = 0; done < n;) {
      std::size_t w = writer(buffer.get() + done, n - done);
      // A count of zero would loop forever, and a count above what was asked would push done past
      // n, so both are rejected.
      if (w == 0 || w > n - done)
        throw std::runtime_error(fmt::format("copy: the writer took {} of {} bytes", w, n - done));
      done += w;
    }
    // The total counts bytes read, which equals bytes written because the inner loop has finished
    // the block.
    total += static_cast<std::int64_t>(n);
    if (remaining) *remaining -= static_cast<std::int64_t>(n);
  }
}

std::int64_t copy_file(int in_fd, int out_fd, std::optional<std::int64_t> limit) {
  return copy_with([in_fd](char* buf, std::size_t len) { return read_some(in_fd, buf, len); },
                   [out_fd](const char* buf, std::size_t len) { return write_all(out_fd, {buf, len}); }, limit);
}

// ---------------------------------------------------------------------------
// Paths and positions

std::string resolve_dot_and_dotdot(std::string_view path) {
  std::vector<std::string_view> kept;
  std::size_t i = 0;
  // Components are split on '/', so empty ones from "//" and from a leading or trailing slash are
  // skipped. Example: "a/./b/../c" keeps a, then b, pops b, keeps c, and gives "/a/c".
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view c = path.substr(i, j - i);
    if (c == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!c.empty() && c != ".") {
      kept.push_back(c);
    }
    i = j + 1;
  }
  // An empty input, or one that only climbs (such as ".."), gives "/".
  if (kept.empty()) return "/";
  std::string out;
  for (auto c : kept) {
    out += '/';
    out += c;
  }
  return out;
}

namespace {
off_t lseek_or_raise(int fd, off_t offset, int whence) {
  off_t r = ::lseek(fd, offset, whence);
  if (r < 0) raise_errno("lseek");
  return r;
}
}  // namespace

off_t seek_to(int fd, off_t pos) { return lseek_or_raise(fd, pos, SEEK_SET); }
off_t seek_rel(int fd, off_t diff) { return lseek_or_raise(fd, diff, SEEK_CUR); }
off_t current_cursor_pos(int fd) { return lseek_or_raise(fd, 0, SEEK_CUR); }

// ---------------------------------------------------------------------------
// File systems and devices

Statvfs_t statvfs(const std::string& path) {
  struct ::statvfs s {};
  if (::statvfs(path.c_str(), &s) != 0) raise_errno("statvfs", path);
  // Each field is widened to int64 so the struct is the same whatever the platform's field types
  // are.
  auto i = [](auto v) { return static_cast<std::int64_t>(v); };
  return {i(s.f_bsize), i(s.f_frsize), i(s.f_blocks), i(s.f_bfree), i(s.f_bavail), i(s.f_files),
          i(s.f_ffree), i(s.f_favail), i(s.f_fsid),   i(s.f_flag),  i(s.f_namemax)};
}

void fsync(int fd) { fsync_or_raise(fd); }

std::uint64_t blkgetsize64(int fd) {
  std::uint64_t size = 0;
  // BLKGETSIZE64 writes the device size in bytes into size; on a descriptor that is not a block
  // device the ioctl fails and is raised.
  if (::ioctl(fd, BLKGETSIZE64, &size) != 0) raise_errno("ioctl(BLKGETSIZE64)");
  return size;
}

// ---------------------------------------------------------------------------
// Direct I/O

namespace Direct_io {

int openfile(const std::string& path, int flags, mode_t perm) {
  return open_or_raise(path, flags | O_DIRECT, perm);
}

void close(int fd) { detail::close_or_raise(fd); }

std::int64_t write(int fd, std::string_view buffer, std::int64_t offset, std::int64_t length) {
  // The check is written as offset > size - length, not offset + length > size, so a huge length
  // cannot overflow the sum. Example: size 10, offset 4, length 7 fails because 4 > 3.
  if (offset < 0 || length < 0 || offset > static_cast<std::int64_t>(buffer.size()) - length)
    throw std::invalid_argument("Unixext.write");
  constexpr std::int64_t max_chunk = 65536;
  std::int64_t written = 0;
  while (written < length) {
    std::size_t chunk = static_cast<std::size_t>(std::min(length - written, max_chunk));
    void* raw = nullptr;
    // posix_memalign returns its error code instead of setting errno, which is why rc goes
    // straight into Unix_error.
    if (int rc = ::posix_memalign(&raw, 4096, chunk); rc != 0) throw Unix_error(rc, "write/posix_memalign", "");
    // The aligned block is freed at the end of each iteration, including when the write below
    // raises.
    std::unique_ptr<void, decltype(&std::free)> aligned(raw, &std::free);
    std::memcpy(raw, buffer.data() + offset + written, chunk);
    ssize_t n;
    do {
      n = ::write(fd, raw, chunk);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      // EAGAIN before any progress is raised; after progress, the partial count is returned.
      if (errno == EAGAIN && written > 0) return written;
      raise_errno("write");
    }
    if (n == 0) return written;  // no progress: report the short count
    // A partial write advances written, so the next chunk starts at offset + written and the
    // unwritten tail is copied again.
    written += n;
  }
  return written;
}

std::int64_t lseek(int fd, std::int64_t offset, int whence) {
  off_t r = ::lseek(fd, static_cast<off_t>(offset), whence);
  if (r < 0) raise_errno("lseek");
  return r;
}

void fsync(int fd) { fsync_or_raise(fd); }

std::int64_t copy_from_fd(int socket, int fd, std::optional<std::int64_t> limit) {
  return copy_with([socket](char* buf, std::size_t len) { return read_some(socket, buf, len); },
                   [fd](const char* buf, std::size_t len) {
                     // Offset 0 and the full length are passed, so a short count from
                     // Direct_io::write returns to copy_with, which calls again with the remaining
                     // bytes.
                     return static_cast<std::size_t>(
                         write(fd, std::string_view(buf, len), 0, static_cast<std::int64_t>(len)));
                   },
                   limit);
}

}  // namespace Direct_io

}  // namespace Unixext
