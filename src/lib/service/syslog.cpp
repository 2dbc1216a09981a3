#include "service/syslog.hpp"

#include <syslog.h>

#include <array>
#include <memory>
#include <mutex>
#include <utility>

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

// The process's one connection to the system logger, as syslog(3) keeps one, in syslog(3)'s
// line form but reconnecting at most once a second while the logger is absent. Never destroyed:
// threads may log while the process exits.
Sender& system_logger() {
  static Sender& sender = *new Sender;
  return sender;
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
  if (sink)
    (*sink)(prio, std::string(message));
  else
    system_logger().send(prio, message);
}

void close() { system_logger().close(); }

void set_sink(Sink s) {
  auto p = s ? std::make_shared<const Sink>(std::move(s)) : nullptr;
  std::lock_guard lock(sink_mutex);
  current_sink = std::move(p);
}

}  // namespace Syslog
