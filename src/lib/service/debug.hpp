// The one logging path: per-module loggers, the fixed line layout, the level
// threshold and per-component switch-off set, the timestamped standard-output
// copy, the system logger, exception logging with recorded backtraces, and
// per-thread names.
//
//   static const Debug::Logger log("db");
//   log.info("opened %s", path);            // printf-style format
//   log.log_and_ignore_exn([&] { ... });
//
// Logging never throws and never fails the caller.
#pragma once

#include <fmt/printf.h>

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "service/backtrace.hpp"
#include "service/syslog.hpp"

namespace Debug {

// ---- process-wide settings (safe from any thread) -------------------------------

// Switches the timestamped standard-output copy on (initially off). Switching it on notes
// whether the process ignores SIGPIPE at that moment; if so, the copy's writes go out without
// holding SIGPIPE back (ignore SIGPIPE before, and keep it ignored after).
void log_to_stdout();
void set_stdout(bool on);
bool get_stdout();

// Batching of the standard-output copy for an event loop's thread: with it on, the calling
// thread's lines wait in memory (up to 64 KiB) until flush_stdout, which the loop calls once per
// turn; a line of another thread writes out what waits before itself, so the copy keeps the
// order of the lines. Switching it (on or off) writes out what waits. Off initially.
void batch_stdout_on_this_thread(bool on) noexcept;
// Writes out the lines that wait; nothing when the copy is not batched.
void flush_stdout() noexcept;

// Lines less severe than the threshold go nowhere. Initially debug.
void set_level(Syslog::level l);
Syslog::level get_level();

// Switches one level of a component off, or without a level its debug, info,
// warning, error and critical lines.
void disable(const std::string& component, std::optional<Syslog::level> l = std::nullopt);
// In order of component name, then level number.
std::vector<std::pair<std::string, Syslog::level>> disabled_modules();
bool is_disabled(std::string_view component, Syslog::level l) noexcept;

// Facility of ordinary lines (initially daemon); audit lines always go to local6.
void set_facility(Syslog::facility f);
Syslog::facility get_facility();

// Routes the library logging facility (Logs) into this path and sets its
// level to warning for all sources.
void init_logs();

// ---- lines -------------------------------------------------------------------------

// "20261212T10:57:43.123Z|": UTC time of day with milliseconds.
std::string gettimestring();
std::string timestring_of(std::chrono::system_clock::time_point t);

// "[%s%5s||%d %s|%s|%s] %s": timestamp part (when asked), priority word, thread
// id, thread name, task name, component, message.
std::string format(bool with_timestamp, std::string_view component, std::string_view word, std::string_view message);

// The sink of every line: drops disabled lines, writes the timestamped copy to
// standard output when on, and sends the escaped line to the system logger.
void output_log(std::string_view component, Syslog::level l, std::string_view word, std::string_view message) noexcept;

// A text from outside (a peer's value, a name it sent) as a log line shows it: whole when it takes
// at most `limit` bytes once written, else its first bytes up to `limit` written bytes, cut
// between UTF-8 characters, then "... (<size> bytes)" (the size of the whole text). Bytes are
// counted as the system-log copy writes them (syslog_cost: a control byte takes four), or as
// `cost` says for a text that is escaped otherwise. What a peer sends then costs a line a bounded
// number of bytes.
inline constexpr std::size_t outside_limit = 200;
std::size_t syslog_cost(unsigned char c);
std::string cut(std::string_view text, std::size_t limit = outside_limit);
std::string cut(std::string_view text, std::size_t limit, std::size_t (*cost)(unsigned char));

// Written bytes of a failure's text that a line about a call's failure shows (cut): such a text
// may quote what a peer sent, several times.
inline constexpr std::size_t failure_text_limit = 1024;

// The system-log escape: bytes outside 0x20..0x7E as \xHH, a backslash doubled.
std::string escape_for_syslog(std::string_view s);
// The escaped-string form: \" \\ \n \t \r \b, other bytes outside 0x20..0x7E as \DDD.
std::string escaped(std::string_view s);

// Logs "Raised <failure>" and the failure's recorded backtrace, one line per
// frame and a last empty line, under the component "backtrace". The failure's text is cut
// (as `cut` does) past `text_limit` written bytes.
void log_backtrace_exn(const std::exception_ptr& e, Syslog::level l = Syslog::level::error,
                       std::string_view word = "error", std::size_t text_limit = SIZE_MAX) noexcept;
inline void log_backtrace(const std::exception_ptr& e) noexcept { log_backtrace_exn(e); }

namespace detail {

// printf-style formatting that cannot fail: a bad format is logged as is.
template <class... A>
std::string sprintf(std::string_view fmt, const A&... args) noexcept {
  try {
    if constexpr (sizeof...(A) == 0)
      return fmt::sprintf(fmt);
    else
      return fmt::sprintf(fmt, args...);
  } catch (const std::exception& e) {
    try {
      return std::string(fmt) + " (bad log format: " + e.what() + ")";
    } catch (...) {
    }
  } catch (...) {
  }
  return {};
}

std::string audit(std::string_view component, bool raw, const std::string& message) noexcept;

enum class table { thread_names, task_names };
void put_name(table which, std::string name);
void remove_name(table which) noexcept;

struct Name_entry {
  Name_entry(table w, std::string name) : which(w) { put_name(w, std::move(name)); }
  ~Name_entry() { release(); }
  void release() noexcept {
    if (active) remove_name(which);
    active = false;
  }
  Name_entry(const Name_entry&) = delete;
  Name_entry& operator=(const Name_entry&) = delete;
  table which;
  bool active = true;
};

void log_task_failure(const std::string& task, const std::exception_ptr& e) noexcept;

}  // namespace detail

// ---- loggers -------------------------------------------------------------------------

class Logger {
 public:
  explicit Logger(std::string component) : name_(std::move(component)) {}
  const std::string& name() const { return name_; }

  template <class... A>
  void debug(std::string_view fmt, const A&... args) const noexcept {
    output(Syslog::level::debug, "debug", fmt, args...);
  }
  template <class... A>
  void warn(std::string_view fmt, const A&... args) const noexcept {
    output(Syslog::level::warning, "warn", fmt, args...);
  }
  template <class... A>
  void info(std::string_view fmt, const A&... args) const noexcept {
    output(Syslog::level::info, "info", fmt, args...);
  }
  template <class... A>
  void error(std::string_view fmt, const A&... args) const noexcept {
    output(Syslog::level::error, "error", fmt, args...);
  }
  template <class... A>
  void critical(std::string_view fmt, const A&... args) const noexcept {
    output(Syslog::level::critical, "critical", fmt, args...);
  }

  // The shared body of the level operations, for a level and word of one's own.
  template <class... A>
  void output(Syslog::level l, std::string_view word, std::string_view fmt, const A&... args) const noexcept {
    if (is_disabled(name_, l)) return;
    output_log(name_, l, word, detail::sprintf(fmt, args...));
  }

  // An audit line: the timestamped line of word "audit" to facility local6 at
  // level info, whatever the threshold, switch-off set and standard-output copy.
  // Returns the (unescaped) text sent.
  template <class... A>
  std::string audit(std::string_view fmt, const A&... args) const noexcept {
    return detail::audit(name_, false, detail::sprintf(fmt, args...));
  }
  // As audit, sending the message itself rather than a formatted line.
  template <class... A>
  std::string audit_raw(std::string_view fmt, const A&... args) const noexcept {
    return detail::audit(name_, true, detail::sprintf(fmt, args...));
  }

  // Logs the calling thread's current trace as one escaped debug line.
  void log_backtrace() const noexcept;

  // Runs f; a failure is logged with its backtrace at level debug and dropped.
  template <class F>
  void log_and_ignore_exn(F&& f) const noexcept {
    try {
      f();
    } catch (...) {
      log_backtrace_exn(std::current_exception(), Syslog::level::debug, "debug");
    }
  }

 private:
  std::string name_;
};

// ---- thread and task names ---------------------------------------------------------

// Runs f with the calling thread named in every line; the name is removed
// afterwards. A failure of f is marked important and passed on.
template <class F>
decltype(auto) with_thread_named(std::string name, F&& f) {
  detail::Name_entry entry(detail::table::thread_names, std::move(name));
  try {
    return f();
  } catch (...) {
    Backtrace::is_important(std::current_exception());
    throw;
  }
}

// Runs f inside Backtrace::with_backtraces with the calling thread associated
// with the task in every line. A failure is logged ("<task> failed with
// exception <failure>" and its backtrace) and passed on.
template <class F>
auto with_thread_associated(std::string task, F&& f) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  detail::Name_entry entry(detail::table::task_names, task);
  auto outcome = Backtrace::with_backtraces(f);
  entry.release();
  if (outcome.index() == 1) {
    auto e = std::get<1>(outcome).exn;
    detail::log_task_failure(task, e);
    std::rethrow_exception(e);
  }
  if constexpr (!std::is_void_v<R>) return std::move(std::get<0>(outcome));
}

}  // namespace Debug
