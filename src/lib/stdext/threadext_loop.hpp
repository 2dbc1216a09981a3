// Periodic loops run in pool threads under a key, parallel iteration over a
// sequence in pool threads, a one-shot delay another thread can cut short,
// and keep_alive.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "stdext/threadext.hpp"

namespace Threadext {

namespace detail {
// Sleeps for seconds (nothing for 0 or less), resuming after interruptions.
void sleep_seconds(double seconds);
// Logs the failure that ended a periodic loop.
void log_loop_failure(std::exception_ptr e) noexcept;
}  // namespace detail

// Runs bodies periodically, each in its own pool thread under a key: sleep
// pause() seconds, then, under the loop's own mutex, end when stopped, else
// run the body. A failing body (or pause) ends its loop only; the failure is
// logged. A key may have several loops; stop reaches the newest.
//
// The loop's binding is in the table from start until its thread has ended,
// so a stop or update right after start always reaches it. Instances may be
// destroyed while loops run: the loops keep the shared state alive.
template <class Key>
class Thread_loop {
 public:
  using Pause = std::function<double()>;

  explicit Thread_loop(Pause pause) : state_(std::make_shared<State>(std::move(pause))) {}

  // Starts a periodic loop of body under key; returns at once.
  void start(const Key& key, std::function<void()> body) {
    auto binding = std::make_shared<Binding>();
    {
      std::lock_guard<std::mutex> g(state_->lock);
      state_->table[key].push_back(binding);
    }
    Thread::Handle loop;
    try {
      loop = Thread::create([st = state_, binding, body = std::move(body)] { run_loop(*st, *binding, body); });
      Thread::create([st = state_, binding, key, loop] {
        Thread::join(loop);
        remove(*st, key, binding);
      });
    } catch (...) {
      Mutex::execute(binding->m, [&] { binding->stopped = true; });
      remove(*state_, key, binding);
      throw;
    }
  }

  // Stops the loop of the newest binding of key (nothing when there is
  // none). Waits for a body that is running; the body does not run again.
  void stop(const Key& key) {
    std::shared_ptr<Binding> newest;
    {
      std::lock_guard<std::mutex> g(state_->lock);
      auto it = state_->table.find(key);
      if (it == state_->table.end() || it->second.empty()) return;
      newest = it->second.back();
    }
    Mutex::execute(newest->m, [&] { newest->stopped = true; });
  }

  // stop key, then start key body.
  void update(const Key& key, std::function<void()> body) {
    stop(key);
    start(key, std::move(body));
  }

  // The number of loops under key whose threads have not ended yet.
  std::size_t active(const Key& key) const {
    std::lock_guard<std::mutex> g(state_->lock);
    auto it = state_->table.find(key);
    return it == state_->table.end() ? 0 : it->second.size();
  }

 private:
  struct Binding {
    std::mutex m;
    bool stopped = false;
  };
  struct State {
    explicit State(Pause p) : pause(std::move(p)) {}
    const Pause pause;
    mutable std::mutex lock;
    std::map<Key, std::vector<std::shared_ptr<Binding>>> table;  // newest last
  };

  static void run_loop(const State& st, Binding& b, const std::function<void()>& body) {
    try {
      for (;;) {
        detail::sleep_seconds(st.pause());
        bool done = Mutex::execute(b.m, [&] {
          if (b.stopped) return true;
          body();
          return false;
        });
        if (done) return;
      }
    } catch (...) {
      detail::log_loop_failure(std::current_exception());
    }
  }

  static void remove(State& st, const Key& key, const std::shared_ptr<Binding>& binding) {
    std::lock_guard<std::mutex> g(st.lock);
    auto it = st.table.find(key);
    if (it == st.table.end()) return;
    auto& v = it->second;
    for (auto b = v.begin(); b != v.end(); ++b) {
      if (*b == binding) {
        v.erase(b);
        break;
      }
    }
    if (v.empty()) st.table.erase(it);
  }

  std::shared_ptr<State> state_;
};

// Runs f(x) for every x of items, each in its own pool thread, waits for all
// of them (joining in order) and returns the (x, failure) pairs of the calls
// that failed, the most recently recorded first. f is called concurrently.
template <class T, class F>
std::vector<std::pair<T, std::exception_ptr>> thread_iter_all_exns(const F& f, const std::vector<T>& items) {
  std::mutex m;
  std::vector<std::pair<T, std::exception_ptr>> failures;
  std::vector<Thread::Handle> threads;
  threads.reserve(items.size());
  auto join_all = [&] {
    for (const auto& h : threads) Thread::join(h);
  };
  try {
    for (const T& x : items) {
      threads.push_back(Thread::create([&f, &m, &failures, &x] {
        try {
          f(x);
        } catch (...) {
          auto e = std::current_exception();
          std::lock_guard<std::mutex> g(m);
          failures.emplace_back(x, e);
        }
      }));
    }
  } catch (...) {
    // The started threads use this frame: wait for them before leaving.
    join_all();
    throw;
  }
  join_all();
  return {failures.rbegin(), failures.rend()};
}

// thread_iter_all_exns, then the failure of the first pair is passed on.
template <class T, class F>
void thread_iter(const F& f, const std::vector<T>& items) {
  auto failures = thread_iter_all_exns(f, items);
  if (!failures.empty()) std::rethrow_exception(failures.front().second);
}

// A one-shot sleep that another thread can cut short.
class Delay {
 public:
  static std::shared_ptr<Delay> make() { return std::make_shared<Delay>(); }
  Delay() = default;
  Delay(const Delay&) = delete;
  Delay& operator=(const Delay&) = delete;

  // Sleeps up to seconds (negative: without limit). True when the whole time
  // passed; false when signal cut it short or an early signal was waiting
  // (which this consumes). Failures of the pipe, poll or close are raised
  // after the wait's pipe has been released.
  bool wait(double seconds);
  // Ends the wait in progress at once, or makes the next wait return false.
  void signal();

 private:
  std::mutex lock_;
  std::optional<int> read_end_;
  std::optional<int> write_end_;
  bool early_signal_ = false;
};

// Blocks the calling thread for ever.
[[noreturn]] void keep_alive();

}  // namespace Threadext
