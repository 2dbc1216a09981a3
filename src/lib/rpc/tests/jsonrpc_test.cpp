/*
 * Tests the JSON value reader and writer and the JSON-RPC request and response codecs built on
 * them, using golden texts, round trips and exact error messages. Values are written through
 * several writer front ends that must all produce the same text, and read back through string,
 * stream and per-character sources. Requests and responses add the version 1 and 2 envelopes on
 * top of that layer. Most error tables also fix the order in which checks run, because each case
 * breaks several rules but expects the message of the first. Request ids come from one counter
 * shared by the whole process, so id expectations are relative to its current value.
 */
#include "rpc/jsonrpc.hpp"
#include "print.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace {

using Rpc::Value;
using Jsonrpc::Version;
using testing::HasSubstr;

// Doubles are compared by bit pattern so that NaN equals itself and -0.0 differs from 0.0, which
// == on doubles would not give.
uint64_t bits(double x) { return std::bit_cast<uint64_t>(x); }

// The message of the exception E thrown by f, or a note that none was thrown.
template <class E, class F>
std::string error_of(F&& f) {
  // Only exceptions of type E are caught; any other type escapes and fails the test. A call that
  // throws nothing returns "<no error>", so it shows up as a mismatched message.
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "<no error>";
}

// ---------------------------------------------------------------------------------------------
// Values

TEST(JsonWrite, ValuesAndReadBack) {
  // Int64's minimum is written as its full digits, Float 2.0 keeps ".0" so that it reads back as a
  // Float and not an Int, and duplicate Dict keys are written in order rather than merged.
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value::Null(), "null"},
      {Value::Int(2), "2"},
      {Value::Int(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Value::Int32(-7), "-7"},
      {Value::Bool(true), "true"},
      {Value::Bool(false), "false"},
      {Value::Float(2.0), "2.0"},
      {Value::String(""), "\"\""},
      {Value::DateTime("19700101T00:00:00Z"), "\"19700101T00:00:00Z\""},
      {Value::Enum({}), "[]"},
      {Value::Dict({}), "{}"},
      {Value::Enum({Value::Int(1), Value::Enum({Value::Null()}), Value::Dict({{"k", Value::String("v")}})}),
       "[1,[null],{\"k\":\"v\"}]"},
      {Value::Dict({{"a", Value::Int(1)}, {"a", Value::Int(2)}}), "{\"a\":1,\"a\":2}"},
  };
  // Each case is written and then read back. The read-back is compared with rpc_to_json(v), the
  // form the reader can actually return.
  for (const auto& [v, text] : cases) {
    EXPECT_EQ(Jsonrpc::to_string(v), text);
    // Int32 comes back as Int and DateTime as String; everything else comes back equal.
    EXPECT_EQ(Jsonrpc::of_string(text), Jsonrpc::rpc_to_json(v)) << text;
  }
  // Pins down the two conversions with concrete values: "-7" written from an Int32 reads as Int,
  // and the DateTime text reads as a plain String.
  EXPECT_EQ(Jsonrpc::of_string("-7"), Value::Int(-7));
  EXPECT_EQ(Jsonrpc::of_string("\"19700101T00:00:00Z\""), Value::String("19700101T00:00:00Z"));
}

TEST(JsonWrite, OtherWriters) {
  Value v = Value::Enum({Value::Int(1), Value::String("x")});
  // to_buffer appends to what the buffer already holds, so the "pre:" prefix must survive.
  std::string buf = "pre:";
  Jsonrpc::to_buffer(v, buf);
  EXPECT_EQ(buf, "pre:[1,\"x\"]");
  int calls = 0;
  // For this small value to_fct hands over the whole text in one callback; calls counts the
  // callbacks to prove there is exactly one.
  Jsonrpc::to_fct(v, [&](std::string_view s) {
    ++calls;
    EXPECT_EQ(s, "[1,\"x\"]");
  });
  EXPECT_EQ(calls, 1);
  // to_a takes a function that makes an empty accumulator and one that adds a piece to it; here it
  // gathers a single piece.
  auto acc = Jsonrpc::to_a([] { return std::vector<std::string>{}; },
                           [](std::vector<std::string>& a, const std::string& s) { a.push_back(s); }, v);
  EXPECT_EQ(acc, std::vector<std::string>{"[1,\"x\"]"});
  std::string src = " [1, \"x\"] ";
  size_t pos = 0;
  // next hands out one character at a time and nullopt at the end. of_a reads the whole source
  // through it, including the blanks before and after the value.
  auto next = [&pos](const std::string& s) -> std::optional<char> {
    if (pos == s.size()) return std::nullopt;
    return s[pos++];
  };
  EXPECT_EQ(Jsonrpc::of_a(next, src), v);
}

// The piecewise writer walked over a value gives to_string's text, big enough to grow its room.
void write_walked(Jsonrpc::Writer& w, const Value& v) {
  // Recurses into Enum and Dict through begin/end pairs and feeds strings through string(); every
  // other kind goes through value(). This exercises the Writer's separators between separately
  // written pieces.
  if (v.is(Value::Kind::Enum)) {
    w.begin_list();
    for (const auto& x : v.as_enum()) write_walked(w, x);
    w.end_list();
  } else if (v.is(Value::Kind::Dict)) {
    w.begin_dict();
    for (const auto& [k, x] : v.as_dict()) {
      w.key(k);
      write_walked(w, x);
    }
    w.end_dict();
  } else if (v.is(Value::Kind::String)) {
    w.string(v.as_string());
  } else {
    w.value(v);
  }
}

TEST(JsonWrite, PiecewiseWriterGivesTheValuesText) {
  // Each element has a quote to escape in its key, a newline to escape in its string and a
  // non-integral float. For example, i = 41 gives key k"41, one 'x' followed by a newline (41 % 40
  // = 1), and 41/7.0.
  Rpc::List many;
  for (int i = 0; i < 3000; ++i)
    many.push_back(Value::Dict({{"k\"" + std::to_string(i), Value::String(std::string(i % 40, 'x') + "\n")},
                                {"n", Value::Float(i / 7.0)}}));
  const std::vector<Value> cases = {
      Value::Null(),
      Value::String("a\tb"),
      Value::Enum({}),
      Value::Dict({}),
      Value::Enum({Value::Enum({}), Value::Dict({}), Value::Int(-1), Value::Bool(true)}),
      Value::Dict({{"a", Value::Enum({Value::Dict({{"b", Value::Null()}})})}, {"", Value::String("")}}),
      Value::Enum(many),
  };
  for (const auto& v : cases) {
    // Two writers per case: one is fed piece by piece and the other is given the whole value. Both
    // must match to_string's text.
    Jsonrpc::Writer pieces;
    write_walked(pieces, v);
    Jsonrpc::Writer whole;
    whole.value(v);
    const std::string text = Jsonrpc::to_string(v);
    // A fresh pair of writers is made for each case, since text() is called on each one through
    // std::move.
    EXPECT_EQ(std::move(pieces).text(), text);
    EXPECT_EQ(std::move(whole).text(), text);
  }
}

// Integral doubles keep ".0", large and tiny ones use "e+NN" or "e-NNN", and other values get the
// shortest text that reads back exactly. For example, 0.1 + 0.2 needs 17 digits. NaN and the
// infinities are written as the bare tokens NaN and Infinity, which the reader accepts again.
TEST(JsonFloat, TableWithExactTextAndBitExactReadBack) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1.0"},
      {-3.0, "-3.0"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e20, "1e+20"},
      {100.5, "100.5"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {inf, "Infinity"},
      {-inf, "-Infinity"},
      {1e16, "1e+16"},
      {123456789012345680.0, "1.2345678901234568e+17"},
      {5e-324, "4.940656458412465e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {1.0 / 3.0, "0.3333333333333333"},
  };
  for (const auto& [x, text] : cases) {
    EXPECT_EQ(Jsonrpc::to_string(Value::Float(x)), text);
    Value back = Jsonrpc::of_string(text);
    // ASSERT stops the case before as_float runs on a value that is not a Float.
    ASSERT_TRUE(back.is(Value::Kind::Float)) << text;
    EXPECT_EQ(bits(back.as_float()), bits(x)) << text;
  }
}

// The writer against the rule written with printf, over many doubles of every magnitude.
TEST(JsonFloat, MatchesPrintfRuleAndReadsBackForRandomDoubles) {
  // The fixed seed makes the 20000 samples the same on every run.
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    // Random 64-bit patterns reinterpreted as doubles cover every exponent, subnormals included.
    // Non-finite ones are skipped because printf does not write the NaN and Infinity tokens.
    double x = std::bit_cast<double>(rng());
    if (!std::isfinite(x)) continue;
    char buf[64];
    // The rule is to use 16 significant digits if they read back exactly, otherwise 17, and then
    // to add ".0" when only digits and a sign remain. For example, 1e16 prints as "1e+16", which
    // contains 'e' and '+', so no ".0" is added.
    std::snprintf(buf, sizeof buf, "%.16g", x);
    if (std::strtod(buf, nullptr) != x) std::snprintf(buf, sizeof buf, "%.17g", x);
    std::string want = buf;
    if (want.find_first_not_of("0123456789-") == std::string::npos) want += ".0";
    std::string text = Jsonrpc::to_string(Value::Float(x));
    // ASSERT ends the loop at the first mismatch instead of reporting thousands.
    ASSERT_EQ(text, want);
    ASSERT_EQ(bits(Jsonrpc::of_string(text).as_float()), bits(x)) << text;
  }
}

// Integer literals within int64 read as Int, and "-0" reads as Int 0. Any point or exponent makes
// a Float, even one of integral value. Exponents beyond the double range give a signed infinity or
// a signed zero.
TEST(JsonRead, NumbersAndInt64Bounds) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<std::string, Value>> cases = {
      {"9223372036854775807", Value::Int(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808", Value::Int(std::numeric_limits<int64_t>::min())},
      {"0", Value::Int(0)},
      {"-0", Value::Int(0)},
      {"1e2", Value::Float(100.0)},
      {"1E+2", Value::Float(100.0)},
      {"-1.5e-3", Value::Float(-0.0015)},
      {"9223372036854775808.0", Value::Float(9223372036854775808.0)},
      {"1e400", Value::Float(inf)},
      {"-1e400", Value::Float(-inf)},
      {"123456789e305", Value::Float(inf)},
      {"123456789e300", Value::Float(1.23456789e308)},
      {"1e-400", Value::Float(0.0)},
      {"-0.0000000001e-400", Value::Float(-0.0)},
      {"NaN", Value::Float(std::numeric_limits<double>::quiet_NaN())},
      {"Infinity", Value::Float(inf)},
      {"-Infinity", Value::Float(-inf)},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(Jsonrpc::of_string(text), want) << text;
  // Out of the double range without an exponent.
  EXPECT_EQ(Jsonrpc::of_string("0." + std::string(400, '0') + "1"), Value::Float(0.0));
  EXPECT_EQ(Jsonrpc::of_string("-" + std::string(400, '9') + ".5"), Value::Float(-inf));
  // 4.9e-324 rounds to the smallest subnormal, so it reads back as the same double as 5e-324.
  EXPECT_EQ(Jsonrpc::of_string("4.9e-324"), Value::Float(5e-324));
  // Integer literals beyond int64 are not turned into floats. They throw Rpc::Failure
  // "Int64.of_string", also when nested in an array. 9223372036854775808 is one past int64's
  // maximum and 18446744073709551616 is 2^64.
  for (std::string text : {"9223372036854775808", "-9223372036854775809", "18446744073709551616",
                           "99999999999999999999999999", "[1,99999999999999999999]"})
    EXPECT_EQ(error_of<Rpc::Failure>([&] { Jsonrpc::of_string(text); }), "Int64.of_string") << text;
}

TEST(JsonString, EscapeTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\"", R"("\"")"},       {"\\", R"("\\")"},        {"\b", R"("\b")"},        {"\t", R"("\t")"},
      {"\n", R"("\n")"},       {"\f", R"("\f")"},        {"\r", R"("\r")"},        {std::string(1, '\0'), R"("\u0000")"},
      {"\x01", R"("\u0001")"}, {"\x1f", R"("\u001f")"},  {"\x7f", R"("\u007f")"},  {"\x0b", R"("\u000b")"},
      {"/", R"("/")"},         {"\xe9", "\"\xe9\""},     {"\xff\x80", "\"\xff\x80\""},
      {"a\"b\\c", R"("a\"b\\c")"},
  };
  for (const auto& [s, text] : cases) {
    EXPECT_EQ(Jsonrpc::to_string(Value::String(s)), text);
    EXPECT_EQ(Jsonrpc::of_string(text), Value::String(s)) << text;
  }
}

TEST(JsonString, AllByteValuesRoundTrip) {
  std::string all;
  // Every byte value, NUL included, must survive as a Dict key and, doubled, as a string value.
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  std::string twice = all + all;
  Value v = Value::Dict({{all, Value::String(twice)}});
  std::string text = Jsonrpc::to_string(v);
  EXPECT_EQ(Jsonrpc::of_string(text), v);
}

TEST(JsonString, ReaderDecodesStandardEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("\/")", "/"},
      {R"("\u00e9")", "\xc3\xa9"},
      {R"("\u00E9x")", "\xc3\xa9x"},
      {R"("\u20ac")", "\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud83dx")", "\xed\xa0\xbdx"},  // a lone surrogate is kept as its three bytes
      {R"("\ud83d\u0041")", "\xed\xa0\xbd" "A"},
      {R"("\u0000")", std::string(1, '\0')},
      {"\"raw \x7f \xc3\xa9\"", "raw \x7f \xc3\xa9"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(Jsonrpc::of_string(text), Value::String(want)) << text;
}

TEST(JsonRead, BlankAndTrailingText) {
  // Blank input gives "Blank input data" in strict and non-strict mode alike.
  for (std::string text : {"", "   ", "\n\t\r "}) {
    EXPECT_EQ(error_of<Jsonrpc::Parse_error>([&] { Jsonrpc::of_string(text); }), "Blank input data");
    EXPECT_EQ(error_of<Jsonrpc::Parse_error>([&] { Jsonrpc::of_string(text, false); }), "Blank input data");
  }
  struct Case {
    std::string text;
    Value non_strict;
  };
  // By default only whitespace may follow the value. With strict set to false, reading stops after
  // the first value and the rest is ignored, even a stray bracket or comma.
  for (const Case& c : std::vector<Case>{{"1 2", Value::Int(1)},
                                         {"{\"a\":1}x", Value::Dict({{"a", Value::Int(1)}})},
                                         {"[]]", Value::Enum({})},
                                         {"null,", Value::Null()}}) {
    EXPECT_THROW(Jsonrpc::of_string(c.text), Jsonrpc::Parse_error) << c.text;
    EXPECT_EQ(Jsonrpc::of_string(c.text, false), c.non_strict) << c.text;
  }
  // Whitespace around the value, CR LF included, is allowed in strict mode.
  EXPECT_EQ(Jsonrpc::of_string(" \n 1 \r\n\t "), Value::Int(1));
}

TEST(JsonRead, MalformedTextIsAParseError) {
  // Covers trailing commas, unquoted or numeric keys, partial literals, leading zeros, bare
  // points, incomplete exponents, a leading '+', lower-case nan, "-Inf", single quotes, raw tabs
  // and newlines inside strings, bad escapes, unterminated containers and a stray high byte.
  for (std::string text :
       {"[1,]", "{,}", "{\"a\" 1}", "{\"a\":1,}", "{a:1}", "{1:2}", "tru", "nul", "falsey", "01", "-01", "1.", ".5",
        "1e", "1e+", "-", "+1", "-x", "-Inf", "nan", "\"abc", "\"\\x\"", "\"\\u12\"", "\"\\u12g4\"", "[1 2]", "'a'",
        "\"a\tb\"", "\"a\nb\"", "[", "{", "{\"a\"", "{\"a\":", "\"\\", "\x80", "@"}) {
    EXPECT_THROW(Jsonrpc::of_string(text), Jsonrpc::Parse_error) << text;
  }
  EXPECT_THAT(error_of<Jsonrpc::Parse_error>([] { Jsonrpc::of_string("{\n\"a\": x}"); }),
              HasSubstr("Line 2, byte 6: Unexpected character 'x'"));
}

TEST(JsonRead, DuplicateKeysKeptInOrder) {
  // A Dict is an ordered list of pairs, so repeated keys are all kept in the order they appear, at
  // every level.
  Value v = Jsonrpc::of_string(R"({"a":1,"b":true,"a":2,"a":{"a":3}})");
  EXPECT_EQ(v, Value::Dict({{"a", Value::Int(1)},
                            {"b", Value::Bool(true)},
                            {"a", Value::Int(2)},
                            {"a", Value::Dict({{"a", Value::Int(3)}})}}));
}

TEST(JsonRead, NestingIsBounded) {
  // Builds depth openers around a 0, then the matching closers.
  auto nested = [](int depth, bool objects) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += objects ? "{\"k\":" : "[";
    s += "0";
    for (int i = 0; i < depth; ++i) s += objects ? "}" : "]";
    return s;
  };
  for (bool objects : {false, true}) {
    // Exactly max_depth levels are accepted and one more is rejected; the message names 512.
    EXPECT_NO_THROW(Jsonrpc::of_string(nested(Jsonrpc::max_depth, objects)));
    EXPECT_THAT(error_of<Jsonrpc::Parse_error>([&] { Jsonrpc::of_string(nested(Jsonrpc::max_depth + 1, objects)); }),
                HasSubstr("Nesting deeper than 512 levels"));
    // Far deeper than any stack would take, and unterminated: still an ordinary error.
    EXPECT_THROW(Jsonrpc::of_string(std::string(1000000, objects ? '{' : '[')), Jsonrpc::Parse_error);
    // The depth limit rejects these inputs whether or not the closers are present.
    EXPECT_THROW(Jsonrpc::of_string(nested(200000, objects)), Jsonrpc::Parse_error);
  }
  // Long sequences are fine: only nesting counts.
  std::string wide = "[";
  // One hundred thousand siblings at depth 2 pass, since only nesting is bounded.
  for (int i = 0; i < 100000; ++i) wide += i ? ",[]" : "[]";
  wide += "]";
  EXPECT_EQ(Jsonrpc::of_string(wide).as_enum().size(), 100000u);
}

TEST(JsonRead, Channel) {
  // On a stream, empty or blank input reports "end of input" instead of of_string's "Blank input
  // data".
  std::istringstream empty("");
  EXPECT_THAT(error_of<Jsonrpc::Parse_error>([&] { Jsonrpc::of_channel(empty); }), HasSubstr("end of input"));
  std::istringstream blank("   ");
  EXPECT_THAT(error_of<Jsonrpc::Parse_error>([&] { Jsonrpc::of_channel(blank); }), HasSubstr("end of input"));
  std::istringstream one(" {\"a\":[1]}\n");
  EXPECT_EQ(Jsonrpc::of_channel(one), Value::Dict({{"a", Value::Enum({Value::Int(1)})}}));
  // A newline after the value is accepted, but a second value on the stream is rejected.
  std::istringstream two("1 2");
  EXPECT_THROW(Jsonrpc::of_channel(two), Jsonrpc::Parse_error);
}

// ---------------------------------------------------------------------------------------------
// JSON-RPC writers

TEST(JsonrpcWrite, CallGoldenTexts) {
  // The keys are given as b then a. The output keeps that order, showing the writer does not sort
  // them.
  Value named = Value::Dict({{"b", Value::Int(2)}, {"a", Value::String("x")}});
  struct Case {
    Rpc::call call;
    Version version;
    std::string before_id;
  };
  // V1 always wraps params in an array. V2 writes a lone Dict parameter as a bare params object,
  // but uses an array for two parameters or for one that is not a Dict. V2 puts "jsonrpc":"2.0"
  // first, and id comes last in both versions.
  const std::vector<Case> cases = {
      {Rpc::make_call("ping", {}), Version::V1, R"({"method":"ping","params":[],"id":)"},
      {Rpc::make_call("f", {Value::Int(1), Value::Null()}), Version::V1, R"({"method":"f","params":[1,null],"id":)"},
      {Rpc::make_call("f", {named}), Version::V1, R"({"method":"f","params":[{"b":2,"a":"x"}],"id":)"},
      {Rpc::make_call("f", {named}), Version::V2, R"({"jsonrpc":"2.0","method":"f","params":{"b":2,"a":"x"},"id":)"},
      {Rpc::make_call("f", {named, named}), Version::V2,
       R"({"jsonrpc":"2.0","method":"f","params":[{"b":2,"a":"x"},{"b":2,"a":"x"}],"id":)"},
      {Rpc::make_call("f", {Value::String("s")}), Version::V2, R"({"jsonrpc":"2.0","method":"f","params":["s"],"id":)"},
      {Rpc::make_call("declare-dead", {}), Version::V2, R"({"jsonrpc":"2.0","method":"declare-dead","params":[],"id":)"},
  };
  for (const Case& c : cases) {
    // new_id draws from the shared counter, and string_of_call takes the following id. If new_id
    // returns 41, the call text ends in "id":42}.
    int64_t next = Jsonrpc::new_id() + 1;
    EXPECT_EQ(Jsonrpc::string_of_call(c.call, c.version), c.before_id + std::to_string(next) + "}");
  }
  // Each call takes the next id.
  auto id_of = [](const std::string& text) { return Jsonrpc::version_id_and_call_of_string(text).id.as_int(); };
  // Reading a written call back gives its id, which advances by one between consecutive calls.
  int64_t a = id_of(Jsonrpc::string_of_call(Rpc::make_call("ping", {})));
  EXPECT_EQ(id_of(Jsonrpc::string_of_call(Rpc::make_call("ping", {}))), a + 1);
}

TEST(JsonrpcWrite, ResponseGoldenTexts) {
  Value err = Value::Enum({Value::String("InternalError"), Value::String("boom")});
  struct Case {
    Rpc::response response;
    Value id;
    Version version;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Rpc::success(Value::Int(5)), Value::Int(0), Version::V1, R"({"result":5,"error":null,"id":0})"},
      {Rpc::failure(err), Value::Int(0), Version::V1, R"({"result":null,"error":["InternalError","boom"],"id":0})"},
      {Rpc::success(Value::Null()), Value::String("r1"), Version::V1, R"({"result":null,"error":null,"id":"r1"})"},
      {Rpc::success(Value::Int(5)), Value::Int(0), Version::V2, R"({"jsonrpc":"2.0","result":5,"id":0})"},
      {Rpc::failure(err), Value::Int(7), Version::V2, R"({"jsonrpc":"2.0","error":["InternalError","boom"],"id":7})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Jsonrpc::string_of_response(c.response, c.id, c.version), c.text);
    EXPECT_EQ(Jsonrpc::to_string(Jsonrpc::json_of_response(c.response, c.id, c.version)), c.text);
    EXPECT_EQ(Jsonrpc::a_of_response([] { return std::string(); }, [](std::string& a, const std::string& s) { a += s; },
                                     c.response, c.id, c.version),
              c.text);
  }
  // Without an id the text shows id 0, and without a version it takes V1's form.
  EXPECT_EQ(Jsonrpc::string_of_response(Rpc::success(Value::Int(5))), R"({"result":5,"error":null,"id":0})");
  EXPECT_EQ(Jsonrpc::string_of_response(Rpc::success(Value::Int(5)), Version::V2), R"({"jsonrpc":"2.0","result":5,"id":0})");
  // An error object holds code and message, plus data only when data is given.
  EXPECT_EQ(Jsonrpc::to_string(Jsonrpc::json_of_error_object(-32601, "no such method")),
            R"({"code":-32601,"message":"no such method"})");
  EXPECT_EQ(Jsonrpc::to_string(Jsonrpc::json_of_error_object(1, "m", Value::Bool(true))),
            R"({"code":1,"message":"m","data":true})");
}

TEST(JsonrpcWrite, RequestIdsAreUniqueAndIncreasingAcrossThreads) {
  // 8 threads each write 2000 calls. Each thread writes only its own slot of seen, so the vectors
  // are never shared while the threads run.
  constexpr int threads = 8, per_thread = 2000;
  std::vector<std::vector<int64_t>> seen(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        std::string text = Jsonrpc::string_of_call(Rpc::make_call("ping", {}));
        seen[t].push_back(Jsonrpc::version_id_and_call_of_string(text).id.as_int());
      }
    });
  // Join before reading seen so that every thread's ids are complete.
  for (auto& th : pool) th.join();
  std::set<int64_t> all;
  for (const auto& ids : seen) {
    // Within each thread the ids must strictly increase, and across all threads all 16000 must be
    // distinct and at least 1.
    for (size_t i = 1; i < ids.size(); ++i) EXPECT_LT(ids[i - 1], ids[i]);
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(threads * per_thread));
  EXPECT_GE(*all.begin(), 1);
}

// ---------------------------------------------------------------------------------------------
// JSON-RPC readers

TEST(JsonrpcRead, RequestsAccepted) {
  Value named = Value::Dict({{"x", Value::Int(1)}});
  struct Case {
    std::string text;
    Version version;
    Value id;
    Rpc::call call;
  };
  // Member order is free. A V2 bare Dict params becomes one parameter, and V2 may leave params
  // out, which gives an empty list. Only a jsonrpc value of "2.0" switches to V2.
  const std::vector<Case> cases = {
      {R"({"method":"ping","params":[],"id":1})", Version::V1, Value::Int(1), Rpc::make_call("ping", {})},
      {R"({"id":"a","params":[1,"s",null],"method":"f"})", Version::V1, Value::String("a"),
       Rpc::make_call("f", {Value::Int(1), Value::String("s"), Value::Null()})},
      {R"({"jsonrpc":"2.0","method":"f","params":{"x":1},"id":3})", Version::V2, Value::Int(3),
       Rpc::make_call("f", {named})},
      {R"({"method":"f","jsonrpc":"2.0","params":[{"x":1}],"id":3})", Version::V2, Value::Int(3),
       Rpc::make_call("f", {named})},
      {R"({"jsonrpc":"2.0","method":"f","id":"s"})", Version::V2, Value::String("s"), Rpc::make_call("f", {})},
      // The first of duplicate members wins.
      {R"({"method":"a","method":"b","params":[],"id":1,"id":null})", Version::V1, Value::Int(1),
       Rpc::make_call("a", {})},
  };
  for (const Case& c : cases) {
    // The version and id must come back as sent, and call_of_string must give the same call as the
    // full reading.
    auto r = Jsonrpc::version_id_and_call_of_string(c.text);
    EXPECT_EQ(r.version, c.version) << c.text;
    EXPECT_EQ(r.id, c.id) << c.text;
    EXPECT_EQ(r.call, c.call) << c.text;
    EXPECT_EQ(Jsonrpc::call_of_string(c.text), c.call) << c.text;
  }
  // What we write we read back.
  Rpc::call c = Rpc::make_call("join", {named});
  // Calls written in either version read back unchanged.
  for (Version v : {Version::V1, Version::V2})
    EXPECT_EQ(Jsonrpc::call_of_string(Jsonrpc::string_of_call(c, v)), c);
}

TEST(JsonrpcRead, RequestErrorsInOrderOfPrecedence) {
  // Checks run in this order: the body must be an object; method must be present, then a string;
  // jsonrpc must be absent or "2.0"; params is required without jsonrpc; params must be an array,
  // or a Dict in V2 only; id is required in both versions; id must be neither null, a float nor an
  // array. The first failing check sets the message, so {"method":1,"jsonrpc":1,"id":null} reports
  // method.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([1])", "Invalid request body"},
      {R"("x")", "Invalid request body"},
      {R"({})", "Required field method is missing"},
      {R"({"jsonrpc":1})", "Required field method is missing"},
      {R"({"params":[]})", "Required field method is missing"},
      {R"({"method":1,"jsonrpc":1,"id":null})", "Invalid field 'method' in request body"},
      {R"({"method":"f","jsonrpc":2,"params":3,"id":null})", "Invalid field 'jsonrpc' in request body"},
      {R"({"method":"f","jsonrpc":"2.0.0","params":[],"id":1})", "Invalid field 'jsonrpc' in request body"},
      {R"({"method":"f","jsonrpc":null,"params":[],"id":1})", "Invalid field 'jsonrpc' in request body"},
      {R"({"method":"f","id":1})", "Required field params is missing"},
      {R"({"method":"f"})", "Required field params is missing"},
      {R"({"method":"f","params":{"x":1},"id":1})", "Invalid field 'params' in request body"},
      {R"({"jsonrpc":"2.0","method":"f","params":"p"})", "Invalid field 'params' in request body"},
      {R"({"jsonrpc":"2.0","method":"f","params":null,"id":1})", "Invalid field 'params' in request body"},
      {R"({"method":"f","params":[]})", "Required field id is missing"},
      {R"({"jsonrpc":"2.0","method":"f","params":{}})", "Required field id is missing"},
      {R"({"jsonrpc":"2.0","method":"f","id":null})", "Invalid field 'id' in request body"},
      {R"({"method":"f","params":[],"id":1.0})", "Invalid field 'id' in request body"},
      {R"({"method":"f","params":[],"id":[1]})", "Invalid field 'id' in request body"},
  };
  for (const auto& [text, message] : cases)
    EXPECT_EQ(error_of<Jsonrpc::Malformed_method_request>([&] { Jsonrpc::version_id_and_call_of_string(text); }),
              message)
        << text;
  // Syntax errors and 64-bit overflow pass through untranslated.
  EXPECT_EQ(error_of<Jsonrpc::Parse_error>([] { Jsonrpc::version_id_and_call_of_string(""); }), "Blank input data");
  // Syntax errors stay Parse_error and are not turned into Malformed_method_request.
  EXPECT_THROW(Jsonrpc::version_id_and_call_of_string(R"({"method":"f"} x)"), Jsonrpc::Parse_error);
  // Id overflow surfaces while parsing, as Rpc::Failure, before any field check.
  EXPECT_EQ(error_of<Rpc::Failure>(
                [] { Jsonrpc::version_id_and_call_of_string(R"({"method":"f","params":[],"id":9223372036854775808})"); }),
            "Int64.of_string");
}

// With debug on, the missing member's name goes to stderr. The flag is turned off right after the
// capture so that later tests do not print.
TEST(JsonrpcRead, MissingMemberIsReportedOnStderrWhenDebugIsOn) {
  Rpc::set_debug(true);
  testing::internal::CaptureStderr();
  EXPECT_THROW(Jsonrpc::call_of_string(R"({"method":"f","params":[]})"), Jsonrpc::Malformed_method_request);
  std::string err = testing::internal::GetCapturedStderr();
  Rpc::set_debug(false);
  EXPECT_EQ(err, "id was not found in the dictionary\n");
  // get throws Missing_field with the key in its message, while find returns nullptr when given a
  // non-Dict.
  EXPECT_EQ(error_of<Jsonrpc::Missing_field>([] { Jsonrpc::get("x", Value::Dict({})); }), "Missing_field(x)");
  EXPECT_EQ(Jsonrpc::find("x", Value::Int(1)), nullptr);
}

TEST(JsonrpcRead, ResponsesAccepted) {
  Value error_object = Value::Dict({{"code", Value::Int(-32601)}, {"message", Value::String("no")}, {"data", Value::Null()}});
  // V1 needs result, error and id. A non-null error makes a failure whose value is the error as it
  // stands, even a string. V2 takes result or error, and its error must be an object with code and
  // message, which is kept whole as the failure value.
  const std::vector<std::pair<std::string, Rpc::response>> cases = {
      {R"({"result":1,"error":null,"id":0})", Rpc::success(Value::Int(1))},
      {R"({"result":null,"error":null,"id":0})", Rpc::success(Value::Null())},
      {R"({"result":null,"error":"x","id":"s"})", Rpc::failure(Value::String("x"))},
      {R"({"id":0,"error":["InternalError","m"],"result":null})",
       Rpc::failure(Value::Enum({Value::String("InternalError"), Value::String("m")}))},
      {R"({"jsonrpc":"2.0","result":1,"id":0})", Rpc::success(Value::Int(1))},
      {R"({"jsonrpc":"2.0","result":null,"id":0})", Rpc::success(Value::Null())},
      {R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"no","data":null},"id":0})", Rpc::failure(error_object)},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(Jsonrpc::response_of_string(text), want) << text;
  // What we write we read back (a V2 failure only when its contents form an error object).
  for (const Rpc::response& r : {Rpc::success(Value::Float(0.5)), Rpc::failure(Value::String("e"))})
    EXPECT_EQ(Jsonrpc::response_of_string(Jsonrpc::string_of_response(r)), r);
  // A V2 failure reads back only because error_object has code and message.
  EXPECT_EQ(Jsonrpc::response_of_string(Jsonrpc::string_of_response(Rpc::failure(error_object), Version::V2)),
            Rpc::failure(error_object));
  // In non-strict mode, text after the response is ignored.
  EXPECT_EQ(Jsonrpc::response_of_string(R"({"result":1,"error":null,"id":0} junk)", false),
            Rpc::success(Value::Int(1)));
  std::istringstream in(R"({"result":1,"error":null,"id":0})");
  EXPECT_EQ(Jsonrpc::response_of_in_channel(in), Rpc::success(Value::Int(1)));
}

TEST(JsonrpcRead, ResponseErrorsInOrderOfPrecedence) {
  // Checks run in this order: the body must be an object, reported with its text; id must be
  // present and not null, checked before jsonrpc; jsonrpc must be absent or "2.0". In V1, result
  // must be present, then error, and both non-null is rejected. In V2, having both members is
  // rejected even if error is null, and so is having neither. The error must be an object with an
  // int code and a string message. Values in messages use a compact notation, e.g. result 1 with
  // error "x" gives <result=I(1)><error=S(x)>.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([1,"a"])", R"(<response_of_stream([1,"a"])>)"},
      {R"(null)", "<response_of_stream(null)>"},
      {R"({})", "<id was not found>"},
      {R"({"result":1,"error":null})", "<id was not found>"},
      {R"({"result":1,"error":null,"id":null})", "id"},
      {R"({"jsonrpc":3,"id":null})", "id"},
      {R"({"jsonrpc":"2","result":1,"id":0})", "jsonrpc"},
      {R"({"jsonrpc":null,"result":1,"id":0})", "jsonrpc"},
      {R"({"id":0})", "<result was not found>"},
      {R"({"result":1,"id":0})", "<error was not found>"},
      {R"({"result":1,"error":"x","id":0})", "<result=I(1)><error=S(x)>"},
      {R"({"result":[1],"error":{"a":false},"id":0})", "<result=[I(1)]><error={a:B(false)}>"},
      {R"({"jsonrpc":"2.0","result":1,"error":null,"id":0})", "<result=I(1)><error=N>"},
      {R"({"jsonrpc":"2.0","error":{"x":1},"result":null,"id":0})", "<result=N><error={x:I(1)}>"},
      {R"({"jsonrpc":"2.0","id":0})", "neither <result> nor <error> was found"},
      {R"({"jsonrpc":"2.0","error":[1],"id":0})", "Error object"},
      {R"({"jsonrpc":"2.0","error":"x","id":0})", "Error object"},
      {R"({"jsonrpc":"2.0","error":{},"id":0})", "<code was not found>"},
      {R"({"jsonrpc":"2.0","error":{"code":"1","message":1},"id":0})", "Error code"},
      {R"({"jsonrpc":"2.0","error":{"code":1.0},"id":0})", "Error code"},
      {R"({"jsonrpc":"2.0","error":{"code":1},"id":0})", "<message was not found>"},
      {R"({"jsonrpc":"2.0","error":{"code":1,"message":null},"id":0})", "Error message"},
  };
  for (const auto& [text, message] : cases)
    EXPECT_EQ(error_of<Jsonrpc::Malformed_method_response>([&] { Jsonrpc::response_of_string(text); }), message)
        << text;
  // A V2 failure whose contents are not an error object does not read back.
  std::string text = Jsonrpc::string_of_response(Rpc::failure(Value::String("e")), Version::V2);
  // A V2 failure whose value is a string is written without complaint but cannot be read back.
  EXPECT_EQ(error_of<Jsonrpc::Malformed_method_response>([&] { Jsonrpc::response_of_string(text); }), "Error object");
  // Syntax errors, blank input, overflow and an empty stream pass through untranslated.
  EXPECT_EQ(error_of<Jsonrpc::Parse_error>([] { Jsonrpc::response_of_string("  "); }), "Blank input data");
  // Syntax errors, trailing junk in strict mode and blank input stay Parse_error.
  EXPECT_THROW(Jsonrpc::response_of_string(R"({"result":1,"error":null,"id":0} junk)"), Jsonrpc::Parse_error);
  // The id overflows while parsing, so Failure is thrown before the missing error member could be
  // reported.
  EXPECT_EQ(error_of<Rpc::Failure>([] { Jsonrpc::response_of_string(R"({"result":1e1,"id":99999999999999999999})"); }),
            "Int64.of_string");
  // An empty stream reports "end of input" instead of a malformed response.
  std::istringstream empty;
  EXPECT_THAT(error_of<Jsonrpc::Parse_error>([&] { Jsonrpc::response_of_in_channel(empty); }),
              HasSubstr("end of input"));
  // A non-object read from a stream gets the same message form as one read from a string.
  std::istringstream array("[]");
  EXPECT_EQ(error_of<Jsonrpc::Malformed_method_response>([&] { Jsonrpc::response_of_in_channel(array); }),
            "<response_of_stream([])>");
}

}  // namespace

namespace {

// A request's outline agrees with reading it whole: it exists exactly when the whole reading
// gives a call, has that call's method and number of parameters, and keeps the strings among the
// parameters and among the members of a first Dict parameter (every other value Null).
TEST(JsonrpcOutline, AgreesWithTheWholeReadingAndKeepsOnlyTheStrings) {
  // Within the params Dict, the outer object, the params array and the Dict add 3 levels. deep500
  // thus reaches 503 levels, within the limit, while deep513 is already over it on its own.
  const std::string deep500 = std::string(500, '[') + "0" + std::string(500, ']');
  const std::string deep513 = std::string(513, '[') + std::string(513, ']');
  // Mixes valid requests with ones that fail at every stage: syntax errors, overflow and excess
  // depth buried in members the outline discards, trailing junk, wrong field types or versions, a
  // non-object body and blank input. The outline must fail exactly when the whole reading fails,
  // so it still has to check the parts it drops.
  const std::string texts[] = {
      R"({"method":"ping","params":[{"dbg":"t","token":"x"}],"id":1})",
      R"( {"id":"i", "params" : [ {"token":[[[[0]]]], "dbg":"t", "x":{"a":[1,2,"s"]}} ], "method":"ping"} )",
      R"({"method":"ping","params":[{"tok\u0065n":"a\"b\\c\u00e9","dbg":7}],"id":1})",
      R"({"method":"a","method":"b","params":[],"params":7,"id":1})",
      R"({"method":"m","params":["s",1,[2],{"a":"b"},null,true,NaN,-Infinity],"id":"x"})",
      R"({"jsonrpc":"2.0","method":"m","params":{"token":"t","x":[1]},"id":1})",
      R"({"jsonrpc":"2.0","method":"m","id":1})",
      R"({"jsonrpc":"2.0","method":"m","params":[{"token":"t"}],"id":-3})",
      R"({"method":"m","params":{"token":"t"},"id":1})",
      R"({"method":"m","params":[]})",
      R"({"method":"m","params":[],"id":1.5})",
      R"({"method":"m","params":[],"id":[1]})",
      R"({"method":7,"params":[],"id":1})",
      R"({"method":[],"params":[],"id":1})",
      R"({"params":[],"id":1})",
      R"({"jsonrpc":"1.0","method":"m","params":[],"id":1})",
      R"({"jsonrpc":["2.0"],"method":"m","params":[],"id":1})",
      R"({"method":"m","params":"s","id":1})",
      R"({"method":"m","params":[{"token":"t","x":[1,]}],"id":1})",
      R"({"method":"m","params":[{"token":"t","x":[1 2]}],"id":1})",
      R"({"method":"m","params":[{"token":"t","x":[[1,2],[3,]]}],"id":1})",
      R"({"method":"m","params":[{"token":"t","x":99999999999999999999}],"id":1})",
      R"({"method":"m","params":[{"token":"t","x":[1,-,2]}],"id":1})",
      R"({"method":"m","params":[{"token":"t","x":[01]}],"id":1})",
      R"({"method":"m","params":[{"token":"t","x":[1e5,-0.5e-3,1E+2]}],"id":1})",
      R"({"method":"m","params":[{"token":"t","x":{"a":1,}}],"id":1})",
      R"({"method":"m","params":[{"token":"t","x":{"a" 1}}],"id":1})",
      R"({"method":"m","params":[{"token":"t","x":"\x"}],"id":1})",
      R"({"method":"m","params":[{"token":"t","x":["unterminated]}],"id":1})",
      "{\"method\":\"m\",\"params\":[{\"token\":\"t\",\"x\":[\"a\x01\"]}],\"id\":1}",
      R"({"method":"m","params":[{"token":"t","x":[tru]}],"id":1})",
      R"({"method":"m","params":[{"token":)" + deep500 + R"(}],"id":1})",
      R"({"method":"m","params":[{"token":)" + deep513 + R"(}],"id":1})",
      R"({"method":"m","params":[{"token":"t"}],"id":1} junk)",
      R"({"method":"m","params":[{"token":"t"}],"id":1})",
      R"([{"method":"m","params":[],"id":1}])",
      R"({"method":"m","params":[{}],"id":1})",
      R"({"method":"m","params":[{"token":"t"},{"token":"u"},"v"],"id":1})",
      R"({})",
      "",
      "   ",
  };
  // Counts the texts the whole reading accepts, so the final check shows the table holds both
  // kinds.
  int read = 0;
  for (const std::string& text : texts) {
    std::optional<Rpc::call> whole;
    // Any exception counts as a failed reading, whatever its type.
    try {
      whole = Jsonrpc::call_of_string(text);
      ++read;
    } catch (...) {
    }
    // The outline is compared only on existence and on the texts that read whole.
    std::optional<Rpc::call> outline = Jsonrpc::outline_of_request(text);
    ASSERT_EQ(outline.has_value(), whole.has_value()) << text;
    if (!whole) continue;
    EXPECT_EQ(outline->name, whole->name) << text;
    ASSERT_EQ(outline->params.size(), whole->params.size()) << text;
    for (size_t i = 0; i < whole->params.size(); ++i) {
      const Value& w = whole->params[i];
      const Value& o = outline->params[i];
      if (w.is(Value::Kind::String)) {
        EXPECT_EQ(o, w) << text;
      } else if (i == 0 && w.is(Value::Kind::Dict)) {
        ASSERT_TRUE(o.is(Value::Kind::Dict)) << text;
        const Rpc::Pairs& wp = w.as_dict();
        const Rpc::Pairs& op = o.as_dict();
        ASSERT_EQ(op.size(), wp.size()) << text;
        for (size_t k = 0; k < wp.size(); ++k) {
          EXPECT_EQ(op[k].first, wp[k].first) << text;
          // Value() is the Null put in place of each non-string member of the first Dict.
          EXPECT_EQ(op[k].second, wp[k].second.is(Value::Kind::String) ? wp[k].second : Value())
              << text;
        }
      } else {
        // Every other parameter, including a Dict after the first, must be Null in the outline.
        EXPECT_EQ(o, Value()) << text;
      }
    }
  }
  // 13 of the 41 texts read as calls, among them the duplicate members, the NaN and -Infinity
  // parameters, the 500-level nesting and the empty Dict parameter.
  EXPECT_EQ(read, 13);  // the table holds both kinds
}

}  // namespace
