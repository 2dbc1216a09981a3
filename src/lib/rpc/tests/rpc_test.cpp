/*
 * Checks the conversions between Rpc::Value and plain C++ values, together with the value's debug
 * text and the library's small helpers. Every reader exists in two flavours: one throws
 * Rpc::Failure, the other, under ResultUnmarshallers, returns a result. failing_of and result_of
 * turn both flavours into the same "ok:<value>" or "error:<message>" text, so a single expected
 * string checks both at once. The quote tests cover how long inputs are cut to Rpc::quote_limit
 * bytes, including cuts that would split a UTF-8 character.
 */
#include "rpc/rpc.hpp"
#include "print.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <sstream>

namespace {

using Rpc::Value;
using Kind = Value::Kind;

// One sample of every kind, with its debug text.
struct Sample {
  Kind kind;
  Value value;
};
// Nine values, one per Kind. The string holds "7" so the integer and float readers can parse it,
// which the accepted maps rely on.
const std::vector<Sample>& samples() {
  static const std::vector<Sample> s = {
      {Kind::Int, Value::Int(5)},          {Kind::Int32, Value::Int32(5)},
      {Kind::Bool, Value::Bool(true)},     {Kind::Float, Value::Float(1.5)},
      {Kind::String, Value::String("7")},  {Kind::DateTime, Value::DateTime("19700101T00:00:00Z")},
      {Kind::Enum, Value::Enum({})},       {Kind::Dict, Value::Dict({})},
      {Kind::Null, Value::Null()},
  };
  return s;
}

template <class T>
std::string show(const T& x) {
  // Produces the text after "ok:". An unsigned char goes through int so 255 shows as digits, and a
  // bool shows as a word rather than 1 or 0. A Value shows its debug text and std::monostate shows
  // as "()".
  std::ostringstream o;
  if constexpr (std::is_same_v<T, unsigned char>)
    o << static_cast<int>(x);
  else if constexpr (std::is_same_v<T, bool>)
    o << (x ? "true" : "false");
  else if constexpr (std::is_same_v<T, Value>)
    o << Rpc::to_string(x);
  else if constexpr (std::is_same_v<T, std::monostate>)
    o << "()";
  else
    o << x;
  return o.str();
}

// Both flavours of a reader, each giving "ok:<value>" or "error:<message>".
struct Reader {
  std::string name;
  std::string word;  // the type word of "Expected %s, got '%s'"
  // The throwing flavour, wrapped by failing_of.
  std::function<std::string(const Value&)> failing;
  // The result flavour, wrapped by result_of.
  std::function<std::string(const Value&)> result;
  std::map<Kind, std::string> accepted;  // kind -> shown result for the sample of that kind
};

template <class F>
std::function<std::string(const Value&)> failing_of(F f) {
  // A reader returning void reports "ok:()". An Rpc::Failure becomes "error:" plus its what()
  // text, and any other exception escapes to the test.
  return [f](const Value& v) -> std::string {
    try {
      if constexpr (std::is_void_v<decltype(f(v))>) {
        f(v);
        return "ok:()";
      } else {
        return "ok:" + show(f(v));
      }
    } catch (const Rpc::Failure& e) {
      return std::string("error:") + e.what();
    }
  };
}

template <class F>
std::function<std::string(const Value&)> result_of(F f) {
  return [f](const Value& v) -> std::string {
    auto r = f(v);
    // The result flavour reports bad input through its error string rather than by throwing.
    return r.ok() ? "ok:" + show(r.value()) : "error:" + r.error();
  };
}

// Stringises the reader name and calls the function of that name in both Rpc and
// Rpc::ResultUnmarshallers, so each Reader pairs the two flavours of one reader.
#define READER(name, word, ...)                                                                       \
  Reader {                                                                                            \
    #name, word, failing_of([](const Value& v) { return Rpc::name(v); }),                             \
        result_of([](const Value& v) { return Rpc::ResultUnmarshallers::name(v); }), __VA_ARGS__ \
  }

TEST(RpcReaders, EveryReaderAgainstEveryKindInBothFlavours) {
  const std::vector<Reader> readers = {
      READER(int64_of_rpc, "int64", {{Kind::Int, "5"}, {Kind::String, "7"}}),
      READER(int32_of_rpc, "int32", {{Kind::Int, "5"}, {Kind::String, "7"}}),
      READER(int_of_rpc, "int", {{Kind::Int, "5"}, {Kind::String, "7"}}),
      READER(bool_of_rpc, "bool", {{Kind::Bool, "true"}}),
      READER(float_of_rpc, "float", {{Kind::Float, "1.5"}, {Kind::Int, "5"}, {Kind::Int32, "5"}, {Kind::String, "7"}}),
      READER(string_of_rpc, "string", {{Kind::String, "7"}}),
      READER(dateTime_of_rpc, "DateTime", {{Kind::DateTime, "19700101T00:00:00Z"}}),
      READER(unit_of_rpc, "unit", {{Kind::Null, "()"}}),
      // char reads as int does, then checks the range.
      READER(char_of_rpc, "int", {{Kind::Int, "5"}, {Kind::String, "7"}}),
  };
  for (const Reader& r : readers) {
    for (const Sample& s : samples()) {
      auto it = r.accepted.find(s.kind);
      // A kind missing from accepted must fail in both flavours. For example, bool_of_rpc on
      // Int(5) must give "error:Expected bool, got 'I(5)'", while float_of_rpc on Int32(5) gives
      // "ok:5".
      std::string want = it != r.accepted.end()
                             ? "ok:" + it->second
                             : "error:Expected " + r.word + ", got '" + Rpc::to_string(s.value) + "'";
      EXPECT_EQ(r.failing(s.value), want) << r.name << " (failing) of " << Rpc::to_string(s.value);
      EXPECT_EQ(r.result(s.value), want) << r.name << " (result) of " << Rpc::to_string(s.value);
    }
  }
  for (const Sample& s : samples()) {
    // t_of_rpc accepts every kind and returns the value unchanged.
    EXPECT_EQ(Rpc::t_of_rpc(s.value), s.value);
    EXPECT_EQ(Rpc::ResultUnmarshallers::t_of_rpc(s.value).value(), s.value);
  }
}

TEST(RpcReaders, IntegerRangesAndCharRange) {
  struct Case {
    std::string reader;
    Value input;
    std::string want;  // the same in both flavours
  };
  // int32 takes exactly -2147483648 to 2147483647 from an Int or a String. char takes 0 to 255 and
  // reports its own range message. int64 strings may carry a leading '+', and a float string
  // prints through show, so "1e3" becomes 1000.
  const std::vector<Case> cases = {
      {"int32", Value::Int(-1), "ok:-1"},
      {"int32", Value::Int(2147483647), "ok:2147483647"},
      {"int32", Value::Int(-2147483648LL), "ok:-2147483648"},
      // Out of range is refused, never wrapped: 4294967297 must not read as node 1.
      {"int32", Value::Int(4294967297LL), "error:Expected int32, got 'I(4294967297)'"},
      {"int32", Value::Int(4294967295LL), "error:Expected int32, got 'I(4294967295)'"},
      {"int32", Value::Int(2147483648LL), "error:Expected int32, got 'I(2147483648)'"},
      {"int32", Value::Int(-2147483649LL), "error:Expected int32, got 'I(-2147483649)'"},
      {"int32", Value::String("-2147483648"), "ok:-2147483648"},
      {"int64", Value::Int(std::numeric_limits<int64_t>::min()), "ok:-9223372036854775808"},
      {"int64", Value::String("9223372036854775807"), "ok:9223372036854775807"},
      {"int64", Value::String("+12"), "ok:12"},
      {"char", Value::Int(255), "ok:255"},
      {"char", Value::Int(0), "ok:0"},
      {"char", Value::Int(256), "error:Char out of range (256)"},
      {"char", Value::Int(-1), "error:Char out of range (-1)"},
      {"char", Value::String("300"), "error:Char out of range (300)"},
      {"float", Value::String("1e3"), "ok:1000"},
      {"float", Value::String("-0.25"), "ok:-0.25"},
  };
  // Maps a reader name to its throwing and result flavours, both wrapped into the shared text
  // form.
  std::map<std::string, std::pair<std::function<std::string(const Value&)>, std::function<std::string(const Value&)>>>
      readers = {
          {"int32", {failing_of([](const Value& v) { return Rpc::int32_of_rpc(v); }),
                     result_of([](const Value& v) { return Rpc::ResultUnmarshallers::int32_of_rpc(v); })}},
          {"int64", {failing_of([](const Value& v) { return Rpc::int64_of_rpc(v); }),
                     result_of([](const Value& v) { return Rpc::ResultUnmarshallers::int64_of_rpc(v); })}},
          {"char", {failing_of([](const Value& v) { return Rpc::char_of_rpc(v); }),
                    result_of([](const Value& v) { return Rpc::ResultUnmarshallers::char_of_rpc(v); })}},
          {"float", {failing_of([](const Value& v) { return Rpc::float_of_rpc(v); }),
                     result_of([](const Value& v) { return Rpc::ResultUnmarshallers::float_of_rpc(v); })}},
      };
  for (const Case& c : cases) {
    auto& [failing, result] = readers.at(c.reader);
    EXPECT_EQ(failing(c.input), c.want) << c.reader << " " << Rpc::to_string(c.input);
    EXPECT_EQ(result(c.input), c.want) << c.reader << " " << Rpc::to_string(c.input);
  }
}

TEST(RpcReaders, StringsThatDoNotParse) {
  struct Case {
    std::function<std::string(const Value&)> failing, result;
    std::string text, failing_message, result_message;
  };
  auto f64 = failing_of([](const Value& v) { return Rpc::int64_of_rpc(v); });
  auto r64 = result_of([](const Value& v) { return Rpc::ResultUnmarshallers::int64_of_rpc(v); });
  auto f32 = failing_of([](const Value& v) { return Rpc::int32_of_rpc(v); });
  auto r32 = result_of([](const Value& v) { return Rpc::ResultUnmarshallers::int32_of_rpc(v); });
  auto fi = failing_of([](const Value& v) { return Rpc::int_of_rpc(v); });
  auto ri = result_of([](const Value& v) { return Rpc::ResultUnmarshallers::int_of_rpc(v); });
  auto ff = failing_of([](const Value& v) { return Rpc::float_of_rpc(v); });
  auto rf = result_of([](const Value& v) { return Rpc::ResultUnmarshallers::float_of_rpc(v); });
  // The flavours differ here: the throwing one reports the parser's name and the result one quotes
  // the string. Empty text, leading spaces, trailing characters, a doubled sign and values one
  // past the type's range all fail.
  const std::vector<Case> cases = {
      {f64, r64, "abc", "Int64.of_string", "Expected int64, got string 'abc'"},
      {f64, r64, "", "Int64.of_string", "Expected int64, got string ''"},
      {f64, r64, "9223372036854775808", "Int64.of_string", "Expected int64, got string '9223372036854775808'"},
      {f64, r64, " 1", "Int64.of_string", "Expected int64, got string ' 1'"},
      {f64, r64, "1x", "Int64.of_string", "Expected int64, got string '1x'"},
      {f32, r32, "2147483648", "Int32.of_string", "Expected int32, got string '2147483648'"},
      {f32, r32, "+-1", "Int32.of_string", "Expected int32, got string '+-1'"},
      {fi, ri, "1.5", "int_of_string", "Expected int, got string '1.5'"},
      {ff, rf, "one", "float_of_string", "Expected float, got string 'one'"},
      {ff, rf, "1.5.", "float_of_string", "Expected float, got string '1.5.'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.failing(Value::String(c.text)), "error:" + c.failing_message) << c.text;
    EXPECT_EQ(c.result(Value::String(c.text)), "error:" + c.result_message) << c.text;
  }
}

TEST(RpcWriters, BasicValues) {
  // Int and Int32 are distinct even for equal numbers, and a DateTime differs from a String of the
  // same text.
  EXPECT_EQ(Rpc::rpc_of_int32(-1), Value::Int(-1));
  EXPECT_EQ(Rpc::rpc_of_int64(std::numeric_limits<int64_t>::max()), Value::Int(std::numeric_limits<int64_t>::max()));
  EXPECT_EQ(Rpc::rpc_of_char(255), Value::Int(255));
  EXPECT_EQ(Rpc::rpc_of_unit(), Value::Null());
  EXPECT_EQ(Rpc::rpc_of_dateTime("x"), Value::DateTime("x"));
  EXPECT_NE(Rpc::rpc_of_dateTime("x"), Value::String("x"));
  EXPECT_NE(Value::Int(1), Value::Int32(1));
  // Value equality treats NaN as equal to itself and tells 0.0 from -0.0, so it does not compare
  // floats with plain ==.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(Value::Float(nan), Value::Float(nan));
  EXPECT_NE(Value::Float(0.0), Value::Float(-0.0));
}

TEST(RpcDebug, Texts) {
  // Floats print with six significant digits and switch to exponent form, as in 1234567 →
  // 1.23457e+06. Lists join with ';' inside brackets, and dicts write key:value.
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value::Null(), "N"},
      {Value::Int(-42), "I(-42)"},
      {Value::Int32(-7), "I32(-7)"},
      {Value::Bool(true), "B(true)"},
      {Value::Bool(false), "B(false)"},
      {Value::Float(0.1), "F(0.1)"},
      {Value::Float(1e20), "F(1e+20)"},
      {Value::Float(1234567.0), "F(1.23457e+06)"},
      {Value::Float(2.0), "F(2)"},
      {Value::String("a;b:c"), "S(a;b:c)"},
      {Value::DateTime("19700101T00:00:00Z"), "D(19700101T00:00:00Z)"},
      {Value::Enum({}), "[]"},
      {Value::Dict({}), "{}"},
      {Value::Dict({{"a", Value::Int(1)}, {"b", Value::Enum({Value::String("x"), Value::Null()})}}),
       "{a:I(1);b:[S(x);N]}"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(Rpc::to_string(v), want);
  // Call text separates arguments with ',', unlike the ';' used inside values.
  EXPECT_EQ(Rpc::string_of_call(Rpc::make_call("ping", {})), "-> ping()");
  EXPECT_EQ(Rpc::string_of_call(Rpc::make_call("f", {Value::Int(1), Value::String("a")})), "-> f(I(1),S(a))");
  EXPECT_EQ(Rpc::string_of_response(Rpc::success(Value::Int(5))), "<- success(I(5))");
  EXPECT_EQ(Rpc::string_of_response(Rpc::failure(Value::String("e"))), "<- failure(S(e))");
}

TEST(RpcDebug, QuotesOfInputAreAShortPrefix) {
  // cut is exactly quote_limit bytes and is kept whole. One byte more cuts back to the limit and
  // appends "...".
  const std::string cut(Rpc::quote_limit, 'a');
  // Large enough that its debug text goes far beyond quote_limit.
  Rpc::List many(100000, Value::Int(0));
  std::string many_text;
  // Builds the expected prefix "[I(0);I(0)..." until it has at least quote_limit bytes. The cases
  // then take exactly quote_limit bytes of it.
  for (std::size_t i = 0; many_text.size() < Rpc::quote_limit; ++i) many_text += i ? ";I(0)" : "[I(0)";
  struct Case {
    const char* name;
    std::string got;
    std::string expected;
  };
  // The limit covers the whole debug text, so "S(" leaves room for quote_limit - 2 string bytes
  // and "{" for quote_limit - 1 key bytes.
  const Case cases[] = {
      {"short text", Rpc::quote("abc"), "abc"},
      {"text at the limit", Rpc::quote(cut), cut},
      {"text over the limit", Rpc::quote(cut + "b"), cut + "..."},
      {"short value", Rpc::quote(Value::Enum({Value::Int(1), Value::String("x")})), "[I(1);S(x)]"},
      {"long string value", Rpc::quote(Value::String(cut)), "S(" + cut.substr(0, Rpc::quote_limit - 2) + "..."},
      {"long dictionary key", Rpc::quote(Value::Dict({{cut + cut, Value::Null()}})),
       "{" + cut.substr(0, Rpc::quote_limit - 1) + "..."},
      {"large array", Rpc::quote(Value::Enum(many)), many_text.substr(0, Rpc::quote_limit) + "..."},
      // The readers' messages quote the value the same way.
      {"reader message", Rpc::ResultUnmarshallers::string_of_rpc(Value::Enum(many)).error(),
       "Expected string, got '" + many_text.substr(0, Rpc::quote_limit) + "...'"},
      {"unparsable string", Rpc::ResultUnmarshallers::int_of_rpc(Value::String(cut + "b")).error(),
       "Expected int, got string '" + cut + "...'"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
}

TEST(RpcDebug, QuotesCutBetweenUtf8Characters) {
  // Each text puts a character of 1 to 4 bytes across the limit; the quote keeps only whole ones.
  const std::string pad(Rpc::quote_limit - 1, 'a');
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // pad is quote_limit - 1 bytes, so the byte at the limit is the first byte of the character
  // under test. A character not wholly inside the first quote_limit bytes is dropped, while bytes
  // that are not UTF-8 are cut at exactly the limit.
  const Case cases[] = {
      {"ASCII at the cut", pad + "bc", pad + "b..."},
      {"2-byte character across the cut", pad + "\xC3\xA9x", pad + "..."},
      {"2-byte character ending at the cut", pad.substr(1) + "\xC3\xA9x", pad.substr(1) + "\xC3\xA9..."},
      {"3-byte character, one byte in", pad + "\xE2\x82\xACx", pad + "..."},
      {"3-byte character, two bytes in", pad.substr(1) + "\xE2\x82\xACx", pad.substr(1) + "..."},
      {"4-byte character, three bytes in", pad.substr(2) + "\xF0\x9F\x98\x80x", pad.substr(2) + "..."},
      {"4-byte character ending at the cut", pad.substr(3) + "\xF0\x9F\x98\x80x",
       pad.substr(3) + "\xF0\x9F\x98\x80..."},
      {"bytes that are not UTF-8", std::string(Rpc::quote_limit + 4, '\x80'), std::string(Rpc::quote_limit, '\x80') + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(Rpc::quote(c.text), c.expected) << c.name;
  // A value's debug text is cut the same way.
  const std::string before(Rpc::quote_limit - 3, 'a');
  // "S(" plus quote_limit - 3 letters fill quote_limit - 1 bytes, so the two-byte character would
  // end past the limit and is dropped.
  EXPECT_EQ(Rpc::quote(Value::String(before + "\xC3\xA9")), "S(" + before + "...");
}

TEST(RpcUtilities, Lowerfn) {
  // lowerfn lowers a String, or the first element of an Enum when that element is a String. Later
  // elements, non-string first elements and a DateTime are left alone, and only ASCII letters
  // change.
  const std::vector<std::pair<Value, Value>> cases = {
      {Value::String("InternalError"), Value::String("internalerror")},
      {Value::Enum({Value::String("InternalError"), Value::String("X")}),
       Value::Enum({Value::String("internalerror"), Value::String("X")})},
      {Value::Enum({Value::Int(1), Value::String("X")}), Value::Enum({Value::Int(1), Value::String("X")})},
      {Value::Enum({}), Value::Enum({})},
      {Value::DateTime("ABC"), Value::DateTime("ABC")},
      {Value::String("\xC3\x89Z"), Value::String("\xC3\x89z")},  // only ASCII letters change
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Rpc::lowerfn(in), want) << Rpc::to_string(in);
}

TEST(RpcUtilities, StructExtendPutsMissingDefaultsInFront) {
  Value v = Value::Dict({{"a", Value::Int(1)}});
  Value d = Value::Dict({{"b", Value::Int(2)}, {"a", Value::Int(3)}, {"c", Value::Int(4)}});
  // Each default missing from v is put in front in the order it appears in d, so c ends up before
  // b. a keeps v's value 1.
  EXPECT_EQ(Rpc::struct_extend(v, d), Value::Dict({{"c", Value::Int(4)}, {"b", Value::Int(2)}, {"a", Value::Int(1)}}));
  // A non-dictionary value, or non-dictionary defaults, leave the value as it was.
  EXPECT_EQ(Rpc::struct_extend(Value::Int(1), d), Value::Int(1));
  EXPECT_EQ(Rpc::struct_extend(v, Value::Null()), v);
}

TEST(RpcUtilities, VersionCompareAndMapStrings) {
  // compare orders component by component from the first, returning a negative, zero or positive
  // result.
  EXPECT_EQ(Rpc::Version::compare({1, 2, 3}, {1, 2, 3}), 0);
  EXPECT_LT(Rpc::Version::compare({1, 2, 3}, {1, 3, 0}), 0);
  EXPECT_GT(Rpc::Version::compare({2, 0, 0}, {1, 9, 9}), 0);
  EXPECT_GT(Rpc::Version::compare({1, 2, 4}, {1, 2, 3}), 0);
  std::vector<int> xs = {1, 2, 3};
  // map_strings joins the mapped elements with the separator, with none after the last.
  EXPECT_EQ(Rpc::map_strings(", ", [](int x) { return std::to_string(x); }, xs), "1, 2, 3");
}

}  // namespace
