// File, path and descriptor utilities over the operating system's calls:
// scoped opens, pidfiles, line and block folds, whole-file reads, atomic
// whole-file replacement, bulk copies, path normalisation and direct I/O.
//
// Everything here is a plain blocking function, safe to call from several
// threads as long as they do not share a descriptor. A failed system call
// raises Unixext::Unix_error (error code, name of the call, its argument);
// other failures raise std::runtime_error (a message) or
// std::invalid_argument. Scoped operations release what they opened on every
// path through Pervasiveext::finally: after the function succeeded a failing
// release is the failure; after the function failed, its own failure passes
// on unchanged and a failing release is logged.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "stdext/pervasiveext.hpp"

namespace Unixext {

// A failed system call: the error code (errno), the name of the call and its
// argument (empty when the call has none). what() reads
// "<call>(<arg>): <system message>".
class Unix_error : public std::runtime_error {
 public:
  Unix_error(int code, std::string call, std::string arg);

  int code() const noexcept { return code_; }
  const std::string& call() const noexcept { return call_; }
  const std::string& arg() const noexcept { return arg_; }
  // The symbolic name of the code ("ENOENT"); "EUNKNOWNERR <n>" when unknown.
  std::string code_name() const;
  // The system's message for the code ("No such file or directory").
  std::string message() const;

 private:
  int code_;
  std::string call_;
  std::string arg_;
};

// Raises Unix_error for the current errno.
[[noreturn]] void raise_errno(std::string call, std::string arg = {});

// Raised by a line function to end a line fold early.
struct Break : std::exception {
  const char* what() const noexcept override { return "Unixext.Break"; }
};

// ---------------------------------------------------------------------------
// Input channel: a buffered line reader over a descriptor it owns.

class In_channel {
 public:
  explicit In_channel(int fd) noexcept : fd_(fd) {}
  In_channel(const In_channel&) = delete;
  In_channel& operator=(const In_channel&) = delete;
  ~In_channel();

  // Reads the next line without its "\n" (a last line without "\n" counts).
  // Returns false at end of input. Read failures raise Unix_error.
  bool input_line(std::string& line);
  int fd() const noexcept { return fd_; }
  // Closes the descriptor; a failure raises Unix_error. Idempotent.
  void close();

 private:
  bool fill();
  int fd_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
};

// A descriptor owned by one scope: the destructor closes it (a failure there
// cannot be reported and is ignored) unless close() released it first.
class Owned_fd {
 public:
  explicit Owned_fd(int fd) noexcept : fd_(fd) {}
  Owned_fd(const Owned_fd&) = delete;
  Owned_fd& operator=(const Owned_fd&) = delete;
  ~Owned_fd();

  // The descriptor; negative when the open failed or after close().
  int get() const noexcept { return fd_; }
  // Closes the descriptor; a failure raises Unix_error naming `what`.
  // Idempotent.
  void close(const std::string& what);

 private:
  int fd_;
};

// Opens path (again after EINTR) and returns the descriptor; a failure
// raises Unix_error naming the path.
int open_or_raise(const std::string& path, int flags, mode_t perm = 0);

namespace detail {
void close_noexcept(int fd) noexcept;
void close_or_raise(int fd);
DIR* opendir_or_raise(const std::string& path);
void closedir_or_raise(DIR* d);

// Runs f(handle), then release(handle) on every path (see the file comment).
template <class H, class F, class Release>
decltype(auto) scoped(H handle, F&& f, Release release) {
  return Pervasiveext::finally([&]() -> decltype(auto) { return std::forward<F>(f)(handle); },
                              [&] { release(handle); });
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Scoped operations.

// Opens path with flags and perm (subject to the umask), runs f(fd), closes.
template <class F>
decltype(auto) with_file(const std::string& path, int flags, mode_t perm, F&& f) {
  return detail::scoped(open_or_raise(path, flags, perm), std::forward<F>(f), detail::close_or_raise);
}

// Opens path for reading as a buffered channel, runs f(channel), closes it.
template <class F>
decltype(auto) with_input_channel(const std::string& path, F&& f) {
  In_channel ch(open_or_raise(path, O_RDONLY | O_CLOEXEC, 0));
  return Pervasiveext::finally([&]() -> decltype(auto) { return std::forward<F>(f)(ch); }, [&] { ch.close(); });
}

// Opens the directory for listing, runs f(DIR*), closes it.
template <class F>
decltype(auto) with_directory(const std::string& path, F&& f) {
  return detail::scoped(detail::opendir_or_raise(path), std::forward<F>(f), detail::closedir_or_raise);
}

// ---------------------------------------------------------------------------
// Files and directories.

// Removes the file; every failure (a missing file included) is ignored.
void unlink_safe(const std::string& path) noexcept;
// Creates the directory; EEXIST is ignored, any other failure is raised.
void mkdir_safe(const std::string& path, mode_t perm);
// Creates the directory and its missing ancestors, outermost first, each with perm.
void mkdir_rec(const std::string& path, mode_t perm);
// True when the path exists (access F_OK); any failure gives false.
bool file_exists(const std::string& path) noexcept;
// Creates the file when missing (mode 0666 before the umask) and sets its
// access and modification times to now.
void touch_file(const std::string& path);
// True when the path (links followed) has size 0; a missing path gives false.
bool is_empty_file(const std::string& path);
// Removes the file when it is empty and returns true; otherwise false.
bool delete_empty_file(const std::string& path);
// Waits for the path to exist: 2 * timeout checks, each failed one followed by
// delay(0.5). Fails with the message "No path!" when they run out.
void wait_for_path(const std::string& path, const std::function<void(double)>& delay, int timeout);

// The path without its last component ("." for a bare name, "/" for the root).
std::string dirname(std::string_view path);

// ---------------------------------------------------------------------------
// Pidfiles.

// Writes this process's id and "\n" to path (created or truncated, mode 0640).
void pidfile_write(const std::string& path);
// The decimal number (optional sign) at the start of the file's first 80
// bytes; empty when there is none or the read fails. A failing open raises.
std::optional<int> pidfile_read(const std::string& path);

// ---------------------------------------------------------------------------
// Lines and blocks.

// acc := f(acc, line) for every line of the channel; f raising Break ends the
// fold, whose result is then the accumulator before that call.
template <class Acc, class F>
Acc lines_fold(F&& f, Acc start, In_channel& ch) {
  Acc acc = std::move(start);
  std::string line;
  while (ch.input_line(line)) {
    try {
      Acc next = f(static_cast<const Acc&>(acc), static_cast<const std::string&>(line));
      acc = std::move(next);
    } catch (const Break&) {
      break;
    }
  }
  return acc;
}

// f(line) for every line of the channel (Break ends it early).
void lines_iter(const std::function<void(const std::string&)>& f, In_channel& ch);

template <class Acc, class F>
Acc file_lines_fold(F&& f, Acc start, const std::string& path) {
  return with_input_channel(path,
                            [&](In_channel& ch) { return lines_fold(std::forward<F>(f), std::move(start), ch); });
}

// The file's lines in order.
std::vector<std::string> read_lines(const std::string& path);
// f(line) for every line of the file, in order.
void file_lines_iter(const std::function<void(const std::string&)>& f, const std::string& path);

// acc := f(acc, block) for every read of at most block_size bytes until end of
// input. The block views the fold's own buffer: f must copy what it keeps.
template <class Acc, class F>
Acc fd_blocks_fold(std::size_t block_size, F&& f, Acc start, int fd);

// Everything readable from the descriptor until end of input.
std::string string_of_fd(int fd);
// The whole content of the file.
std::string string_of_file(const std::string& path);

// ---------------------------------------------------------------------------
// Whole-file replacement.

namespace detail {
void atomic_write(const std::string& path, mode_t perms, const std::function<void(int)>& write);
}

// Replaces the file at path with what f(fd) writes, returning f's result:
// f writes a new file in the same directory named by six random hexadecimal
// digits and ".tmp" (created exclusively, mode 0600); then the file gets mode
// perms and is fsync'ed, closed, renamed over path, and the directory is
// fsync'ed. On any failure path stays as it was (unless only the directory
// fsync failed) and no temporary file is left; the failure passes on.
template <class F>
auto atomic_write_to_file(const std::string& path, mode_t perms, F&& f) {
  if constexpr (std::is_void_v<std::invoke_result_t<F, int>>) {
    detail::atomic_write(path, perms, [&f](int fd) { std::forward<F>(f)(fd); });
  } else {
    std::optional<std::invoke_result_t<F, int>> result;
    detail::atomic_write(path, perms, [&f, &result](int fd) { result.emplace(std::forward<F>(f)(fd)); });
    return std::move(*result);
  }
}

// atomic_write_to_file with mode 0644 and the whole content written; a short
// write fails with "Short write occured!".
void write_bytes_to_file(const std::string& path, std::string_view bytes);
void write_string_to_file(const std::string& path, std::string_view text);

// ---------------------------------------------------------------------------
// Writing whole buffers.

// Writes all of data (restarting on EINTR and short counts); returns the count
// written, which is data.size() unless a failure raises Unix_error naming
// `what` (the file written).
std::size_t write_all(int fd, std::string_view data, const std::string& what = {});

// Reads at most len bytes (restarting on EINTR); returns the count, 0 at end
// of input. A failure raises Unix_error naming `what` (the file read).
std::size_t read_some(int fd, char* buf, std::size_t len, const std::string& what = {});

// ---------------------------------------------------------------------------
// Copying.

// A reader fills the buffer with at most len bytes and returns the count (0 at
// end of input); a writer writes at most len bytes and returns the count.
using Reader = std::function<std::size_t(char* buf, std::size_t len)>;
using Writer = std::function<std::size_t(const char* buf, std::size_t len)>;

// The copy loop of copy_file and Direct_io::copy_from_fd, through one 64 KiB
// buffer: reads until end of input or until limit bytes were copied; every
// byte read is written, calling the writer again after a short count. A
// writer that reports no progress fails with std::runtime_error.
std::int64_t copy_with(const Reader& reader, const Writer& writer, std::optional<std::int64_t> limit);

// Copies from in_fd to out_fd until end of input or limit bytes; returns the count.
std::int64_t copy_file(int in_fd, int out_fd, std::optional<std::int64_t> limit = std::nullopt);

// ---------------------------------------------------------------------------
// Paths and positions.

// The absolute normalised path without "." and ".." components (a relative
// path is taken under "/"; ".." at the root is dropped; links are not read).
std::string resolve_dot_and_dotdot(std::string_view path);

off_t seek_to(int fd, off_t pos);
off_t seek_rel(int fd, off_t diff);
off_t current_cursor_pos(int fd);

// ---------------------------------------------------------------------------
// File systems and devices.

// The POSIX statvfs fields, one to one.
struct Statvfs_t {
  std::int64_t f_bsize, f_frsize, f_blocks, f_bfree, f_bavail, f_files, f_ffree, f_favail, f_fsid, f_flag,
      f_namemax;
};
Statvfs_t statvfs(const std::string& path);
void fsync(int fd);
// The size in bytes of the block device open on fd.
std::uint64_t blkgetsize64(int fd);

// ---------------------------------------------------------------------------
// Direct I/O (O_DIRECT).

namespace Direct_io {
// Opens path with flags | O_DIRECT and perm.
int openfile(const std::string& path, int flags, mode_t perm);
void close(int fd);
// Writes length bytes of buffer from offset, in chunks of at most 64 KiB each
// copied into a 4096-aligned buffer; returns the count written. Stops early
// (short count) only on EAGAIN after some progress. Bad offset or length:
// std::invalid_argument "Unixext.write".
std::int64_t write(int fd, std::string_view buffer, std::int64_t offset, std::int64_t length);
std::int64_t lseek(int fd, std::int64_t offset, int whence);
void fsync(int fd);
// Copies from socket into fd with write() until end of input or limit bytes;
// every byte read is written, or the copy fails.
std::int64_t copy_from_fd(int socket, int fd, std::optional<std::int64_t> limit = std::nullopt);

template <class F>
decltype(auto) with_openfile(const std::string& path, int flags, mode_t perm, F&& f) {
  return detail::scoped(openfile(path, flags, perm), std::forward<F>(f), detail::close_or_raise);
}
}  // namespace Direct_io

// ---------------------------------------------------------------------------

template <class Acc, class F>
Acc fd_blocks_fold(std::size_t block_size, F&& f, Acc start, int fd) {
  std::vector<char> buf(block_size);
  Acc acc = std::move(start);
  for (;;) {
    std::size_t n = read_some(fd, buf.data(), block_size);
    if (n == 0) return acc;
    Acc next = f(static_cast<const Acc&>(acc), std::string_view(buf.data(), n));
    acc = std::move(next);
  }
}

}  // namespace Unixext
