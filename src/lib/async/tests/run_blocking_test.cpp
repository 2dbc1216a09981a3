/*
 * Tests run_blocking, which runs a callable on a worker pool tied to the io_context and resumes
 * the awaiting coroutine on the loop thread with its result or exception. blocking_pool(io, n)
 * sets up the pool on first use, and later calls return the same one. An optional hook receives
 * the result of a job whose waiter was cancelled. The tests check thread identity, the concurrency
 * limit, void and move-only results, and that every result reaches exactly one of the waiter and
 * the hook. Handle counts live objects to show that no result is leaked.
 */
#include "async/run_blocking.hpp"

#include <atomic>
#include <future>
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
    // Loop::run drives io on the test thread, so resuming here means the loop thread.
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
        // The explicit int return type makes this a job with a result; its exception comes out of
        // the co_await on the loop thread.
        co_await run_blocking([]() -> int { throw JobError("disk on fire"); });
        ADD_FAILURE() << "no exception";
    } catch (const JobError& e) {
        EXPECT_STREQ(e.what(), "disk on fire");
    }
    // The thread id shows that the catch block ran on the loop thread.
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
    // A unique_ptr result shows that results are moved through, not copied.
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
    // run returns only when every task has ended; with fewer than three workers the latch would
    // never open and this would hang.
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
    // Twenty jobs for two workers: the rest queue until a worker is free.
    for (int i = 0; i < 20; ++i)
        l.spawn(count_on_worker(n));
    l.io.run();
    EXPECT_EQ(n.load(), 20);
    EXPECT_LE(pool.thread_count(), 2u);
}

// A late handle: counts how many are alive.
struct Handle {
    // Each constructor, including the move constructor, adds one and each destructor removes one,
    // so zero means every Handle was destroyed.
    static inline std::atomic<int> alive = 0;
    explicit Handle(int v) : value(v) { ++alive; }
    // The moved-from Handle keeps -1 as its value.
    Handle(Handle&& o) noexcept : value(std::exchange(o.value, -1)) { ++alive; }
    ~Handle() { --alive; }
    int value;
};

struct Abandoned {
    std::promise<std::pair<int, std::thread::id>> got;  // the handle's value, the hook's thread
};

asio::awaitable<void> await_handle(std::shared_ptr<std::promise<void>> release,
                                   std::shared_ptr<Abandoned> abandoned) {
    auto job = [release] {
        // The job stays blocked until the test sets release, so the cancellation surely comes
        // first.
        release->get_future().wait();  // blocks until the test lets it go
        return std::make_unique<Handle>(7);
    };
    auto hook = [abandoned](std::unique_ptr<Handle> late) {
        abandoned->got.set_value({late->value, std::this_thread::get_id()});
    };
    auto h = co_await run_blocking(std::move(job), std::move(hook));
    // Reached only if the cancelled waiter still received the result.
    ADD_FAILURE() << "the waiter got " << h->value;
}

TEST(RunBlocking, CancelledWaitEndsAtOnceAndTheLateResultGoesToTheHook) {
    Loop l;
    auto release = std::make_shared<std::promise<void>>();
    auto abandoned = std::make_shared<Abandoned>();
    auto got = abandoned->got.get_future();
    auto t = l.spawn(await_handle(release, abandoned));
    l.drain();
    EXPECT_FALSE(t->done);
    // Through on_loop the cancellation takes effect at once, while the job is still blocked.
    l.on_loop([&] { t->emit_cancel(); });
    // Resumed while the job is still blocked.
    EXPECT_TRUE(t->done);
    EXPECT_TRUE(is_aborted(t->error)) << what(t->error);
    release->set_value();
    // Blocks the test until the hook, running off the loop thread, has passed on the late value.
    auto [value, thread] = got.get();
    EXPECT_EQ(value, 7);
    EXPECT_NE(thread, std::this_thread::get_id());
    // Lets the job's remaining work end, so the late Handle is destroyed before the count is
    // checked.
    l.io.run();  // until the job has ended
    EXPECT_EQ(Handle::alive.load(), 0);
}

asio::awaitable<void> race_one(std::atomic<int>& delivered, std::atomic<int>& abandoned,
                               std::atomic<int>& hook_on_loop, std::thread::id loop) {
    auto job = [] { return Handle(1); };
    auto hook = [&abandoned, &hook_on_loop, loop](Handle late) {
        abandoned += late.value;
        hook_on_loop += std::this_thread::get_id() == loop;
    };
    Handle h = co_await run_blocking(job, hook);
    delivered += h.value;
}

// Cancellations landing anywhere around the job's end: every result reaches exactly one of the
// waiter and the hook, and the hook never runs on the loop thread.
TEST(RunBlocking, EveryResultReachesTheWaiterOrTheHookOnce) {
    Loop l;
    std::atomic<int> delivered = 0, abandoned = 0, hook_on_loop = 0;
    constexpr int rounds = 200;
    for (int i = 0; i < rounds; ++i) {
        // Each round starts a job and then cancels while the job may be running, finished or
        // already delivered, covering the whole race.
        auto t = l.spawn(race_one(delivered, abandoned, hook_on_loop, std::this_thread::get_id()));
        l.drain();
        l.on_loop([&] { t->emit_cancel(); });
        // restart is needed because the previous round's run left the io_context stopped.
        l.io.restart();
        l.io.run();
        ASSERT_TRUE(t->done);
    }
    // Each round adds 1 to exactly one of the two sums.
    EXPECT_EQ(delivered + abandoned, rounds);
    EXPECT_EQ(hook_on_loop.load(), 0);
    EXPECT_EQ(Handle::alive.load(), 0);
}

asio::awaitable<void> void_job(std::shared_ptr<std::promise<void>> release,
                               std::shared_ptr<std::promise<void>> hooked, bool& returned) {
    auto job = [release] { release->get_future().wait(); };
    // With a void job the hook takes no argument.
    auto hook = [hooked] { hooked->set_value(); };
    co_await run_blocking(std::move(job), std::move(hook));
    returned = true;
}

TEST(RunBlocking, VoidJobWithAHook) {
    // Without cancel the waiter returns and the hook stays silent; with cancel the waiter never
    // returns and the hook fires.
    for (bool cancel : {false, true}) {
        SCOPED_TRACE(cancel);
        Loop l;
        auto release = std::make_shared<std::promise<void>>();
        auto hooked = std::make_shared<std::promise<void>>();
        bool returned = false;
        auto t = l.spawn(void_job(release, hooked, returned));
        l.drain();
        if (cancel)
            l.on_loop([&] { t->emit_cancel(); });
        // Released only after any cancellation, so a cancelled wait is abandoned before the job
        // ends.
        release->set_value();
        l.io.run();
        EXPECT_EQ(returned, !cancel);
        EXPECT_EQ(hooked->get_future().wait_for(std::chrono::seconds(0)) ==
                      std::future_status::ready,
                  cancel);
    }
}

}  // namespace
}  // namespace async::test
