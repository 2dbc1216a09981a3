// What every quebus component shares: the error values, the result of a broker operation and
// its two printers. No I/O here (the exchange is in exchange.hpp).
#pragma once

#include <exception>
#include <string>
#include <utility>
#include <variant>

namespace Quebus_core {

// The payloads of the one error case `Quebus`.
struct Failed_to_read_response {};
struct Unsuccessful_response {};
struct Timeout {};
struct Queue_deleted {
  std::string queue;
};
struct Msg {
  std::string text;
};
// A failure raised during an exchange (the blocking client's exchange wrapper makes these).
struct Communication {
  std::exception_ptr failure;
};

using error = std::variant<Failed_to_read_response, Unsuccessful_response, Timeout, Queue_deleted, Msg, Communication>;

// Ok with a value, or Error with a quebus error. result<void> holds std::monostate.
template <class T>
class result {
 public:
  using value_type = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  result() requires std::is_void_v<T> : v_(std::in_place_index<0>) {}
  result(value_type v) : v_(std::in_place_index<0>, std::move(v)) {}
  result(error e) : v_(std::in_place_index<1>, std::move(e)) {}
  template <class E>
    requires std::is_constructible_v<error, E> && (!std::is_convertible_v<E, value_type>)
  result(E e) : v_(std::in_place_index<1>, std::in_place_type<E>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const value_type& value() const& { return std::get<0>(v_); }
  value_type& value() & { return std::get<0>(v_); }
  value_type&& value() && { return std::get<0>(std::move(v_)); }
  const error& err() const { return std::get<1>(v_); }

 private:
  std::variant<value_type, error> v_;
};

// The error's text:
//   Failed_to_read_response  "Failed to read response from the quebus"
//   Unsuccessful_response    "Received an unexpected failure from the quebus"
//   Timeout                  "Timeout"
//   Queue_deleted q          "The queue <q> has been deleted"
//   Msg text                 the text
//   Communication f          "There was a communication failure with quebus: <f's text>"
std::string pp_error(const error& e);

// Ok passes unchanged; an error becomes Msg carrying its pp_error text.
template <class T>
result<T> error_to_msg(result<T> r) {
  if (r.ok()) return r;
  return result<T>(error(Msg{pp_error(r.err())}));
}

// The printed text of a failure (Rpc::error_text): what a queue server replies when its
// processing function fails, and what Communication prints.
std::string failure_text(std::exception_ptr e);
// A failure as a log line shows it: the exception's own message.
std::string log_text(std::exception_ptr e);

}  // namespace Quebus_core
