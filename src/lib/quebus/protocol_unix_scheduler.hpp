// Named callbacks at whole-second deadlines, run on one background thread. The blocking quebus
// client arms its call time-outs here.
//
// Deadlines are whole seconds: an item due at second s runs once the current time rounded up to
// a whole second has reached s, so `Delta` n runs between n - 1 and n seconds after scheduling.
// Time is kept on the monotonic clock: the scheduler's time is the monotonic clock shifted by
// the wall-clock offset measured when the scheduler was made, so a step of the wall clock
// neither delays nor hastens a pending deadline. An `Absolute` deadline is converted with the
// offset between the two clocks at scheduling time. Handles carry the scheduler's second, which
// is the wall-clock second as long as the wall clock has not been stepped.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "rpc/rpc.hpp"

namespace Quebus_unix::Protocol_unix_scheduler {

// ---------------------------------------------------------------------------------------------
// Data

// A deadline: a second since the epoch, or a number of seconds from now.
struct Absolute {
  int64_t second = 0;
  bool operator==(const Absolute&) const = default;
};
struct Delta {
  int seconds = 0;
  bool operator==(const Delta&) const = default;
};
using time = std::variant<Absolute, Delta>;

// What one_shot gives and cancel takes: the due second and the item's id.
struct t {
  int64_t second = 0;
  int id = 0;
  bool operator==(const t&) const = default;
};

// One entry of a dump: seconds until due (from the current rounded-up second) and the name.
struct u {
  int64_t time = 0;
  std::string thing;
  bool operator==(const u&) const = default;
};
using dump = std::vector<u>;

// RPC forms. time: ["Absolute", x] / ["Delta", n] (tag read in any case); t: [second, id];
// u: {"time": .., "thing": ..} (keys in any case, the last duplicate wins); dump: [u...].
// Readers throw Rpc::Failure.
Rpc::Value rpc_of_time(const time& x);
time time_of_rpc(const Rpc::Value& v);
Rpc::Value rpc_of_t(const t& h);
t t_of_rpc(const Rpc::Value& v);
Rpc::Value rpc_of_u(const u& e);
u u_of_rpc(const Rpc::Value& v);
Rpc::Value rpc_of_dump(const dump& d);
dump dump_of_rpc(const Rpc::Value& v);

// The current wall-clock time in seconds since the epoch, rounded up to a whole second.
int64_t now();

// ---------------------------------------------------------------------------------------------
// Delay: a sleep another thread can cut short.

class Delay {
 public:
  // Sleeps for `seconds` (on the monotonic clock). True when the whole time passed; false when
  // the wait was cut short by signal(), or at once when a signal came while no wait was in
  // progress (that signal is then used up). Zero or less returns at once.
  bool wait(double seconds);
  // Cuts the current wait short, or the next one when no wait is in progress.
  void signal();
  // Whether a wait is in progress.
  bool waiting() const;

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool waiting_ = false;
  bool signalled_ = false;
};

// Runs f holding m and gives its result; m is released on every path.
template <class M, class F>
decltype(auto) execute(M& m, F&& f) {
  std::lock_guard<M> guard(m);
  return std::forward<F>(f)();
}

// ---------------------------------------------------------------------------------------------
// The scheduler

// Where the scheduler reads the time: nanoseconds since the epoch and on the monotonic clock.
// Both must be safe to call from any thread.
struct Clock {
  std::function<int64_t()> wall_ns;
  std::function<int64_t()> monotonic_ns;
  static Clock system();
};

class Scheduler {
 public:
  explicit Scheduler(Clock clock = Clock::system());
  // Stops and joins the thread when it was started.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // The scheduler's current time rounded up to a whole second.
  int64_t current_second() const;

  // Schedules the callback and wakes the thread. Items due the same second run in the order
  // they were scheduled.
  t one_shot(time when, std::string name, std::function<void()> callback);
  // Unschedules; nothing happens when the item has run already or was never issued.
  void cancel(t handle);
  // Runs every due callback (latest second first; within a second in scheduling order) outside
  // the lock, so a callback may schedule or cancel. A failing callback is logged and the next
  // one runs. True when at least one item was due.
  bool process_expired();
  // Starts the thread, once; later calls do nothing. Thread-safe.
  void start();
  // Wakes the thread so it looks at the schedule again.
  void wake();
  // Everything scheduled: latest second first, within a second the most recent first.
  dump make() const;

 private:
  struct item {
    int id;
    std::string name;
    std::function<void()> callback;
  };

  void main_loop();

  Clock clock_;
  int64_t offset_ns_;  // wall minus monotonic, when the scheduler was made
  mutable std::mutex m_;
  std::map<int64_t, std::vector<item>> schedule_;  // each second's items in scheduling order
  int next_id_ = 0;
  bool stopping_ = false;
  Delay delay_;
  std::once_flag started_;
  std::thread thread_;
};

// The process-wide scheduler (made on first use, never destroyed) and its operations.
Scheduler& scheduler();
t one_shot(time when, std::string name, std::function<void()> callback);
void cancel(t handle);
bool process_expired();
void start();
dump make();

}  // namespace Quebus_unix::Protocol_unix_scheduler
