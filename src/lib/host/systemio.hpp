// Systemio, commands: the daemon's one gateway to external programs. run_captured runs a program
// as a child process with standard input from /dev/null, both outputs captured and read while it
// runs, and a time limit after which it is sent SIGKILL; it gives the status and both outputs.
// run_exn gives the standard output and turns a failed exit into the exception Run. On top of
// it: run/run_cmd (Run turned into a plain failure), retry, and the systemd unit commands
// through the systemctl program of Settings::systemctl_path().
//
// Everything is a coroutine of the daemon's event loop: the loop never blocks while a child
// runs; the child's end is awaited on its process descriptor. Cancelling a waiting command
// kills its child with SIGKILL and reaps it in the background.
//
// The file operations of the same namespace live in systemio_files.hpp.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/sleep.hpp"
#include "rpc/errors.hpp"

namespace Systemio {

// An argument vector; its first element is the program. A program without a slash is looked up
// on the search path.
using Command = std::vector<std::string>;
using Seconds = std::chrono::duration<double>;

inline constexpr Seconds default_timeout{60.0};
inline constexpr int default_retries = 30;
inline constexpr std::chrono::milliseconds retry_pause{200};

// The arguments joined with single blanks, as commands appear in messages.
std::string command_line(const Command& cmd);

// ---- process status ----------------------------------------------------------------------------

enum class Status_kind { Exited, Killed, Stopped };

// How a child ended: its exit code, or the signal in the portable numbering below.
struct Process_status {
    Status_kind kind;
    int value;
    bool operator==(const Process_status&) const = default;
};

// The portable number of a signal: the standard signals have fixed negative codes (SIGABRT -1,
// SIGALRM -2, ... SIGKILL -7, ... SIGXFSZ -28); any other signal keeps its system number.
int portable_signal(int system_signal);
// The status of a waitpid() status word.
Process_status status_of_wait(int wait_status);

struct Exit_description {
    bool success;
    std::string text; // "exited with code %d", "killed by signal %d", "stopped by signal %d"
};
Exit_description msg_of_exit(const Process_status& status);

// ---- failures ----------------------------------------------------------------------------------

// A command that ended with a failed status. Its text is
//   Tavo_cluster.Systemio.Run(_, "<command line>", "<exit description>")
class Run : public Rpc::Error {
public:
    static constexpr const char* name = "Tavo_cluster.Systemio.Run";
    Run(Process_status status, std::string command, std::string description);

    const Process_status& status() const noexcept { return status_; }
    const std::string& command() const noexcept { return command_; }
    const std::string& description() const noexcept { return description_; }

private:
    Process_status status_;
    std::string command_;
    std::string description_;
};

// ---- running commands --------------------------------------------------------------------------

// How a command ended and what it wrote.
struct Captured {
    Process_status status;
    std::string out;
    std::string err;
};

// Runs the command and gives its status and both outputs, whatever the status. Fails only with
// Unixext::Unix_error when no process can be created. A program that cannot be executed counts
// as a child that exited with code 127; a child still running at `timeout` is killed (killed by
// signal -7), and what it wrote until then is kept.
boost::asio::awaitable<Captured> run_captured(Command cmd, Seconds timeout = default_timeout);

struct Run_options {
    Seconds timeout = default_timeout; // covers the child process only
    bool ignore_failure = false;       // a failed exit still gives the standard output
};

// run_captured giving the standard output. Fails with Run for a failed exit (unless
// ignore_failure), with Unixext::Unix_error when no process can be created.
boost::asio::awaitable<std::string> run_exn(Command cmd, Run_options options = {});

// As run_exn, but a Run failure becomes Rpc::Failure "Command <line> <exit description>".
boost::asio::awaitable<std::string> run(Command cmd, Run_options options = {});

// run with the output dropped and failures never ignored.
boost::asio::awaitable<void> run_cmd(Command cmd, Seconds timeout = default_timeout);

// ---- retry -------------------------------------------------------------------------------------

// How retry pauses between attempts; tests pass one that does not wait.
using Pause = std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration)>;

// Runs `op()` (a callable returning an awaitable); after a failure (any exception) while
// `retries` attempts remain, pauses retry_pause and runs it again. With the default count the
// operation runs at most 31 times, the first at once. The last attempt's failure is the failure.
// A cancelled retry stops at its next pause.
template <class F>
requires std::invocable<F&>
auto retry(F op, int retries = default_retries, Pause pause = {}) -> std::invoke_result_t<F&> {
    using T = typename std::invoke_result_t<F&>::value_type;
    for (;;) {
        std::exception_ptr failure;
        try {
            if constexpr (std::is_void_v<T>) {
                co_await op();
                co_return;
            } else {
                T value = co_await op();
                co_return value;
            }
        } catch (...) {
            failure = std::current_exception();
        }
        if (retries <= 0)
            std::rethrow_exception(failure);
        --retries;
        if (pause) {
            auto waited = pause(retry_pause);
            co_await std::move(waited);
        } else {
            auto waited = async::sleep(retry_pause);
            co_await std::move(waited);
        }
    }
}

// ---- systemd units -----------------------------------------------------------------------------

// "systemctl status <unit>"; logs the output. Never fails: a failure is logged.
boost::asio::awaitable<void> status(std::string unit);

// Runs status, then `op(unit)`, then status again whatever op did; op's result or failure is
// the result.
boost::asio::awaitable<void>
with_status(std::string unit, std::function<boost::asio::awaitable<void>(const std::string&)> op);

// "systemctl start|stop|enable <unit>", each wrapped in with_status; failures as run.
boost::asio::awaitable<void> start(std::string unit);
boost::asio::awaitable<void> stop(std::string unit);
boost::asio::awaitable<void> enable(std::string unit);

// "systemctl kill -s SIGKILL|SIGTERM <unit>"; failures as run.
boost::asio::awaitable<void> send_signal(bool kill, std::string unit);

// "systemctl is-active <unit>" exited with 0 within the time limit. Never fails.
boost::asio::awaitable<bool> is_active(std::string unit);

} // namespace Systemio
