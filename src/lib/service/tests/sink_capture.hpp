// Test helper: captures what the logging path hands to the system logger.
#pragma once

#include <syslog.h>

#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "service/syslog.hpp"

struct Sent {
  int priority;
  std::string message;
  bool operator==(const Sent&) const = default;
};

inline void PrintTo(const Sent& s, std::ostream* os) { *os << "{" << s.priority << ", \"" << s.message << "\"}"; }

class Sink_capture {
 public:
  Sink_capture() {
    Syslog::set_sink([this](int priority, const std::string& message) {
      std::lock_guard lock(mutex_);
      if (refusing_) return false;
      sent_.push_back({priority, message});
      return true;
    });
  }
  ~Sink_capture() { Syslog::set_sink(nullptr); }
  Sink_capture(const Sink_capture&) = delete;
  Sink_capture& operator=(const Sink_capture&) = delete;

  std::vector<Sent> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (auto& s : sent()) out.push_back(s.message);
    return out;
  }
  // While on, messages are refused as a stuck system logger would drop them.
  void refuse(bool on) {
    std::lock_guard lock(mutex_);
    refusing_ = on;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    sent_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<Sent> sent_;
  bool refusing_ = false;
};
