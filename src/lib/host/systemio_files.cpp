/*
 * Implements the crash-safe file operations. Each awaitable wrapper moves its arguments into a
 * lambda and runs the matching Blocking function on a worker through async::run_blocking; the
 * Blocking functions make the system calls and raise Unix_error on failure. atomic_replace builds
 * on mkdir_p, whose recursive walk holds one process-wide mutex. remove_files_below calls
 * remove_file for each entry it lists. The argument-less generate_authkey reads from
 * Settings::key_source().
 */
#include "host/systemio_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "async/run_blocking.hpp"
#include "host/settings.hpp"
#include "service/debug.hpp"
#include "stdext/unixext.hpp"

namespace Systemio {

namespace {

// A function-local static: built once on first use, with thread-safe initialisation, which matters
// because worker threads log through it.
const Debug::Logger& systemio_files_logger() {
    static const Debug::Logger log("systemio");
    return log;
}

// Serialises every directory walk of this module.
std::mutex& mkdir_mutex() {
    // One mutex shared by every Blocking::mkdir_p call, including those made from inside
    // atomic_replace.
    static std::mutex m;
    return m;
}

void fsync_or_raise(int fd, const std::string& what) {
    if (::fsync(fd) != 0)
        Unixext::raise_errno("fsync", what);
}

// As fsync_or_raise, except that a file that cannot be synchronised (a pipe, a terminal: EINVAL)
// has nothing to flush.
void fsync_unless_special(int fd, const std::string& what) {
    if (::fsync(fd) != 0 && errno != EINVAL)
        Unixext::raise_errno("fsync", what);
}

// Recursive: returns at once for an existing directory, otherwise makes the parents first, then
// the folder itself. The recursion stops once dirname gives back the path unchanged.
void mkdir_walk(const std::string& dir, mode_t mode) {
    struct stat st;
    // stat follows symlinks, so a link to a directory counts as present.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return;
    std::string parent = Unixext::dirname(dir);
    if (parent != dir)
        mkdir_walk(parent, mode);
    if (::mkdir(dir.c_str(), mode) != 0) {
        // errno is saved because the stat below may overwrite it.
        int e = errno;
        // Another process made it between the check and here.
        if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return;
        throw Unixext::Unix_error(e, "mkdir", dir);
    }
}

} // namespace

namespace Blocking {

void mkdir_p(const std::string& dir, mode_t mode) {
    // The lock is held for the whole walk, so two walks never race over the same parents.
    std::lock_guard lock(mkdir_mutex());
    mkdir_walk(dir, mode);
}

void atomic_replace(const std::string& path, const std::string& contents, mode_t mode) {
    const std::string dir = Unixext::dirname(path);
    // The folder must exist before the temporary file can be created in it.
    mkdir_p(dir, dir_mode);
    const std::string tmp = path + tmp_suffix;
    // A stale temporary file (or anything planted under its name) is removed, never written
    // through: the new one is created afresh, so it cannot keep a wider mode or follow a link.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT)
        Unixext::raise_errno("unlink", tmp);
    {
        // O_EXCL fails if something reappears under the temporary name after the unlink, and
        // O_NOFOLLOW refuses a symlink there.
        Unixext::Owned_fd fd(Unixext::open_or_raise(
            tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        try {
            // The mode asked for, whatever the umask left of it.
            if (::fchmod(fd.get(), mode) != 0)
                Unixext::raise_errno("fchmod", tmp);
            Unixext::write_all(fd.get(), contents, tmp);
            // The data reaches the disk before the rename, so after a crash the renamed file
            // cannot be empty or partial.
            fsync_or_raise(fd.get(), tmp);
            // The close sits inside the try, so a close failure also removes the temporary file.
            fd.close(tmp);
        } catch (...) {
            ::unlink(tmp.c_str());
            throw;
        }
    }
    // rename swaps the temporary file in for the old one in a single step.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        throw Unixext::Unix_error(e, "rename", tmp);
    }
    systemio_files_logger().debug("Updated %s", path);
    // Syncing the folder makes the rename itself durable.
    Unixext::Owned_fd dfd(Unixext::open_or_raise(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    fsync_or_raise(dfd.get(), dir);
    dfd.close(dir);
}

void append_to_file(const std::string& path, const std::string& contents) {
    Unixext::Owned_fd fd(Unixext::open_or_raise(
        path, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, file_mode));
    Unixext::write_all(fd.get(), contents, path);
    // Appending to a pipe or terminal path still succeeds.
    fsync_unless_special(fd.get(), path);
    fd.close(path);
    systemio_files_logger().debug("Appended to %s", path);
}

void remove_file(const std::string& path) {
    systemio_files_logger().debug("Deleting %s", path);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        Unixext::raise_errno("unlink", path);
}

void remove_files_below(const std::string& dir) {
    std::vector<std::string> names;
    {
        DIR* d = ::opendir(dir.c_str());
        if (!d)
            Unixext::raise_errno("opendir", dir);
        // errno is reset so that readdir returning null with errno still 0 means the end of the
        // folder, not an error.
        errno = 0;
        while (struct dirent* e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..")
                names.push_back(std::move(name));
        }
        // errno is taken before closedir can change it.
        int e = errno;
        ::closedir(d);
        if (e != 0)
            throw Unixext::Unix_error(e, "readdir", dir);
    }
    // Only the first failure is kept; later ones are dropped, but every name is still tried.
    std::exception_ptr first;
    for (const auto& name : names) {
        try {
            remove_file(dir + "/" + name);
        } catch (...) {
            if (!first)
                first = std::current_exception();
        }
    }
    if (first)
        std::rethrow_exception(first);
}

std::string read_file(const std::string& path) {
    Unixext::Owned_fd fd(Unixext::open_or_raise(path, O_RDONLY | O_CLOEXEC));
    std::string out;
    char buf[65536];
    // The loop ends when read_some gives 0; each chunk of at most 64 KiB is appended.
    while (const std::size_t n = Unixext::read_some(fd.get(), buf, sizeof buf, path))
        out.append(buf, n);
    fd.close(path);
    return out;
}

std::string generate_authkey(const std::string& source) {
    Unixext::Owned_fd fd(Unixext::open_or_raise(source, O_RDONLY | O_CLOEXEC));
    // The key is pre-sized and filled in place. For example, reads of 100 and then 28 bytes give
    // got = 128, and the loop stops.
    std::string key(authkey_size, '\0');
    std::size_t got = 0;
    // A device or file may hand out fewer bytes per read; keep reading until the key is whole.
    while (got < authkey_size) {
        const std::size_t n =
            Unixext::read_some(fd.get(), key.data() + got, authkey_size - got, source);
        // A zero-byte read before the key is whole means the source ended, so it fails rather than
        // returning a short key.
        if (n == 0)
            throw std::runtime_error("generate_authkey: " + source + " ended after " +
                                     std::to_string(got) + " of " + std::to_string(authkey_size) +
                                     " bytes");
        got += n;
    }
    fd.close(source);
    return key;
}

} // namespace Blocking

// Each job owns copies of its arguments (they run on a worker) and is named before the co_await.

boost::asio::awaitable<void> mkdir_p(std::string dir, mode_t mode) {
    // The lambda owns its copies, because the coroutine frame's parameters are not used on the
    // worker.
    auto job = [dir = std::move(dir), mode] { Blocking::mkdir_p(dir, mode); };
    co_await async::run_blocking(std::move(job));
}

boost::asio::awaitable<void> atomic_replace(std::string path, std::string contents, mode_t mode) {
    auto job = [path = std::move(path), contents = std::move(contents), mode] {
        Blocking::atomic_replace(path, contents, mode);
    };
    co_await async::run_blocking(std::move(job));
}

boost::asio::awaitable<void> append_to_file(std::string path, std::string contents) {
    auto job = [path = std::move(path), contents = std::move(contents)] {
        Blocking::append_to_file(path, contents);
    };
    co_await async::run_blocking(std::move(job));
}

boost::asio::awaitable<void> remove_file(std::string path) {
    auto job = [path = std::move(path)] { Blocking::remove_file(path); };
    co_await async::run_blocking(std::move(job));
}

boost::asio::awaitable<void> remove_files_below(std::string dir) {
    auto job = [dir = std::move(dir)] { Blocking::remove_files_below(dir); };
    co_await async::run_blocking(std::move(job));
}

boost::asio::awaitable<std::string> read_file(std::string path) {
    auto job = [path = std::move(path)] { return Blocking::read_file(path); };
    std::string text = co_await async::run_blocking(std::move(job));
    co_return text;
}

boost::asio::awaitable<std::string> generate_authkey(std::string source) {
    auto job = [source = std::move(source)] { return Blocking::generate_authkey(source); };
    std::string key = co_await async::run_blocking(std::move(job));
    co_return key;
}

boost::asio::awaitable<std::string> generate_authkey() {
    // Delegates to the one-argument overload with the configured source.
    std::string key = co_await generate_authkey(Settings::key_source());
    co_return key;
}

} // namespace Systemio
