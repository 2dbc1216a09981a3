// The timer scheduler: deadlines on an injected clock (no waiting), the Delay, the thread.
#include "quebus/protocol_unix_scheduler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace S = Quebus_unix::Protocol_unix_scheduler;

namespace {

constexpr int64_t ns = 1'000'000'000;

// Wall and monotonic clocks the test moves by hand.
struct FakeClock {
  std::atomic<int64_t> wall;
  std::atomic<int64_t> mono{7'000 * ns};
  explicit FakeClock(double wall_s) : wall(static_cast<int64_t>(wall_s * ns)) {}
  S::Clock clock() {
    return S::Clock{[this] { return wall.load(); }, [this] { return mono.load(); }};
  }
  // Time passes on both clocks.
  void advance(double s) {
    wall += static_cast<int64_t>(s * ns);
    mono += static_cast<int64_t>(s * ns);
  }
  // The wall clock is set back or forward; no time passes.
  void step_wall(double s) { wall += static_cast<int64_t>(s * ns); }
};

struct Fixture {
  FakeClock clock{100.2};
  S::Scheduler sched{clock.clock()};
  std::vector<std::string> ran;
  S::t at(S::time when, const std::string& name) {
    return sched.one_shot(when, name, [this, name] { ran.push_back(name); });
  }
};

TEST(Scheduler, DueSecondRoundsTheCurrentTimeUp) {
  Fixture f;
  EXPECT_EQ(f.sched.current_second(), 101);
  EXPECT_EQ(f.at(S::Delta{5}, "a"), (S::t{106, 0}));
  EXPECT_EQ(f.at(S::Absolute{106}, "b"), (S::t{106, 1}));
  // Not before the rounded-up time reaches 106: at 105.0 exactly nothing runs.
  f.clock.advance(4.8);
  EXPECT_FALSE(f.sched.process_expired());
  f.clock.mono += 1;  // 105.000000001
  f.clock.wall += 1;
  EXPECT_TRUE(f.sched.process_expired());
  EXPECT_EQ(f.ran, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(f.sched.process_expired());
}

TEST(Scheduler, OrderWithinAndAcrossSeconds) {
  Fixture f;
  f.at(S::Delta{5}, "106-first");
  f.at(S::Delta{6}, "107-first");
  f.at(S::Delta{5}, "106-second");
  f.at(S::Absolute{107}, "107-second");
  f.at(S::Delta{9}, "110");
  f.clock.advance(6);  // 106.2: seconds 106 and 107 are due in one pass
  EXPECT_TRUE(f.sched.process_expired());
  EXPECT_EQ(f.ran, (std::vector<std::string>{"107-first", "107-second", "106-first", "106-second"}));
  f.clock.advance(3);
  EXPECT_TRUE(f.sched.process_expired());
  EXPECT_EQ(f.ran.back(), "110");
}

TEST(Scheduler, ZeroAndNegativeDeltasAreDueAtOnce) {
  Fixture f;
  f.at(S::Delta{0}, "zero");
  f.at(S::Delta{-3}, "negative");
  EXPECT_TRUE(f.sched.process_expired());
  EXPECT_EQ(f.ran, (std::vector<std::string>{"zero", "negative"}));
}

TEST(Scheduler, WallClockStepsDoNotMoveDeadlines) {
  Fixture f;
  f.at(S::Delta{5}, "delta");
  f.clock.step_wall(-1000);  // set back: the deadline must not move 1000 s away
  f.clock.advance(4.9);
  EXPECT_TRUE(f.sched.process_expired());
  EXPECT_EQ(f.ran, (std::vector<std::string>{"delta"}));

  // An absolute deadline is read on the wall clock as it is when scheduling.
  int64_t wall_now = S::Scheduler(f.clock.clock()).current_second();
  f.at(S::Absolute{wall_now + 2}, "absolute");
  f.clock.step_wall(+5000);  // set forward: the deadline must not come early
  EXPECT_FALSE(f.sched.process_expired());
  f.clock.advance(2);
  EXPECT_TRUE(f.sched.process_expired());
  EXPECT_EQ(f.ran.back(), "absolute");
}

TEST(Scheduler, CancelledItemsNeverRun) {
  Fixture f;
  S::t a = f.at(S::Delta{2}, "a");
  f.at(S::Delta{2}, "b");
  S::t c = f.at(S::Delta{3}, "c");
  f.sched.cancel(a);
  f.sched.cancel(a);                 // twice
  f.sched.cancel(S::t{102, 999});    // never issued
  f.sched.cancel(S::t{555, 0});      // wrong second: nothing
  EXPECT_EQ(f.sched.make(), (S::dump{{3, "c"}, {2, "b"}}));
  f.sched.cancel(c);
  f.clock.advance(10);
  EXPECT_TRUE(f.sched.process_expired());
  EXPECT_EQ(f.ran, (std::vector<std::string>{"b"}));
  f.sched.cancel(c);  // after its second: nothing
  EXPECT_TRUE(f.sched.make().empty());
}

TEST(Scheduler, AFailingCallbackDoesNotStopTheOthers) {
  Fixture f;
  f.sched.one_shot(S::Delta{1}, "boom", [] { throw std::runtime_error("boom"); });
  f.sched.one_shot(S::Delta{1}, "odd", [] { throw 42; });
  f.at(S::Delta{1}, "after");
  f.at(S::Delta{4}, "later");
  f.clock.advance(1);
  EXPECT_TRUE(f.sched.process_expired());
  EXPECT_EQ(f.ran, (std::vector<std::string>{"after"}));
  f.clock.advance(3);
  EXPECT_TRUE(f.sched.process_expired());
  EXPECT_EQ(f.ran, (std::vector<std::string>{"after", "later"}));
}

TEST(Scheduler, CallbacksMayScheduleAndCancel) {
  Fixture f;
  S::t victim = f.at(S::Delta{2}, "victim");
  f.sched.one_shot(S::Delta{1}, "first", [&] {
    f.sched.cancel(victim);
    f.at(S::Delta{0}, "child");
  });
  f.clock.advance(1);
  while (f.sched.process_expired()) {
  }
  f.clock.advance(5);
  f.sched.process_expired();
  EXPECT_EQ(f.ran, (std::vector<std::string>{"child"}));
}

TEST(Delay, SignalBeforeTheWaitCutsItShortAtOnce) {
  S::Delay d;
  d.signal();
  EXPECT_FALSE(d.wait(3600));
  // The signal is used up; a zero wait then passes.
  EXPECT_TRUE(d.wait(0));
  EXPECT_TRUE(d.wait(0.001));
}

TEST(Delay, SignalDuringTheWaitCutsItShort) {
  S::Delay d;
  auto waited = std::async(std::launch::async, [&] { return d.wait(3600); });
  while (!d.waiting()) std::this_thread::yield();
  d.signal();
  ASSERT_EQ(waited.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(waited.get());
  EXPECT_FALSE(d.waiting());
  // The signal was consumed by that wait.
  EXPECT_TRUE(d.wait(0));
}

TEST(Scheduler, TheThreadRunsDueItemsWhenWoken) {
  S::Scheduler sched;
  sched.start();
  sched.start();  // once
  std::promise<std::thread::id> ran;
  sched.one_shot(S::Delta{0}, "now", [&] { ran.set_value(std::this_thread::get_id()); });
  auto f = ran.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_NE(f.get(), std::this_thread::get_id());
  // An item far away keeps the thread waiting; destruction stops it all the same.
  sched.one_shot(S::Delta{3000}, "far", [] {});
}

TEST(Scheduler, RpcForms) {
  using V = Rpc::Value;
  EXPECT_EQ(S::rpc_of_time(S::Absolute{12}), V::Enum({V::String("Absolute"), V::Int(12)}));
  EXPECT_EQ(S::time_of_rpc(V::Enum({V::String("dELTA"), V::Int(-4)})), S::time(S::Delta{-4}));
  EXPECT_EQ(S::t_of_rpc(S::rpc_of_t({7, 3})), (S::t{7, 3}));
  EXPECT_EQ(S::dump_of_rpc(S::rpc_of_dump({{1, "rpc"}, {-2, "x"}})), (S::dump{{1, "rpc"}, {-2, "x"}}));
  // Keys in any case; the last duplicate wins; other keys ignored.
  EXPECT_EQ(S::u_of_rpc(V::Dict({{"TIME", V::Int(1)}, {"x", V::Null()}, {"thing", V::String("a")},
                                  {"Time", V::Int(2)}})),
            (S::u{2, "a"}));

  struct Case {
    std::function<void()> read;
    std::string text;
  };
  auto found = [](const std::string& prefix, const V& v) { return prefix + "'" + Rpc::to_string(v) + "'"; };
  const V later = V::Enum({V::String("Later"), V::Int(1)});
  const V one = V::Enum({V::Int(1)});
  std::vector<Case> cases = {
      {[&] { S::time_of_rpc(later); }, found("Unhandled pattern when unmarshalling variant type: found ", later)},
      {[&] { S::t_of_rpc(one); }, found("Expecting Rpc.Enum, but found ", one)},
      {[] { S::u_of_rpc(V::Dict({})); }, "Undefined field: Expecting 'thing'"},
      {[] { S::u_of_rpc(V::Dict({{"thing", V::String("a")}})); }, "Undefined field: Expecting 'time'"},
      {[] { S::u_of_rpc(V::Int(1)); }, found("Expecting Rpc.Dict, but found ", V::Int(1))},
      {[] { S::dump_of_rpc(V::Null()); }, found("Expecting Rpc.Enum, but found ", V::Null())},
  };
  for (const auto& c : cases) {
    try {
      c.read();
      ADD_FAILURE() << "no failure, expected " << c.text;
    } catch (const Rpc::Failure& e) {
      EXPECT_EQ(e.what(), c.text);
    }
  }
}

}  // namespace
