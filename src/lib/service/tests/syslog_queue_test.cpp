// The queue in front of the system logger: the logging thread never waits for the logger, what
// does not fit is counted and reported once there is room, what is sent keeps its order, and a
// flush waits a bounded time.
#include "service/syslog_queue.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service/debug.hpp"
#include "sink_capture.hpp"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using Deadline = Syslog::Queue::clock::time_point;

// A logger that takes nothing until it is let go, then records what it takes.
struct Stuck_logger {
    std::mutex mutex;
    std::condition_variable changed;
    bool stuck = true;
    std::vector<std::string> taken;

    bool take(const std::string& m) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return !stuck; });
        taken.push_back(m);
        return true;
    }
    void let_go() {
        std::lock_guard lock(mutex);
        stuck = false;
        changed.notify_all();
    }
    std::vector<std::string> got() {
        std::lock_guard lock(mutex);
        return taken;
    }
};

TEST(SyslogQueue, AStuckLoggerNeverHoldsUpTheLoggingThreadAndDropsAreCountedAndReported) {
    Stuck_logger logger;
    Syslog::Queue q([&](int, const std::string& m, Deadline) { return logger.take(m); },
                    Syslog::Queue::Options{.max_messages = 10, .max_bytes = 1 << 20});
    const auto start = clock_type::now();
    std::vector<std::string> accepted;
    for (int i = 0; i < 100; ++i)
        if (q.push(6, "line " + std::to_string(i)))
            accepted.push_back("line " + std::to_string(i));
    const int queued = static_cast<int>(accepted.size());
    EXPECT_LT(clock_type::now() - start, 2s) << "pushing waited for the logger";
    // One is with the logger, ten wait; the rest are dropped.
    EXPECT_GE(queued, 10);
    EXPECT_LE(queued, 11);
    EXPECT_EQ(q.take_dropped(), 0) << "no room yet for a report";
    const auto flush_start = clock_type::now();
    EXPECT_FALSE(q.flush(100ms));
    EXPECT_LT(clock_type::now() - flush_start, 2s);

    logger.let_go();
    EXPECT_TRUE(q.flush(10s));
    EXPECT_EQ(q.take_dropped(), 100 - queued);
    EXPECT_EQ(q.take_dropped(), 0) << "counted once";
    // What went, went in order.
    EXPECT_EQ(logger.got(), accepted);
}

TEST(SyslogQueue, MessagesTheLoggerDidNotTakeInTimeAreCountedAndByteBoundsHold) {
    std::vector<std::string> sent;
    std::mutex m;
    Syslog::Queue q(
        [&](int, const std::string& s, Deadline) {
            std::lock_guard lock(m);
            if (s == "slow")
                return false;
            sent.push_back(s);
            return true;
        },
        Syslog::Queue::Options{.max_messages = 100, .max_bytes = 1000});
    EXPECT_TRUE(q.push(6, "a"));
    EXPECT_TRUE(q.push(6, "slow"));
    EXPECT_FALSE(q.push(6, std::string(2000, 'x'))) << "larger than the byte bound";
    EXPECT_TRUE(q.push(6, "b"));
    EXPECT_TRUE(q.flush(10s));
    EXPECT_EQ(q.take_dropped(), 2);
    std::lock_guard lock(m);
    EXPECT_EQ(sent, (std::vector<std::string>{"a", "b"}));
}

TEST(SyslogQueue, LinesTheLoggerDidNotTakeAreReportedInALaterLine) {
    Sink_capture sink;
    const Debug::Logger log("qtest");
    sink.refuse(true);
    log.info("lost one");
    log.info("lost two");
    sink.refuse(false);
    log.info("after");
    const auto got = sink.messages();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].find("|debug] 2 log lines dropped: the system logger did not take them"),
              std::string::npos)
        << got[0];
    EXPECT_NE(got[1].find("|qtest] after"), std::string::npos) << got[1];
}

// A pipe that a child process's logger writes its lines to, one a line.
struct Line_pipe {
    int fds[2] = {-1, -1};
    Line_pipe() { EXPECT_EQ(::pipe(fds), 0); }
    ~Line_pipe() {
        for (int fd : fds)
            if (fd >= 0)
                ::close(fd);
    }
    void write_line(const std::string& m) const {
        const std::string line = m + "\n";
        (void)!::write(fds[1], line.data(), line.size());
    }
    // What was written so far, once the write end is closed here.
    std::string read_all() {
        ::close(fds[1]);
        fds[1] = -1;
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }
};

// A logger that holds the line "parent" until it is let go and writes every other line to a pipe.
struct Holding_logger {
    Line_pipe out;
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false; // "parent" is with the logger
    bool let_go = false;

    bool take(const std::string& m) {
        if (m == "parent") {
            std::unique_lock lock(mutex);
            holding = true;
            changed.notify_all();
            changed.wait(lock, [&] { return let_go; });
            return true;
        }
        out.write_line(m);
        return true;
    }
    void wait_until_holding() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return holding; });
    }
    void release() {
        std::lock_guard lock(mutex);
        let_go = true;
        changed.notify_all();
    }
};

// Each table row is a fork made while the parent's sender thread has its line "parent" with the
// logger: the child's flush waits for the child's own lines only, and the lines the parent had
// queued are left to the parent.
TEST(SyslogQueue, AfterAForkTheChildsFlushWaitsForItsOwnLinesOnly) {
    struct Case {
        const char* what;
        std::vector<std::string> parent_queued; // behind "parent"
        std::vector<std::string> child_lines;
        std::size_t max_messages = 4096;
    };
    const std::vector<Case> cases{
        {"the parent's line with the logger, the child logs", {}, {"child 1", "child 2"}},
        {"parent's lines queued too, the child logs", {"queued 1", "queued 2"}, {"child"}},
        {"parent's lines queued, the child logs nothing", {"queued 1", "queued 2"}, {}},
        {"the parent's queue full, the child logs",
         {"queued 1", "queued 2"},
         {"child 1", "child 2"},
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Holding_logger logger;
        Syslog::Queue q([&](int, const std::string& m, Deadline) { return logger.take(m); },
                        Syslog::Queue::Options{.max_messages = c.max_messages});
        ASSERT_TRUE(q.push(6, "parent"));
        logger.wait_until_holding();
        for (const auto& m : c.parent_queued)
            ASSERT_TRUE(q.push(6, m));

        // The fork handlers the process's logger registers, around the fork.
        q.before_fork();
        const pid_t pid = ::fork();
        if (pid == 0) {
            q.after_fork_in_child();
            for (const auto& m : c.child_lines)
                q.push(6, m);
            // Exit status 0: everything the child logged was handed on before the limit.
            ::_exit(q.flush(std::chrono::seconds(5)) ? 0 : 1);
        }
        q.after_fork_in_parent();
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's flush waited its whole limit";
        std::string expected;
        for (const auto& m : c.child_lines)
            expected += m + "\n";
        EXPECT_EQ(logger.out.read_all(), expected);

        logger.release();
        EXPECT_TRUE(q.flush(10s));
    }
}

// The lines a pipe's reader split at newlines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    return out;
}

[[noreturn]] void fail_uncaught() { throw std::runtime_error("nobody catches this"); }

// A child process logs twenty lines to a slow logger (20 ms a line) and ends through an uncaught
// exception: every line still reaches the logger before the process aborts.
TEST(SyslogQueue, LinesQueuedWhenAnUncaughtExceptionEndsTheProcessReachTheLogger) {
    struct Case {
        const char* what;
        bool on_another_thread;
    };
    for (const Case c : {Case{"escaping a noexcept function", false},
                         Case{"escaping another thread's function", true}}) {
        SCOPED_TRACE(c.what);
        Line_pipe out;
        const pid_t pid = ::fork();
        if (pid == 0) {
            const Line_pipe& to = out;
            auto* q = new Syslog::Queue([&to](int, const std::string& m, Deadline) {
                std::this_thread::sleep_for(20ms);
                to.write_line(m);
                return true;
            });
            Syslog::Queue::hand_on_at_end(*q, 30s);
            for (int i = 0; i < 20; ++i)
                q->push(6, "line " + std::to_string(i));
            if (c.on_another_thread)
                std::thread([] { fail_uncaught(); }).join();
            [&]() noexcept { fail_uncaught(); }();
            ::_exit(3); // not reached
        }
        ASSERT_GT(pid, 0);
        const std::string got = out.read_all();
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT)
            << "the process ended otherwise: status " << status;
        std::vector<std::string> expected;
        for (int i = 0; i < 20; ++i)
            expected.push_back("line " + std::to_string(i));
        EXPECT_EQ(lines_of(got), expected);
    }
}

// The child of the test below, a process of its own (the end's hooks are set up once in a
// process): three lines wait on a logger that takes nothing, each send waiting for it its whole
// send limit (3 s) or until the deadline it is given; the process exits with them queued, and
// logs twenty more lines after the queue has switched to sending directly. It writes how long
// its end took, in milliseconds, to `out_fd`. Were each late line given the limit of its own, the
// end would take 21 limits (6.3 s), well past the bound below.
constexpr auto exit_limit = 300ms;
constexpr int exit_late_lines = 20;
const char* const exit_child_variable = "SYSLOG_QUEUE_EXIT_CHILD_FD";

struct Exit_child {
    int out_fd;
    Syslog::Queue* queue;
    clock_type::time_point exit_began;
};
Exit_child* exit_child = nullptr;

[[noreturn]] void run_exit_child(int out_fd) {
    auto* q = new Syslog::Queue([](int, const std::string&, Deadline deadline) {
        std::this_thread::sleep_until(std::min(deadline, clock_type::now() + 3s));
        return false;
    });
    exit_child = new Exit_child{out_fd, q, {}};
    for (int i = 0; i < 3; ++i)
        q->push(6, "queued " + std::to_string(i));
    // Registered before the end's own hook, so run after it: lines logged late in the exit.
    std::atexit([] {
        for (int i = 0; i < exit_late_lines; ++i)
            exit_child->queue->push(6, "late " + std::to_string(i));
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            clock_type::now() - exit_child->exit_began);
        const std::string text = std::to_string(took.count()) + "\n";
        (void)!::write(exit_child->out_fd, text.data(), text.size());
    });
    Syslog::Queue::hand_on_at_end(*q, exit_limit);
    exit_child->exit_began = clock_type::now();
    std::exit(0);
}

TEST(SyslogQueue, AnExitWaitsForAStuckLoggerNoLongerThanItsLimitInAll) {
    if (const char* fd = std::getenv(exit_child_variable))
        run_exit_child(std::atoi(fd));
    Line_pipe out;
    const pid_t pid = ::fork();
    if (pid == 0) {
        // A fresh process: the end's hook is its first.
        ::setenv(exit_child_variable, std::to_string(out.fds[1]).c_str(), 1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execl("/proc/self/exe", "/proc/self/exe",
                "--gtest_filter=SyslogQueue.AnExitWaitsForAStuckLoggerNoLongerThanItsLimitInAll",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    const std::string got = out.read_all();
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    const auto lines = lines_of(got);
    ASSERT_EQ(lines.size(), 1u) << got;
    // Each of the 23 lines would otherwise have waited 3 s, and each late one the limit if it
    // had one of its own: the bound is the limit, with room for a loaded machine's scheduling.
    const auto took = std::chrono::milliseconds(std::stol(lines[0]));
    EXPECT_LT(took, exit_limit + 2s) << "the end waited " << took.count() << " ms";
}

// The process's end meets the queue's lock held, by another thread or by the ending thread
// itself (a failure thrown while it held it, which nothing caught). Each row is a process of its
// own whose three queued lines wait on a logger that takes nothing; from the moment it begins to
// end, the end takes its one limit at most (with room for a loaded machine's scheduling), never
// a limit for each wait nor a wait for the lock without bound.
constexpr auto held_end_limit = 1s;
const char* const held_end_variable = "SYSLOG_QUEUE_HELD_END_CHILD";

enum class Held_end {
    other_thread_then_terminate,
    ending_thread_exits,
    ending_thread_terminates,
    other_thread_forever
};

struct Held_end_case {
    const char* what;
    Held_end row;
    bool aborts; // ends through std::terminate
};
const Held_end_case held_end_cases[] = {
    {"another thread holds the lock for three limits; exit, then a terminate in a later exit hook",
     Held_end::other_thread_then_terminate, true},
    {"the exiting thread holds the lock", Held_end::ending_thread_exits, false},
    {"the terminating thread holds the lock", Held_end::ending_thread_terminates, true},
    {"another thread holds the lock for good; exit", Held_end::other_thread_forever, false},
};

Syslog::Queue* held_end_queue = nullptr;

[[noreturn]] void run_held_end_child(Held_end row, int out_fd) {
    auto* q = new Syslog::Queue([](int, const std::string&, Deadline deadline) {
        std::this_thread::sleep_until(std::min(deadline, clock_type::now() + 30s));
        return false;
    });
    held_end_queue = q;
    for (int i = 0; i < 3; ++i)
        q->push(6, "queued " + std::to_string(i));
    // Lines logged late in the exit, which the logger does not take, and the report of their
    // drop (as the next line of the daemon's log asks for it).
    std::atexit([] {
        held_end_queue->push(6, "late 1");
        held_end_queue->push(6, "late 2");
        (void)held_end_queue->take_dropped();
    });
    if (row == Held_end::other_thread_then_terminate)
        // Registered before the end's own hook, so run after it.
        std::atexit([] { [&]() noexcept { fail_uncaught(); }(); });
    Syslog::Queue::hand_on_at_end(*q, held_end_limit);
    std::atomic<bool> holding{false};
    if (row == Held_end::other_thread_then_terminate || row == Held_end::other_thread_forever) {
        // The fork handler's lock is the queue's lock, taken as any of its calls takes it.
        std::thread([q, row, &holding] {
            q->before_fork();
            holding = true;
            if (row == Held_end::other_thread_forever)
                for (;;)
                    std::this_thread::sleep_for(1h);
            std::this_thread::sleep_for(3 * held_end_limit);
            q->after_fork_in_parent();
        }).detach();
        while (!holding)
            std::this_thread::sleep_for(1ms);
    } else {
        q->before_fork();
    }
    (void)!::write(out_fd, "began\n", 6);
    if (row == Held_end::ending_thread_terminates)
        [&]() noexcept { fail_uncaught(); }();
    std::exit(0);
}

TEST(SyslogQueue, TheProcessEndsWithinItsOneLimitWhoeverHoldsTheQueuesLock) {
    if (const char* row = std::getenv(held_end_variable)) {
        const std::string text = row;
        run_held_end_child(static_cast<Held_end>(text[0] - '0'), std::atoi(text.c_str() + 2));
    }
    for (const auto& c : held_end_cases) {
        SCOPED_TRACE(c.what);
        Line_pipe out;
        const pid_t pid = ::fork();
        if (pid == 0) {
            // A fresh process: the end's hook is its first.
            const std::string value =
                std::to_string(static_cast<int>(c.row)) + " " + std::to_string(out.fds[1]);
            ::setenv(held_end_variable, value.c_str(), 1);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execl("/proc/self/exe", "/proc/self/exe",
                    "--gtest_filter=SyslogQueue."
                    "TheProcessEndsWithinItsOneLimitWhoeverHoldsTheQueuesLock",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ASSERT_GT(pid, 0);
        ::close(out.fds[1]);
        out.fds[1] = -1;
        char began[6] = {};
        ASSERT_EQ(::read(out.fds[0], began, sizeof began), 6) << "the child did not begin to end";
        const auto start = clock_type::now();
        // A process stuck in its end is ended here, and shown as such.
        const auto give_up = start + 20s;
        int status = 0;
        pid_t got = 0;
        while ((got = ::waitpid(pid, &status, WNOHANG)) == 0 && clock_type::now() < give_up)
            std::this_thread::sleep_for(5ms);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start);
        if (got == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "the end was still waiting after " << took.count() << " ms";
            continue;
        }
        if (c.aborts)
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << "status " << status;
        else
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        EXPECT_LT(took, held_end_limit + 2s) << "the end waited " << took.count() << " ms";
    }
}

} // namespace
