// The queue in front of the system logger: the logging thread never waits for the logger, what
// does not fit is counted and reported once there is room, what is sent keeps its order, and a
// flush waits a bounded time.
#include "service/syslog_queue.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "service/debug.hpp"
#include "sink_capture.hpp"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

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
    Syslog::Queue q([&](int, const std::string& m) { return logger.take(m); },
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
        [&](int, const std::string& s) {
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

} // namespace
