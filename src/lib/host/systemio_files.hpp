#pragma once
// Systemio, the file half: the state and configuration files that must survive a crash.
//
// Every operation is awaitable on the daemon's loop; the blocking calls (open, write, fsync,
// rename, unlink, directory reads) run on the worker pool through async::run_blocking, so the loop
// never waits on the disk. Failed system calls raise Unixext::Unix_error (error code, call, its
// argument). Every message of this module is a debug line of the logger "systemio".
//
// atomic_replace(path, contents): after it returns, `path` holds exactly `contents` with the
// given mode (0600 unless stated, whatever umask or a stale temporary file say); a crash at any
// point leaves either the old file or the new one, never a mix. The temporary sibling
// `path + ".tmp"` is fixed, so two replacements of one path must not run at once (callers
// serialise them).

#include <sys/types.h>

#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace Systemio {

inline constexpr mode_t file_mode = 0600;
inline constexpr mode_t dir_mode = 0700;
inline constexpr const char* tmp_suffix = ".tmp";
inline constexpr std::size_t authkey_size = 128;

// Creates `dir` and its missing parents with `mode` (as masked by the umask). An existing
// directory (or a symlink to one) is fine; anything else in the way fails with mkdir's EEXIST.
// One walk at a time in the whole process (the module mutex).
boost::asio::awaitable<void> mkdir_p(std::string dir, mode_t mode = dir_mode);

// Writes `path + ".tmp"` (a stale one, or a symlink planted there, is unlinked first and the file
// is created anew with O_EXCL|O_NOFOLLOW, then given `mode` exactly), fsyncs it, renames it over
// `path` and fsyncs the folder. Missing folders are created with mode 0700. A failure before the
// rename leaves the old file untouched and removes the temporary one.
boost::asio::awaitable<void> atomic_replace(std::string path, std::string contents,
                                            mode_t mode = file_mode);

// Appends `contents` to `path` (created with mode 0600 when missing; never through a symlink) and
// fsyncs it. No folder is created.
boost::asio::awaitable<void> append_to_file(std::string path, std::string contents);

// Unlinks `path`; a missing file is success.
boost::asio::awaitable<void> remove_file(std::string path);

// Unlinks every entry of `dir` (never descending); the folder itself stays. Every entry is tried;
// the first failure is raised afterwards. A missing folder fails (opendir).
boost::asio::awaitable<void> remove_files_below(std::string dir);

// The whole contents of `path`.
boost::asio::awaitable<std::string> read_file(std::string path);

// 128 bytes read from `source`, reading until all 128 are in hand; a source that ends sooner
// fails (a short key is never returned).
boost::asio::awaitable<std::string> generate_authkey(std::string source);
// The same from the key source setting (Settings::key_source(), "/dev/urandom" by default).
boost::asio::awaitable<std::string> generate_authkey();

// The blocking bodies of the operations above, for callers already on a worker thread.
namespace Blocking {
void mkdir_p(const std::string& dir, mode_t mode = dir_mode);
void atomic_replace(const std::string& path, const std::string& contents, mode_t mode = file_mode);
void append_to_file(const std::string& path, const std::string& contents);
void remove_file(const std::string& path);
void remove_files_below(const std::string& dir);
std::string read_file(const std::string& path);
std::string generate_authkey(const std::string& source);
} // namespace Blocking

} // namespace Systemio
