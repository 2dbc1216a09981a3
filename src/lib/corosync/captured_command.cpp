/*
 * Runs a command with standard input from /dev/null and its standard output and error captured
 * through two pipes, and returns its status with both texts. The blocking function spawns the
 * process, reads both pipes with poll until each reaches end of file, kills the process once the
 * time limit passes, then reaps it. run_captured moves that call onto a worker thread through
 * async::run_blocking so a coroutine can await it. A program that cannot be executed yields exit
 * status 127 with empty outputs instead of an error.
 */
#include "corosync/captured_command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "async/run_blocking.hpp"
#include "service/debug.hpp"
#include "stdext/unixext.hpp"

extern char** environ;

namespace Corosync_real {

namespace {

const Debug::Logger& captured_command_logger() {
    static const Debug::Logger log("systemio");
    return log;
}

// Owns one descriptor and closes it on destruction or reset; -1 means none, and poll skips
// negative descriptors.
struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

void make_pipe(Fd& r, Fd& w) {
    int p[2];
    // O_CLOEXEC keeps the child from inheriting the pipe ends; it receives only the copies dup2
    // places on descriptors 1 and 2.
    if (::pipe2(p, O_CLOEXEC) != 0)
        Unixext::raise_errno("pipe2");
    r.fd = p[0];
    w.fd = p[1];
}

} // namespace

Captured run_captured_blocking(const Systemio::Command& cmd, Systemio::Seconds timeout) {
    const std::string line = Systemio::command_line(cmd);
    captured_command_logger().debug("Executing command %s", line);
    Fd out_r, out_w, err_r, err_w;
    make_pipe(out_r, out_w);
    make_pipe(err_r, err_w);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
    posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);
    std::vector<char*> argv;
    for (const auto& a : cmd)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const auto started = std::chrono::steady_clock::now();
    // A name without a slash is searched on PATH by posix_spawnp; a path is run as given.
    int rc = cmd.at(0).find('/') == std::string::npos
                 ? ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ)
                 : ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent closes its write ends so the pipes report end of file once the child exits;
    // otherwise the loop would run until the time limit.
    out_w.reset();
    err_w.reset();
    Captured c{{Systemio::Status_kind::Exited, 127}, {}, {}};
    // posix_spawn returns the error number rather than setting errno; these four mean the program
    // could not be run and leave the preset status 127.
    if (rc == ENOENT || rc == EACCES || rc == ENOEXEC || rc == ENOTDIR) {
        captured_command_logger().debug("Command %s: cannot be executed", line);
        return c;
    }
    if (rc != 0)
        throw Unixext::Unix_error(rc, "posix_spawn", cmd.at(0));

    const auto deadline =
        started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    bool killed = false;
    char buf[4096];
    while (out_r.fd >= 0 || err_r.fd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        pollfd fds[2] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}};
        // One millisecond more so a wait rounded down to milliseconds does not wake just short of
        // the deadline; each wait lasts at most a second.
        int n = ::poll(fds, 2, static_cast<int>(std::min<long>(left.count() + 1, 1000)));
        if (n < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR are read too, so a closed pipe yields a read of 0 and is closed
            // below.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                (i == 0 ? c.out : c.err).append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                (i == 0 ? out_r : err_r).reset();
            }
        }
    }
    int ws = 0;
    // Retried on interruption; this wait has no time limit of its own.
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    c.status = killed ? Systemio::Process_status{Systemio::Status_kind::Killed,
                                                 Systemio::portable_signal(SIGKILL)}
                      : Systemio::status_of_wait(ws);
    captured_command_logger().debug(
        "Took %f for '%s'",
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), line);
    return c;
}

boost::asio::awaitable<Captured> run_captured(Systemio::Command cmd, Systemio::Seconds timeout) {
    // The command is moved into the job so it stays alive while the worker thread uses it.
    auto job = [cmd = std::move(cmd), timeout] { return run_captured_blocking(cmd, timeout); };
    co_return co_await async::run_blocking(std::move(job));
}

} // namespace Corosync_real
