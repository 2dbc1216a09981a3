/*
 * Keeps the process-wide level and reporter for Logs. enabled checks the level, an atomic int,
 * before any formatting is done. The reporter lives in a shared_ptr behind a mutex: report copies
 * the pointer under the lock and calls it outside the lock, so a reporter replaced meanwhile stays
 * alive for the calls already running it.
 */
#include "stdext/logs.hpp"

#include <errno.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

namespace Logs {
namespace {

// -1: off; otherwise the level's number.
std::atomic<int> current_level{static_cast<int>(level::Warning)};

std::mutex reporter_mutex;
std::shared_ptr<const Reporter> current_reporter;  // null: default reporter

void write_stderr(const Src& src, level l, const std::string& message) {
  std::string upper(string_of_level(l));
  // Uppercases ASCII letters only, so "warning" prints as WARNING in any locale.
  for (auto& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  std::string line = fmt::format("{}: [{}] {}: {}\n", program_invocation_short_name, upper, src.name(), message);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::string_view string_of_level(level l) {
  switch (l) {
    case level::App: return "app";
    case level::Error: return "error";
    case level::Warning: return "warning";
    case level::Info: return "info";
    case level::Debug: return "debug";
  }
  return "unknown";
}

void set_reporter(Reporter r) {
  // An empty function is stored as null, which report treats as the stderr writer.
  auto p = r ? std::make_shared<const Reporter>(std::move(r)) : nullptr;
  std::lock_guard lock(reporter_mutex);
  current_reporter = std::move(p);
}

Reporter default_reporter() { return write_stderr; }

void set_level(std::optional<level> l) {
  current_level.store(l ? static_cast<int>(*l) : -1, std::memory_order_relaxed);
}

std::optional<level> get_level() {
  int n = current_level.load(std::memory_order_relaxed);
  if (n < 0) return std::nullopt;
  return static_cast<level>(n);
}

// Levels are numbered from 0 (App) to 4 (Debug). At Warning (2), Info (3) is off and Error (1) is
// on; at -1 every level is off.
bool enabled(level l) { return static_cast<int>(l) <= current_level.load(std::memory_order_relaxed); }

void report(const Src& src, level l, const std::string& message) noexcept {
  std::shared_ptr<const Reporter> r;
  {
    std::lock_guard lock(reporter_mutex);
    r = current_reporter;
  }
  try {
    if (r)
      (*r)(src, l, message);
    else
      write_stderr(src, l, message);
  } catch (...) {
    // A reporter that fails loses this one message; logging never fails its caller.
  }
}

}  // namespace Logs
