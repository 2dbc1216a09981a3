// The dynamic value every call and reply travels as, the call and response
// records, and the conversions between basic values and the dynamic value.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace Rpc {

class Value;

// The generic failure of the failing readers: a runtime error carrying a message.
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Declared for completeness; nothing in the system raises them.
class Runtime_error : public std::runtime_error {
 public:
  Runtime_error(std::string name, std::string what) : std::runtime_error(std::move(what)), name(std::move(name)) {}
  std::string name;
};
class Runtime_exception : public std::runtime_error {
 public:
  Runtime_exception(std::string name, std::string what)
      : std::runtime_error(std::move(what)), name(std::move(name)) {}
  std::string name;
};

// A result of the result-returning readers: the value, or an error message.
struct ErrorMsg {
  std::string msg;
  bool operator==(const ErrorMsg&) const = default;
};

template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(ErrorMsg error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const std::string& error() const { return std::get<1>(v_).msg; }

 private:
  std::variant<T, ErrorMsg> v_;
};

inline ErrorMsg error_msg(std::string msg) { return ErrorMsg{std::move(msg)}; }

using List = std::vector<Value>;
using Pairs = std::vector<std::pair<std::string, Value>>;

// A date-time carried as text, uninterpreted; kept apart from String.
struct DateTimeText {
  std::string text;
  bool operator==(const DateTimeText&) const = default;
};

// The RPC value. Cases in this order: Int, Int32, Bool, Float, String,
// DateTime, Enum, Dict, Null. A Dict keeps its pairs in the order given and
// may hold a key twice. Values are immutable once built.
class Value {
 public:
  enum class Kind { Int, Int32, Bool, Float, String, DateTime, Enum, Dict, Null };

  Value() : v_(std::monostate{}) {}

  static Value Int(int64_t n) { return Value(std::in_place_index<0>, n); }
  static Value Int32(int32_t n) { return Value(std::in_place_index<1>, n); }
  static Value Bool(bool b) { return Value(std::in_place_index<2>, b); }
  static Value Float(double x) { return Value(std::in_place_index<3>, x); }
  static Value String(std::string s) { return Value(std::in_place_index<4>, std::move(s)); }
  static Value DateTime(std::string s) { return Value(std::in_place_index<5>, DateTimeText{std::move(s)}); }
  static Value Enum(List items) { return Value(std::in_place_index<6>, std::move(items)); }
  static Value Dict(Pairs pairs) { return Value(std::in_place_index<7>, std::move(pairs)); }
  static Value Null() { return Value(); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is(Kind k) const { return kind() == k; }

  // Accessors; each requires the matching kind.
  int64_t as_int() const { return std::get<0>(v_); }
  int32_t as_int32() const { return std::get<1>(v_); }
  bool as_bool() const { return std::get<2>(v_); }
  double as_float() const { return std::get<3>(v_); }
  const std::string& as_string() const { return std::get<4>(v_); }
  const std::string& as_datetime() const { return std::get<5>(v_).text; }
  const List& as_enum() const { return std::get<6>(v_); }
  const Pairs& as_dict() const { return std::get<7>(v_); }

  // Move the payload out of a value that is no longer needed (readers of large messages use
  // these to avoid copying); each requires the matching kind.
  std::string take_string() && { return std::get<4>(std::move(v_)); }
  List take_enum() && { return std::get<6>(std::move(v_)); }
  Pairs take_dict() && { return std::get<7>(std::move(v_)); }

  // Structural equality; floats compare by bit pattern so NaN equals itself.
  bool operator==(const Value& other) const;

 private:
  using Repr = std::variant<int64_t, int32_t, bool, double, std::string, DateTimeText, List, Pairs, std::monostate>;
  // Built in place: no temporary variant to move from.
  template <std::size_t I, class... A>
  explicit Value(std::in_place_index_t<I> i, A&&... a) : v_(i, std::forward<A>(a)...) {}
  Repr v_;
};

using t = Value;

struct call {
  std::string name;
  List params;
  bool operator==(const call&) const = default;
};

struct response {
  bool success;
  Value contents;
  bool operator==(const response&) const = default;
};

inline call make_call(std::string name, List params) { return call{std::move(name), std::move(params)}; }
inline response success(Value v) { return response{true, std::move(v)}; }
inline response failure(Value v) { return response{false, std::move(v)}; }

// Writers, all total.
Value rpc_of_int64(int64_t n);
Value rpc_of_int32(int32_t n);
Value rpc_of_int(long n);
Value rpc_of_bool(bool b);
Value rpc_of_float(double x);
Value rpc_of_string(std::string s);
Value rpc_of_dateTime(std::string s);
Value rpc_of_unit();
Value rpc_of_char(unsigned char c);
Value rpc_of_t(Value v);

// Failing readers: throw Rpc::Failure.
int64_t int64_of_rpc(const Value& v);
int32_t int32_of_rpc(const Value& v);
long int_of_rpc(const Value& v);
bool bool_of_rpc(const Value& v);
double float_of_rpc(const Value& v);
std::string string_of_rpc(const Value& v);
std::string dateTime_of_rpc(const Value& v);
void unit_of_rpc(const Value& v);
unsigned char char_of_rpc(const Value& v);
Value t_of_rpc(const Value& v);

// Result-returning readers: never throw.
namespace ResultUnmarshallers {
Result<int64_t> int64_of_rpc(const Value& v);
Result<int32_t> int32_of_rpc(const Value& v);
Result<long> int_of_rpc(const Value& v);
Result<bool> bool_of_rpc(const Value& v);
Result<double> float_of_rpc(const Value& v);
Result<std::string> string_of_rpc(const Value& v);
Result<std::string> dateTime_of_rpc(const Value& v);
Result<Value> t_of_rpc(const Value& v);
Result<std::monostate> unit_of_rpc(const Value& v);
Result<unsigned char> char_of_rpc(const Value& v);
}  // namespace ResultUnmarshallers

// One-line debug texts.
std::string to_string(const Value& v);
std::string string_of_call(const call& c);
std::string string_of_response(const response& r);

// Utilities.
Value lowerfn(const Value& v);
Value struct_extend(const Value& v, const Value& d);

template <class Seq, class F>
std::string map_strings(std::string_view sep, F&& f, const Seq& seq) {
  std::string out;
  bool first = true;
  for (const auto& x : seq) {
    if (!first) out.append(sep);
    first = false;
    out += f(x);
  }
  return out;
}

namespace Version {
struct t {
  int major;
  int minor;
  int micro;
};
int compare(const t& a, const t& b);
}  // namespace Version

void set_debug(bool on);
bool get_debug();

}  // namespace Rpc
