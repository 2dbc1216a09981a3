/*
 * Implements both sides of a fault-injection rendezvous carried by three files per point. The
 * daemon side checks that a point's armed file exists and is trusted. If so, it creates the
 * completed file, deletes the reached file, then waits on the loop for the completed file to
 * vanish. The harness side creates the reached file, waits for it to vanish, then deletes the
 * completed file to release the daemon. File system calls run through run_blocking. The vanishing
 * waits use an inotify descriptor awaited on the event loop. File names come from
 * Settings::fist_dir at each call, so a changed folder applies to later points.
 */
#include "host/real_signaller.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/run_blocking.hpp"
#include "host/settings.hpp"
#include "rpc/rpc.hpp"
#include "service/debug.hpp"
#include "stdext/unixext.hpp"

namespace Real_signaller {

namespace asio = boost::asio;

namespace {

const Debug::Logger& real_signaller_logger() {
    static const Debug::Logger log("real_signaller");
    return log;
}

// Why an armed file is not to be trusted, or nothing when it is.
std::optional<std::string> distrust(const struct stat& st) {
    // The callers pass lstat or fstat results, so a symlink fails here as not a regular file
    // instead of being followed.
    if (!S_ISREG(st.st_mode))
        return std::string("not a regular file");
    // A file made by any other uid is rejected; for example, one owned by uid 1000 while the
    // daemon runs as root.
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return "owned by uid " + std::to_string(st.st_uid) + ", neither root nor us";
    return std::nullopt;
}

void warn_ignored(const std::string& path, const std::string& why) {
    real_signaller_logger().warn("Ignoring fault-injection file %s: %s", path, why);
}

// Creates `path` empty and durable, never through a symlink and never sharing a file someone
// planted: a stale file is removed first, and the creation is exclusive.
void create_empty_exclusive(const std::string& path) {
    // Unlinking first lets the O_EXCL open below succeed when a stale file is left from an earlier
    // rendezvous. ENOENT is the usual case.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        Unixext::raise_errno("unlink", path);
    Unixext::Owned_fd file(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0)
        Unixext::raise_errno("open", path);
    // Syncing the file and then its folder makes the new directory entry durable before the caller
    // goes on to delete the reached file.
    if (::fsync(file.get()) != 0)
        Unixext::raise_errno("fsync", path);
    const std::string dir = Unixext::dirname(path);
    Unixext::Owned_fd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0)
        Unixext::raise_errno("open", dir);
    if (::fsync(folder.get()) != 0)
        Unixext::raise_errno("fsync", dir);
}

// Creates `path` if missing (the harness's own files), never through a symlink.
void touch(const std::string& path) {
    // Without O_EXCL or O_TRUNC an existing file is kept as it is, including an armed file's first
    // line.
    Unixext::Owned_fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0)
        Unixext::raise_errno("open", path);
}

void remove_if_present(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        Unixext::raise_errno("unlink", path);
}

// lstat does not follow links, so a dangling symlink still counts as present. Errors other than
// ENOENT throw.
bool exists(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0)
        return true;
    if (errno != ENOENT)
        Unixext::raise_errno("lstat", path);
    return false;
}

// Waits until `path` no longer exists. The watch is on the file itself: its removal (or a
// rename away) ends the wait; other changes of the file do not. When the file is already gone:
// returns at once if `missing_ok`, else fails with the kernel's error. The inotify instance is
// owned by this frame, so a cancelled wait closes it.
asio::awaitable<void> wait_gone(std::string path, bool missing_ok) {
    auto ex = co_await asio::this_coro::executor;
    // IN_NONBLOCK makes a read after a spurious readiness return EAGAIN instead of blocking the
    // loop thread.
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
        Unixext::raise_errno("inotify_init1", path);
    // The stream_descriptor owns fd from here, so leaving the frame closes the inotify instance
    // and drops its watch. That holds for a return, a throw or a cancellation.
    asio::posix::stream_descriptor watch(ex, fd);
    if (::inotify_add_watch(fd, path.c_str(),
                            IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW) < 0) {
        // The harness passes missing_ok because the daemon may delete the reached file before this
        // watch is added.
        if (errno == ENOENT && missing_ok)
            co_return;
        Unixext::raise_errno("inotify_add_watch", path);
    }
    // The alignment keeps the inotify_event casts below valid. Each event takes its header size
    // plus its name length, and one read may return several events.
    alignas(struct inotify_event) std::array<char, 4096> buf;
    for (;;) {
        co_await watch.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
        ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            Unixext::raise_errno("read", "inotify of " + path);
        }
        bool gone = false, changed = false;
        for (ssize_t off = 0; off < n;) {
            const auto* ev = reinterpret_cast<const struct inotify_event*>(buf.data() + off);
            // The kernel sends IN_IGNORED when it drops the watch, as it does after the file is
            // deleted, so that event also ends the wait.
            if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED))
                gone = true;
            if (ev->mask & IN_ATTRIB)
                changed = true; // an unlink changes the link count first
            off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        }
        if (gone)
            co_return;
        // An attribute change alone may be a chmod or the removal of another hard link, so
        // presence is checked again with lstat on the blocking pool.
        if (changed) {
            auto check = [path] { return exists(path); };
            bool still_there = co_await async::run_blocking(std::move(check));
            if (!still_there)
                co_return;
        }
    }
}

} // namespace

// With folder /tmp and a point named p, this gives /tmp/fist-p, /tmp/fist-p.completed and
// /tmp/fist-p.reached.
Files filenames_of_fp(Fist::t point) {
    std::string base = Settings::fist_dir() + "/fist-" + Fist::to_string(point);
    return Files{base, base + ".completed", base + ".reached"};
}

Files init(Fist::t point) { return filenames_of_fp(point); }

bool is_armed(const std::string& armed_file) {
    struct stat st;
    // A missing file is the usual unarmed case and is not logged. Other lstat errors are logged,
    // and the point counts as unarmed rather than throwing.
    if (::lstat(armed_file.c_str(), &st) != 0) {
        if (errno != ENOENT)
            warn_ignored(armed_file, std::strerror(errno));
        return false;
    }
    if (auto why = distrust(st)) {
        warn_ignored(armed_file, *why);
        return false;
    }
    return true;
}

std::optional<std::string> read_first_line(Fist::t point) {
    const std::string path = filenames_of_fp(point).armed;
    // O_NOFOLLOW refuses a symlink, O_NONBLOCK a FIFO that would hang us; the checks are made on
    // what was opened, so nothing can be swapped in between.
    Unixext::Owned_fd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) {
        if (errno == ELOOP)
            warn_ignored(path, "a symlink");
        if (errno == ENOENT || errno == ELOOP)
            return std::nullopt;
        Unixext::raise_errno("open", path);
    }
    struct stat st;
    if (::fstat(file.get(), &st) != 0)
        Unixext::raise_errno("fstat", path);
    if (auto why = distrust(st)) {
        warn_ignored(path, *why);
        return std::nullopt;
    }
    std::string text;
    std::array<char, 1024> buf;
    // Stops once a line end is buffered or 65536 bytes are. The last read can add up to 1023 bytes
    // past that limit.
    while (text.find('\n') == std::string::npos && text.size() < 65536) {
        const std::size_t n = Unixext::read_some(file.get(), buf.data(), buf.size(), path);
        if (n == 0)
            break;
        text.append(buf.data(), n);
    }
    // An empty file gives nothing. A file with no line end gives all the text read, because find
    // returns npos and substr then takes the rest.
    if (text.empty())
        return std::nullopt;
    return text.substr(0, text.find('\n'));
}

void detail::log_override_active(const std::string& armed_file, const std::string& line) {
    real_signaller_logger().warn("FIST %s is active, read data: %s", armed_file, line);
}

void detail::log_override_failed(const std::string& armed_file, const std::string& why) {
    real_signaller_logger().debug("Failed to read fistpoint %s, using default: %s", armed_file,
                                  why);
}

// ---- daemon side -------------------------------------------------------------------------------

asio::awaitable<void> signal_fistpoint_reached(Files handle) {
    // Completed is created before reached is deleted. So when the harness's wait on reached ends,
    // the file it must delete to release the daemon already exists.
    auto job = [handle] {
        real_signaller_logger().debug("Locally touching file %s", handle.completed);
        create_empty_exclusive(handle.completed);
        real_signaller_logger().debug("Locally deleting file %s", handle.reached);
        // A missing reached file means the harness never prepared its wait. It becomes an
        // Rpc::Failure, and the completed file just created stays.
        if (::unlink(handle.reached.c_str()) != 0) {
            if (errno == ENOENT)
                throw Rpc::Failure("Error: file " + handle.reached + " didn't exist!");
            Unixext::raise_errno("unlink", handle.reached);
        }
    };
    co_await async::run_blocking(std::move(job));
}

asio::awaitable<void> wait_fistpoint_completed(Files handle) {
    real_signaller_logger().debug("Locally waiting for file %s to disappear...", handle.completed);
    // With missing_ok false, a completed file already deleted when the watch is added makes
    // wait_gone throw ENOENT.
    co_await wait_gone(handle.completed, false);
    real_signaller_logger().debug("... file %s has disappeared!", handle.completed);
}

asio::awaitable<void> check_fistpoint(Fist::t point) {
    const std::string name = Fist::to_string(point);
    Files files = init(point);
    // is_armed calls lstat, so it runs on the blocking pool. An unarmed point returns without
    // touching the other two files.
    auto armed_job = [armed = files.armed] { return is_armed(armed); };
    bool armed = co_await async::run_blocking(std::move(armed_job));
    if (!armed) {
        real_signaller_logger().debug("FIST point %s is not armed", name);
        co_return;
    }
    real_signaller_logger().debug("FIST point %s is armed!", name);
    co_await signal_fistpoint_reached(files);
    real_signaller_logger().debug("now waiting for resume after fistpoint %s", name);
    co_await wait_fistpoint_completed(files);
    real_signaller_logger().debug("received resume signal for fistpoint %s", name);
}

// ---- harness side ------------------------------------------------------------------------------

namespace {

// The file names are computed once at construction, so a later change of fist_dir does not move
// them for this point.
class File_signal final : public Signal {
public:
    File_signal(Fist::t point, std::string host)
        : files_(filenames_of_fp(point)), host_(std::move(host)) {}

    asio::awaitable<void> prepare_wait_fistpoint_reached() override {
        // Reached must exist before the operation under test starts. The daemon throws if it
        // reaches the point with no reached file.
        co_await blocking([](const Files& f) { touch(f.reached); });
    }
    asio::awaitable<void> wait_fistpoint_reached() override {
        // missing_ok is true here because the daemon may already have deleted reached before this
        // watch exists.
        co_await wait_gone(files_.reached, true);
    }
    asio::awaitable<void> signal_fistpoint_completed() override {
        // Deleting completed ends the daemon's wait_fistpoint_completed. An already missing file
        // is not an error.
        co_await blocking([](const Files& f) { remove_if_present(f.completed); });
    }
    asio::awaitable<void> arm_fistpoint() override {
        // An existing armed file keeps its content, so a value override written beforehand
        // survives arming.
        co_await blocking([](const Files& f) { touch(f.armed); });
    }
    asio::awaitable<void> disarm_fistpoint() override {
        co_await blocking([](const Files& f) { remove_if_present(f.armed); });
    }

private:
    template <class Op>
    asio::awaitable<void> blocking(Op op) {
        // The job captures its own copy of files_, so the worker thread reads its own strings
        // rather than members of this object.
        auto job = [files = files_, op] { op(files); };
        co_await async::run_blocking(std::move(job));
    }

    Files files_;
    std::string host_;
};

} // namespace

std::shared_ptr<Signal> File_signaller::init(Fist::t point, std::string host) {
    return std::make_shared<File_signal>(point, std::move(host));
}

} // namespace Real_signaller
