/*
 * Gives Rpc::Value its equality, the writers that wrap basic values, the two flavours of readers,
 * the debug texts and a few utilities. Each reader's logic sits in one Result-returning core
 * (integer_reader, float_reader, char_reader or the ResultUnmarshallers function). The failing
 * readers call that core with failing set, so a string that does not parse throws Failure with a
 * parser name, and any other error is rethrown by raise_or_value. Error texts quote the offending
 * value: append_debug renders it only a little past quote_limit, and utf8_prefix_size trims the
 * result to whole UTF-8 characters. The debug flag is one process-wide atomic.
 */
#include "rpc/rpc.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <climits>
#include <cstdio>
#include <limits>

namespace Rpc {

bool Value::operator==(const Value& other) const {
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case Kind::Int:
      return int_ == other.int_;
    case Kind::Int32:
      return int32_ == other.int32_;
    case Kind::Bool:
      return bool_ == other.bool_;
    case Kind::Float:
      return std::bit_cast<uint64_t>(float_) == std::bit_cast<uint64_t>(other.float_);
    case Kind::String:
    case Kind::DateTime:
      return text_ == other.text_;
    case Kind::Enum:
      return items_ == other.items_;
    case Kind::Dict:
      return pairs_ == other.pairs_;
    case Kind::Null:
      return true;
  }
  // Reached only if kind_ holds a value outside the enum.
  return false;
}

// Destroying the vector destroys each nested Value in turn, so this recurses through the whole
// tree.
void Value::destroy_items() noexcept { destroy(); }

// What std::get raises for the wrong alternative, so that a misused accessor fails the way it
// always has.
void Value::throw_bad_access() {
  std::variant<std::monostate, int> none;
  (void)std::get<1>(none);
  // Keeps the [[noreturn]] promise even though the std::get above already throws.
  throw std::bad_variant_access();
}

// ---------------------------------------------------------------------------------------------
// Writers

Value rpc_of_int64(int64_t n) { return Value::Int(n); }
// Widens to Kind::Int rather than Int32; int32_of_rpc reads it back through its range check.
Value rpc_of_int32(int32_t n) { return Value::Int(n); }
Value rpc_of_int(long n) { return Value::Int(n); }
Value rpc_of_bool(bool b) { return Value::Bool(b); }
Value rpc_of_float(double x) { return Value::Float(x); }
Value rpc_of_string(std::string s) { return Value::String(std::move(s)); }
Value rpc_of_dateTime(std::string s) { return Value::DateTime(std::move(s)); }
Value rpc_of_unit() { return Value::Null(); }
// Stored as an Int from 0 to 255, the range char_reader accepts.
Value rpc_of_char(unsigned char c) { return Value::Int(c); }
Value rpc_of_t(Value v) { return v; }

// ---------------------------------------------------------------------------------------------
// Readers. Each is written once as a function returning Result; the failing flavour raises the
// error text, except where a string does not parse, where it raises the parser's own message.

namespace {

// For example, expected("bool", Int(3)) gives "Expected bool, got 'I(3)'", since quote renders the
// debug text.
std::string expected(std::string_view what, const Value& v) {
  std::string s = "Expected ";
  s += what;
  s += ", got '";
  s += quote(v);
  s += '\'';
  return s;
}

// Quotes the raw text rather than its debug form, so "12x" appears as '12x' and not as S(12x).
std::string expected_string(std::string_view what, const std::string& text) {
  std::string s = "Expected ";
  s += what;
  s += ", got string '";
  s += quote(text);
  s += '\'';
  return s;
}

// Decimal integer with an optional sign, the whole text, within T's range.
template <class T>
std::optional<T> parse_integer(const std::string& s) {
  const char* b = s.data();
  const char* e = b + s.size();
  // from_chars rejects a leading '+', so it is skipped here. "+-5" must then be refused
  // explicitly, or from_chars would read -5. The whole text must be consumed, so "12ab" fails; an
  // empty text, a lone "+" and an out-of-range number fail inside from_chars.
  if (b != e && *b == '+') {
    ++b;
    if (b != e && *b == '-') return std::nullopt;
  }
  T out{};
  auto [p, ec] = std::from_chars(b, e, out, 10);
  if (ec != std::errc{} || p != e) return std::nullopt;
  return out;
}

std::optional<double> parse_double(const std::string& s) {
  const char* b = s.data();
  const char* e = b + s.size();
  if (b != e && *b == '+') {
    ++b;
    if (b != e && *b == '-') return std::nullopt;
  }
  double out = 0;
  auto [p, ec] = std::from_chars(b, e, out, std::chars_format::general);
  if (ec != std::errc{} || p != e) return std::nullopt;
  return out;
}

// Turns an error Result into Failure carrying the same message.
template <class T>
T raise_or_value(Result<T> r) {
  if (!r.ok()) throw Failure(r.error());
  return std::move(r).value();
}

template <class T>
Result<T> integer_reader(const Value& v, std::string_view name, const char* parser_message, bool failing) {
  switch (v.kind()) {
    case Value::Kind::Int:
      // The Int must fit the int32 range whenever T is narrower than int64_t. For int32,
      // Int(3000000000) fails with "Expected int32, got 'I(3000000000)'"; for int64 the cast is
      // exact.
      if constexpr (sizeof(T) < sizeof(int64_t)) {
        if (v.as_int() < INT32_MIN || v.as_int() > INT32_MAX) return error_msg(expected(name, v));
      }
      return static_cast<T>(v.as_int());
    case Value::Kind::String:
      if (auto n = parse_integer<T>(v.as_string())) return *n;
      // The failing flavour raises only the parser's name, such as "Int32.of_string". The Result
      // flavour passes an empty name, which is never read because failing is false there.
      if (failing) throw Failure(parser_message);
      return error_msg(expected_string(name, v.as_string()));
    default:
      return error_msg(expected(name, v));
  }
}

// Accepts Float, Int, Int32 or a numeric string. Int(3) becomes 3.0, and an Int beyond 2^53 may
// round.
Result<double> float_reader(const Value& v, bool failing) {
  switch (v.kind()) {
    case Value::Kind::Float:
      return v.as_float();
    case Value::Kind::Int:
      return static_cast<double>(v.as_int());
    case Value::Kind::Int32:
      return static_cast<double>(v.as_int32());
    case Value::Kind::String:
      if (auto x = parse_double(v.as_string())) return *x;
      if (failing) throw Failure("float_of_string");
      return error_msg(expected_string("float", v.as_string()));
    default:
      return error_msg(expected("float", v));
  }
}

Result<unsigned char> char_reader(const Value& v, bool failing) {
  // Reads through the int reader so that "200" as a string is accepted, then applies the byte
  // range: Int(300) gives "Char out of range (300)".
  Result<long> n = integer_reader<long>(v, "int", "int_of_string", failing);
  if (!n.ok()) return error_msg(n.error());
  if (n.value() < 0 || n.value() > 255) return error_msg("Char out of range (" + std::to_string(n.value()) + ")");
  return static_cast<unsigned char>(n.value());
}

}  // namespace

namespace ResultUnmarshallers {
Result<int64_t> int64_of_rpc(const Value& v) { return integer_reader<int64_t>(v, "int64", "", false); }
Result<int32_t> int32_of_rpc(const Value& v) { return integer_reader<int32_t>(v, "int32", "", false); }
Result<long> int_of_rpc(const Value& v) { return integer_reader<long>(v, "int", "", false); }
Result<bool> bool_of_rpc(const Value& v) {
  // Bool, String, DateTime and unit readers accept only their exact kind; no string is converted,
  // and a DateTime is not accepted as a string.
  if (v.is(Value::Kind::Bool)) return v.as_bool();
  return error_msg(expected("bool", v));
}
Result<double> float_of_rpc(const Value& v) { return float_reader(v, false); }
Result<std::string> string_of_rpc(const Value& v) {
  if (v.is(Value::Kind::String)) return v.as_string();
  return error_msg(expected("string", v));
}
Result<std::string> dateTime_of_rpc(const Value& v) {
  if (v.is(Value::Kind::DateTime)) return v.as_datetime();
  return error_msg(expected("DateTime", v));
}
Result<Value> t_of_rpc(const Value& v) { return v; }
Result<std::monostate> unit_of_rpc(const Value& v) {
  if (v.is(Value::Kind::Null)) return std::monostate{};
  return error_msg(expected("unit", v));
}
Result<unsigned char> char_of_rpc(const Value& v) { return char_reader(v, false); }
}  // namespace ResultUnmarshallers

// Strings that do not parse have already thrown inside integer_reader; raise_or_value rethrows
// every other error with its Expected text.
int64_t int64_of_rpc(const Value& v) {
  return raise_or_value(integer_reader<int64_t>(v, "int64", "Int64.of_string", true));
}
int32_t int32_of_rpc(const Value& v) {
  return raise_or_value(integer_reader<int32_t>(v, "int32", "Int32.of_string", true));
}
long int_of_rpc(const Value& v) { return raise_or_value(integer_reader<long>(v, "int", "int_of_string", true)); }
bool bool_of_rpc(const Value& v) { return raise_or_value(ResultUnmarshallers::bool_of_rpc(v)); }
double float_of_rpc(const Value& v) { return raise_or_value(float_reader(v, true)); }
std::string string_of_rpc(const Value& v) { return raise_or_value(ResultUnmarshallers::string_of_rpc(v)); }
std::string dateTime_of_rpc(const Value& v) { return raise_or_value(ResultUnmarshallers::dateTime_of_rpc(v)); }
// The monostate raise_or_value returns is discarded; only the check matters.
void unit_of_rpc(const Value& v) { raise_or_value(ResultUnmarshallers::unit_of_rpc(v)); }
unsigned char char_of_rpc(const Value& v) { return raise_or_value(char_reader(v, true)); }
Value t_of_rpc(const Value& v) { return v; }

// ---------------------------------------------------------------------------------------------
// Debug texts

namespace {

// Appends the debug text of v, stopping soon after `out` grows past `limit` bytes.
void append_debug(std::string& out, const Value& v, std::size_t limit) {
  // The limit is checked on entry and before each item, while scalars are appended whole. The text
  // can therefore run a little past the limit, and quote trims it afterwards.
  if (out.size() > limit) return;
  auto append_text = [&out, limit](const std::string& text) {
    // Copies at most limit + 1 - out.size() bytes; the inner min stops that subtraction from
    // wrapping once out is already longer. With limit 256, out at 250 bytes and a 20-byte text, 7
    // bytes are copied and out reaches 257, one past the limit, which tells quote to add "...".
    out.append(text, 0, std::min(text.size(), limit + 1 - std::min(limit + 1, out.size())));
  };
  char buf[64];
  switch (v.kind()) {
    case Value::Kind::Null:
      out += 'N';
      return;
    case Value::Kind::Int: {
      out += "I(";
      auto r = std::to_chars(buf, buf + sizeof buf, v.as_int());
      out.append(buf, r.ptr);
      out += ')';
      return;
    }
    case Value::Kind::Int32: {
      out += "I32(";
      auto r = std::to_chars(buf, buf + sizeof buf, v.as_int32());
      out.append(buf, r.ptr);
      out += ')';
      return;
    }
    case Value::Kind::Bool:
      out += v.as_bool() ? "B(true)" : "B(false)";
      return;
    case Value::Kind::Float: {
      // %g keeps six significant digits, so 0.1+0.2 prints as F(0.3); the debug text is not exact.
      int n = std::snprintf(buf, sizeof buf, "F(%g)", v.as_float());
      out.append(buf, static_cast<size_t>(n));
      return;
    }
    case Value::Kind::String:
      out += "S(";
      append_text(v.as_string());
      out += ')';
      return;
    case Value::Kind::DateTime:
      out += "D(";
      append_text(v.as_datetime());
      out += ')';
      return;
    case Value::Kind::Enum: {
      out += '[';
      bool first = true;
      for (const Value& x : v.as_enum()) {
        // Once past the limit the list stops early and its closing bracket is left off; quote cuts
        // the text anyway.
        if (out.size() > limit) return;
        if (!first) out += ';';
        first = false;
        append_debug(out, x, limit);
      }
      out += ']';
      return;
    }
    case Value::Kind::Dict: {
      out += '{';
      bool first = true;
      for (const auto& [k, x] : v.as_dict()) {
        if (out.size() > limit) return;
        if (!first) out += ';';
        first = false;
        // Keys pass through append_text, so a long key is cut at the limit too.
        append_text(k);
        out += ':';
        append_debug(out, x, limit);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

// One below the maximum so that limit + 1 inside append_text cannot wrap to zero.
constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max() - 1;

std::string to_string(const Value& v) {
  std::string out;
  append_debug(out, v, unlimited);
  return out;
}

// With text "a\xC3\xA9" ("aé") and limit 2: lead is 1, and 0xC3 starts a 2-byte character ending
// past the cut, so 1 is returned. With limit 3 the text fits whole.
std::size_t utf8_prefix_size(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  if (limit == 0) return 0;
  auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  // The last character before the cut starts at most three bytes back, at its lead byte.
  std::size_t lead = limit - 1;
  while (lead > 0 && limit - 1 - lead < 3 && continuation(lead)) --lead;
  // The scan stopped at index 0 or after three continuation bytes without finding a lead byte.
  if (continuation(lead)) return limit;  // no lead byte: not UTF-8, cut anywhere
  const auto b = static_cast<unsigned char>(text[lead]);
  // Width from the lead byte's high bits; ASCII and bytes that cannot start a character count as
  // 1.
  const std::size_t length = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
  return lead + length > limit ? lead : limit;
}

// Counts the bytes whose summed cost fits, then snaps back to a character boundary. With letters
// costing 1, a control byte 6 and limit 10, "abcd\x01x" stops at n = 5. The test c > limit - spent
// cannot underflow because spent never exceeds limit.
std::size_t utf8_prefix_size(std::string_view text, std::size_t limit, Byte_cost cost) {
  std::size_t spent = 0;
  std::size_t n = 0;
  for (; n < text.size(); ++n) {
    const std::size_t c = cost(static_cast<unsigned char>(text[n]));
    if (c > limit - spent) break;
    spent += c;
  }
  return utf8_prefix_size(text, n);
}

std::string quote(std::string_view text) {
  // A text of quote_limit bytes or fewer comes back whole, without "...".
  if (text.size() <= quote_limit) return std::string(text);
  std::string out(text.substr(0, utf8_prefix_size(text, quote_limit)));
  out += "...";
  return out;
}

std::string quote(const Value& v) {
  std::string out;
  append_debug(out, v, quote_limit);
  if (out.size() > quote_limit) {
    out.resize(utf8_prefix_size(out, quote_limit));
    out += "...";
  }
  return out;
}

// Gives, for example, "-> f(I(1),S(x))": parameters are separated by ',', items inside an Enum by
// ';'.
std::string string_of_call(const call& c) {
  std::string out = "-> ";
  out += c.name;
  out += '(';
  bool first = true;
  for (const Value& p : c.params) {
    if (!first) out += ',';
    first = false;
    append_debug(out, p, unlimited);
  }
  out += ')';
  return out;
}

std::string string_of_response(const response& r) {
  std::string out = r.success ? "<- success(" : "<- failure(";
  append_debug(out, r.contents, unlimited);
  out += ')';
  return out;
}

// ---------------------------------------------------------------------------------------------
// Utilities

namespace {
// Lowers ASCII letters only; the bytes of multibyte UTF-8 characters stay as they are.
std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}
}  // namespace

// Lowers a String, or the first item of an Enum when that item is a String: ["Foo";I(1)] becomes
// ["foo";I(1)]. Any other value comes back unchanged.
Value lowerfn(const Value& v) {
  if (v.is(Value::Kind::String)) return Value::String(ascii_lower(v.as_string()));
  if (v.is(Value::Kind::Enum) && !v.as_enum().empty() && v.as_enum().front().is(Value::Kind::String)) {
    List items = v.as_enum();
    items.front() = Value::String(ascii_lower(items.front().as_string()));
    return Value::Enum(std::move(items));
  }
  return v;
}

// Adds each pair of d whose key v lacks; if either value is not a Dict, v is returned as it is.
// With v {a:1} and d {b:2;c:3} the result is {c:3;b:2;a:1}. A key repeated in d is added only
// once, because acc already holds the first copy.
Value struct_extend(const Value& v, const Value& d) {
  if (!v.is(Value::Kind::Dict) || !d.is(Value::Kind::Dict)) return v;
  // Added pairs go in front, so the last added default comes first.
  Pairs acc = v.as_dict();
  for (const auto& pair : d.as_dict()) {
    bool present = false;
    for (const auto& [k, _] : acc)
      if (k == pair.first) {
        present = true;
        break;
      }
    if (!present) acc.insert(acc.begin(), pair);
  }
  return Value::Dict(std::move(acc));
}

namespace Version {
// Compares major, then minor, then micro, and returns -1, 0 or 1.
int compare(const t& a, const t& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.micro != b.micro) return a.micro < b.micro ? -1 : 1;
  return 0;
}
}  // namespace Version

namespace {
// Relaxed atomic rather than a plain bool: reading it from any thread must not be a data race.
std::atomic<bool> debug_flag{false};
}  // namespace

// Relaxed order suffices because the flag publishes no other data.
void set_debug(bool on) { debug_flag.store(on, std::memory_order_relaxed); }
bool get_debug() { return debug_flag.load(std::memory_order_relaxed); }

}  // namespace Rpc
