/*
 * Tests the process and systemd side of Systemio: exit descriptions and the mapping of native
 * signal numbers to fixed negative ones, running real programs through run_exn, run_captured and
 * run (exit codes, time limits, large output, inherited descriptors, cancellation, which thread
 * starts the child), the retry loop with an injected pause, and unit commands driven against a
 * shell script installed as systemctl through Settings. Most tests drive a coroutine to completion
 * on an async::test::Loop; the fixtures wrap each call so a failure becomes data, an Outcome or a
 * failure string, that table-driven cases compare.
 */
#include "host/systemio.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "async/run_blocking.hpp"
#include "async/tests/loop.hpp"
#include "async/timeout.hpp"
#include "host/settings.hpp"
#include "rpc/rpc.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Systemio::Process_status;
using Systemio::Status_kind;

using cluster_test::TempDir;

// Writes the text and then sets exactly `mode`, so the permissions do not depend on the umask.
void write_file(const std::string& path, const std::string& text, fs::perms mode) {
    cluster_test::spit(path, text);
    fs::permissions(path, mode);
}

std::string read_file(const std::string& path) { return cluster_test::slurp(path); }

// ---- exit descriptions and signal numbers -------------------------------------------------------

TEST(SystemioStatus, MsgOfExit) {
    struct Case {
        Process_status status;
        bool success;
        const char* text;
    };
    // Only an exit with code 0 counts as success; killed and stopped statuses print the stored
    // signal number as it is, negative or not.
    const Case cases[] = {
        {{Status_kind::Exited, 0}, true, "exited with code 0"},
        {{Status_kind::Exited, 3}, false, "exited with code 3"},
        {{Status_kind::Exited, 127}, false, "exited with code 127"},
        {{Status_kind::Killed, -7}, false, "killed by signal -7"},
        {{Status_kind::Killed, 34}, false, "killed by signal 34"},
        {{Status_kind::Stopped, -16}, false, "stopped by signal -16"},
    };
    for (const auto& c : cases) {
        auto d = Systemio::msg_of_exit(c.status);
        EXPECT_EQ(d.success, c.success) << c.text;
        EXPECT_EQ(d.text, c.text);
    }
}

TEST(SystemioStatus, PortableSignalNumbers) {
    // Native signal numbers map to fixed negative numbers -1 to -28; SIGWINCH and SIGRTMIN,
    // outside the list, come back unchanged.
    const std::vector<std::pair<int, int>> table = {
        {SIGABRT, -1},  {SIGALRM, -2},  {SIGFPE, -3},   {SIGHUP, -4},         {SIGILL, -5},
        {SIGINT, -6},   {SIGKILL, -7},  {SIGPIPE, -8},  {SIGQUIT, -9},        {SIGSEGV, -10},
        {SIGTERM, -11}, {SIGUSR1, -12}, {SIGUSR2, -13}, {SIGCHLD, -14},       {SIGCONT, -15},
        {SIGSTOP, -16}, {SIGTSTP, -17}, {SIGTTIN, -18}, {SIGTTOU, -19},       {SIGVTALRM, -20},
        {SIGPROF, -21}, {SIGBUS, -22},  {SIGPOLL, -23}, {SIGSYS, -24},        {SIGTRAP, -25},
        {SIGURG, -26},  {SIGXCPU, -27}, {SIGXFSZ, -28}, {SIGWINCH, SIGWINCH}, {SIGRTMIN, SIGRTMIN},
    };
    for (auto [sig, portable] : table)
        EXPECT_EQ(Systemio::portable_signal(sig), portable) << "signal " << sig;

    // status_of_wait decodes raw wait statuses: 3 << 8 holds exit code 3 in the second byte, a
    // bare SIGKILL in the low bits is a kill, and 0x7f in the low byte with SIGSTOP above it is a
    // stop, each signal given as its portable number.
    EXPECT_EQ(Systemio::status_of_wait(3 << 8), (Process_status{Status_kind::Exited, 3}));
    EXPECT_EQ(Systemio::status_of_wait(SIGKILL), (Process_status{Status_kind::Killed, -7}));
    EXPECT_EQ(Systemio::status_of_wait((SIGSTOP << 8) | 0x7f),
              (Process_status{Status_kind::Stopped, -16}));
}

TEST(SystemioStatus, RunPrintsItsRegisteredName) {
    Systemio::Run e({Status_kind::Exited, 1}, "/bin/x \"a\"", "exited with code 1");
    // The error text quotes the command with its inner quotes escaped and prints the status as an
    // underscore.
    EXPECT_EQ(Rpc::error_text(e),
              "Tavo_cluster.Systemio.Run(_, \"/bin/x \\\"a\\\"\", \"exited with code 1\")");
}

// ---- running real programs ----------------------------------------------------------------------

struct Outcome {
    std::string out;
    std::optional<Process_status> status; // set when Run was raised
    std::string description;
    std::string failure; // any other failure's text
};

class SystemioRun : public ::testing::Test {
protected:
    async::test::Loop loop;
    TempDir dir;

    // Catches Run into the status and description and any other exception into `failure`, so table
    // cases compare plain fields; the output stays empty when the call throws.
    Outcome run(Systemio::Command cmd, Systemio::Run_options opts = {}) {
        auto body = [](Systemio::Command c, Systemio::Run_options o) -> asio::awaitable<Outcome> {
            Outcome r;
            try {
                r.out = co_await Systemio::run_exn(std::move(c), o);
            } catch (const Systemio::Run& e) {
                r.status = e.status();
                r.description = e.description();
            } catch (const std::exception& e) {
                r.failure = e.what();
            }
            co_return r;
        };
        return loop.run(body(std::move(cmd), opts));
    }
};

TEST_F(SystemioRun, ExitCodes) {
    const std::string not_exec = (dir / "not-executable");
    // Readable and writable but not executable, so starting it fails like a missing program.
    write_file(not_exec, "#!/bin/sh\necho hi\n", fs::perms::owner_read | fs::perms::owner_write);
    struct Case {
        const char* name;
        Systemio::Command cmd;
        bool ignore;
        std::string out;
        std::optional<Process_status> status;
        std::string description;
    };
    // Exit 127 covers a missing path, a name not on the search path and a file without execute
    // permission alike, each raised as Run rather than as another failure.
    const std::vector<Case> cases = {
        {"success with stderr",
         {"/bin/sh", "-c", "echo out; echo err >&2"},
         false,
         "out\n",
         {},
         ""},
        {"exit 3",
         {"/bin/sh", "-c", "echo out; exit 3"},
         false,
         "",
         Process_status{Status_kind::Exited, 3},
         "exited with code 3"},
        {"exit 3 ignored", {"/bin/sh", "-c", "echo out; exit 3"}, true, "out\n", {}, ""},
        {"missing program",
         {"/nonexistent/velkard-program"},
         false,
         "",
         Process_status{Status_kind::Exited, 127},
         "exited with code 127"},
        {"missing on the search path",
         {"velkard-no-such-program-here"},
         false,
         "",
         Process_status{Status_kind::Exited, 127},
         "exited with code 127"},
        {"not executable",
         {not_exec},
         false,
         "",
         Process_status{Status_kind::Exited, 127},
         "exited with code 127"},
        {"found on the search path", {"sh", "-c", "echo path"}, false, "path\n", {}, ""},
        {"killed by a signal",
         {"/bin/sh", "-c", "kill -TERM $$"},
         false,
         "",
         Process_status{Status_kind::Killed, -11},
         "killed by signal -11"},
        {"stdin is /dev/null", {"/bin/cat"}, false, "", {}, ""},
    };
    // In the last case cat reads end of input at once from /dev/null and exits 0 with nothing
    // written, instead of waiting on the test's input.
    for (const auto& c : cases) {
        // Each case keeps the default limit and sets only the flag that lets a nonzero exit return
        // its output, as "exit 3 ignored" does.
        auto r = run(c.cmd, {Systemio::default_timeout, c.ignore});
        EXPECT_EQ(r.failure, "") << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
        // Status is set only when Run was raised; "killed by a signal" shows SIGTERM reported as
        // -11.
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.description, c.description) << c.name;
    }
}

// run_captured never fails for the status: it gives it with both outputs, each on its own.
TEST_F(SystemioRun, CapturedGivesTheStatusAndBothOutputs) {
    struct Case {
        const char* name;
        Systemio::Command cmd;
        Systemio::Seconds timeout;
        Process_status status;
        std::string out, err;
    };
    // The 0.5 s limit ends the sleep with SIGKILL (-7); lines both streams received before it are
    // still returned.
    const std::vector<Case> cases = {
        {"success with both outputs",
         {"/bin/sh", "-c", "echo out; echo err >&2"},
         Systemio::default_timeout,
         {Status_kind::Exited, 0},
         "out\n",
         "err\n"},
        {"failed exit keeps both outputs",
         {"/bin/sh", "-c", "echo partial; echo 'Can'\\''t get key' >&2; exit 1"},
         Systemio::default_timeout,
         {Status_kind::Exited, 1},
         "partial\n",
         "Can't get key\n"},
        {"missing program",
         {"/nonexistent/velkard-program"},
         Systemio::default_timeout,
         {Status_kind::Exited, 127},
         "",
         ""},
        {"killed at its limit keeps what came before",
         {"/bin/sh", "-c", "echo early; echo warn >&2; exec sleep 30"},
         Systemio::Seconds(0.5),
         {Status_kind::Killed, -7},
         "early\n",
         "warn\n"},
    };
    for (const auto& c : cases) {
        auto body = [](Systemio::Command cmd,
                       Systemio::Seconds timeout) -> asio::awaitable<Systemio::Captured> {
            auto r = co_await Systemio::run_captured(std::move(cmd), timeout);
            co_return r;
        };
        const Systemio::Captured r = loop.run(body(c.cmd, c.timeout));
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
    }
}

TEST_F(SystemioRun, KilledAtItsLimit) {
    // A 0.2 s limit against a 30 s sleep: the kill is reported as Run with SIGKILL's portable
    // number.
    auto r = run({"/bin/sleep", "30"}, {Systemio::Seconds(0.2), false});
    EXPECT_EQ(r.status, (Process_status{Status_kind::Killed, -7}));
    EXPECT_EQ(r.description, "killed by signal -7");
}

TEST_F(SystemioRun, KilledAtItsLimitDoesNotWaitForADescendantHoldingThePipes) {
    // The shell leaves a background job holding both pipes, which writes a last line 3 s later,
    // then sleeps itself past its limit. The limit ends the command: its output never holds the
    // background job's last line.
    auto r = run({"/bin/sh", "-c", "(sleep 3; echo late) & exec sleep 600"},
                 {Systemio::Seconds(1.0), true});
    EXPECT_EQ(r.failure, "");
    // No "late" shows the call returned at the limit rather than when the pipes reached end of
    // file.
    EXPECT_EQ(r.out.find("late"), std::string::npos);
}

TEST_F(SystemioRun, LargeOutputOnBothStreamsDoesNotDeadlock) {
    // 1 MiB on standard error first, then 1 MiB on standard output: a reader that drained one
    // stream at a time would leave the child blocked on a full pipe.
    auto r =
        run({"/bin/sh", "-c", "head -c 1048576 /dev/zero >&2; head -c 1048576 /dev/zero; exit 0"});
    EXPECT_EQ(r.failure, "");
    // No status means no Run was raised: the shell's exit 0 was seen after both streams were
    // drained.
    EXPECT_FALSE(r.status);
    EXPECT_EQ(r.out.size(), 1048576u);
    EXPECT_EQ(r.out.find_first_not_of('\0'), std::string::npos);
}

TEST_F(SystemioRun, ChildInheritsNoOtherDescriptor) {
    int fd = ::open("/dev/null", O_RDONLY); // no O_CLOEXEC: would leak into a plain fork/exec
    ASSERT_GE(fd, 0);
    // /proc/self/fd lists the descriptors ls holds; fd, left open here, must not appear among
    // them.
    auto r = run({"/bin/ls", "/proc/self/fd"});
    ::close(fd);
    // 3 is ls's own handle on the listed folder.
    EXPECT_EQ(r.out, "0\n1\n2\n3\n");
}

TEST_F(SystemioRun, RunTurnsRunIntoAFailureWithTheCommandLine) {
    auto body = []() -> asio::awaitable<std::string> {
        try {
            auto out = co_await Systemio::run({"/bin/sh", "-c", "exit 1"});
            (void)out;
        } catch (const Rpc::Failure& e) {
            co_return e.what();
        }
        co_return "no failure";
    };
    // Run becomes an Rpc::Failure whose text is "Command", the argument vector joined by spaces,
    // then the exit description.
    EXPECT_EQ(loop.run(body()), "Command /bin/sh -c exit 1 exited with code 1");
}

TEST_F(SystemioRun, ACancelledWaitKillsAndReapsTheChild) {
    // The shell writes its pid to a .new file and renames it, so the test never reads a partial
    // number; exec keeps that pid for the sleep.
    const std::string pidfile = (dir / "pid");
    auto body = [](std::string file) -> asio::awaitable<void> {
        auto out = co_await Systemio::run_exn(
            {"/bin/sh", "-c",
             "echo $$ > " + file + ".new; mv " + file + ".new " + file + "; exec sleep 600"});
        (void)out;
    };
    auto task = loop.spawn(body(pidfile));
    // Runs the loop one handler at a time in slices of at most 10 ms, up to 1000 slices, until
    // `done` holds; restart is needed because a stopped io_context returns from run_one_for
    // without running anything.
    auto run_until = [this](auto done) {
        for (int i = 0; i < 1000 && !done(); ++i) {
            loop.io.restart();
            loop.io.run_one_for(10ms);
        }
    };
    run_until([&] { return fs::exists(pidfile); });
    ASSERT_TRUE(fs::exists(pidfile)) << async::test::what(task->error);
    const pid_t pid = std::stoi(read_file(pidfile));
    // The cancel is emitted from inside the loop, where the task runs.
    loop.on_loop([task] { task->emit_cancel(); });
    // kill with signal 0 fails once the pid is gone, which for a child needs it to have been
    // reaped as well.
    run_until([&] { return task->done && ::kill(pid, 0) != 0; });
    // The awaiting coroutine ends with an aborted error, not with Run.
    EXPECT_TRUE(async::test::is_aborted(task->error)) << async::test::what(task->error);
    // Killed and reaped in the background: not even a zombie is left.
    EXPECT_NE(::kill(pid, 0), 0) << "child " << pid << " still exists";
}

// posix_spawn holds the thread that calls it until the child has called exec, which on a busy
// host is the child's wait for a CPU: a command is started from a worker, never from the loop's
// thread. A child starts with the CPU mask of the thread that made it, so with the loop's thread
// narrowed to one CPU, a child started from it would show that one CPU.
TEST_F(SystemioRun, ACommandIsStartedOffTheLoopsThread) {
    cpu_set_t all;
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0) << std::strerror(errno);
    // With one CPU the narrowed mask equals the full one and the check below could not tell the
    // threads apart.
    if (CPU_COUNT(&all) < 2)
        GTEST_SKIP() << "one CPU: a child of the loop's thread looks like a worker's";
    // The worker exists before the loop's thread is narrowed (a worker made later would inherit
    // its mask).
    auto warm = [] { return 0; };
    // Running one blocking job creates the worker thread now, while the loop's thread still has
    // the full mask.
    EXPECT_EQ(loop.run(async::run_blocking(std::move(warm))), 0);
    int cpu = 0;
    // First CPU in the allowed mask.
    while (!CPU_ISSET(cpu, &all))
        ++cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof one, &one), 0);
    auto r = run({"grep", "Cpus_allowed_list", "/proc/self/status"});
    // Restored right after the command so later tests run with the full mask.
    ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof all, &all), 0);
    EXPECT_EQ(r.failure, "");
    // Output naming only the narrowed CPU would mean the child inherited the loop thread's mask.
    EXPECT_NE(r.out, "Cpus_allowed_list:\t" + std::to_string(cpu) + "\n")
        << "the command was started from the loop's thread";
    EXPECT_TRUE(r.out.starts_with("Cpus_allowed_list:")) << r.out;
}

// ---- retry --------------------------------------------------------------------------------------

TEST(SystemioRetry, CountsAttemptsAndPauses) {
    struct Case {
        int succeed_on; // 0: never
        int runs;
        std::size_t pauses;
        std::string result;
    };
    // Never succeeding gives 31 runs and 30 pauses, one between each pair, then the last attempt's
    // error; success on run 3 stops after 2 pauses.
    const Case cases[] = {
        {0, 31, 30, "failed: attempt 31"},
        {1, 1, 0, "ok 1"},
        {3, 3, 2, "ok 3"},
    };
    for (const auto& c : cases) {
        async::test::Loop loop;
        int runs = 0;
        std::vector<std::chrono::steady_clock::duration> pauses;
        auto op = [&runs, &c]() -> asio::awaitable<std::string> {
            ++runs;
            if (runs != c.succeed_on)
                throw std::runtime_error("attempt " + std::to_string(runs));
            co_return "ok " + std::to_string(runs);
        };
        // The injected pause records each duration and returns at once, so the test waits for no
        // real time.
        Systemio::Pause pause =
            [&pauses](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
            pauses.push_back(d);
            co_return;
        };
        auto body = [&]() -> asio::awaitable<std::string> {
            try {
                auto v = co_await Systemio::retry(op, Systemio::default_retries, pause);
                co_return v;
            } catch (const std::exception& e) {
                co_return std::string("failed: ") + e.what();
            }
        };
        EXPECT_EQ(loop.run(body()), c.result);
        EXPECT_EQ(runs, c.runs);
        ASSERT_EQ(pauses.size(), c.pauses);
        for (auto d : pauses)
            EXPECT_EQ(d, std::chrono::steady_clock::duration(200ms));
    }
}

// ---- systemd units through a stand-in systemctl
// --------------------------------------------------

class SystemioUnits : public ::testing::Test {
protected:
    async::test::Loop loop;
    TempDir dir;
    std::string calls = (dir / "calls");

    void SetUp() override {
        // Logs each call; unit "bad" fails every command but status, unit "nostatus" fails status,
        // unit "active" is the only active one.
        const std::string script = "#!/bin/sh\n"
                                   "echo \"$*\" >> '" +
                                   calls +
                                   "'\n"
                                   "for u; do unit=$u; done\n"
                                   "case \"$1:$unit\" in\n"
                                   "  status:nostatus) exit 3;;\n"
                                   "  status:*) echo \"$unit is fine\"; exit 0;;\n"
                                   "  is-active:active) exit 0;;\n"
                                   "  is-active:*) exit 3;;\n"
                                   "  *:bad) echo nope >&2; exit 1;;\n"
                                   "esac\n";
        // The script takes its last argument as the unit and its first as the command, logging the
        // whole line before answering.
        write_file((dir / "systemctl"), script, fs::perms::owner_all);
        // Points Systemio at the script for this test; TearDown puts the default path back.
        Settings::set_systemctl_path((dir / "systemctl"));
    }
    void TearDown() override {
        Settings::set_systemctl_path(std::string(Settings::default_systemctl_path));
    }

    // The operation's failure text ("" on success) and the systemctl calls it made.
    std::pair<std::string, std::string> call(std::function<asio::awaitable<void>()> op) {
        // Clearing the log first leaves only this call's invocations in it.
        std::filesystem::remove(calls);
        auto body = [op]() -> asio::awaitable<std::string> {
            try {
                co_await op();
            } catch (const std::exception& e) {
                co_return e.what();
            }
            co_return "";
        };
        auto failure = loop.run(body());
        return {failure, read_file(calls)};
    }
};

TEST_F(SystemioUnits, CommandLines) {
    const std::string sc = (dir / "systemctl");
    struct Case {
        const char* name;
        std::function<asio::awaitable<void>()> op;
        std::string failure;
        std::string calls;
    };
    // start, stop and enable run status before and after the action; a failed action still gets
    // its status after and fails with the command line, a failing status fails nothing, and
    // send_signal runs kill alone, SIGKILL when its flag is true.
    const std::vector<Case> cases = {
        {"start", [] { return Systemio::start("dlm"); }, "", "status dlm\nstart dlm\nstatus dlm\n"},
        {"stop", [] { return Systemio::stop("corosync"); }, "",
         "status corosync\nstop corosync\nstatus corosync\n"},
        {"enable", [] { return Systemio::enable("dlm"); }, "",
         "status dlm\nenable dlm\nstatus dlm\n"},
        {"failed start still checks status after", [] { return Systemio::start("bad"); },
         "Command " + sc + " start bad exited with code 1", "status bad\nstart bad\nstatus bad\n"},
        {"failing status does not fail", [] { return Systemio::start("nostatus"); }, "",
         "status nostatus\nstart nostatus\nstatus nostatus\n"},
        {"status alone", [] { return Systemio::status("nostatus"); }, "", "status nostatus\n"},
        {"SIGTERM", [] { return Systemio::send_signal(false, "dlm"); }, "",
         "kill -s SIGTERM dlm\n"},
        {"SIGKILL", [] { return Systemio::send_signal(true, "corosync"); }, "",
         "kill -s SIGKILL corosync\n"},
        {"signal failure", [] { return Systemio::send_signal(true, "bad"); },
         "Command " + sc + " kill -s SIGKILL bad exited with code 1", "kill -s SIGKILL bad\n"},
    };
    for (const auto& c : cases) {
        auto [failure, calls_made] = call(c.op);
        EXPECT_EQ(failure, c.failure) << c.name;
        EXPECT_EQ(calls_made, c.calls) << c.name;
    }
}

TEST_F(SystemioUnits, IsActive) {
    auto ask = [this](std::string unit) {
        auto body = [](std::string u) -> asio::awaitable<bool> {
            auto a = co_await Systemio::is_active(std::move(u));
            co_return a;
        };
        return loop.run(body(std::move(unit)));
    };
    // Only the unit the script answers 0 for is active.
    EXPECT_TRUE(ask("active"));
    EXPECT_FALSE(ask("dlm"));
    // With no program at the path, is_active answers false rather than throwing.
    Settings::set_systemctl_path((dir / "no-systemctl"));
    EXPECT_FALSE(ask("active"));
}

} // namespace
