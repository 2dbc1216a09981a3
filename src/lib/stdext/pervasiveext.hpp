// Run-then-clean-up, optional-value helpers and discard functions.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "stdext/backtrace_hook.hpp"
#include "stdext/logs.hpp"

namespace Pervasiveext {

// The log source "pervasiveext" of this library.
const Logs::Src& logs_src();

namespace detail {
// Logs a clean-up failure that followed a failure of the protected code.
void log_cleanup_failure(std::exception_ptr e2) noexcept;

template <class Cleanup>
void cleanup_after_failure(Cleanup& cleanup) noexcept {
  try {
    cleanup();
  } catch (...) {
    log_cleanup_failure(std::current_exception());
  }
}
}  // namespace detail

// Runs main, then cleanup on every path, and returns main's result.
// When main fails its failure is marked important for backtrace recording,
// the clean-up runs, a failure of the clean-up is only logged, and main's own
// failure is passed on. After a successful main, a failure of the clean-up is
// the call's failure.
template <class Main, class Cleanup>
std::invoke_result_t<Main&> finally(Main&& main, Cleanup&& cleanup) {
  using R = std::invoke_result_t<Main&>;
  auto run_main = [&]() -> R {
    try {
      return main();
    } catch (...) {
      Backtrace_hook::is_important(std::current_exception());
      detail::cleanup_after_failure(cleanup);
      throw;
    }
  };
  if constexpr (std::is_void_v<R>) {
    run_main();
    cleanup();
  } else {
    R result = run_main();
    cleanup();
    return result;
  }
}

// The scope-guard form: the clean-up runs when the scope ends, however it
// ends. While an exception leaves the scope a failure of the clean-up is
// logged and the scope's own failure goes on; when the scope ends normally a
// failure of the clean-up propagates from the guard.
template <class F>
class [[nodiscard]] Finally {
 public:
  explicit Finally(F f) : f_(std::move(f)), uncaught_(std::uncaught_exceptions()) {}
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

  ~Finally() noexcept(false) {
    if (!active_) return;
    if (std::uncaught_exceptions() > uncaught_)
      detail::cleanup_after_failure(f_);
    else
      f_();
  }

  // The clean-up will not run.
  void dismiss() noexcept { active_ = false; }

 private:
  F f_;
  int uncaught_;
  bool active_ = true;
};

template <class F>
Finally<std::decay_t<F>> finally(F&& cleanup) {
  return Finally<std::decay_t<F>>(std::forward<F>(cleanup));
}

// Absent: d; present x: f(x).
template <class D, class F, class T>
auto maybe_with_default(D&& d, F&& f, const std::optional<T>& v) {
  using R = std::common_type_t<std::decay_t<D>, std::decay_t<std::invoke_result_t<F&, const T&>>>;
  if (v) return R(std::invoke(f, *v));
  return R(std::forward<D>(d));
}

// Absent: absent; present x: present f(x).
template <class F, class T>
auto may(F&& f, const std::optional<T>& v) -> std::optional<std::decay_t<std::invoke_result_t<F&, const T&>>> {
  if (v) return std::invoke(f, *v);
  return std::nullopt;
}

// Absent: d; present x: x.
template <class T, class D>
T default_(D&& d, const std::optional<T>& v) {
  return v ? *v : T(std::forward<D>(d));
}

// Present x: f(x); absent: nothing.
template <class F, class T>
void maybe(F&& f, const std::optional<T>& v) {
  if (v) std::invoke(f, *v);
}

// Runs f; its failure goes on when flag is true and is dropped otherwise.
template <class F>
void reraise_if(bool flag, F&& f) {
  try {
    f();
  } catch (...) {
    if (flag) throw;
  }
}

// Runs f and drops any failure.
template <class F>
void ignore_exn(F&& f) noexcept {
  try {
    f();
  } catch (...) {
  }
}

inline void ignore_int(int) {}
inline void ignore_int32(int32_t) {}
inline void ignore_int64(int64_t) {}
inline void ignore_string(const std::string&) {}
inline void ignore_float(double) {}
inline void ignore_bool(bool) {}

// compose(f, g)(x) is f(g(x)).
template <class F, class G>
auto compose(F f, G g) {
  return [f = std::move(f), g = std::move(g)](auto&&... x) -> decltype(auto) {
    return std::invoke(f, std::invoke(g, std::forward<decltype(x)>(x)...));
  };
}

// apply(f, a) is f(a).
template <class F, class A>
decltype(auto) apply(F&& f, A&& a) {
  return std::invoke(std::forward<F>(f), std::forward<A>(a));
}

}  // namespace Pervasiveext
