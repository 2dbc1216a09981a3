// velkard's heap as a process: jemalloc's background thread, which gives freed pages back to the
// system, runs in the process that serves, whether velkard stays in the foreground or
// daemonises (a forked child starts without it). Seen from outside, by the thread's name.

#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_process.hpp"
#include "stdext/unixext_proc.hpp"

namespace velkard_test {
namespace {

// A call that the daemon answers once its queue is connected (and SIGTERM then ends it at once).
const std::string heap_diagnostics_call =
    R"({"method":"diagnostics","params":[{"dbg":"t"}],"id":7})";

// The names of the process's threads (/proc/<pid>/task/*/comm, without the newline).
std::vector<std::string> heap_thread_names(pid_t pid) {
    std::vector<std::string> names;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(tasks.c_str());
    if (d == nullptr)
        return names;
    while (const dirent* e = ::readdir(d)) {
        const std::string tid = e->d_name;
        if (tid == "." || tid == "..")
            continue;
        std::string comm = slurp(tasks + "/" + tid + "/comm");
        if (!comm.empty() && comm.back() == '\n')
            comm.pop_back();
        names.push_back(comm);
    }
    ::closedir(d);
    return names;
}

bool heap_has_thread(pid_t pid, const std::string& name) {
    for (const auto& n : heap_thread_names(pid))
        if (n == name)
            return true;
    return false;
}

std::string heap_joined(const std::vector<std::string>& names) {
    std::string s;
    for (const auto& n : names)
        s += (s.empty() ? "" : ", ") + n;
    return s;
}

// A daemonised velkard is no child of the test's: ended with SIGTERM (then SIGKILL) when the
// case ends, however it ends.
struct Heap_daemonised {
    pid_t pid = -1;
    ~Heap_daemonised() {
        if (pid <= 0)
            return;
        try {
            Unixext::kill_and_wait(pid, SIGTERM, 60);
        } catch (const std::exception&) {
            ::kill(pid, SIGKILL);
        }
    }
};

TEST(VelkardHeap, JemallocsBackgroundThreadRunsInTheProcessThatServes) {
#ifndef VELKARD_HEAP_JEMALLOC
    GTEST_SKIP() << "velkard is built without jemalloc here (a sanitizer build keeps its own "
                    "allocator)";
#endif
    const std::string thread = "jemalloc_bg_thd";
    for (const bool daemonised : {false, true}) {
        SCOPED_TRACE(daemonised ? "daemonised" : "in the foreground");
        Host h;
        const std::string pidfile = h.root + "/run/velkard.pid";
        h.start_broker();
        Heap_daemonised guard;
        pid_t pid = -1;
        if (daemonised) {
            h.start({"--daemon=true", "--pidfile=" + pidfile});
            // The starter ends once the final process has written its pidfile.
            ASSERT_EQ(h.daemon->wait(), 0) << h.err();
            pid = static_cast<pid_t>(std::atol(slurp(pidfile).c_str()));
            ASSERT_GT(pid, 0) << slurp(pidfile);
            guard.pid = pid;
        } else {
            h.start({"--pidfile=" + pidfile});
            pid = h.daemon->pid();
        }
        // Serving: connected to the queue, so SIGTERM ends it at once.
        const std::string reply = queue_call(h.socket, heap_diagnostics_call);
        ASSERT_NE(reply.find(R"("error":null)"), std::string::npos) << reply;
        EXPECT_TRUE(
            eventually([&] { return heap_has_thread(pid, thread); }, std::chrono::seconds(10)))
            << "velkard's threads: " << heap_joined(heap_thread_names(pid));
        if (!daemonised) {
            h.daemon->signal(SIGTERM);
            EXPECT_EQ(h.daemon->wait(), 0) << h.err();
        }
    }
}

} // namespace
} // namespace velkard_test
