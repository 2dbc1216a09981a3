// Per-thread records of the traces of failures marked important, so that a
// failure caught or passed on far from where it started can still be logged
// with the trace of its origin; and the human-readable rendering of a trace.
//
// A failure is a std::exception_ptr and is identified by identity: two
// distinct exception objects with equal contents never share records.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "rpc/rpc.hpp"

namespace Backtrace {

struct frame {
  std::string process;   // the program that raised
  std::string filename;  // source file
  int line = 0;
  bool operator==(const frame&) const = default;
};

// The raise point first.
using t = std::vector<frame>;

// The external form of a backtrace.
struct Error {
  std::string error;
  std::vector<std::string> files;
  std::vector<int64_t> lines;
  bool operator==(const Error&) const = default;
};

// A failure together with the backtrace recorded for it.
struct Failed {
  std::exception_ptr exn;
  t backtrace;
};

// The outcome of with_backtraces: the function's result (std::monostate for
// void) or the failure with its backtrace.
template <class R>
using result = std::variant<std::conditional_t<std::is_void_v<R>, std::monostate, R>, Failed>;

namespace detail {
void bind() noexcept;
void unbind() noexcept;
struct Binding {
  Binding() noexcept { bind(); }
  ~Binding() { unbind(); }
  Binding(const Binding&) = delete;
  Binding& operator=(const Binding&) = delete;
};
}  // namespace detail

// Failures marked important and explicit records of a given backtrace.
// Both do nothing in a thread that runs outside with_backtraces.
// skip drops that many innermost callers of is_important from the trace.
void is_important(std::exception_ptr e, int skip = 0) noexcept;
void add(std::exception_ptr e, t backtrace) noexcept;

// The backtrace recorded for e (the records stay / are forgotten). In a thread
// outside with_backtraces: one frame saying so.
t get(const std::exception_ptr& e);
t remove(const std::exception_ptr& e);

// Runs f with this thread's table of records in place (made on first entry,
// shared by nested calls).
template <class F>
result<std::invoke_result_t<F&>> with_backtraces(F&& f) {
  using R = std::invoke_result_t<F&>;
  using Out = result<R>;
  detail::Binding binding;
  try {
    if constexpr (std::is_void_v<R>) {
      f();
      return Out(std::in_place_index<0>);
    } else {
      return Out(std::in_place_index<0>, f());
    }
  } catch (...) {
    auto e = std::current_exception();
    return Out(std::in_place_index<1>, Failed{e, get(e)});
  }
}

// Moves the records of old_exn to new_exn, then throws new_exn.
[[noreturn]] void reraise(const std::exception_ptr& old_exn, std::exception_ptr new_exn);
template <class E>
[[noreturn]] void reraise(const std::exception_ptr& old_exn, E&& new_exn) {
  reraise(old_exn, std::make_exception_ptr(std::forward<E>(new_exn)));
}

// "i/n <process> Raised at|Called from file <file>, line <n>\n" per frame.
std::string to_string_hum(const t& bt);

// The process name written into frames; initially the program's base name.
void set_my_name(std::string name);
std::string my_name();

// The calling thread's current trace as text, one line per frame that has a
// source location, innermost first:
//   Raised at <function> in file "<file>", line <n>, pc 0x<address>
// skip drops that many of the innermost callers above the caller.
std::string current_trace_text(int skip = 0);

// Reads trace text (as above) into frames carrying the current process name;
// a line that cannot be read becomes a frame whose file names the problem.
t frames_of_text(std::string_view text);

// External forms.
Rpc::Value rpc_of_error(const Error& e);
Error error_of_rpc(const Rpc::Value& v);  // throws Rpc::Failure
t of_json(const std::string& process, std::string_view text);

// S-expressions: ((process P) (filename F) (line N)) for a frame, the list of
// frames for a backtrace.
class Of_sexp_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
std::string sexp_of_frame(const frame& f);
std::string sexp_of_t(const t& bt);
frame frame_of_sexp(std::string_view text);
t t_of_sexp(std::string_view text);

}  // namespace Backtrace
