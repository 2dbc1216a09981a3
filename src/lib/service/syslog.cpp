#include "service/syslog.hpp"

#include <pthread.h>
#include <syslog.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "service/syslog_queue.hpp"
#include "service/syslog_sender.hpp"

namespace Syslog {
namespace {

static_assert(static_cast<int>(facility::daemon) == LOG_DAEMON);
static_assert(static_cast<int>(facility::local6) == LOG_LOCAL6);
static_assert(static_cast<int>(facility::authpriv) == LOG_AUTHPRIV);
static_assert(static_cast<int>(facility::ftp) == LOG_FTP);
static_assert(static_cast<int>(level::info) == LOG_INFO);
static_assert(static_cast<int>(level::debug) == LOG_DEBUG);

constexpr std::array<std::pair<std::string_view, level>, 10> level_texts{{
    {"emergency", level::emergency},
    {"alert", level::alert},
    {"critical", level::critical},
    {"error", level::error},
    {"err", level::error},
    {"warning", level::warning},
    {"warn", level::warning},
    {"notice", level::notice},
    {"info", level::info},
    {"debug", level::debug},
}};

constexpr std::array<std::pair<std::string_view, facility>, 20> facility_texts{{
    {"auth", facility::auth},         {"authpriv", facility::authpriv}, {"cron", facility::cron},
    {"daemon", facility::daemon},     {"ftp", facility::ftp},           {"kern", facility::kern},
    {"local0", facility::local0},     {"local1", facility::local1},     {"local2", facility::local2},
    {"local3", facility::local3},     {"local4", facility::local4},     {"local5", facility::local5},
    {"local6", facility::local6},     {"local7", facility::local7},     {"lpr", facility::lpr},
    {"mail", facility::mail},         {"news", facility::news},         {"syslog", facility::syslog},
    {"user", facility::user},         {"uucp", facility::uucp},
}};

std::mutex sink_mutex;
std::shared_ptr<const Sink> current_sink;  // null: the real system logger
std::atomic<long> sink_dropped{0};

// What the process's end waits for the logger, at most in all: the lines still queued, and those
// logged after them.
constexpr auto exit_wait = std::chrono::seconds(1);

// The process's one connection to the system logger, as syslog(3) keeps one, in syslog(3)'s
// line form but reconnecting at most once a second while the logger is absent, fed by a queue
// whose own thread waits for the logger. Never destroyed: threads may log while the process
// exits.
struct Process_logger {
  Sender* sender = new Sender;
  // After a fork the child's sender thread makes its own connection: the parent's thread may
  // have held the old one's lock.
  std::atomic<bool> sender_stale{false};
  Queue queue{[this](int priority, const std::string& message, Queue::clock::time_point deadline) {
    if (sender_stale.exchange(false)) sender = new Sender;
    // A line the logger did not take (too slow, refused) counts as dropped; without a logger
    // (none on this host, or within the retry period) there is nobody to report it to.
    const Sender::Outcome o = sender->send_message(priority, message, deadline);
    return o == Sender::Outcome::sent || o == Sender::Outcome::no_logger;
  }};
};

std::atomic<Process_logger*>& made() {
  static std::atomic<Process_logger*> p{nullptr};
  return p;
}

Process_logger* process_logger_if_made() noexcept { return made().load(std::memory_order_acquire); }

Process_logger& process_logger() {
  static Process_logger& logger = [] () -> Process_logger& {
    auto* p = new Process_logger;
    // Published before the fork handlers exist: a fork on another thread runs either none of
    // them or all three, each finding the logger.
    made().store(p, std::memory_order_release);
    ::pthread_atfork([] { process_logger_if_made()->queue.before_fork(); },
                     [] { process_logger_if_made()->queue.after_fork_in_parent(); },
                     [] {
                       auto* q = process_logger_if_made();
                       q->queue.after_fork_in_child();
                       q->sender_stale.store(true);
                     });
    Queue::hand_on_at_end(p->queue, exit_wait);
    return *p;
  }();
  return logger;
}

}  // namespace

level level_of_string(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const auto& [t, l] : level_texts)
    if (t == lower) return l;
  throw Unknown_level(std::string(text));
}

std::string_view string_of_level(level l) {
  switch (l) {
    case level::emergency: return "emergency";
    case level::alert: return "alert";
    case level::critical: return "critical";
    case level::error: return "error";
    case level::warning: return "warning";
    case level::notice: return "notice";
    case level::info: return "info";
    case level::debug: return "debug";
  }
  return "unknown";
}

facility facility_of_string(std::string_view text) {
  for (const auto& [t, f] : facility_texts)
    if (t == text) return f;
  throw Unknown_facility(std::string(text));
}

std::string_view string_of_facility(facility f) {
  for (const auto& [t, x] : facility_texts)
    if (x == f) return t;
  return "unknown";
}

void log(facility f, level l, std::string_view message) {
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(sink_mutex);
    sink = current_sink;
  }
  int prio = priority(f, l);
  if (sink) {
    if (!(*sink)(prio, std::string(message))) sink_dropped.fetch_add(1);
  } else {
    process_logger().queue.push(prio, message);
  }
}

long take_dropped() {
  long n = sink_dropped.exchange(0);
  if (Process_logger* p = process_logger_if_made()) n += p->queue.take_dropped();
  return n;
}

void close() { process_logger().sender->close(); }

void set_sink(Sink s) {
  auto p = s ? std::make_shared<const Sink>(std::move(s)) : nullptr;
  std::lock_guard lock(sink_mutex);
  current_sink = std::move(p);
}

}  // namespace Syslog
