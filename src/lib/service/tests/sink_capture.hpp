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
      sent_.push_back({priority, message});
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
  void clear() {
    std::lock_guard lock(mutex_);
    sent_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<Sent> sent_;
};
