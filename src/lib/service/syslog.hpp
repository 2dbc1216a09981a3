// The system logger's severity levels and facilities, their texts, and the
// hand-over of one finished message to the system logger.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace Syslog {

// The number is the value passed to the system logger; smaller is more severe.
enum class level : int {
  emergency = 0,
  alert = 1,
  critical = 2,
  error = 3,
  warning = 4,
  notice = 5,
  info = 6,
  debug = 7,
};

// Each carries the system logger's facility constant (facility code << 3).
enum class facility : int {
  auth = 4 << 3,
  authpriv = 10 << 3,
  cron = 9 << 3,
  daemon = 3 << 3,
  ftp = 11 << 3,
  kern = 0,
  local0 = 16 << 3,
  local1 = 17 << 3,
  local2 = 18 << 3,
  local3 = 19 << 3,
  local4 = 20 << 3,
  local5 = 21 << 3,
  local6 = 22 << 3,
  local7 = 23 << 3,
  lpr = 6 << 3,
  mail = 2 << 3,
  news = 7 << 3,
  syslog = 5 << 3,
  user = 1 << 3,
  uucp = 8 << 3,
};

class Unknown_level : public std::invalid_argument {
 public:
  explicit Unknown_level(std::string text)
      : std::invalid_argument("Unknown_level(\"" + text + "\")"), text(std::move(text)) {}
  std::string text;  // the input, unchanged
};

class Unknown_facility : public std::invalid_argument {
 public:
  explicit Unknown_facility(std::string text)
      : std::invalid_argument("Unknown_facility(\"" + text + "\")"), text(std::move(text)) {}
  std::string text;
};

// Case-insensitive; accepts "err" and "warn" as well. Throws Unknown_level.
level level_of_string(std::string_view text);
std::string_view string_of_level(level l);
// Case-sensitive. Throws Unknown_facility.
facility facility_of_string(std::string_view text);
std::string_view string_of_facility(facility f);

// True when l is less severe than the threshold.
inline bool is_masked(level threshold, level l) { return static_cast<int>(threshold) < static_cast<int>(l); }

inline int priority(facility f, level l) { return static_cast<int>(f) | static_cast<int>(l); }

// Sends one message with priority facility | level, through the format "%s".
// Called without any lock of the logging core held. The message is queued for a thread of the
// process's own that hands it to the system logger: a slow or stuck logger never holds up the
// caller (see Syslog_queue: a full queue drops the message and counts it).
void log(facility f, level l, std::string_view message);

// How many messages were dropped since the last call because the system logger did not take
// them (a full queue, a logger too slow to take one, a sink that refused one), once there is
// room to report them; 0 otherwise.
long take_dropped();

// Closes the connection to the system logger.
void close();

// Where messages go: the real sink queues them for the system logger. Tests put their own in,
// called on the logging thread; it gives false for a message the logger did not take (counted
// as dropped).
using Sink = std::function<bool(int priority, const std::string& message)>;
void set_sink(Sink s);  // an empty function restores the real sink

}  // namespace Syslog
