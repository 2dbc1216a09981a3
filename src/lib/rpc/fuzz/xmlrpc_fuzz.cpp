// libFuzzer target: the XML-RPC readers. The first byte picks the reader (value, call,
// response) and the chunk size of a second, piecewise read of the same text; the rest is the
// text. Any input either reads or fails with one of the reader's declared errors; the piecewise
// read agrees with the whole-text read; whatever reads writes back to text that reads back to
// the value with the writer's known losses (Int written untyped reads as String, floats pass
// through "%.16g", CR becomes LF by XML line-end handling).
// Run with -close_fd_mask=2: a failing read writes a line per value level to stderr.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rpc/xmlrpc.hpp"

namespace {

using Rpc::Value;

std::string lines(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// What reading the writer's text of v gives.
Value expected(const Value& v) {
  using K = Value::Kind;
  switch (v.kind()) {
    case K::Int: return Value::String(std::to_string(v.as_int()));
    case K::Int32: return Value::Int(v.as_int32());
    case K::Float: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.16g", v.as_float());
      return Value::Float(std::strtod(buf, nullptr));
    }
    case K::String: return Value::String(lines(v.as_string()));
    case K::DateTime: return Value::DateTime(lines(v.as_datetime()));
    case K::Enum: {
      Rpc::List items;
      for (const Value& x : v.as_enum()) items.push_back(expected(x));
      return Value::Enum(std::move(items));
    }
    case K::Dict: {
      Rpc::Pairs pairs;
      for (const auto& [k, x] : v.as_dict()) pairs.emplace_back(lines(k), expected(x));
      return Value::Dict(std::move(pairs));
    }
    default: return v;
  }
}

// Equality with every NaN equal to every other.
bool same(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::Float:
      return (std::isnan(a.as_float()) && std::isnan(b.as_float())) || a.as_float() == b.as_float();
    case Value::Kind::Enum: {
      const auto &x = a.as_enum(), &y = b.as_enum();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!same(x[i], y[i])) return false;
      return true;
    }
    case Value::Kind::Dict: {
      const auto &x = a.as_dict(), &y = b.as_dict();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (x[i].first != y[i].first || !same(x[i].second, y[i].second)) return false;
      return true;
    }
    default: return a == b;
  }
}

// The outcome of one read, comparable across the two ways of feeding the text.
struct Outcome {
  int error = 0;  // 0 read, 1 Parse_error, 2 Xml_error, 3 Failure, 4 Not_found
  std::string found, expected;
  Value value;
};

template <class F>
Outcome run(F&& f) {
  Outcome o;
  try {
    o.value = f();
  } catch (const Xmlrpc::Parse_error& e) {
    o.error = 1;
    o.found = e.found;
    o.expected = e.expected;
    try {
      (void)Xmlrpc::pretty_string_of_error(e);
    } catch (const Xmlrpc::Xml_error&) {
    }
  } catch (const Xmlrpc::Xml_error&) {
    o.error = 2;
  } catch (const Rpc::Failure& e) {
    o.error = 3;
    o.found = e.what();
  } catch (const Xmlrpc::Not_found&) {
    o.error = 4;
  }
  return o;
}

Value as_value(const Rpc::call& c) {
  Rpc::List l{Value::String(c.name)};
  l.insert(l.end(), c.params.begin(), c.params.end());
  return Value::Enum(std::move(l));
}
Value as_value(const Rpc::response& r) { return Value::Enum({Value::Bool(r.success), r.contents}); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int reader = data[0] % 3;
  const std::size_t chunk = 1 + (data[0] >> 2) % 16;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  int reported = 0;
  Xmlrpc::Callback cb = [&](const std::vector<std::string>&, const Value&) { ++reported; };

  auto whole = run([&]() -> Value {
    if (reader == 0) return Xmlrpc::of_string(text, cb);
    if (reader == 1) return as_value(Xmlrpc::call_of_string(text, cb));
    return as_value(Xmlrpc::response_of_string(text, cb));
  });

  if (reader == 0) {
    std::size_t pos = 0;
    auto piecewise = run([&]() -> Value {
      return Xmlrpc::of_reader([&](char* buf, std::size_t cap) -> std::size_t {
        std::size_t n = std::min({cap, chunk, text.size() - pos});
        text.copy(buf, n, pos);
        pos += n;
        return n;
      });
    });
    if (piecewise.error != whole.error || piecewise.found != whole.found || piecewise.expected != whole.expected)
      std::abort();
    if (whole.error == 0 && !same(piecewise.value, whole.value)) std::abort();
  }

  if (whole.error != 0) return 0;
  if (reader == 0) {
    Value back = Xmlrpc::of_string(Xmlrpc::to_string(whole.value));
    if (!same(back, expected(whole.value))) std::abort();
  } else if (reader == 1) {
    const Rpc::call c = Xmlrpc::call_of_string(text);
    const Rpc::call back = Xmlrpc::call_of_string(Xmlrpc::string_of_call(c));
    if (!same(as_value(back), expected(as_value(c)))) std::abort();
  } else {
    const Rpc::response r = Xmlrpc::response_of_string(text);
    const Rpc::response back = Xmlrpc::response_of_string(Xmlrpc::string_of_response(r));
    if (back.success != r.success || !same(back.contents, expected(r.contents))) std::abort();
  }
  return 0;
}
