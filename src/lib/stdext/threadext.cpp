/*
 * Implements the timer and the thread pool declared in the header. A Timer keeps its entries
 * sorted under lock_, and while any exist one detached watcher thread, which holds the timer
 * alive, sleeps on a non-blocking pipe. A registration writes a byte to that pipe to wake the
 * watcher, and the watcher hands due callbacks to spawn_ after releasing the lock. The pool keeps
 * all its state in a shared Pool_state guarded by one mutex. create either launches a thread at
 * once or files a Pending_record ordered by start deadline, with a timer callback that starts it
 * at the deadline; every pool thread, on finishing, decrements the running count and calls
 * run_pendings, so ending threads drive the start of queued ones.
 */
#include "stdext/threadext.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <limits>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "stdext/thread_id.hpp"

namespace Threadext {

namespace {

// Failures that end a thread of their own have nobody to report to; they go to
// standard error so that they are never lost without a trace.
void report_failure(const char* where, std::exception_ptr e) noexcept {
  // Rethrowing is the only way to reach the stored exception's message: an std::exception prints
  // its what(), anything else a fixed text.
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "%s: %s\n", where, ex.what());
  } catch (...) {
    std::fprintf(stderr, "%s: unknown exception\n", where);
  }
}

// The timer and the pool both compare deadlines against floor(now), so an entry at 100 becomes due
// once the clock reads 100.0 (for example at 100.7, but not at 99.9).
double whole_seconds(const Clock& clock) { return std::floor(clock()); }

}  // namespace

double wall_clock() {
  using namespace std::chrono;
  // Seconds since the system clock's epoch as a double, with the fractional part kept.
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------
// Timer

struct Timer::Private {};

// Private is only declared in the header and defined here, so outside code cannot build the tag
// and must go through create().
Timer::Timer(const Private&, Clock clock, Spawn spawn) : clock_(std::move(clock)), spawn_(std::move(spawn)) {}

Timer::~Timer() {
  // A watcher holds the timer alive, so no pipe is left here; close it anyway
  // should that ever change.
  if (wakeup_) {
    ::close(wakeup_->first);
    ::close(wakeup_->second);
  }
}

// An empty clock or spawn function falls back to wall_clock or spawn_thread.
std::shared_ptr<Timer> Timer::create(Clock clock, Spawn spawn) {
  return std::make_shared<Timer>(Private{}, clock ? std::move(clock) : Clock(wall_clock),
                                 spawn ? std::move(spawn) : Spawn(spawn_thread));
}

const std::shared_ptr<Timer>& Timer::default_timer() {
  // Function-local static: built on first call with thread-safe initialisation, then kept until
  // exit.
  static const std::shared_ptr<Timer> timer = create();
  return timer;
}

void Timer::spawn_thread(Callback callback) {
  // The callback is moved into the thread; an exception escaping it is reported instead of
  // reaching std::terminate.
  std::thread([callback = std::move(callback)] {
    try {
      callback();
    } catch (...) {
      report_failure("Threadext.Timer: callback failed", std::current_exception());
    }
  }).detach();
}

void Timer::register_callback(double time, Callback callback) {
  std::lock_guard<std::mutex> guard(lock_);
  // Before the first entry of an equal time: the latest registered runs first.
  auto pos = std::lower_bound(entries_.begin(), entries_.end(), time,
                              [](const auto& entry, double t) { return entry.first < t; });
  // emplace returns the new element's position, which is kept so each failure path below removes
  // exactly this entry.
  pos = entries_.emplace(pos, time, std::move(callback));
  // wakeup_ is set from just before a watcher starts until that watcher ends; one byte makes its
  // poll return so it recomputes the earliest due time.
  if (wakeup_) {
    char x = 'X';
    // A full pipe already holds a wake-up; nothing else can go wrong here.
    [[maybe_unused]] ssize_t n = ::write(wakeup_->second, &x, 1);
    return;
  }
  // No watcher is running: the pipe is made first so that watch() finds it, and its non-blocking
  // ends let the watcher drain it and writers never wait.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    int err = errno;
    // On failure the entry is removed, so the timer is left as it was and the caller sees the
    // error.
    entries_.erase(pos);
    throw std::system_error(err, std::generic_category(), "Threadext.Timer: pipe");
  }
  wakeup_.emplace(fds[0], fds[1]);
  try {
    // The watcher owns a shared_ptr to the timer, so the timer outlives it. The watcher's first
    // step takes lock_, so it waits until this call returns.
    std::thread([self = shared_from_this()] { self->watch(); }).detach();
  } catch (...) {
    ::close(fds[0]);
    ::close(fds[1]);
    // Everything is undone, so the next registration tries again to start a watcher.
    wakeup_.reset();
    entries_.erase(pos);
    throw;
  }
}

void Timer::watch() {
  int rd;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!wakeup_) return;  // cannot happen: the pipe is made before the watcher
    // The read end is copied out; it stays open until this watcher itself closes it below.
    rd = wakeup_->first;
  }
  for (;;) {
    char drain[64];
    // Drains every queued wake-up; with O_NONBLOCK the read returns -1 once the pipe is empty
    // instead of blocking.
    while (::read(rd, drain, sizeof drain) > 0) {
    }

    std::vector<Callback> due;
    std::optional<double> next;
    {
      std::lock_guard<std::mutex> guard(lock_);
      double now = whole_seconds(clock_);
      // Entries are sorted, so the due ones form a prefix: with now 100, entries at 99, 100 and
      // 101 split before 101, and the first two run.
      auto split = std::find_if(entries_.begin(), entries_.end(), [now](const auto& e) { return e.first > now; });
      for (auto it = entries_.begin(); it != split; ++it) due.push_back(std::move(it->second));
      entries_.erase(entries_.begin(), split);
      // With no entries left the watcher closes the pipe and clears wakeup_ under the lock, so the
      // next registration starts a new watcher rather than writing to a closed pipe.
      if (entries_.empty()) {
        ::close(wakeup_->second);
        ::close(wakeup_->first);
        wakeup_.reset();
      } else {
        next = entries_.front().first;
      }
    }
    // Callbacks start after the lock is released, so a callback may register again without
    // deadlock; a failed spawn is reported and the others still start.
    for (auto& callback : due) {
      try {
        spawn_(std::move(callback));
      } catch (...) {
        report_failure("Threadext.Timer: cannot start a callback", std::current_exception());
      }
    }
    if (!next) return;

    // The clock is read again because spawning took time.
    double now = whole_seconds(clock_);
    if (*next > now) {
      // Milliseconds are rounded up so that poll never wakes before the entry's second (next 101,
      // now 100 gives 1000 ms). Far deadlines are clamped to INT_MAX, and the loop simply waits
      // again.
      double ms = std::ceil((*next - now) * 1000.0);
      int timeout = ms >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
      pollfd p{rd, POLLIN, 0};
      ::poll(&p, 1, timeout);  // EINTR or a time-out: re-examine the entries either way
    }
  }
}

// ---------------------------------------------------------------------------
// Pool

namespace Thread {
namespace detail {

// The start time of records that wait only for the policy, and the sentinel's key; it sorts after
// every finite deadline.
constexpr double no_deadline = std::numeric_limits<double>::max();

// Shared by a pool thread and every handle to it; m and cv let other threads wait until the number
// is set and until the body has ended.
struct Thread_state {
  std::mutex m;
  std::condition_variable cv;
  int number = -1;  // set by the thread itself when it starts
  bool finished = false;
  // False only for the states self() makes for threads no pool started; join rejects those.
  bool pool_thread = true;

  int wait_number() {
    std::unique_lock<std::mutex> lk(m);
    // Blocks until body() has stored the number, so id() on a freshly created handle waits for the
    // thread to begin.
    cv.wait(lk, [this] { return number >= 0; });
    return number;
  }
  void wait_finished() {
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [this] { return finished; });
  }
};

// One queued thread, shared by the pending set, its handle and its timer callback. thread is set
// when it starts, and killed is set when kill removes it.
struct Pending_record {
  double start_by;
  int pending_id;
  std::function<void()> f;               // dropped once the thread is made
  std::shared_ptr<Thread_state> thread;  // made at most once
  bool killed = false;
};

struct Record_order {
  // Orders by deadline, then by creation id, so among equal deadlines the earlier created starts
  // first. The pointer comparison only separates distinct records with equal keys, so that both
  // stay in the set.
  bool operator()(const std::shared_ptr<Pending_record>& a, const std::shared_ptr<Pending_record>& b) const {
    if (a->start_by != b->start_by) return a->start_by < b->start_by;
    if (a->pending_id != b->pending_id) return a->pending_id < b->pending_id;
    return std::less<const Pending_record*>()(a.get(), b.get());
  }
};

// The state of the pool thread running this code, set at the start of body() and read by self()
// and join().
thread_local std::shared_ptr<Thread_state> current_thread;

// Every field is guarded by `lock`.
struct Pool_state : std::enable_shared_from_this<Pool_state> {
  Pool_state(Clock c, std::shared_ptr<Timer> t) : clock(std::move(c)), timer(std::move(t)) {}

  Clock clock;
  std::shared_ptr<Timer> timer;
  mutable std::mutex lock;
  int running = 0;
  std::set<std::shared_ptr<Pending_record>, Record_order> pending;
  Policy policy = Unlimited{};
  int id_counter = 0;
  // Marks that no record is watched. Its id 0 is never issued and it is never inserted, so it is
  // never found present in the set.
  const std::shared_ptr<Pending_record> sentinel =
      std::make_shared<Pending_record>(Pending_record{no_deadline, 0, [] {}, nullptr, false});
  std::shared_ptr<Pending_record> watched = sentinel;
  // The number of records that were ahead of the watched one at the last blocked attempt. Starting
  // at INT_MAX means the first blocked attempt never forces a start.
  std::size_t last_count = static_cast<std::size_t>(INT_MAX);

  int next_pending_id() {
    // Ids stay positive, so no record ever ties with the sentinel (id 0).
    id_counter = id_counter == INT_MAX ? 1 : id_counter + 1;
    return id_counter;
  }

  // Starts a platform thread running f, then the epilogue. Under the lock.
  std::shared_ptr<Thread_state> launch(const std::function<void()>& f) {
    auto st = std::make_shared<Thread_state>();
    // The thread owns shared_ptrs to the pool state and to its own state, so both outlive every
    // handle. If std::thread throws, running is not incremented and the exception reaches the
    // caller.
    std::thread([self = shared_from_this(), st, f] { self->body(st, f); }).detach();
    ++running;
    return st;
  }

  void body(const std::shared_ptr<Thread_state>& st, const std::function<void()>& f) {
    {
      std::lock_guard<std::mutex> lk(st->m);
      // The number is stored under st->m before notifying, so wait_number cannot miss it.
      st->number = Thread_id::self();
    }
    st->cv.notify_all();
    current_thread = st;
    try {
      f();
    } catch (...) {
      report_failure("Threadext.Thread: thread ended by an exception", std::current_exception());
    }
    try {
      // Under the pool lock, the thread stops counting as running and at once offers its slot to
      // the queue.
      std::lock_guard<std::mutex> guard(lock);
      --running;
      run_pendings();
    } catch (...) {
      report_failure("Threadext.Thread: cannot start a pending thread", std::current_exception());
    }
    {
      std::lock_guard<std::mutex> lk(st->m);
      // finished is set only after the slot has been passed on, so a join returns after this
      // thread's pool work is done.
      st->finished = true;
    }
    st->cv.notify_all();
  }

  // Under the lock. A record out of the pending set without a thread was
  // killed: it never starts.
  void run_thread(const std::shared_ptr<Pending_record>& rec) {
    // Called by run_pendings, join-free paths and the timer callback at the deadline. A record
    // that already started is only dropped from the set; a killed one (out of the set, no thread)
    // is left alone.
    auto it = pending.find(rec);
    if (rec->thread) {
      if (it != pending.end()) pending.erase(it);
      return;
    }
    if (it == pending.end()) return;
    // launch runs before erase, so if it throws, the record is still pending and f is still held.
    rec->thread = launch(rec->f);  // a failure leaves the record pending
    pending.erase(it);
    // f is dropped once started, because the thread holds its own copy.
    rec->f = nullptr;
  }

  bool allowed(double now, const Pending_record& earliest) {
    // Limited lets the earliest record start once its deadline has passed, even above max_running;
    // otherwise it allows a start only while a slot is free. Custom asks decide() every time, and
    // only Now allows a start.
    return std::visit(
        [&](auto& p) -> bool {
          using P = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<P, Unlimited>) {
            return true;
          } else if constexpr (std::is_same_v<P, Limited>) {
            return now >= earliest.start_by || running < p.max_running;
          } else {
            return std::holds_alternative<Now>(p.decide());
          }
        },
        policy);
  }

  // Under the lock: starts what the policy allows; when it blocks, the
  // starvation guard starts the watched thread if nothing ahead of it
  // started since the last blocked attempt.
  void run_pendings() {
    for (;;) {
      if (pending.empty()) return;
      double now = whole_seconds(clock);
      auto earliest = *pending.begin();
      if (allowed(now, *earliest)) {
        run_thread(earliest);
        continue;
      }
      // Starvation guard: before counts the records ahead of the watched one. If 2 were ahead last
      // time and 2 or more still are, nothing ahead started, so the watched record starts out of
      // turn and the watch moves to the record after it. If only 1 is ahead, it waits and 1 is
      // remembered. A watched record gone from the set also passes the watch on.
      auto it = pending.lower_bound(watched);
      std::size_t before = static_cast<std::size_t>(std::distance(pending.begin(), it));
      bool present = it != pending.end() && *it == watched;
      auto after = present ? std::next(it) : it;
      std::shared_ptr<Pending_record> next_watched = after == pending.end() ? sentinel : *after;
      bool started = false;
      if (present && before >= last_count) {
        run_thread(watched);
        started = true;
      }
      if (!present || started) watched = next_watched;
      last_count = before;
      // A blocked attempt starts at most one record; the next finished thread, deadline, create or
      // set_policy tries again.
      return;
    }
  }

  double adjust(double d) {
    // Turns the requested wait d (seconds, or no_deadline) into the wait used, where 0 means start
    // now. Limited starts at once only with a free slot and an empty queue, so queued threads are
    // not overtaken, and caps d at max_wait: Within{30} with max_wait 10 waits at most 10. For
    // Custom, Within caps d and No_deadline keeps it.
    return std::visit(
        [&](auto& p) -> double {
          using P = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<P, Unlimited>) {
            return 0;
          } else if constexpr (std::is_same_v<P, Limited>) {
            if (running < p.max_running && pending.empty()) return 0;
            return p.max_wait ? std::min(*p.max_wait, d) : d;
          } else {
            Start_delay r = p.decide();
            if (std::holds_alternative<Now>(r)) return 0;
            if (auto* w = std::get_if<Within>(&r)) return std::min(w->seconds, d);
            return d;
          }
        },
        policy);
  }
};

}  // namespace detail

// An empty clock or a null timer falls back to wall_clock and the process-wide timer.
Pool::Pool(Clock clock, std::shared_ptr<Timer> timer)
    : state_(std::make_shared<detail::Pool_state>(clock ? std::move(clock) : Clock(wall_clock),
                                                  timer ? std::move(timer) : Timer::default_timer())) {}

Pool& Pool::global() {
  static Pool pool;
  return pool;
}

Handle Pool::create(Start_delay delay, std::function<void()> f) {
  auto& s = *state_;
  std::lock_guard<std::mutex> guard(s.lock);
  // Queued records get a chance to start first, so a new thread does not overtake ones the policy
  // now allows.
  s.run_pendings();
  double d = std::visit(
      [](auto& v) -> double {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Now>) return 0;
        if constexpr (std::is_same_v<V, No_deadline>) return detail::no_deadline;
        if constexpr (std::is_same_v<V, Within>) return v.seconds;
      },
      delay);
  // Now bypasses the policy entirely; any other delay is reshaped by it.
  if (d != 0) d = s.adjust(d);

  Handle h;
  h.pool_ = state_;
  if (d <= 0) {
    h.running_ = s.launch(f);
    return h;
  }
  // The deadline is whole clock seconds plus d: now 100.6 and d 2.5 give 102.5, which the timer
  // and allowed() treat as due once floor(now) reaches 103.
  double start_by = d >= detail::no_deadline ? detail::no_deadline : whole_seconds(s.clock) + d;
  auto rec = std::make_shared<detail::Pending_record>(
      detail::Pending_record{start_by, s.next_pending_id(), std::move(f), nullptr, false});
  s.pending.insert(rec);
  // Only finite deadlines get a timer callback; no_deadline records wait for the policy, a join or
  // the starvation guard.
  if (start_by != detail::no_deadline) {
    try {
      // The callback holds the pool only weakly, so a timer entry does not keep a dropped pool
      // alive. It holds the record, and run_thread ignores that record if it already started or
      // was killed.
      s.timer->register_callback(start_by, [weak = std::weak_ptr<detail::Pool_state>(state_), rec] {
        auto pool = weak.lock();
        if (!pool) return;
        std::lock_guard<std::mutex> g(pool->lock);
        pool->run_thread(rec);
      });
    } catch (...) {
      // Registration failed, so the record is withdrawn and the error passed on.
      s.pending.erase(rec);
      throw;
    }
  }
  h.pending_ = std::move(rec);
  return h;
}

void Pool::set_policy(Policy policy) {
  std::lock_guard<std::mutex> guard(state_->lock);
  state_->policy = std::move(policy);
  // Records the new policy permits start right away instead of waiting for the next thread to end.
  state_->run_pendings();
}

int Pool::running_threads() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return state_->running;
}

int Pool::pending_threads() const {
  std::lock_guard<std::mutex> guard(state_->lock);
  return static_cast<int>(state_->pending.size());
}

// Holding this mutex blocks every create, count, start and thread epilogue of this pool.
std::mutex& Pool::lock() const { return state_->lock; }

// The free functions forward to the process-wide pool.
Handle create(std::function<void()> f) { return Pool::global().create(std::move(f)); }
Handle create(Start_delay delay, std::function<void()> f) { return Pool::global().create(delay, std::move(f)); }
void set_policy(Policy policy) { Pool::global().set_policy(std::move(policy)); }
int running_threads() { return Pool::global().running_threads(); }
int pending_threads() { return Pool::global().pending_threads(); }
std::mutex& lock() { return Pool::global().lock(); }

Handle self() {
  Handle h;
  // A thread a pool started shares its existing state. Any other thread gets a new state with its
  // number already set and pool_thread false, which join rejects.
  if (detail::current_thread) {
    h.running_ = detail::current_thread;
  } else {
    auto st = std::make_shared<detail::Thread_state>();
    st->number = Thread_id::self();
    st->pool_thread = false;
    h.running_ = std::move(st);
  }
  return h;
}

int id(const Handle& h) {
  // A pending handle reports the negated record id even after its thread has started, so pending
  // id 5 gives -5. A running handle waits for its number.
  if (h.pending_) return -h.pending_->pending_id;
  return h.running_->wait_number();
}

void join(const Handle& h) {
  std::shared_ptr<detail::Thread_state> st = h.running_;
  // A pending record that has not started is started here under the pool lock, bypassing the
  // policy and counting as running; a killed one returns at once.
  if (h.pending_) {
    std::lock_guard<std::mutex> guard(h.pool_->lock);
    if (!h.pending_->thread) {
      if (h.pending_->killed) return;
      h.pending_->thread = h.pool_->launch(h.pending_->f);
      h.pool_->pending.erase(h.pending_);
      h.pending_->f = nullptr;
    }
    st = h.pending_->thread;
  }
  if (!st->pool_thread) throw std::invalid_argument("Thread.join: not a pool thread");
  if (st == detail::current_thread) throw std::invalid_argument("Thread.join: a thread cannot join itself");
  // The wait happens outside the pool lock, because the joined thread needs that lock in its
  // epilogue before it sets finished.
  st->wait_finished();
}

void kill(const Handle& h) {
  if (!h.pending_) throw std::invalid_argument("Thread.kill: not implemented");
  std::lock_guard<std::mutex> guard(h.pool_->lock);
  if (h.pending_->thread) throw std::invalid_argument("Thread.kill: not implemented");
  // Once it is out of the set and flagged killed, run_pendings, the timer callback and join never
  // start it; f is released.
  h.pool_->pending.erase(h.pending_);
  h.pending_->killed = true;
  h.pending_->f = nullptr;
}

}  // namespace Thread

}  // namespace Threadext
