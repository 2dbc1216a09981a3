/*
 * Runs named callbacks at whole-second deadlines on one background thread, and converts deadlines,
 * handles and schedule dumps to and from RPC values. A Scheduler keeps a map from due second to
 * items under its mutex. one_shot adds items and signals the Delay so the sleeping thread
 * recomputes its wake-up time. The thread's main_loop runs everything due through process_expired,
 * then sleeps until the earliest second, or an hour when nothing is scheduled, until a signal or
 * the destructor cuts the sleep short. Free functions forward to one process-wide instance that is
 * never destroyed.
 */
#include "quebus/protocol_unix_scheduler.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include "stdext/logs.hpp"

namespace Quebus_unix::Protocol_unix_scheduler {

namespace {

constexpr int64_t ns_per_s = 1'000'000'000;

const Logs::Src& log() {
  // Never destroyed: threads of ours may still log while the process exits.
  static const Logs::Src& src = *new Logs::Src("quebus_scheduler", "timer thread of the blocking quebus client");
  return src;
}

// ns rounded up to whole seconds.
int64_t ceil_seconds(int64_t ns) {
  // Division truncates toward zero, which is already the ceiling for negative values, so only a
  // positive remainder adds one: 2.5e9 ns gives 3 and -2.5e9 ns gives -2.
  int64_t q = ns / ns_per_s;
  return (ns % ns_per_s > 0) ? q + 1 : q;
}

// ns rounded to the nearest whole second.
int64_t round_seconds(int64_t ns) { return static_cast<int64_t>(std::llround(static_cast<double>(ns) / ns_per_s)); }

// The unsigned char cast keeps std::tolower defined for bytes above 127.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Callers pass a prefix ending in an opening quote; this appends the value's text and the closing
// quote.
[[noreturn]] void fail(const char* prefix, const Rpc::Value& v) {
  throw Rpc::Failure(std::string(prefix) + Rpc::to_string(v) + "'");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// RPC forms

Rpc::Value rpc_of_time(const time& x) {
  if (const auto* a = std::get_if<Absolute>(&x))
    return Rpc::Value::Enum({Rpc::Value::String("Absolute"), Rpc::Value::Int(a->second)});
  return Rpc::Value::Enum({Rpc::Value::String("Delta"), Rpc::Value::Int(std::get<Delta>(x).seconds)});
}

time time_of_rpc(const Rpc::Value& v) {
  // Only a two-element enum whose first element is a string can match, and the tag is compared
  // case-insensitively; any other shape falls through to the failure.
  if (v.is(Rpc::Value::Kind::Enum) && v.as_enum().size() == 2 && v.as_enum()[0].is(Rpc::Value::Kind::String)) {
    std::string tag = lower(v.as_enum()[0].as_string());
    if (tag == "absolute") return Absolute{Rpc::int64_of_rpc(v.as_enum()[1])};
    // The value is narrowed to int, since Delta holds an int.
    if (tag == "delta") return Delta{static_cast<int>(Rpc::int_of_rpc(v.as_enum()[1]))};
  }
  fail("Unhandled pattern when unmarshalling variant type: found '", v);
}

Rpc::Value rpc_of_t(const t& h) { return Rpc::Value::Enum({Rpc::Value::Int(h.second), Rpc::Value::Int(h.id)}); }

t t_of_rpc(const Rpc::Value& v) {
  // Only the shape is checked here; a wrong element type fails inside the Rpc integer readers.
  if (!v.is(Rpc::Value::Kind::Enum) || v.as_enum().size() != 2) fail("Expecting Rpc.Enum, but found '", v);
  return t{Rpc::int64_of_rpc(v.as_enum()[0]), static_cast<int>(Rpc::int_of_rpc(v.as_enum()[1]))};
}

Rpc::Value rpc_of_u(const u& e) {
  return Rpc::Value::Dict({{"time", Rpc::Value::Int(e.time)}, {"thing", Rpc::Value::String(e.thing)}});
}

u u_of_rpc(const Rpc::Value& v) {
  if (!v.is(Rpc::Value::Kind::Dict)) fail("Expecting Rpc.Dict, but found '", v);
  const Rpc::Value* time_v = nullptr;
  const Rpc::Value* thing_v = nullptr;
  // Keys are lowercased, so a later duplicate in any case overwrites the earlier pointer, and
  // unknown keys are skipped.
  for (const auto& [k, x] : v.as_dict()) {
    std::string key = lower(k);
    if (key == "time") time_v = &x;
    else if (key == "thing") thing_v = &x;
  }
  // A missing 'thing' is reported before a missing 'time', so an empty dict names 'thing'.
  if (!thing_v) throw Rpc::Failure("Undefined field: Expecting 'thing'");
  if (!time_v) throw Rpc::Failure("Undefined field: Expecting 'time'");
  return u{Rpc::int64_of_rpc(*time_v), Rpc::string_of_rpc(*thing_v)};
}

Rpc::Value rpc_of_dump(const dump& d) {
  Rpc::List items;
  items.reserve(d.size());
  for (const auto& e : d) items.push_back(rpc_of_u(e));
  return Rpc::Value::Enum(std::move(items));
}

dump dump_of_rpc(const Rpc::Value& v) {
  if (!v.is(Rpc::Value::Kind::Enum)) fail("Expecting Rpc.Enum, but found '", v);
  dump d;
  // The first unreadable element throws, and nothing is returned.
  for (const auto& x : v.as_enum()) d.push_back(u_of_rpc(x));
  return d;
}

// ---------------------------------------------------------------------------------------------
// Clocks

int64_t now() {
  using namespace std::chrono;
  // Rounds up, so a wall time of 1.2 s past a second counts as the next second.
  return ceil_seconds(duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count());
}

Clock Clock::system() {
  using namespace std::chrono;
  return Clock{
      [] { return static_cast<int64_t>(duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count()); },
      [] { return static_cast<int64_t>(duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count()); }};
}

// ---------------------------------------------------------------------------------------------
// Delay

bool Delay::wait(double seconds) {
  std::unique_lock lock(m_);
  // A signal that came while no wait was running is used up here, and the call returns false
  // without sleeping.
  if (signalled_) {
    signalled_ = false;
    return false;
  }
  // This also catches NaN, because NaN > 0 is false.
  if (!(seconds > 0)) return true;
  // A year is as good as forever here and keeps the conversion in range.
  auto span = std::chrono::duration<double>(std::min(seconds, 365.0 * 24 * 3600));
  waiting_ = true;
  // With a predicate, wait_for returns the predicate's value, so cut is true only when signal()
  // ended the wait, not on a timeout or a spurious wake-up.
  bool cut = cv_.wait_for(lock, std::chrono::duration_cast<std::chrono::nanoseconds>(span), [&] { return signalled_; });
  signalled_ = false;
  waiting_ = false;
  return !cut;
}

void Delay::signal() {
  std::lock_guard lock(m_);
  signalled_ = true;
  // When no wait is running, the flag alone carries the signal to the next wait().
  if (waiting_) cv_.notify_all();
}

bool Delay::waiting() const {
  std::lock_guard lock(m_);
  return waiting_;
}

// ---------------------------------------------------------------------------------------------
// Scheduler

Scheduler::Scheduler(Clock clock) : clock_(std::move(clock)), offset_ns_(clock_.wall_ns() - clock_.monotonic_ns()) {}

Scheduler::~Scheduler() {
  {
    std::lock_guard lock(m_);
    // stopping_ is set under the lock before the signal, so the woken loop sees it when it next
    // checks.
    stopping_ = true;
  }
  delay_.signal();
  if (thread_.joinable()) thread_.join();
}

// Wall time at construction moved forward by the monotonic clock, so stepping the wall clock later
// has no effect.
int64_t Scheduler::current_second() const { return ceil_seconds(clock_.monotonic_ns() + offset_ns_); }

t Scheduler::one_shot(time when, std::string name, std::function<void()> callback) {
  int64_t due;
  if (const auto* a = std::get_if<Absolute>(&when)) {
    // Move the wall-clock second onto the scheduler's time line.
    int64_t shift = round_seconds(clock_.monotonic_ns() + offset_ns_ - clock_.wall_ns());
    due = a->second + shift;
  } else {
    due = current_second() + std::get<Delta>(when).seconds;
  }
  std::lock_guard lock(m_);
  // Ids come from one counter under the lock, so handles stay distinct even for the same second.
  int id = next_id_++;
  schedule_[due].push_back(item{id, std::move(name), std::move(callback)});
  // Wakes the thread so a new earlier deadline shortens its sleep.
  delay_.signal();
  return t{due, id};
}

void Scheduler::cancel(t handle) {
  std::lock_guard lock(m_);
  // The second stays (possibly empty) until it comes: the thread still wakes then.
  auto& items = schedule_[handle.second];
  // operator[] creates an empty entry for an unknown second, and an id that is not there removes
  // nothing.
  std::erase_if(items, [&](const item& i) { return i.id == handle.id; });
}

bool Scheduler::process_expired() {
  int64_t now_s = current_second();
  std::vector<item> due;
  {
    std::lock_guard lock(m_);
    // upper_bound selects every second up to and including now_s. With [a,b] at 5, [c] at 7 and
    // now 7, the run order is c, a, b.
    auto end = schedule_.upper_bound(now_s);
    // Latest second first; within a second, in scheduling order.
    for (auto it = std::make_reverse_iterator(end); it != schedule_.rend(); ++it)
      for (auto& i : it->second) due.push_back(std::move(i));
    // Empty entries left by cancel are erased too, but they add nothing to due, so they alone give
    // false.
    schedule_.erase(schedule_.begin(), end);
  }
  if (due.empty()) return false;
  for (auto& i : due) {
    try {
      i.callback();
    } catch (const std::exception& e) {
      log().err("timer callback %s failed: %s", i.name, e.what());
    } catch (...) {
      log().err("timer callback %s failed", i.name);
    }
  }
  return true;
}

void Scheduler::main_loop() {
  for (;;) {
    // Repeats because a callback may schedule something that is already due.
    while (process_expired()) {
    }
    int64_t next;
    {
      std::lock_guard lock(m_);
      if (stopping_) return;
      // The clock reads inside the lock are only the current second; a past or present earliest
      // second makes the wait below return at once.
      next = schedule_.empty() ? current_second() + 3600 : schedule_.begin()->first;
    }
    // A signal from one_shot, wake or the destructor ends the wait early and the loop recomputes.
    delay_.wait(static_cast<double>(next - current_second()));
  }
}

void Scheduler::start() {
  // The lambda captures this; the destructor joins the thread before members go away.
  std::call_once(started_, [this] { thread_ = std::thread([this] { main_loop(); }); });
}

void Scheduler::wake() { delay_.signal(); }

dump Scheduler::make() const {
  int64_t now_s = current_second();
  // now_s is read before the lock, so overdue items show zero or negative times.
  std::lock_guard lock(m_);
  dump d;
  for (auto it = schedule_.rbegin(); it != schedule_.rend(); ++it)
    for (auto i = it->second.rbegin(); i != it->second.rend(); ++i) d.push_back(u{it->first - now_s, i->name});
  return d;
}

// ---------------------------------------------------------------------------------------------
// The process-wide scheduler

Scheduler& scheduler() {
  // Never destroyed: the thread may be running a callback when the process exits.
  static Scheduler* s = new Scheduler();
  // Function-local static initialisation is thread-safe, so concurrent first calls make one
  // scheduler.
  return *s;
}

t one_shot(time when, std::string name, std::function<void()> callback) {
  return scheduler().one_shot(when, std::move(name), std::move(callback));
}
void cancel(t handle) { scheduler().cancel(handle); }
bool process_expired() { return scheduler().process_expired(); }
void start() { scheduler().start(); }
dump make() { return scheduler().make(); }

}  // namespace Quebus_unix::Protocol_unix_scheduler
