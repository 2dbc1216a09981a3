/*
 * Tests three parts of Threadext: Thread_loop, which runs a body repeatedly per key with a pause
 * from an injected operation; the parallel iteration helpers thread_iter and thread_iter_all_exns;
 * and Delay. The loop tests poll with eventually and steer timing through LoopGate, whose pass
 * blocks until the test grants tickets, so a stop can land before a body runs. The Delay tests
 * check that a signal given before a wait ends it at once and is used up, and that waits leave no
 * descriptors open.
 */
#include "stdext/threadext_loop.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Waits (bounded, as a guard against hangs only) until pred holds.
template <class P>
bool eventually(P pred) {
  // Twenty seconds only bounds a hang; a passing test returns far sooner, polling every
  // millisecond.
  auto until = std::chrono::steady_clock::now() + 20s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A short fixed pause, so loops repeat quickly.
double tiny_pause() { return 0.001; }

// ---------------------------------------------------------------------------
// Thread_loop

TEST(ThreadLoop, RunsPeriodicallyUntilStopped) {
  Threadext::Thread_loop<std::string> loops(tiny_pause);
  std::atomic<int> a{0}, b{0};
  loops.start("a", [&] { ++a; });
  loops.start("b", [&] { ++b; });
  ASSERT_TRUE(eventually([&] { return a >= 3 && b >= 3; }));

  loops.stop("a");
  int a_at_stop = a;  // stop waited for a running body: no run after this
  ASSERT_TRUE(eventually([&] { return loops.active("a") == 0; }));
  EXPECT_EQ(a, a_at_stop);

  int b_now = b;
  ASSERT_TRUE(eventually([&] { return b > b_now; }));  // the other key runs on
  loops.stop("b");
  ASSERT_TRUE(eventually([&] { return loops.active("b") == 0; }));
  loops.stop("nobody");  // no binding: nothing happens
}

// A pause operation that waits for tickets handed out by the test.
struct LoopGate {
  std::mutex m;
  std::condition_variable cv;
  int tickets = 0;
  // Each call uses one ticket, so the loop waits here before every body run until the test opens
  // the gate again.
  double pass() {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return tickets > 0; });
    --tickets;
    return 0.0;
  }
  void open(int n) {
    {
      std::lock_guard<std::mutex> g(m);
      tickets += n;
    }
    // Notifying after the lock is released wakes every waiting pass, and each rechecks tickets
    // under the lock.
    cv.notify_all();
  }
};

TEST(ThreadLoop, StopRightAfterStartReachesTheLoop) {
  LoopGate gate;
  Threadext::Thread_loop<int> loops([&] { return gate.pass(); });
  std::atomic<int> runs{0};
  loops.start(1, [&] { ++runs; });
  EXPECT_EQ(loops.active(1), 1u);  // bound at once, not when a thread gets to it
  loops.stop(1);
  gate.open(1);  // the first wake-up finds the loop stopped
  ASSERT_TRUE(eventually([&] { return loops.active(1) == 0; }));
  EXPECT_EQ(runs, 0);
}

TEST(ThreadLoop, UpdateReplacesTheLoop) {
  Threadext::Thread_loop<int> loops(tiny_pause);
  std::atomic<int> old_runs{0}, new_runs{0};
  loops.start(7, [&] { ++old_runs; });
  ASSERT_TRUE(eventually([&] { return old_runs >= 1; }));

  loops.update(7, [&] { ++new_runs; });
  int old_at_update = old_runs;
  ASSERT_TRUE(eventually([&] { return new_runs >= 3; }));
  // Once update returned, the old body runs no more.
  EXPECT_EQ(old_runs, old_at_update);

  loops.stop(7);  // reaches the new loop
  ASSERT_TRUE(eventually([&] { return loops.active(7) == 0; }));
}

TEST(ThreadLoop, AFailingBodyEndsOnlyItsLoop) {
  Threadext::Thread_loop<int> loops(tiny_pause);
  std::atomic<int> failing{0}, steady{0};
  loops.start(1, [&] {
    ++failing;
    throw std::runtime_error("loop body failure");
  });
  loops.start(2, [&] { ++steady; });
  ASSERT_TRUE(eventually([&] { return loops.active(1) == 0; }));
  // A throwing body ends its loop after its first run.
  EXPECT_EQ(failing, 1);
  int s = steady;
  ASSERT_TRUE(eventually([&] { return steady > s; }));
  loops.stop(2);
  ASSERT_TRUE(eventually([&] { return loops.active(2) == 0; }));
}

TEST(ThreadLoop, PauseComesFromTheInjectedOperation) {
  LoopGate gate;
  Threadext::Thread_loop<int> loops([&] { return gate.pass(); });
  std::atomic<int> runs{0};
  loops.start(1, [&] { ++runs; });
  gate.open(2);
  // Two tickets allow exactly two body runs.
  ASSERT_TRUE(eventually([&] { return runs == 2; }));
  loops.stop(1);
  gate.open(1);
  ASSERT_TRUE(eventually([&] { return loops.active(1) == 0; }));
  // The third ticket only wakes the loop to find it stopped.
  EXPECT_EQ(runs, 2);
}

// ---------------------------------------------------------------------------
// Parallel iteration

TEST(ThreadIter, CollectsEveryFailureAfterAllCallsEnded) {
  std::atomic<int> calls{0};
  std::mutex m;
  std::set<int> done;
  auto f = [&](int x) {
    ++calls;
    {
      std::lock_guard<std::mutex> g(m);
      done.insert(x);
    }
    if (x % 2 == 1) throw std::runtime_error("odd " + std::to_string(x));
  };
  // Every item runs although 1 and 3 throw; each failure comes back paired with its item.
  auto failures = Threadext::thread_iter_all_exns(f, std::vector<int>{1, 2, 3});
  EXPECT_EQ(calls, 3);
  ASSERT_EQ(failures.size(), 2u);
  std::set<int> failed;
  for (const auto& [x, e] : failures) {
    failed.insert(x);
    try {
      std::rethrow_exception(e);
    } catch (const std::runtime_error& err) {
      EXPECT_EQ(err.what(), "odd " + std::to_string(x));
    }
  }
  EXPECT_EQ(failed, (std::set<int>{1, 3}));

  calls = 0;
  try {
    Threadext::thread_iter(f, std::vector<int>{1, 2, 3});
    FAIL() << "no failure";
  } catch (const std::runtime_error& err) {
    std::string what = err.what();
    // Which failure is rethrown is not fixed, but it comes only after all three calls ended.
    EXPECT_TRUE(what == "odd 1" || what == "odd 3") << what;
  }
  EXPECT_EQ(calls, 3);
}

TEST(ThreadIter, RunsConcurrentlyAndSucceedsQuietly) {
  // Every call waits until all have started: only parallel threads finish.
  std::mutex m;
  std::condition_variable cv;
  int started = 0;
  std::vector<std::string> items = {"a", "b", "c", "d"};
  Threadext::thread_iter(
      [&](const std::string&) {
        std::unique_lock<std::mutex> g(m);
        ++started;
        cv.notify_all();
        // Each call blocks until all four have started, so this returns only if the calls run at
        // the same time.
        cv.wait(g, [&] { return started == 4; });
      },
      items);
  EXPECT_EQ(started, 4);
  // An empty list gives no failures.
  EXPECT_TRUE(Threadext::thread_iter_all_exns([](int) {}, std::vector<int>{}).empty());
}

// ---------------------------------------------------------------------------
// Delay

TEST(Delay, EarlySignalMakesTheNextWaitReturnAtOnce) {
  auto d = Threadext::Delay::make();
  d->signal();
  // wait returns false when a signal ended it and true when the time ran out; -1.0 means no limit.
  EXPECT_FALSE(d->wait(-1.0));   // would wait for ever without the early signal
  EXPECT_TRUE(d->wait(0.01));    // the signal was used up
  EXPECT_TRUE(d->wait(0.0));
}

TEST(Delay, SignalCutsAWaitShort) {
  auto d = Threadext::Delay::make();
  std::atomic<bool> waiting_done{false};
  bool result = true;
  std::thread waiter([&] {
    result = d->wait(-1.0);  // without limit: only a signal ends it
    waiting_done = true;
  });
  // Whether the signal lands before or during the wait, the wait returns false.
  d->signal();
  waiter.join();
  EXPECT_FALSE(result);
  EXPECT_TRUE(d->wait(0.01));  // no signal left over
}

TEST(Delay, RepeatedWaitsReleaseTheirPipes) {
  auto d = Threadext::Delay::make();
  int before = 0;
  // Counts open descriptors among the first 1024 before and after, so a pipe left open by any wait
  // shows as a difference.
  for (int fd = 0; fd < 1024; ++fd) before += ::fcntl(fd, F_GETFD) >= 0;
  for (int i = 0; i < 50; ++i) {
    if (i % 2) d->signal();
    // Odd rounds are signalled first and return false; even rounds time out at once and return
    // true.
    EXPECT_EQ(d->wait(0.0), i % 2 == 0);
  }
  int after = 0;
  for (int fd = 0; fd < 1024; ++fd) after += ::fcntl(fd, F_GETFD) >= 0;
  EXPECT_EQ(after, before);
}

}  // namespace
