#include "service/debug.hpp"
#include "service/debug_lines.hpp"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "rpc/errors.hpp"
#include "rpc/rpc.hpp"
#include "stdext/logs.hpp"
#include "stdext/thread_id.hpp"

namespace Debug {
namespace {

// ---- settings ------------------------------------------------------------------

std::atomic<bool> stdout_on{false};
std::atomic<int> threshold{static_cast<int>(Syslog::level::debug)};
std::atomic<int> current_facility{static_cast<int>(Syslog::facility::daemon)};

// The level mutex guards the switch-off set; `any_disabled` spares the common
// case (nothing switched off) the lock.
struct Switch_off {
  std::mutex mutex;
  std::set<std::pair<std::string, int>> set;
  std::atomic<bool> any{false};
};

Switch_off& switch_off() {
  static Switch_off s;
  return s;
}

// ---- name tables ------------------------------------------------------------

struct Name_table {
  std::mutex mutex;
  std::map<int, std::string> names;
};

Name_table& name_table(detail::table which) {
  static Name_table threads, tasks;
  return which == detail::table::thread_names ? threads : tasks;
}

std::string lookup_name(detail::table which, int tid) {
  auto& t = name_table(which);
  std::lock_guard lock(t.mutex);
  auto it = t.names.find(tid);
  return it == t.names.end() ? std::string() : it->second;
}

// Counts changes to either table: a thread keeps its own names and looks them up again only
// after a change, so that a line costs no lock in the common case.
std::atomic<unsigned long> names_generation{0};

struct Own_names {
  unsigned long generation = ~0UL;
  std::string thread, task;
};

const Own_names& own_names(int tid) {
  thread_local Own_names own;
  const unsigned long now = names_generation.load(std::memory_order_acquire);
  if (own.generation != now) {
    own.thread = lookup_name(detail::table::thread_names, tid);
    own.task = lookup_name(detail::table::task_names, tid);
    own.generation = now;
  }
  return own;
}

// ---- standard-output copy -----------------------------------------------------

const Logger self_log("debug");

// True when the process ignores SIGPIPE: a write to a vanished reader then fails with EPIPE
// and raises nothing, so the copy needs no signal mask around its writes.
std::atomic<bool> pipe_ignored{false};

bool sigpipe_ignored() noexcept {
  struct sigaction now {};
  return sigaction(SIGPIPE, nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_IGN;
}

// Gives the error number of a failed write, or 0.
int put_stdout(std::string_view lines) noexcept {
  flockfile(stdout);
  bool failed = std::fwrite(lines.data(), 1, lines.size(), stdout) != lines.size();
  failed = std::fflush(stdout) == EOF || failed;
  const int err = failed ? errno : 0;
  if (failed) clearerr(stdout);
  funlockfile(stdout);
  return err;
}

// Writes one or more lines, each ending in a newline, to standard output in
// one write. Unless the process ignores SIGPIPE, SIGPIPE is held back for the
// write so that a vanished reader costs the copy, not the process. After EPIPE
// the copy switches itself off; other errors lose only these lines' copy.
void write_stdout_now(std::string_view lines) noexcept {
  int err = 0;
  if (pipe_ignored.load(std::memory_order_relaxed)) {
    err = put_stdout(lines);
  } else {
    sigset_t pipe_set, old_set, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigemptyset(&pending);
    sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    err = put_stdout(lines);
    if (err == EPIPE && !was_pending) {
      struct timespec zero = {0, 0};
      sigtimedwait(&pipe_set, nullptr, &zero);  // take back the SIGPIPE our write raised
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  }

  if (err == EPIPE && stdout_on.exchange(false)) {
    char buf[128];
    self_log.warn("Standard output is closed (%s): log lines go to the system logger only",
                  strerror_r(err, buf, sizeof buf));
  }
}

// The batched copy: lines of the batching thread wait here until flush_stdout or until the
// buffer is large; a line of any other thread first writes out what waits, so the copy keeps
// the order in which the lines were made.
constexpr std::size_t batch_limit = 64 * 1024;

struct Batch {
  std::mutex mutex;
  std::string pending;
  std::atomic<bool> on{false};
  std::thread::id owner;
};

Batch& batch() {
  static Batch b;
  return b;
}

// Writes out what waits; the caller holds the batch's lock.
void write_pending(Batch& b) noexcept {
  if (b.pending.empty()) return;
  write_stdout_now(b.pending);
  b.pending.clear();
}

// Writes or queues `lines` (one or more whole lines).
void write_stdout(const std::string& lines) noexcept {
  auto& b = batch();
  if (!b.on.load(std::memory_order_acquire)) {
    write_stdout_now(lines);
    return;
  }
  std::unique_lock lock(b.mutex);
  const bool mine = b.on.load(std::memory_order_relaxed) && b.owner == std::this_thread::get_id();
  if (mine && b.pending.size() + lines.size() < batch_limit) {
    try {
      b.pending.append(lines);
      return;
    } catch (...) {
      // No room to wait: written out at once below.
    }
  }
  // Written under the batch's lock: another thread's lines cannot overtake these.
  write_pending(b);
  write_stdout_now(lines);
}

std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find('\n', start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace

// ---- settings --------------------------------------------------------------------

void log_to_stdout() { set_stdout(true); }
void set_stdout(bool on) {
  if (on) pipe_ignored.store(sigpipe_ignored());
  stdout_on.store(on);
}
bool get_stdout() { return stdout_on.load(); }

void batch_stdout_on_this_thread(bool on) noexcept {
  auto& b = batch();
  std::lock_guard lock(b.mutex);
  write_pending(b);
  b.owner = std::this_thread::get_id();
  b.on.store(on, std::memory_order_release);
}

void flush_stdout() noexcept {
  auto& b = batch();
  if (!b.on.load(std::memory_order_acquire)) return;
  std::lock_guard lock(b.mutex);
  write_pending(b);
}

void set_level(Syslog::level l) {
  auto& s = switch_off();
  std::lock_guard lock(s.mutex);  // the level mutex
  threshold.store(static_cast<int>(l));
}

Syslog::level get_level() { return static_cast<Syslog::level>(threshold.load()); }

void disable(const std::string& component, std::optional<Syslog::level> l) {
  auto& s = switch_off();
  std::lock_guard lock(s.mutex);
  if (l) {
    s.set.emplace(component, static_cast<int>(*l));
  } else {
    for (auto x : {Syslog::level::debug, Syslog::level::info, Syslog::level::warning, Syslog::level::error,
                   Syslog::level::critical})
      s.set.emplace(component, static_cast<int>(x));
  }
  s.any.store(true);
}

std::vector<std::pair<std::string, Syslog::level>> disabled_modules() {
  auto& s = switch_off();
  std::lock_guard lock(s.mutex);
  std::vector<std::pair<std::string, Syslog::level>> out;
  for (const auto& [c, l] : s.set) out.emplace_back(c, static_cast<Syslog::level>(l));
  return out;
}

bool is_disabled(std::string_view component, Syslog::level l) noexcept {
  if (Syslog::is_masked(get_level(), l)) return true;
  auto& s = switch_off();
  if (!s.any.load()) return false;
  try {
    std::lock_guard lock(s.mutex);
    return s.set.count({std::string(component), static_cast<int>(l)}) > 0;
  } catch (...) {
    return false;
  }
}

void set_facility(Syslog::facility f) { current_facility.store(static_cast<int>(f)); }
Syslog::facility get_facility() { return static_cast<Syslog::facility>(current_facility.load()); }

void init_logs() {
  Logs::set_reporter([](const Logs::Src& src, Logs::level l, const std::string& message) {
    switch (l) {
      case Logs::level::App: output_log(src.name(), Syslog::level::info, "app", message); break;
      case Logs::level::Error: output_log(src.name(), Syslog::level::error, "error", message); break;
      case Logs::level::Warning: output_log(src.name(), Syslog::level::warning, "warn", message); break;
      case Logs::level::Info: output_log(src.name(), Syslog::level::info, "info", message); break;
      case Logs::level::Debug: output_log(src.name(), Syslog::level::debug, "debug", message); break;
    }
  });
  Logs::set_level(Logs::level::Warning);
}

// ---- lines ----------------------------------------------------------------------

std::string timestring_of(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  const auto secs = floor<seconds>(since);
  const int ms = static_cast<int>(duration_cast<milliseconds>(since - secs).count());
  time_t tt = static_cast<time_t>(secs.count());
  struct tm tm {};
  gmtime_r(&tt, &tm);
  return fmt::format("{}{:02}{:02}T{:02}:{:02}:{:02}.{:03}Z|", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec, ms);
}

namespace {

// The text of the last millisecond that a line of this thread was stamped with.
const std::string& timestring_now() {
  // Lines come many to a millisecond: each thread keeps the text of its last one.
  using namespace std::chrono;
  thread_local std::optional<std::pair<system_clock::time_point, std::string>> last;
  const auto now = floor<milliseconds>(system_clock::now());
  if (!last || last->first != now) last.emplace(now, timestring_of(now));
  return last->second;
}

// Appends "<word, right-aligned in 5>||<tid> <thread>|<task>|<component>] <message>": a line after
// its "[" and timestamp.
void append_line_tail(std::string& out, std::string_view component, std::string_view word, std::string_view message) {
  const int tid = Thread_id::self();
  const Own_names& names = own_names(tid);
  char id[16];
  const auto id_end = fmt::format_to_n(id, sizeof id, "{}", tid).out;
  const std::size_t id_size = static_cast<std::size_t>(id_end - id);
  const std::size_t pad = word.size() < 5 ? 5 - word.size() : 0;
  out.reserve(out.size() + pad + word.size() + 2 + id_size + 1 + names.thread.size() + 1 + names.task.size() + 1 +
              component.size() + 2 + message.size() + 1);
  out.append(pad, ' ').append(word).append("||").append(id, id_size).append(1, ' ').append(names.thread);
  out.append(1, '|').append(names.task).append(1, '|').append(component).append("] ").append(message);
}

}  // namespace

std::string gettimestring() { return timestring_now(); }

std::string format(bool with_timestamp, std::string_view component, std::string_view word, std::string_view message) {
  std::string out;
  out.append(1, '[');
  if (with_timestamp) out.append(timestring_now());
  append_line_tail(out, component, word, message);
  return out;
}

namespace {

bool must_escape(unsigned char c) { return c == '\\' || c < 0x20 || c > 0x7E; }

// Whether any of the eight bytes of x needs escaping: one below 0x20, above 0x7E or a backslash.
// Exact (a carry only comes out of a byte that is itself flagged).
bool word_needs_escape(std::uint64_t x) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  const std::uint64_t below_space = (x - ones * 0x20) & ~x & highs;
  const std::uint64_t above_tilde = ((x + ones) | x) & highs;
  const std::uint64_t b = x ^ (ones * '\\');
  const std::uint64_t backslash = (b - ones) & ~b & highs;
  return (below_space | above_tilde | backslash) != 0;
}

// Where the first byte that needs escaping is, or npos. Lines are long and rarely need it: eight
// bytes at a time up to the word that does.
std::size_t first_to_escape(std::string_view s) {
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t x;
    std::memcpy(&x, s.data() + i, 8);
    if (word_needs_escape(x)) break;
  }
  for (; i < s.size(); ++i)
    if (must_escape(static_cast<unsigned char>(s[i]))) return i;
  return std::string_view::npos;
}

// `s` escaped from `from` on, which is where the first byte needing it is; one pass.
std::string escape_from(std::string_view s, std::size_t from) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() + 16);
  out.append(s.substr(0, from));
  for (std::size_t i = from; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      out.append("\\\\");
    } else if (c < 0x20 || c > 0x7E) {
      const char code[] = {'\\', 'x', hex[c >> 4], hex[c & 0xF]};
      out.append(code, sizeof code);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

std::string escape_for_syslog(std::string_view s) {
  const std::size_t from = first_to_escape(s);
  return from == std::string_view::npos ? std::string(s) : escape_from(s, from);
}

std::string escaped(std::string_view s) { return Rpc::escaped(s); }

std::size_t syslog_cost(unsigned char c) { return c == '\\' ? 2 : must_escape(c) ? 4 : 1; }

std::string cut(std::string_view text, std::size_t limit, std::size_t (*cost)(unsigned char)) {
  const std::size_t shown = Rpc::utf8_prefix_size(text, limit, cost);
  if (shown == text.size()) return std::string(text);
  std::string out(text.substr(0, shown));
  out += fmt::format("... ({} bytes)", text.size());
  return out;
}

std::string cut(std::string_view text, std::size_t limit) { return cut(text, limit, syslog_cost); }

namespace {

void to_syslog(Syslog::level l, std::string_view line) {
  const std::size_t from = first_to_escape(line);
  if (from == std::string_view::npos)
    Syslog::log(get_facility(), l, line);
  else
    Syslog::log(get_facility(), l, escape_from(line, from));
}

// Where a line lies in a standard-output copy: its tail (after "[" and the time) up to `end`,
// its newline.
struct Line_span {
  std::size_t tail, end;
};

// Appends the standard-output copy of a line, "[<time><tail>\n", and gives where it lies.
Line_span append_stamped(std::string& out, std::string_view component, std::string_view word,
                         std::string_view message) {
  out.append(1, '[').append(timestring_now());
  const std::size_t tail = out.size();
  append_line_tail(out, component, word, message);
  const std::size_t end = out.size();
  out.append(1, '\n');
  return {tail, end};
}

// Hands the system logger "[<tail>" of a line of `copy`, without copying it: the byte before
// the tail (the time's closing '|') stands in for the "[" meanwhile.
void syslog_from_copy(Syslog::level l, std::string& copy, Line_span s) {
  char& before = copy[s.tail - 1];
  const char saved = before;
  before = '[';
  struct Restore {
    char& at;
    char c;
    ~Restore() { at = c; }
  } restore{before, saved};
  to_syslog(l, std::string_view(copy).substr(s.tail - 1, s.end - s.tail + 1));
}

}  // namespace

namespace {

// Lines the system logger did not take are reported by the next line that finds room.
void report_dropped() noexcept {
  try {
    if (const long n = Syslog::take_dropped(); n > 0)
      self_log.warn("%ld log lines dropped: the system logger did not take them", n);
  } catch (...) {
  }
}

}  // namespace

void output_log(std::string_view component, Syslog::level l, std::string_view word, std::string_view message) noexcept {
  try {
    if (is_disabled(component, l)) return;
    report_dropped();
    std::string copy;
    const Line_span span = append_stamped(copy, component, word, message);
    if (get_stdout()) write_stdout(copy);
    syslog_from_copy(l, copy, span);
  } catch (...) {
    // Out of memory or a failing system-log sink: the line is lost, the caller goes on.
  }
}

void output_log_lines(std::string_view component, Syslog::level l, std::string_view word,
                      const std::vector<std::string>& messages) noexcept {
  try {
    if (messages.empty() || is_disabled(component, l)) return;
    report_dropped();
    std::string copy;
    std::vector<Line_span> spans;
    spans.reserve(messages.size());
    for (const auto& m : messages) spans.push_back(append_stamped(copy, component, word, m));
    if (get_stdout()) write_stdout(copy);
    for (const auto& span : spans) syslog_from_copy(l, copy, span);
  } catch (...) {
  }
}

[[gnu::noinline]] void log_backtrace_exn(const std::exception_ptr& e, Syslog::level l, std::string_view word,
                                         std::size_t text_limit) noexcept {
  try {
    Backtrace::is_important(e, 1);  // the trace starts at our caller
    const std::string text = Backtrace::to_string_hum(Backtrace::remove(e));
    output_log("backtrace", l, word, "Raised " + cut(Rpc::error_text(e), text_limit));
    for (auto piece : split_lines(text)) output_log("backtrace", l, word, piece);
  } catch (...) {
  }
}

[[gnu::noinline]] void Logger::log_backtrace() const noexcept {
  try {
    std::string text = Backtrace::current_trace_text(1);
    debug("%s", escaped(text));
  } catch (...) {
  }
}

namespace detail {

std::string audit(std::string_view component, bool raw, const std::string& message) noexcept {
  try {
    std::string text = raw ? message : format(true, component, "audit", message);
    try {
      Syslog::log(Syslog::facility::local6, Syslog::level::info, escape_for_syslog(text));
    } catch (...) {
    }
    return text;
  } catch (...) {
    return {};
  }
}

void put_name(table which, std::string name) {
  auto& t = name_table(which);
  std::lock_guard lock(t.mutex);
  t.names[Thread_id::self()] = std::move(name);
  names_generation.fetch_add(1, std::memory_order_release);
}

void remove_name(table which) noexcept {
  auto& t = name_table(which);
  std::lock_guard lock(t.mutex);
  t.names.erase(Thread_id::self());
  names_generation.fetch_add(1, std::memory_order_release);
}

void log_task_failure(const std::string& task, const std::exception_ptr& e) noexcept {
  try {
    output_log("backtrace", Syslog::level::error, "error",
               fmt::format("{} failed with exception {}", task, Rpc::error_text(e)));
  } catch (...) {
  }
  log_backtrace_exn(e, Syslog::level::error, "error");
}

}  // namespace detail
}  // namespace Debug
