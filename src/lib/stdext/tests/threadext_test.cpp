/*
 * Tests Threadext's Mutex::execute, Timer and the thread Pool with its start policies. Fake_time
 * supplies a settable clock and a timer that runs callbacks inline on its watcher, and its pass
 * moves the clock and waits for a probe entry, so a test knows which due entries have run. Pool
 * tests create threads under Limited, Unlimited and Custom policies with Now or Within start
 * delays, then check the pending and running counts and how join, kill and set_policy treat
 * pending threads. A Gate keeps started threads busy until the test opens it; the last test covers
 * the process-wide pool.
 */
#include "stdext/threadext.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Threadext;
using Thread::Custom;
using Thread::Limited;
using Thread::No_deadline;
using Thread::Now;
using Thread::Pool;
using Thread::Unlimited;
using Thread::Within;

// A gate threads wait on until the test opens it.
class Gate {
 public:
  // A promise can be set only once, so open may be called once; every waiter, before or after,
  // then returns.
  void open() { p_.set_value(); }
  void wait() const { f_.wait(); }

 private:
  std::promise<void> p_;
  // Declared after p_ so it is initialized from an existing promise; the shared future lets many
  // threads wait on one gate.
  std::shared_future<void> f_ = p_.get_future().share();
};

// --- Mutex.execute ------------------------------------------------------------

TEST(MutexExecute, ReturnsTheResultAndReleases) {
  std::mutex m;
  EXPECT_EQ(Mutex::execute(m, [&] {
              // The body runs with m held.
              EXPECT_FALSE(m.try_lock());
              return 7;
            }),
            7);
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

TEST(MutexExecute, FailureLeavesTheMutexUnlockedAndPassesOn) {
  std::mutex m;
  EXPECT_THROW(Mutex::execute(m, []() -> int { throw std::logic_error("boom"); }), std::logic_error);
  // The throw still left m unlocked.
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

// --- Timer ----------------------------------------------------------------------

// A timer on a settable clock whose callbacks run inline on the watcher, one
// after the other, so a test sees exactly what one pass started.
struct Fake_time {
  // Shared so the clock function keeps the value alive and sees every store the test makes; the
  // clock starts at 100.
  std::shared_ptr<std::atomic<double>> now = std::make_shared<std::atomic<double>>(100.0);
  Clock clock() const {
    return [n = now] { return n->load(); };
  }
  // Runs each callback directly on the watcher thread instead of a thread of its own.
  std::shared_ptr<Timer> timer = Timer::create(clock(), [](Timer::Callback cb) { cb(); });

  // Moves the clock to t and waits for a watcher pass at t: a probe entry at
  // floor(t) runs after every entry due before floor(t).
  void pass(double t) {
    now->store(t);
    std::promise<void> done;
    timer->register_callback(std::floor(t), [&done] { done.set_value(); });
    // The probe captures done by reference, so this wait must finish before done leaves scope.
    done.get_future().wait();
  }
};

TEST(Timer, PastEntryRunsInItsOwnThreadAtTheNextPass) {
  auto timer = Timer::create();
  std::promise<std::thread::id> ran;
  timer->register_callback(0.0, [&ran] { ran.set_value(std::this_thread::get_id()); });
  // With the default setup the callback runs on a thread other than the registering one.
  EXPECT_NE(ran.get_future().get(), std::this_thread::get_id());
}

TEST(Timer, FailingCallbackDoesNotStopTheOthers) {
  auto timer = Timer::create();
  std::promise<void> second;
  timer->register_callback(0.0, [] { throw std::runtime_error("callback failure"); });
  timer->register_callback(0.0, [&second] { second.set_value(); });
  // The second entry still runs although the first threw.
  second.get_future().wait();
}

TEST(Timer, EntryRunsOnceTheClockReachesItsTimeLatestRegisteredFirstAmongEqual) {
  Fake_time t;
  std::vector<std::string> ran;  // touched by the watcher only, read between passes
  std::mutex m;
  auto record = [&](std::string s) {
    return [&, s] {
      std::lock_guard<std::mutex> g(m);
      ran.push_back(s);
    };
  };
  t.timer->register_callback(104.5, record("a"));
  t.timer->register_callback(103, record("b1"));
  t.timer->register_callback(103, record("b2"));
  // At 102 none of the three entries is due.
  t.pass(102);
  {
    std::lock_guard<std::mutex> g(m);
    EXPECT_TRUE(ran.empty());
  }
  t.pass(104);
  {
    std::lock_guard<std::mutex> g(m);
    EXPECT_THAT(ran, ::testing::ElementsAre("b2", "b1"));
  }
  t.pass(104.9);  // the clock counts whole seconds: 104.5 is not due yet
  {
    std::lock_guard<std::mutex> g(m);
    EXPECT_THAT(ran, ::testing::ElementsAre("b2", "b1"));
  }
  t.pass(105);
  {
    std::lock_guard<std::mutex> g(m);
    EXPECT_THAT(ran, ::testing::ElementsAre("b2", "b1", "a"));
  }
  // The watcher ended with no entries left; a new registration starts another.
  t.pass(200);
}

// --- Pool -------------------------------------------------------------------------

class PoolTest : public ::testing::Test {
 protected:
  Fake_time t;
  // The pool shares the fake clock and timer, so Within deadlines fire only during t.pass.
  Pool pool{t.clock(), t.timer};
};

TEST_F(PoolTest, LimitedOneQueuesTheSecondUntilTheFirstEnds) {
  pool.set_policy(Limited{1, std::nullopt});
  Gate gate;
  auto a = pool.create([&] { gate.wait(); });
  std::atomic<bool> b_ran{false};
  auto b = pool.create([&] { b_ran = true; });
  // A started handle has a positive id and a pending one a negative id.
  EXPECT_FALSE(a.is_pending());
  EXPECT_GT(Thread::id(a), 0);
  EXPECT_TRUE(b.is_pending());
  EXPECT_LT(Thread::id(b), 0);
  EXPECT_EQ(pool.running_threads(), 1);
  EXPECT_EQ(pool.pending_threads(), 1);
  EXPECT_FALSE(b_ran);

  gate.open();
  Thread::join(a);  // a's end starts b before join returns
  EXPECT_EQ(pool.pending_threads(), 0);
  Thread::join(b);
  EXPECT_TRUE(b_ran);
  EXPECT_EQ(pool.running_threads(), 0);
}

TEST_F(PoolTest, WithinDeadlineStartsThroughTheTimerDespiteTheLimit) {
  pool.set_policy(Limited{1, std::nullopt});
  Gate gate;
  auto a = pool.create([&] { gate.wait(); });
  auto b = pool.create(Within{2.0}, [&] { gate.wait(); });
  ASSERT_TRUE(b.is_pending());
  // b was created at 100 with Within 2.0, so at 101 its deadline of 102 has not come.
  t.pass(101);
  EXPECT_EQ(pool.pending_threads(), 1);
  EXPECT_EQ(pool.running_threads(), 1);
  t.pass(103);  // b's entry at 102 ran before the probe
  EXPECT_EQ(pool.pending_threads(), 0);
  EXPECT_EQ(pool.running_threads(), 2);
  gate.open();
  Thread::join(a);
  Thread::join(b);
}

TEST_F(PoolTest, PolicyDeadlineFromLimitedWaitOrCustomWithin) {
  // Limited's second field and Custom's Within both give a thread over the limit a 3-second
  // deadline.
  const Thread::Policy policies[] = {Limited{1, 3.0}, Custom{[] { return Thread::Start_delay{Within{3.0}}; }}};
  for (const auto& policy : policies) {
    // A fresh limit of one lets a fill the only slot; the policy under test then applies to b
    // alone.
    pool.set_policy(Limited{1, std::nullopt});
    Gate gate;
    auto a = pool.create(Now{}, [&] { gate.wait(); });
    pool.set_policy(policy);
    double start = t.now->load();
    auto b = pool.create([] {});
    ASSERT_TRUE(b.is_pending());
    // At start + 2 the deadline of start + 3 is still ahead; at start + 4 it has passed and b
    // starts.
    t.pass(start + 2);
    EXPECT_EQ(pool.pending_threads(), 1);
    t.pass(start + 4);
    EXPECT_EQ(pool.pending_threads(), 0);
    gate.open();
    Thread::join(a);
    Thread::join(b);
  }
}

TEST_F(PoolTest, NowStartsAtOnceUnderAnyPolicy) {
  // A limit of zero and a Custom policy returning No_deadline both queue plain creations, yet Now
  // starts at once.
  const Thread::Policy policies[] = {Limited{0, std::nullopt},
                                     Custom{[] { return Thread::Start_delay{No_deadline{}}; }}};
  for (const auto& policy : policies) {
    pool.set_policy(policy);
    auto queued = pool.create([] {});
    EXPECT_TRUE(queued.is_pending());
    std::atomic<bool> ran{false};
    auto h = pool.create(Now{}, [&] { ran = true; });
    EXPECT_FALSE(h.is_pending());
    Thread::join(h);
    EXPECT_TRUE(ran);
    // Joining starts the queued thread, so each round ends with nothing pending.
    Thread::join(queued);
  }
  EXPECT_EQ(pool.pending_threads(), 0);
}

TEST_F(PoolTest, JoinStartsAPendingThreadAtOnce) {
  pool.set_policy(Limited{1, std::nullopt});
  Gate gate;
  auto a = pool.create([&] { gate.wait(); });
  std::atomic<bool> b_ran{false};
  auto b = pool.create([&] { b_ran = true; });
  ASSERT_TRUE(b.is_pending());
  // join starts the pending b at once, beyond the limit, and waits for it.
  Thread::join(b);
  EXPECT_TRUE(b_ran);
  EXPECT_EQ(pool.pending_threads(), 0);
  EXPECT_EQ(pool.running_threads(), 1);
  gate.open();
  Thread::join(a);
}

TEST_F(PoolTest, KilledPendingThreadNeverStartsNotEvenAtItsDeadline) {
  pool.set_policy(Limited{1, std::nullopt});
  Gate gate;
  auto a = pool.create([&] { gate.wait(); });
  std::atomic<bool> b_ran{false};
  auto b = pool.create(Within{2.0}, [&] { b_ran = true; });
  ASSERT_TRUE(b.is_pending());
  // Killing a pending thread takes it out of the queue.
  Thread::kill(b);
  EXPECT_EQ(pool.pending_threads(), 0);
  Thread::kill(b);  // already out: nothing more happens
  EXPECT_EQ(pool.pending_threads(), 0);

  t.pass(103);  // b's timer entry at 102 came due and ran
  EXPECT_EQ(pool.running_threads(), 1);
  gate.open();
  Thread::join(a);
  Thread::join(b);  // discarded: returns at once
  EXPECT_FALSE(b_ran);
  EXPECT_EQ(pool.running_threads(), 0);
}

TEST_F(PoolTest, KillOfAStartedThreadIsRefused) {
  Gate gate;
  auto a = pool.create([&] { gate.wait(); });
  // a started before the limit was set; limit zero keeps b pending until join starts it.
  pool.set_policy(Limited{0, std::nullopt});
  auto b = pool.create([] {});
  Thread::join(b);  // started by join: now a started pending thread
  // kill refuses both a normally started thread and one started by join, with the same message.
  for (const auto* h : {&a, &b}) {
    try {
      Thread::kill(*h);
      ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Thread.kill: not implemented");
    }
  }
  gate.open();
  Thread::join(a);
}

TEST_F(PoolTest, SetPolicyUnlimitedStartsEveryPendingThread) {
  pool.set_policy(Limited{1, std::nullopt});
  Gate gate;
  auto a = pool.create([&] { gate.wait(); });
  auto b = pool.create([&] { gate.wait(); });
  auto c = pool.create([&] { gate.wait(); });
  EXPECT_EQ(pool.pending_threads(), 2);
  pool.set_policy(Unlimited{});
  EXPECT_EQ(pool.pending_threads(), 0);
  EXPECT_EQ(pool.running_threads(), 3);
  gate.open();
  for (const auto* h : {&a, &b, &c}) Thread::join(*h);
}

TEST_F(PoolTest, StarvationGuardStartsTheWatchedThreadAfterTwoBlockedAttempts) {
  pool.set_policy(Limited{1, std::nullopt});
  Gate gate;
  std::vector<Thread::Handle> hs;
  for (int i = 0; i < 4; ++i) hs.push_back(pool.create([&] { gate.wait(); }));
  // c's creation found b blocked and began to watch it; d's creation found
  // nothing ahead of b started since, so b started beyond the limit.
  EXPECT_EQ(pool.running_threads(), 2);
  EXPECT_EQ(pool.pending_threads(), 2);
  gate.open();
  for (const auto& h : hs) Thread::join(h);
  EXPECT_EQ(pool.running_threads(), 0);
  EXPECT_EQ(pool.pending_threads(), 0);
}

TEST_F(PoolTest, CustomPolicyDecidesAtCreationAndWhenPendingsAreRun) {
  std::atomic<bool> allow{false};
  auto decide = [&]() -> Thread::Start_delay {
    if (allow) return Now{};
    return No_deadline{};
  };
  pool.set_policy(Custom{decide});
  auto a = pool.create([] {});
  EXPECT_TRUE(a.is_pending());
  allow = true;
  // Setting the policy again reruns the decision for pending threads; it now returns Now, so a
  // starts.
  pool.set_policy(Custom{decide});
  EXPECT_EQ(pool.pending_threads(), 0);
  auto b = pool.create([] {});
  EXPECT_FALSE(b.is_pending());
  Thread::join(a);
  Thread::join(b);
}

TEST_F(PoolTest, FailingThreadEndsOnlyItself) {
  // The exception ends only this thread; join returns normally and the running count drops to
  // zero.
  auto a = pool.create([] { throw std::runtime_error("pool thread failure"); });
  Thread::join(a);
  EXPECT_EQ(pool.running_threads(), 0);
}

TEST_F(PoolTest, JoiningItselfIsRefused) {
  std::promise<bool> refused;
  auto a = pool.create([&] {
    try {
      // A thread joining its own handle gets invalid_argument instead of waiting for ever.
      Thread::join(Thread::self());
      refused.set_value(false);
    } catch (const std::invalid_argument&) {
      refused.set_value(true);
    }
  });
  EXPECT_TRUE(refused.get_future().get());
  Thread::join(a);
}

// --- the process-wide pool ------------------------------------------------------

TEST(GlobalPool, UnlimitedByDefaultAndThreadNumbers) {
  std::promise<int> inner;
  // Thread::create uses the process-wide pool, unlimited by default, so the thread starts at once.
  auto h = Thread::create([&] { inner.set_value(Thread::id(Thread::self())); });
  EXPECT_FALSE(h.is_pending());
  int n = inner.get_future().get();
  EXPECT_EQ(Thread::id(h), n);
  EXPECT_GT(n, 0);
  Thread::join(h);
  EXPECT_EQ(Thread::id(Thread::self()), 0);  // the main thread
  // The main thread cannot join itself either.
  EXPECT_THROW(Thread::join(Thread::self()), std::invalid_argument);
  EXPECT_EQ(Thread::running_threads(), 0);
  EXPECT_EQ(Thread::pending_threads(), 0);
}

}  // namespace
