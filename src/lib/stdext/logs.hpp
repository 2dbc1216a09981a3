// A small logging facility for libraries: named sources, one level for all
// sources, and a replaceable reporter. Libraries below the logging core log
// through it; the logging core installs a reporter that feeds its own path.
#pragma once

#include <fmt/printf.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace Logs {

// Most severe first.
enum class level { App, Error, Warning, Info, Debug };

std::string_view string_of_level(level l);

class Src {
 public:
  Src(std::string name, std::string doc) : name_(std::move(name)), doc_(std::move(doc)) {}
  const std::string& name() const { return name_; }
  const std::string& doc() const { return doc_; }

  // printf-style format; nothing is formatted when the level is off.
  template <class... A>
  void msg(level l, std::string_view fmt, const A&... args) const noexcept;
  template <class... A>
  void app(std::string_view fmt, const A&... args) const noexcept { msg(level::App, fmt, args...); }
  template <class... A>
  void err(std::string_view fmt, const A&... args) const noexcept { msg(level::Error, fmt, args...); }
  template <class... A>
  void warn(std::string_view fmt, const A&... args) const noexcept { msg(level::Warning, fmt, args...); }
  template <class... A>
  void info(std::string_view fmt, const A&... args) const noexcept { msg(level::Info, fmt, args...); }
  template <class... A>
  void debug(std::string_view fmt, const A&... args) const noexcept { msg(level::Debug, fmt, args...); }

 private:
  std::string name_;
  std::string doc_;
};

// Receives every produced message with its source and level.
using Reporter = std::function<void(const Src&, level, const std::string& message)>;

// The default reporter writes "<program>: [LEVEL] <source>: <message>" to standard error.
void set_reporter(Reporter r);
Reporter default_reporter();

// Level for all sources: messages less severe are not produced. No level
// switches every source off. Initially Warning.
void set_level(std::optional<level> l);
std::optional<level> get_level();

bool enabled(level l);

// Hands a finished message to the current reporter; never throws.
void report(const Src& src, level l, const std::string& message) noexcept;

template <class... A>
void Src::msg(level l, std::string_view fmt, const A&... args) const noexcept {
  if (!enabled(l)) return;
  std::string text;
  try {
    if constexpr (sizeof...(A) == 0)
      text = fmt::sprintf(fmt);
    else
      text = fmt::sprintf(fmt, args...);
  } catch (const std::exception& e) {
    text = std::string(fmt) + " (bad log format: " + e.what() + ")";
  } catch (...) {
    return;
  }
  report(*this, l, text);
}

}  // namespace Logs
