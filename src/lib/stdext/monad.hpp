// A monad interface from a bind and a return.
#pragma once

#include <utility>

namespace Monad {

// Impl provides static bind(m, f) and return_(x). Make<Impl> offers them
// under the monad interface's names; a type constructor's module adds the
// infix form (m >>= f) for its own type.
template <class Impl>
struct Make {
  template <class M, class F>
  static auto bind(M&& m, F&& f) {
    return Impl::bind(std::forward<M>(m), std::forward<F>(f));
  }
  template <class A>
  static auto return_(A&& a) {
    return Impl::return_(std::forward<A>(a));
  }
};

}  // namespace Monad
