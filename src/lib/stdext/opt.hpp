// The optional value (std::optional) as a monad, and its utility functions.
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "stdext/monad.hpp"

namespace Opt {

// unbox of an absent value.
class Not_found : public std::out_of_range {
 public:
  Not_found() : std::out_of_range("Not_found") {}
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

struct Impl {
  // Absent stays absent; present x gives f(x), which must itself be optional.
  template <class T, class F>
  static auto bind(const std::optional<T>& m, F&& f) {
    using R = std::decay_t<std::invoke_result_t<F&, const T&>>;
    static_assert(is_optional<R>::value, "Opt::bind: the function must return a std::optional");
    if (m) return R(std::invoke(f, *m));
    return R(std::nullopt);
  }
  template <class A>
  static std::optional<std::decay_t<A>> return_(A&& a) {
    return std::optional<std::decay_t<A>>(std::forward<A>(a));
  }
};

using M = Monad::Make<Impl>;

template <class T, class F>
auto bind(const std::optional<T>& m, F&& f) {
  return M::bind(m, std::forward<F>(f));
}

template <class A>
auto return_(A&& a) {
  return M::return_(std::forward<A>(a));
}

// Infix bind; bring it in with `using Opt::operator>>=;`.
template <class T, class F>
auto operator>>=(const std::optional<T>& m, F&& f) {
  return M::bind(m, std::forward<F>(f));
}

template <class F, class T>
void iter(F&& f, const std::optional<T>& o) {
  if (o) std::invoke(f, *o);
}

template <class F, class T>
auto map(F&& f, const std::optional<T>& o) -> std::optional<std::decay_t<std::invoke_result_t<F&, const T&>>> {
  if (o) return std::invoke(f, *o);
  return std::nullopt;
}

template <class T, class D>
T default_(D&& d, const std::optional<T>& o) {
  return o ? *o : T(std::forward<D>(d));
}

// Present x: x; absent: throws Not_found.
template <class T>
const T& unbox(const std::optional<T>& o) {
  if (!o) throw Not_found();
  return *o;
}

template <class T>
bool is_boxed(const std::optional<T>& o) {
  return o.has_value();
}
template <class T>
bool is_some(const std::optional<T>& o) {
  return o.has_value();
}
template <class T>
bool is_none(const std::optional<T>& o) {
  return !o.has_value();
}

template <class T>
std::vector<T> to_list(const std::optional<T>& o) {
  if (o) return {*o};
  return {};
}

// Present x: f(acc, x); absent: acc.
template <class F, class Acc, class T>
Acc fold_left(F&& f, Acc acc, const std::optional<T>& o) {
  if (o) return std::invoke(f, std::move(acc), *o);
  return acc;
}

// Present x: f(x, acc); absent: acc.
template <class F, class T, class Acc>
Acc fold_right(F&& f, const std::optional<T>& o, Acc acc) {
  if (o) return std::invoke(f, *o, std::move(acc));
  return acc;
}

template <class T>
std::optional<T> join(const std::optional<std::optional<T>>& oo) {
  if (oo) return *oo;
  return std::nullopt;
}

// Runs f: its result as present, absent when f fails.
template <class F>
auto of_exception(F&& f) noexcept -> std::optional<std::decay_t<std::invoke_result_t<F&>>> {
  try {
    return std::invoke(f);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace Opt
