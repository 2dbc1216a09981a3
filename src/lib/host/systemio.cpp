#include "host/systemio.hpp"

// Process v2 speaks std::filesystem paths (else it would need the compiled Boost.Filesystem).
#define BOOST_PROCESS_USE_STD_FS 1

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/optional.hpp>

// Boost 1.81's Process v2 headers name these unqualified and leave boost::optional to the
// includer; clang refuses them otherwise.
namespace boost::process::v2 {
using std::decay;
using std::is_convertible;
} // namespace boost::process::v2

#include <boost/process/v2/process.hpp>

#include "async/oneshot.hpp"
#include "async/run_blocking.hpp"
#include "host/settings.hpp"
#include "rpc/rpc.hpp"
#include "service/debug.hpp"
#include "stdext/unixext.hpp"

extern char** environ;

namespace Systemio {

namespace asio = boost::asio;
namespace bp = boost::process::v2;

namespace {

const Debug::Logger& systemio_logger() {
    static const Debug::Logger log("systemio");
    return log;
}

} // namespace

std::string command_line(const Command& cmd) {
    std::string line;
    for (const auto& arg : cmd) {
        if (!line.empty())
            line += ' ';
        line += arg;
    }
    return line;
}

// ---- process status ----------------------------------------------------------------------------

int portable_signal(int sig) {
    static constexpr std::array<int, 28> order = {
        SIGABRT, SIGALRM, SIGFPE,  SIGHUP,  SIGILL,  SIGINT,  SIGKILL, SIGPIPE, SIGQUIT, SIGSEGV,
        SIGTERM, SIGUSR1, SIGUSR2, SIGCHLD, SIGCONT, SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU, SIGVTALRM,
        SIGPROF, SIGBUS,  SIGPOLL, SIGSYS,  SIGTRAP, SIGURG,  SIGXCPU, SIGXFSZ};
    for (std::size_t i = 0; i < order.size(); ++i)
        if (order[i] == sig)
            return -static_cast<int>(i + 1);
    return sig;
}

Process_status status_of_wait(int ws) {
    if (WIFEXITED(ws))
        return {Status_kind::Exited, WEXITSTATUS(ws)};
    if (WIFSIGNALED(ws))
        return {Status_kind::Killed, portable_signal(WTERMSIG(ws))};
    if (WIFSTOPPED(ws))
        return {Status_kind::Stopped, portable_signal(WSTOPSIG(ws))};
    // Not a status waitpid reports for an ended child.
    throw std::invalid_argument("status_of_wait: not an ended or stopped child: " +
                                std::to_string(ws));
}

Exit_description msg_of_exit(const Process_status& s) {
    switch (s.kind) {
    case Status_kind::Exited:
        return {s.value == 0, "exited with code " + std::to_string(s.value)};
    case Status_kind::Killed:
        return {false, "killed by signal " + std::to_string(s.value)};
    case Status_kind::Stopped:
        return {false, "stopped by signal " + std::to_string(s.value)};
    }
    return {false, "unknown status"};
}

Run::Run(Process_status status, std::string command, std::string description)
    : Rpc::Error(name, {Rpc::Opaque{}, command, description}), status_(status),
      command_(std::move(command)), description_(std::move(description)) {}

// ---- the child process -------------------------------------------------------------------------

namespace {

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd = std::exchange(o.fd, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    void reset() noexcept {
        if (fd >= 0)
            ::close(std::exchange(fd, -1));
    }
    int release() noexcept { return std::exchange(fd, -1); }
};

struct Spawned {
    pid_t pid = -1; // -1: the program could not be executed
    Fd out, err;    // read ends
    int exec_errno = 0;
};

void check_spawn(int rc, const char* call, const std::string& arg) {
    if (rc != 0)
        throw Unixext::Unix_error(rc, call, arg);
}

// Starts the child: stdin from /dev/null, stdout and stderr to fresh pipes, no other descriptor
// of ours, the signals we may ignore or block back at their defaults. posix_spawn does not run
// any of our code in the child, which matters in a threaded process. It reports a failed exec as
// its result (the child it made has already exited with 127 and been reaped).
Spawned spawn(const Command& cmd) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        Unixext::raise_errno("pipe2", cmd[0]);
    Fd out_r(out[0]), out_w(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0)
        Unixext::raise_errno("pipe2", cmd[0]);
    Fd err_r(err[0]), err_w(err[1]);

    posix_spawn_file_actions_t fa;
    check_spawn(::posix_spawn_file_actions_init(&fa), "posix_spawn_file_actions_init", cmd[0]);
    posix_spawnattr_t attr;
    if (int rc = ::posix_spawnattr_init(&attr); rc != 0) {
        ::posix_spawn_file_actions_destroy(&fa);
        check_spawn(rc, "posix_spawnattr_init", cmd[0]);
    }
    struct Cleanup {
        posix_spawn_file_actions_t* fa;
        posix_spawnattr_t* attr;
        ~Cleanup() {
            ::posix_spawn_file_actions_destroy(fa);
            ::posix_spawnattr_destroy(attr);
        }
    } cleanup{&fa, &attr};

    check_spawn(::posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0),
                "posix_spawn_file_actions_addopen", "/dev/null");
    check_spawn(::posix_spawn_file_actions_adddup2(&fa, out_w.fd, STDOUT_FILENO),
                "posix_spawn_file_actions_adddup2", cmd[0]);
    check_spawn(::posix_spawn_file_actions_adddup2(&fa, err_w.fd, STDERR_FILENO),
                "posix_spawn_file_actions_adddup2", cmd[0]);
    check_spawn(::posix_spawn_file_actions_addclosefrom_np(&fa, STDERR_FILENO + 1),
                "posix_spawn_file_actions_addclosefrom_np", cmd[0]);

    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2})
        sigaddset(&defaults, sig);
    check_spawn(::posix_spawnattr_setsigmask(&attr, &none), "posix_spawnattr_setsigmask", cmd[0]);
    check_spawn(::posix_spawnattr_setsigdefault(&attr, &defaults), "posix_spawnattr_setsigdefault",
                cmd[0]);
    check_spawn(::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF),
                "posix_spawnattr_setflags", cmd[0]);

    std::vector<char*> argv;
    for (const auto& a : cmd)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    const bool search = cmd[0].find('/') == std::string::npos;
    int rc = search ? ::posix_spawnp(&pid, cmd[0].c_str(), &fa, &attr, argv.data(), environ)
                    : ::posix_spawn(&pid, cmd[0].c_str(), &fa, &attr, argv.data(), environ);
    out_w.reset();
    err_w.reset();

    Spawned s;
    if (rc == EAGAIN || rc == ENOMEM)
        throw Unixext::Unix_error(rc, search ? "posix_spawnp" : "posix_spawn", cmd[0]);
    if (rc != 0) {
        s.exec_errno = rc;
        return s;
    }
    s.pid = pid;
    s.out = std::move(out_r);
    s.err = std::move(err_r);
    return s;
}

// What a running command's helpers share: they may outlive run_captured when it is cancelled.
struct Child {
    Child(const asio::any_io_executor& ex, pid_t pid, Fd out_fd, Fd err_fd)
        : process(ex, pid), out(ex, out_fd.release()), err(ex, err_fd.release()), timer(ex) {}

    bp::process process;
    asio::readable_pipe out, err;
    asio::steady_timer timer;
    std::string out_text, err_text;
    bool reaped = false;
    bool timed_out = false; // killed by the time limit

    void stop_reading() noexcept {
        boost::system::error_code ignored;
        out.close(ignored);
        err.close(ignored);
    }

    void kill() noexcept {
        if (reaped)
            return;
        // Not reaped yet, so the pid is still the child's (a zombie at worst).
        ::kill(process.id(), SIGKILL);
    }

    // After the wait: the handle no longer refers to the pid, which may be reused.
    void forget() {
        reaped = true;
        timer.cancel();
        (void)process.detach();
    }
};

asio::awaitable<void> read_all(std::shared_ptr<Child> child, bool err) {
    auto& pipe = err ? child->err : child->out;
    auto& text = err ? child->err_text : child->out_text;
    std::array<char, 65536> buf;
    for (;;) {
        auto [ec, n] =
            co_await pipe.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        text.append(buf.data(), n);
        if (ec) {
            if (ec != asio::error::eof && ec != asio::error::operation_aborted)
                systemio_logger().debug("Reading the %s of a command failed: %s",
                                        err ? "standard error" : "standard output", ec.message());
            break;
        }
    }
    boost::system::error_code ignored;
    pipe.close(ignored);
}

// Starts reading one output; the returned promise resolves when the stream has ended.
async::OneShot<void> start_reading(const asio::any_io_executor& ex,
                                   const std::shared_ptr<Child>& child, bool err) {
    async::OneShot<void> done;
    asio::co_spawn(ex, read_all(child, err),
                   [r = done.resolver()](std::exception_ptr) { r.resolve(); });
    return done;
}

// Gives up on a child whose waiter has gone: kill it, stop reading, reap it in the background.
void abandon(const std::shared_ptr<Child>& child) {
    child->stop_reading();
    if (child->reaped)
        return;
    child->kill();
    child->timer.cancel();
    child->process.async_wait([child](boost::system::error_code, int) { child->forget(); });
}

} // namespace

asio::awaitable<Captured> run_captured(Command cmd, Seconds timeout) {
    if (cmd.empty())
        throw std::invalid_argument("Systemio.run_captured: empty command");
    const std::string line = command_line(cmd);
    systemio_logger().debug("Executing command %s", line);

    auto ex = co_await asio::this_coro::executor;
    const auto started = std::chrono::steady_clock::now();
    // posix_spawn holds the calling thread until the child has called exec (the C library spawns
    // with CLONE_VFORK), which on a busy host is the child's wait for a CPU: tens of ms. So the
    // spawn runs on a worker, never on the loop. A child whose waiter has gone is killed and
    // reaped there.
    auto spawn_job = [cmd] { return spawn(cmd); };
    auto end_unawaited = [](Spawned late) noexcept {
        if (late.pid > 0) {
            ::kill(late.pid, SIGKILL);
            ::waitpid(late.pid, nullptr, 0);
        }
    };
    Spawned spawned = co_await async::run_blocking(std::move(spawn_job), std::move(end_unawaited));

    Captured result{{Status_kind::Exited, 127}, {}, {}};
    if (spawned.pid < 0) {
        systemio_logger().debug("Cannot execute %s: %s", cmd[0], std::strerror(spawned.exec_errno));
    } else {
        std::shared_ptr<Child> child;
        try {
            child = std::make_shared<Child>(ex, spawned.pid, std::move(spawned.out),
                                            std::move(spawned.err));
        } catch (...) {
            // No process descriptor: the child cannot be awaited, so end it here.
            ::kill(spawned.pid, SIGKILL);
            ::waitpid(spawned.pid, nullptr, 0);
            throw;
        }
        auto out_done = start_reading(ex, child, false);
        auto err_done = start_reading(ex, child, true);
        child->timer.expires_after(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
        child->timer.async_wait([child](boost::system::error_code ec) {
            if (!ec && !child->reaped) {
                child->timed_out = true;
                child->kill();
            }
        });

        try {
            co_await child->process.async_wait(asio::use_awaitable);
            result.status = status_of_wait(child->process.native_exit_code());
            child->forget();
            // A descendant may still hold the pipes: the limit ends the command, so we keep
            // what was read so far instead of waiting for it.
            if (child->timed_out && result.status == Process_status{Status_kind::Killed, -7})
                child->stop_reading();
            systemio_logger().debug(
                "Took %f for '%s'",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
                line);
            co_await out_done.wait();
            co_await err_done.wait();
        } catch (...) {
            abandon(child);
            throw;
        }
        result.out = std::move(child->out_text);
        result.err = std::move(child->err_text);
    }
    co_return result;
}

asio::awaitable<std::string> run_exn(Command cmd, Run_options options) {
    const std::string line = command_line(cmd);
    auto c = co_await run_captured(std::move(cmd), options.timeout);
    auto description = msg_of_exit(c.status);
    if (description.success || options.ignore_failure)
        co_return std::move(c.out);
    systemio_logger().debug("Command %s: %s; stdout was '%s'; stderr was '%s'", line,
                            description.text, c.out, c.err);
    throw Run(c.status, line, description.text);
}

asio::awaitable<std::string> run(Command cmd, Run_options options) {
    std::optional<Run> failed;
    try {
        auto out = co_await run_exn(std::move(cmd), options);
        co_return out;
    } catch (const Run& e) {
        failed.emplace(e);
    }
    throw Rpc::Failure("Command " + failed->command() + " " + failed->description());
}

asio::awaitable<void> run_cmd(Command cmd, Seconds timeout) {
    auto out = co_await run(std::move(cmd), Run_options{timeout, false});
    (void)out;
}

// ---- systemd units -----------------------------------------------------------------------------

asio::awaitable<void> status(std::string unit) {
    systemio_logger().debug("Checking status of unit %s", unit);
    bool ok = false;
    std::string out;
    try {
        out = co_await run({Settings::systemctl_path(), "status", unit});
        ok = true;
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted)
            throw; // our caller was cancelled, not the command
    } catch (...) {
    }
    if (ok)
        systemio_logger().debug("Status of unit %s: %s", unit, out);
    else
        systemio_logger().debug("Cannot get status of %s", unit);
}

asio::awaitable<void> with_status(std::string unit,
                                  std::function<asio::awaitable<void>(const std::string&)> op) {
    co_await status(unit);
    std::exception_ptr failure;
    try {
        co_await op(unit);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await status(unit);
    if (failure)
        std::rethrow_exception(failure);
}

namespace {

asio::awaitable<void> unit_command(const char* verb, std::string unit) {
    co_await run_cmd({Settings::systemctl_path(), verb, unit});
}

} // namespace

asio::awaitable<void> start(std::string unit) {
    systemio_logger().debug("Starting unit %s", unit);
    co_await with_status(std::move(unit),
                         [](const std::string& u) { return unit_command("start", u); });
}

asio::awaitable<void> stop(std::string unit) {
    systemio_logger().debug("Stopping unit %s", unit);
    co_await with_status(std::move(unit),
                         [](const std::string& u) { return unit_command("stop", u); });
}

asio::awaitable<void> enable(std::string unit) {
    systemio_logger().debug("Enabling unit %s", unit);
    co_await with_status(std::move(unit),
                         [](const std::string& u) { return unit_command("enable", u); });
}

asio::awaitable<void> send_signal(bool kill, std::string unit) {
    const char* sig = kill ? "SIGKILL" : "SIGTERM";
    systemio_logger().debug("Sending %s to %s", sig, unit);
    co_await run_cmd({Settings::systemctl_path(), "kill", "-s", sig, unit});
}

asio::awaitable<bool> is_active(std::string unit) {
    bool active = false;
    try {
        auto out = co_await run_exn({Settings::systemctl_path(), "is-active", unit});
        (void)out;
        active = true;
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted)
            throw;
    } catch (...) {
    }
    co_return active;
}

} // namespace Systemio
