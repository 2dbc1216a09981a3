#include "rpc/jsonrpc.hpp"

#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <iostream>
#include <iterator>
#include <limits>

namespace Jsonrpc {

using Rpc::Value;
using Kind = Rpc::Value::Kind;

// =============================================================================================
// Writer

namespace {

// How each byte is written inside a JSON string: 0 as itself, 1 as \u00xx, otherwise the
// character that follows the backslash.
constexpr std::array<char, 256> escape_table = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 32; ++c) t[c] = 1;
  t[127] = 1;
  t['"'] = '"';
  t['\\'] = '\\';
  t[8] = 'b';
  t[9] = 't';
  t[10] = 'n';
  t[12] = 'f';
  t[13] = 'r';
  return t;
}();

// Eight bytes at a time: whether any byte of the word is a quote, a backslash or below 32 (and,
// for the writer, 127). Exact for every byte value, including those from 128 up.
constexpr uint64_t ones = 0x0101010101010101ULL;
constexpr uint64_t highs = 0x8080808080808080ULL;
inline uint64_t has_zero_byte(uint64_t x) { return (x - ones) & ~x & highs; }
inline uint64_t has_byte_below(uint64_t x, uint8_t n) { return (x - ones * n) & ~x & highs; }
inline uint64_t load8(const char* p) {
  uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}
inline bool word_needs_care(uint64_t x, bool del_too) {
  uint64_t m = has_byte_below(x, 0x20) | has_zero_byte(x ^ (ones * '"')) | has_zero_byte(x ^ (ones * '\\'));
  if (del_too) m |= has_zero_byte(x ^ (ones * 0x7f));
  return m != 0;
}

// Appends to a std::string through a raw cursor: the string is grown ahead (doubling) and cut
// back to the written length when the Out goes away, so each write is a bounds check and a copy.
class Out {
 public:
  explicit Out(std::string& s, size_t hint = 256) : s_(s) {
    size_t used = s_.size();
    s_.resize(std::max(used + hint, s_.capacity()));
    p_ = s_.data() + used;
    e_ = s_.data() + s_.size();
  }
  ~Out() { s_.resize(static_cast<size_t>(p_ - s_.data())); }
  Out(const Out&) = delete;
  Out& operator=(const Out&) = delete;

  void need(size_t n) {
    if (static_cast<size_t>(e_ - p_) < n) grow(n);
  }
  void put(char c) {
    need(1);
    *p_++ = c;
  }
  void put(const char* d, size_t n) {
    need(n);
    std::memcpy(p_, d, n);
    p_ += n;
  }
  void put(std::string_view sv) { put(sv.data(), sv.size()); }
  // For writers that reserved room with need().
  char*& cursor() { return p_; }

 private:
  [[gnu::noinline]] void grow(size_t n) {
    size_t used = static_cast<size_t>(p_ - s_.data());
    s_.resize(std::max(s_.size() * 2, used + n));
    p_ = s_.data() + used;
    e_ = s_.data() + s_.size();
  }
  std::string& s_;
  char* p_;
  char* e_;
};

void write_string(Out& out, std::string_view s) {
  out.need(s.size() + 2);
  out.put('"');
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  for (; p != end; ++p) {
    while (end - p >= 8 && !word_needs_care(load8(p), true)) p += 8;
    if (p == end) break;
    char e = escape_table[static_cast<unsigned char>(*p)];
    if (e == 0) continue;
    out.put(run, static_cast<size_t>(p - run));
    if (e == 1) {
      static constexpr char hex[] = "0123456789abcdef";
      unsigned char c = static_cast<unsigned char>(*p);
      const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
      out.put(u, 6);
    } else {
      const char two[2] = {'\\', e};
      out.put(two, 2);
    }
    run = p + 1;
  }
  out.put(run, static_cast<size_t>(end - run));
  out.put('"');
}

void write_int(Out& out, int64_t n) {
  out.need(20);
  char*& p = out.cursor();
  p = std::to_chars(p, p + 20, n).ptr;
}

void write_float(Out& out, double x) {
  if (std::isnan(x)) {
    out.put("NaN");
    return;
  }
  if (std::isinf(x)) {
    out.put(x > 0 ? std::string_view("Infinity") : std::string_view("-Infinity"));
    return;
  }
  // to_chars with a precision is printf's %.<p>g in the C locale, without the locale.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::general, 16);
  double back = 0;
  std::from_chars(buf, r.ptr, back, std::chars_format::general);
  if (std::bit_cast<uint64_t>(back) != std::bit_cast<uint64_t>(x))
    r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::general, 17);
  out.put(buf, static_cast<size_t>(r.ptr - buf));
  bool bare_integer = true;
  for (const char* p = buf; p != r.ptr; ++p)
    if (!((*p >= '0' && *p <= '9') || *p == '-')) {
      bare_integer = false;
      break;
    }
  if (bare_integer) out.put(".0");
}

void write_value(Out& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      out.put("null");
      return;
    case Kind::Int:
      write_int(out, v.as_int());
      return;
    case Kind::Int32:
      write_int(out, v.as_int32());
      return;
    case Kind::Bool:
      out.put(v.as_bool() ? std::string_view("true") : std::string_view("false"));
      return;
    case Kind::Float:
      write_float(out, v.as_float());
      return;
    case Kind::String:
      write_string(out, v.as_string());
      return;
    case Kind::DateTime:
      write_string(out, v.as_datetime());
      return;
    case Kind::Enum: {
      out.put('[');
      bool first = true;
      for (const Value& x : v.as_enum()) {
        if (!first) out.put(',');
        first = false;
        write_value(out, x);
      }
      out.put(']');
      return;
    }
    case Kind::Dict: {
      out.put('{');
      bool first = true;
      for (const auto& [k, x] : v.as_dict()) {
        if (!first) out.put(',');
        first = false;
        write_string(out, k);
        out.put(':');
        write_value(out, x);
      }
      out.put('}');
      return;
    }
  }
}

constexpr size_t initial_capacity = 256;

}  // namespace

std::string to_string(const Value& v) {
  std::string text;
  {
    Out out(text, initial_capacity);
    write_value(out, v);
  }
  return text;
}

void to_buffer(const Value& v, std::string& buf) {
  Out out(buf, initial_capacity);
  write_value(out, v);
}

void to_fct(const Value& v, const std::function<void(std::string_view)>& f) { f(Jsonrpc::to_string(v)); }

std::string string_of_float(double x) {
  std::string text;
  {
    Out out(text, 32);
    write_float(out, x);
  }
  return text;
}

Value rpc_to_json(const Value& v) {
  switch (v.kind()) {
    case Kind::Int32:
      return Value::Int(v.as_int32());
    case Kind::DateTime:
      return Value::String(v.as_datetime());
    case Kind::Enum: {
      Rpc::List items;
      items.reserve(v.as_enum().size());
      for (const Value& x : v.as_enum()) items.push_back(rpc_to_json(x));
      return Value::Enum(std::move(items));
    }
    case Kind::Dict: {
      Rpc::Pairs pairs;
      pairs.reserve(v.as_dict().size());
      for (const auto& [k, x] : v.as_dict()) pairs.emplace_back(k, rpc_to_json(x));
      return Value::Dict(std::move(pairs));
    }
    default:
      return v;
  }
}

Value json_to_rpc(const Value& json) { return json; }

// =============================================================================================
// Reader

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes that end the fast scan of a string body: the quote, the backslash and control bytes.
constexpr std::array<bool, 256> string_stop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 32; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

class Reader {
 public:
  explicit Reader(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {
    // Enough for typical messages without regrowing; larger ones grow as needed.
    if (text.size() > 64) {
      value_stack_.reserve(32);
      pair_stack_.reserve(32);
    }
  }

  Value read(bool strict) {
    skip_blanks();
    if (p_ == end_) throw Parse_error("Blank input data");
    Value v = value();
    if (strict) {
      skip_blanks();
      if (p_ != end_) fail("Junk after end of JSON value");
    }
    return v;
  }

 private:
  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = 0;
  // Items of the containers being read, innermost last. Each finished container moves its
  // items out into a vector of exactly their number: one allocation per container.
  Rpc::List value_stack_;
  Rpc::Pairs pair_stack_;

  template <class T>
  static std::vector<T> take_range(std::vector<T>& stack, size_t base) {
    std::vector<T> out(std::make_move_iterator(stack.begin() + static_cast<std::ptrdiff_t>(base)),
                       std::make_move_iterator(stack.end()));
    stack.erase(stack.begin() + static_cast<std::ptrdiff_t>(base), stack.end());
    return out;
  }

  [[noreturn]] void fail(std::string_view what) const {
    int line = 1;
    const char* line_start = begin_;
    for (const char* q = begin_; q < p_; ++q)
      if (*q == '\n') {
        ++line;
        line_start = q + 1;
      }
    std::string msg = "Line " + std::to_string(line) + ", byte " + std::to_string(p_ - line_start + 1) + ": ";
    msg += what;
    throw Parse_error(msg);
  }

  [[noreturn]] void fail_here() const {
    if (p_ == end_) fail("Unexpected end of input");
    unsigned char c = static_cast<unsigned char>(*p_);
    std::string what = "Unexpected character ";
    if (c >= 32 && c < 127) {
      what += '\'';
      what += static_cast<char>(c);
      what += '\'';
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "0x%02x", c);
      what += buf;
    }
    fail(what);
  }

  void skip_blanks() {
    while (p_ != end_ && is_blank(*p_)) ++p_;
  }

  void expect_word(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      // Point at the first byte that differs.
      for (char c : word) {
        if (p_ == end_ || *p_ != c) fail_here();
        ++p_;
      }
    }
    p_ += word.size();
  }

  Value value() {
    if (p_ == end_) fail("Unexpected end of input");
    switch (*p_) {
      case '{':
        return object();
      case '[':
        return array();
      case '"':
        ++p_;
        return Value::String(string_body());
      case 't':
        expect_word("true");
        return Value::Bool(true);
      case 'f':
        expect_word("false");
        return Value::Bool(false);
      case 'n':
        expect_word("null");
        return Value::Null();
      case 'N':
        expect_word("NaN");
        return Value::Float(std::numeric_limits<double>::quiet_NaN());
      case 'I':
        expect_word("Infinity");
        return Value::Float(std::numeric_limits<double>::infinity());
      case '-':
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        return number();
      default:
        fail_here();
    }
  }

  void enter() {
    if (++depth_ > max_depth) fail("Nesting deeper than " + std::to_string(max_depth) + " levels");
  }

  Value object() {
    enter();
    ++p_;  // '{'
    skip_blanks();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      --depth_;
      return Value::Dict({});
    }
    const size_t base = pair_stack_.size();
    for (;;) {
      if (p_ == end_ || *p_ != '"') fail_here();
      ++p_;
      std::string key = string_body();
      skip_blanks();
      if (p_ == end_ || *p_ != ':') fail_here();
      ++p_;
      skip_blanks();
      pair_stack_.emplace_back(std::move(key), value());
      skip_blanks();
      if (p_ == end_) fail_here();
      if (*p_ == ',') {
        ++p_;
        skip_blanks();
        continue;
      }
      if (*p_ == '}') {
        ++p_;
        break;
      }
      fail_here();
    }
    --depth_;
    return Value::Dict(take_range(pair_stack_, base));
  }

  Value array() {
    enter();
    ++p_;  // '['
    skip_blanks();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      --depth_;
      return Value::Enum({});
    }
    const size_t base = value_stack_.size();
    for (;;) {
      value_stack_.push_back(value());
      skip_blanks();
      if (p_ == end_) fail_here();
      if (*p_ == ',') {
        ++p_;
        skip_blanks();
        continue;
      }
      if (*p_ == ']') {
        ++p_;
        break;
      }
      fail_here();
    }
    --depth_;
    return Value::Enum(take_range(value_stack_, base));
  }

  // Moves p_ to the next quote, backslash or control byte, or to the end.
  void scan_plain() {
    while (end_ - p_ >= 8 && !word_needs_care(load8(p_), false)) p_ += 8;
    while (p_ != end_ && !string_stop[static_cast<unsigned char>(*p_)]) ++p_;
  }

  // After the opening quote; leaves p_ after the closing quote.
  std::string string_body() {
    const char* start = p_;
    scan_plain();
    if (p_ != end_ && *p_ == '"') {
      std::string s(start, p_);
      ++p_;
      return s;
    }
    std::string out(start, p_);
    for (;;) {
      if (p_ == end_) fail("Unexpected end of input in string");
      char c = *p_;
      if (c == '"') {
        ++p_;
        return out;
      }
      if (c == '\\') {
        ++p_;
        escape(out);
      } else if (static_cast<unsigned char>(c) < 32) {
        fail("Control byte in string");
      }
      const char* run = p_;
      scan_plain();
      out.append(run, p_);
    }
  }

  uint32_t hex4() {
    if (end_ - p_ < 4) fail("Unexpected end of input in \\u escape");
    uint32_t cp = 0;
    for (int i = 0; i < 4; ++i) {
      char c = *p_;
      uint32_t d;
      if (c >= '0' && c <= '9')
        d = static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        d = static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        d = static_cast<uint32_t>(c - 'A' + 10);
      else
        fail("Invalid \\u escape");
      cp = cp * 16 + d;
      ++p_;
    }
    return cp;
  }

  // After the backslash.
  void escape(std::string& out) {
    if (p_ == end_) fail("Unexpected end of input in string");
    char c = *p_++;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out.push_back(c);
        return;
      case 'b':
        out.push_back('\b');
        return;
      case 'f':
        out.push_back('\f');
        return;
      case 'n':
        out.push_back('\n');
        return;
      case 'r':
        out.push_back('\r');
        return;
      case 't':
        out.push_back('\t');
        return;
      case 'u': {
        uint32_t cp = hex4();
        // A high surrogate followed by a low one is one code point; a lone surrogate is
        // kept as its own three bytes.
        if (cp >= 0xD800 && cp <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
          const char* save = p_;
          p_ += 2;
          uint32_t lo = hex4();
          if (lo >= 0xDC00 && lo <= 0xDFFF)
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          else
            p_ = save;
        }
        append_utf8(out, cp);
        return;
      }
      default:
        --p_;
        fail("Invalid escape");
    }
  }

  Value number() {
    const char* start = p_;
    bool negative = false;
    if (*p_ == '-') {
      negative = true;
      ++p_;
      if (p_ != end_ && *p_ == 'I') {
        expect_word("Infinity");
        return Value::Float(-std::numeric_limits<double>::infinity());
      }
    }
    if (p_ == end_) fail("Unexpected end of input in number");
    uint64_t magnitude = 0;
    bool too_big = false;
    const char* int_start = p_;
    if (*p_ == '0') {
      ++p_;
      if (p_ != end_ && *p_ >= '0' && *p_ <= '9') fail("Leading zero in number");
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
        auto d = static_cast<uint64_t>(*p_ - '0');
        if (magnitude > (std::numeric_limits<uint64_t>::max() - d) / 10)
          too_big = true;
        else
          magnitude = magnitude * 10 + d;
        ++p_;
      }
    } else {
      fail_here();
    }
    const char* int_end = p_;
    bool is_float = false;
    if (p_ != end_ && *p_ == '.') {
      is_float = true;
      ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') fail_here();
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    const char* exp_start = p_;
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      is_float = true;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') fail_here();
      while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (!is_float) {
      constexpr uint64_t max_pos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
      if (too_big || magnitude > max_pos + (negative ? 1 : 0)) throw Rpc::Failure(std::string(int64_overflow_message));
      if (negative) return Value::Int(magnitude == max_pos + 1 ? std::numeric_limits<int64_t>::min()
                                                                  : -static_cast<int64_t>(magnitude));
      return Value::Int(static_cast<int64_t>(magnitude));
    }
    double x = 0;
    auto r = std::from_chars(start, p_, x, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
      // Beyond the double range: decide between overflow and underflow from the decimal
      // exponent of the first significant digit.
      long exp10 = 0;
      if (exp_start != p_) {
        const char* q = exp_start + 1;
        bool exp_negative = *q == '-';
        if (*q == '+' || *q == '-') ++q;
        for (; q != p_; ++q) exp10 = std::min(exp10 * 10 + (*q - '0'), 100000L);
        if (exp_negative) exp10 = -exp10;
      }
      bool int_zero = int_end - int_start == 1 && *int_start == '0';
      long position;
      if (!int_zero) {
        position = int_end - int_start;
      } else {
        const char* q = int_end + 1;  // first fraction digit
        while (q < exp_start && *q == '0') ++q;
        position = -(q - (int_end + 1));
      }
      bool overflow = position + exp10 > 0;
      double mag = overflow ? std::numeric_limits<double>::infinity() : 0.0;
      x = negative ? -mag : mag;
    } else if (r.ec != std::errc{} || r.ptr != p_) {
      p_ = start;
      fail("Invalid number");
    }
    return Value::Float(x);
  }
};

}  // namespace

Value of_string(std::string_view text, bool strict) { return Reader(text).read(strict); }

Value of_channel(std::istream& in) {
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  if (i == text.size()) throw Parse_error("Line 1, byte " + std::to_string(i + 1) + ": Unexpected end of input");
  return of_string(text, true);
}

// =============================================================================================
// JSON-RPC

namespace {
std::atomic<int64_t> id_counter{0};

const Value* find_in(std::string_view name, const Rpc::Pairs& pairs) {
  for (const auto& [k, v] : pairs)
    if (k == name) return &v;
  return nullptr;
}

Value* find_in(std::string_view name, Rpc::Pairs& pairs) {
  for (auto& [k, v] : pairs)
    if (k == name) return &v;
  return nullptr;
}

[[noreturn]] void missing(std::string_view name) {
  if (Rpc::get_debug()) std::cerr << name << " was not found in the dictionary\n";
  throw Missing_field(std::string(name));
}

Value& get_in(std::string_view name, Rpc::Pairs& pairs) {
  if (Value* v = find_in(name, pairs)) return *v;
  missing(name);
}

constexpr std::string_view version2 = "2.0";

bool is_int_or_string(const Value& v) { return v.is(Kind::Int) || v.is(Kind::String); }
}  // namespace

int64_t new_id() { return id_counter.fetch_add(1, std::memory_order_relaxed) + 1; }

const Value* find(std::string_view name, const Value& dict) {
  if (!dict.is(Kind::Dict)) return nullptr;
  return find_in(name, dict.as_dict());
}

const Value& get(std::string_view name, const Value& dict) {
  if (const Value* v = find(name, dict)) return *v;
  missing(name);
}

std::string string_of_call(const Rpc::call& c, Version version) {
  int64_t id = new_id();
  std::string text;
  {
    Out out(text, initial_capacity);
    out.put(version == Version::V2 ? std::string_view("{\"jsonrpc\":\"2.0\",\"method\":")
                                   : std::string_view("{\"method\":"));
    write_string(out, c.name);
    out.put(",\"params\":");
    if (version == Version::V2 && c.params.size() == 1 && c.params.front().is(Kind::Dict)) {
      write_value(out, c.params.front());
    } else {
      out.put('[');
      bool first = true;
      for (const Value& p : c.params) {
        if (!first) out.put(',');
        first = false;
        write_value(out, p);
      }
      out.put(']');
    }
    out.put(",\"id\":");
    write_int(out, id);
    out.put('}');
  }
  return text;
}

Value json_of_response(const Rpc::response& r, const Value& id, Version version) {
  Rpc::Pairs pairs;
  if (version == Version::V2) {
    pairs.emplace_back("jsonrpc", Value::String(std::string(version2)));
    pairs.emplace_back(r.success ? "result" : "error", r.contents);
  } else {
    pairs.emplace_back("result", r.success ? r.contents : Value::Null());
    pairs.emplace_back("error", r.success ? Value::Null() : r.contents);
  }
  pairs.emplace_back("id", id);
  return Value::Dict(std::move(pairs));
}

// Written directly rather than through json_of_response, to avoid copying the contents.
std::string string_of_response(const Rpc::response& r, const Value& id, Version version) {
  std::string text;
  {
    Out out(text, initial_capacity);
    if (version == Version::V2) {
      out.put(r.success ? std::string_view("{\"jsonrpc\":\"2.0\",\"result\":")
                        : std::string_view("{\"jsonrpc\":\"2.0\",\"error\":"));
      write_value(out, r.contents);
    } else if (r.success) {
      out.put("{\"result\":");
      write_value(out, r.contents);
      out.put(",\"error\":null");
    } else {
      out.put("{\"result\":null,\"error\":");
      write_value(out, r.contents);
    }
    out.put(",\"id\":");
    write_value(out, id);
    out.put('}');
  }
  return text;
}

std::string string_of_response(const Rpc::response& r, Version version) {
  return string_of_response(r, Value::Int(0), version);
}

Value json_of_error_object(int64_t code, std::string message, std::optional<Value> data) {
  Rpc::Pairs pairs;
  pairs.emplace_back("code", Value::Int(code));
  pairs.emplace_back("message", Value::String(std::move(message)));
  if (data) pairs.emplace_back("data", std::move(*data));
  return Value::Dict(std::move(pairs));
}

// ---------------------------------------------------------------------------------------------
// Request reader

namespace {

[[noreturn]] void bad_request(std::string msg) { throw Malformed_method_request(std::move(msg)); }

version_id_and_call request_of_value(Value root) {
  if (!root.is(Kind::Dict)) bad_request("Invalid request body");
  Rpc::Pairs pairs = std::move(root).take_dict();
  try {
    Value& method = get_in("method", pairs);
    if (!method.is(Kind::String)) bad_request("Invalid field 'method' in request body");

    Version version = Version::V1;
    if (const Value* j = find_in("jsonrpc", pairs)) {
      if (!j->is(Kind::String) || j->as_string() != version2) bad_request("Invalid field 'jsonrpc' in request body");
      version = Version::V2;
    }

    Rpc::List params;
    Value* p = version == Version::V1 ? &get_in("params", pairs) : find_in("params", pairs);
    if (p) {
      if (p->is(Kind::Enum))
        params = std::move(*p).take_enum();
      else if (version == Version::V2 && p->is(Kind::Dict))
        params.push_back(std::move(*p));
      else
        bad_request("Invalid field 'params' in request body");
    }

    Value& id = get_in("id", pairs);
    if (!is_int_or_string(id)) bad_request("Invalid field 'id' in request body");

    return version_id_and_call{version, std::move(id), Rpc::call{std::move(method).take_string(), std::move(params)}};
  } catch (const Missing_field& e) {
    bad_request("Required field " + e.name + " is missing");
  }
}

}  // namespace

version_id_and_call version_id_and_call_of_string(std::string_view text) {
  Value root;
  try {
    root = of_string(text, true);
  } catch (const JsonToRpcError& e) {
    bad_request("Unable to parse " + e.json);
  }
  return request_of_value(std::move(root));
}

Rpc::call call_of_string(std::string_view text) { return version_id_and_call_of_string(text).call; }

// ---------------------------------------------------------------------------------------------
// Reply reader

namespace {

[[noreturn]] void bad_response(std::string msg) { throw Malformed_method_response(std::move(msg)); }

[[noreturn]] void both_present(const Value& result, const Value& error) {
  bad_response("<result=" + Rpc::to_string(result) + "><error=" + Rpc::to_string(error) + ">");
}

Rpc::response response_of_value(Value root) {
  if (!root.is(Kind::Dict)) bad_response("<response_of_stream(" + Jsonrpc::to_string(root) + ")>");
  Rpc::Pairs pairs = std::move(root).take_dict();
  try {
    if (!is_int_or_string(get_in("id", pairs))) bad_response("id");

    bool v2 = false;
    if (const Value* j = find_in("jsonrpc", pairs)) {
      if (!j->is(Kind::String) || j->as_string() != version2) bad_response("jsonrpc");
      v2 = true;
    }

    if (!v2) {
      Value& result = get_in("result", pairs);
      Value& error = get_in("error", pairs);
      if (error.is(Kind::Null)) return Rpc::success(std::move(result));
      if (result.is(Kind::Null)) return Rpc::failure(std::move(error));
      both_present(result, error);
    }

    Value* result = find_in("result", pairs);
    Value* error = find_in("error", pairs);
    if (result && error) both_present(*result, *error);
    if (result) return Rpc::success(std::move(*result));
    if (!error) bad_response("neither <result> nor <error> was found");
    if (!error->is(Kind::Dict)) bad_response("Error object");
    if (!get("code", *error).is(Kind::Int)) bad_response("Error code");
    if (!get("message", *error).is(Kind::String)) bad_response("Error message");
    return Rpc::failure(std::move(*error));
  } catch (const Missing_field& e) {
    bad_response("<" + e.name + " was not found>");
  }
}

}  // namespace

Rpc::response response_of_string(std::string_view text, bool strict) {
  Value root;
  try {
    root = of_string(text, strict);
  } catch (const JsonToRpcError& e) {
    bad_response("<unable to parse " + e.json + ">");
  }
  return response_of_value(std::move(root));
}

Rpc::response response_of_in_channel(std::istream& in) {
  Value root;
  try {
    root = of_channel(in);
  } catch (const JsonToRpcError& e) {
    bad_response("<unable to parse " + e.json + ">");
  }
  return response_of_value(std::move(root));
}

}  // namespace Jsonrpc
