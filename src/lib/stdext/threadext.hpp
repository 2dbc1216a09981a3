// Thread utilities: running a function under a mutex, a timer that runs
// callbacks in new threads at given wall-clock times, and the process-wide
// thread pool whose start policy decides when a new thread may start.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace Threadext {

namespace Mutex {
// Runs f with m held; m is released whether f returns or fails. Returns f's
// result or passes its failure on.
template <class M, class F>
decltype(auto) execute(M& m, F&& f) {
  std::lock_guard<M> guard(m);
  return std::forward<F>(f)();
}
}  // namespace Mutex

// A source of wall-clock time, in seconds since the epoch.
using Clock = std::function<double()>;
double wall_clock();

// ---------------------------------------------------------------------------
// Timer: one watcher thread per timer while it has entries. The watcher sleeps
// on a private pipe until the first entry is due (in whole seconds of the
// clock: an entry at t runs once floor(now) >= t) or until a registration
// wakes it; each due callback runs in a new thread.

class Timer : public std::enable_shared_from_this<Timer> {
 public:
  using Callback = std::function<void()>;
  // Starts a due callback; the default runs it in a new detached thread.
  using Spawn = std::function<void(Callback)>;

  static std::shared_ptr<Timer> create(Clock clock = wall_clock, Spawn spawn = spawn_thread);
  // The process-wide timer the pool registers its timed pending threads on.
  static const std::shared_ptr<Timer>& default_timer();

  // Adds (time, callback); among equal times the latest registered runs first.
  // Wakes the running watcher, or starts one.
  void register_callback(double time, Callback callback);

  // Runs callback in a new detached thread; a failure of the callback ends
  // that thread only and is written to standard error.
  static void spawn_thread(Callback callback);

  struct Private;
  Timer(const Private&, Clock clock, Spawn spawn);
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer();

 private:
  void watch();

  const Clock clock_;
  const Spawn spawn_;
  std::mutex lock_;
  std::vector<std::pair<double, Callback>> entries_;  // sorted by time
  std::optional<std::pair<int, int>> wakeup_;         // (read end, write end) while a watcher runs
};

// ---------------------------------------------------------------------------
// The thread pool. Every thread it creates either starts at once (Running) or
// waits as pending until the policy allows it, its start deadline comes, or
// somebody joins it.

namespace Thread {

// When a new thread may start.
struct Now {};          // at once, whatever the policy
struct No_deadline {};  // when the policy allows
struct Within {         // when the policy allows, at the latest after `seconds`
  double seconds;
};
using Start_delay = std::variant<Now, No_deadline, Within>;

// The pool's start policy.
struct Unlimited {};  // every thread starts at once
struct Limited {      // at most max_running at once; a waiting thread waits at most max_wait
  int max_running;
  std::optional<double> max_wait;
};
struct Custom {  // decide() says how long a thread may wait; runs under the pool lock
  std::function<Start_delay()> decide;
};
using Policy = std::variant<Unlimited, Limited, Custom>;

namespace detail {
struct Pool_state;
struct Thread_state;
struct Pending_record;
}  // namespace detail

// A thread of the pool: started at creation (Running) or queued at creation
// (Pending; it may have started since).
class Handle {
 public:
  bool is_pending() const noexcept { return pending_ != nullptr; }

 private:
  friend class Pool;
  friend Handle self();
  friend int id(const Handle&);
  friend void join(const Handle&);
  friend void kill(const Handle&);
  std::shared_ptr<detail::Pool_state> pool_;
  std::shared_ptr<detail::Thread_state> running_;
  std::shared_ptr<detail::Pending_record> pending_;
};

// A pool with its own policy and counts. Programs use the process-wide one
// (Pool::global(), reached through the functions below); a pool of its own
// with a given clock and timer serves tests.
class Pool {
 public:
  explicit Pool(Clock clock = wall_clock, std::shared_ptr<Timer> timer = nullptr /* the default timer */);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  Handle create(Start_delay delay, std::function<void()> f);
  Handle create(std::function<void()> f) { return create(No_deadline{}, std::move(f)); }
  // Sets the policy, then starts whatever it now allows.
  void set_policy(Policy policy);
  int running_threads() const;
  int pending_threads() const;
  // The pool lock (a Custom decision function runs with it held).
  std::mutex& lock() const;

  static Pool& global();

 private:
  std::shared_ptr<detail::Pool_state> state_;
};

// The process-wide pool. A failure of f ends its own thread only and is
// written to standard error; f's result is discarded.
Handle create(std::function<void()> f);
Handle create(Start_delay delay, std::function<void()> f);
// The calling thread, as a Running handle.
Handle self();
// Running: the thread's number (the one log lines carry); Pending: the
// negated pending id.
int id(const Handle& h);
// Waits for the thread; a pending thread not started yet starts at once,
// whatever the policy. A thread taken out by kill is never started: join
// returns at once. Joining the calling thread, or a thread not made by a
// pool, fails with std::invalid_argument.
void join(const Handle& h);
// Takes a pending thread that has not started out of the pool for good.
// A started thread: std::invalid_argument "Thread.kill: not implemented".
void kill(const Handle& h);
void set_policy(Policy policy);
int running_threads();
int pending_threads();
std::mutex& lock();

}  // namespace Thread

}  // namespace Threadext
