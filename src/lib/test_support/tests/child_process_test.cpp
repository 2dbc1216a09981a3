// The child process of the test support: exit statuses, outputs in files, the environment it
// gets, bounded waits, and a running child killed and reaped when dropped.
#include "test_support/child_process.hpp"

#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Child_process::Process;
using Child_process::slurp;

// Each test gets its own mkdtemp directory for the out and err files that children write, and
// TearDown removes it.
class ChildProcess : public ::testing::Test {
protected:
    std::string dir;
    std::string out, err;

    void SetUp() override {
        char tmpl[] = "/tmp/child-process-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        out = dir + "/out";
        err = dir + "/err";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
};

// Children inherit this process's environment at spawn. KEPT checks that inheritance, and REPLACED
// checks that an env entry overrides the inherited value.
TEST_F(ChildProcess, StatusOutputsAndEnvironment) {
    ::setenv("VELKARD_CHILD_KEPT", "kept", 1);
    ::setenv("VELKARD_CHILD_REPLACED", "old", 1);
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::vector<std::string> env;
        int status;
        std::string out, err;
    };
    // cat reads until end of file, so it exits 0 at once only because its standard input is
    // /dev/null.
    const std::vector<Case> cases = {
        {"both outputs", {"/bin/sh", "-c", "echo out; echo err >&2"}, {}, 0, "out\n", "err\n"},
        {"exit code", {"/bin/sh", "-c", "exit 3"}, {}, 3, "", ""},
        {"killed by a signal", {"/bin/sh", "-c", "kill -TERM $$"}, {}, 128 + SIGTERM, "", ""},
        {"standard input is /dev/null", {"/bin/cat"}, {}, 0, "", ""},
        {"environment replaced, added and kept",
         {"/bin/sh", "-c", "echo $VELKARD_CHILD_REPLACED $VELKARD_CHILD_ADDED $VELKARD_CHILD_KEPT"},
         {"VELKARD_CHILD_REPLACED=new", "VELKARD_CHILD_ADDED=added"},
         0,
         "new added kept\n",
         ""},
    };
    // Every case reuses the same out and err paths. O_TRUNC at spawn clears the previous case's
    // text.
    for (const auto& c : cases) {
        Process p(c.argv, out, err, c.env);
        EXPECT_EQ(p.wait(), c.status) << c.name;
        EXPECT_FALSE(p.running()) << c.name;
        EXPECT_EQ(slurp(out), c.out) << c.name;
        EXPECT_EQ(slurp(err), c.err) << c.name;
    }
    ::unsetenv("VELKARD_CHILD_KEPT");
    ::unsetenv("VELKARD_CHILD_REPLACED");
}

TEST_F(ChildProcess, WaitIsBoundedAndASignalEndsTheChild) {
    Process p({"/bin/sleep", "30"}, out, err);
    // 50 ms is far short of sleep 30, so the wait times out and the child stays unreaped until the
    // signal.
    EXPECT_EQ(p.wait(50ms), std::nullopt);
    EXPECT_TRUE(p.running());
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 128 + SIGTERM);
}

TEST_F(ChildProcess, ARunningChildIsKilledAndReapedWhenDropped) {
    pid_t pid;
    {
        Process p({"/bin/sleep", "30"}, out, err);
        pid = p.pid();
        ASSERT_EQ(::kill(pid, 0), 0);
    }
    // Reaped: not even a zombie is left.
    EXPECT_EQ(::kill(pid, 0), -1);
    // ESRCH shows the destructor both killed and reaped the pid; a zombie would still answer
    // kill(pid, 0).
    EXPECT_EQ(errno, ESRCH);
}

TEST_F(ChildProcess, AProgramThatCannotStartThrows) {
    EXPECT_THROW(Process({dir + "/no-such-program"}, out, err), std::runtime_error);
}

TEST(ChildProcessHelpers, SlurpAndEventually) {
    EXPECT_EQ(slurp("/nonexistent/velkard-file"), "");
    EXPECT_EQ(Child_process::eventually([] { return false; }, 0ms), false);
    int calls = 0;
    // The third call answers true and eventually returns at once, so calls stays at 3.
    EXPECT_TRUE(Child_process::eventually([&] { return ++calls == 3; }));
    EXPECT_EQ(calls, 3);
}

} // namespace
