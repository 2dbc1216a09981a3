#include "async/run_blocking.hpp"

#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "loop.hpp"

namespace async::test {
namespace {

struct Threads {
    std::thread::id worker;
    std::thread::id resumed;
};

asio::awaitable<int> value_and_threads(Threads& seen) {
    int v = co_await run_blocking([&seen] {
        seen.worker = std::this_thread::get_id();
        return 41 + 1;
    });
    seen.resumed = std::this_thread::get_id();
    co_return v;
}

TEST(RunBlocking, RunsOnAWorkerAndResumesOnTheLoopThreadWithTheResult) {
    Loop l;
    Threads seen;
    EXPECT_EQ(l.run(value_and_threads(seen)), 42);
    EXPECT_NE(seen.worker, std::this_thread::get_id());
    EXPECT_EQ(seen.resumed, std::this_thread::get_id());
}

struct JobError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

asio::awaitable<std::thread::id> failing_job() {
    try {
        co_await run_blocking([]() -> int { throw JobError("disk on fire"); });
        ADD_FAILURE() << "no exception";
    } catch (const JobError& e) {
        EXPECT_STREQ(e.what(), "disk on fire");
    }
    co_return std::this_thread::get_id();
}

TEST(RunBlocking, PassesTheJobsExceptionToTheLoopThread) {
    Loop l;
    EXPECT_EQ(l.run(failing_job()), std::this_thread::get_id());
}

asio::awaitable<void> void_and_move_only() {
    bool ran = false;
    co_await run_blocking([&ran] { ran = true; });
    EXPECT_TRUE(ran);
    auto p = co_await run_blocking([] { return std::make_unique<int>(9); });
    EXPECT_EQ(*p, 9);
}

TEST(RunBlocking, VoidAndMoveOnlyResults) {
    Loop l;
    l.run(void_and_move_only());
}

asio::awaitable<void> meet(std::latch& all) {
    co_await run_blocking([&all] { all.arrive_and_wait(); });
}

TEST(RunBlocking, JobsRunConcurrentlyUpToTheLimit) {
    Loop l;
    BlockingPool& pool = blocking_pool(l.io, 3);
    EXPECT_EQ(&blocking_pool(l.io), &pool);  // later calls find the same pool
    EXPECT_EQ(pool.max_threads(), 3u);
    // Each job waits for all three: they can only finish if three threads run them at once.
    std::latch all(3);
    std::vector<std::shared_ptr<Task>> tasks;
    for (int i = 0; i < 3; ++i)
        tasks.push_back(l.spawn(meet(all)));
    l.io.run();
    for (auto& t : tasks)
        EXPECT_TRUE(t->ok());
    EXPECT_EQ(pool.thread_count(), 3u);
}

asio::awaitable<void> count_on_worker(std::atomic<int>& n) {
    co_await run_blocking([&n] { ++n; });
}

TEST(RunBlocking, JobsBeyondTheLimitWaitTheirTurn) {
    Loop l;
    BlockingPool& pool = blocking_pool(l.io, 2);
    std::atomic<int> n = 0;
    for (int i = 0; i < 20; ++i)
        l.spawn(count_on_worker(n));
    l.io.run();
    EXPECT_EQ(n.load(), 20);
    EXPECT_LE(pool.thread_count(), 2u);
}

}  // namespace
}  // namespace async::test
