/*
 * Tests the XML-RPC writer and reader against tables of exact texts and values. Values, calls and
 * responses are written to fixed strings, read back from text, streams and char sources, and
 * malformed input is checked to fail with specific `Parse_error` found/expected pairs, `Xml_error`
 * positions or `Rpc::Failure` messages. Reading is lossy by design here: untyped `<value>` text
 * reads as a string, and `Int32` reads back as `Int`. Calls that write to stderr on failure go
 * through `quietly`, so their output is captured instead of printed.
 */
#include "rpc/xmlrpc.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "values.hpp"

namespace {

using Rpc::Value;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The XML declaration that `string_of_call` and `string_of_response` put in front of their
// documents.
const std::string kDecl = "<?xml version=\"1.0\"?>";

using namespace test_values;

// Runs f with stderr captured (the reader writes a line per value level on failure).
template <class F>
std::string quietly(F&& f) {
  // gtest allows only one stderr capture at a time, so capture must end on every path; otherwise a
  // later `CaptureStderr` would find one still running.
  CaptureStderr();
  try {
    f();
  } catch (...) {
    // Ends the capture before rethrowing, so the caller sees the original exception and capture is
    // not left open.
    GetCapturedStderr();
    throw;
  }
  return GetCapturedStderr();
}

// ---------------------------------------------------------------------------------------------
// Writing

TEST(XmlrpcWrite, ValueElements) {
  // One expected written text per value.
  struct Case {
    Value v;
    std::string text;
  };
  // `Int` writes as bare `<value>` text while `Int32` gets `<i4>`. Strings escape `<`, `>`, `&`
  // and `"` but not `'`. Control bytes other than tab, newline and carriage return are dropped,
  // while `\x7f` and UTF-8 bytes pass through. Duplicate dictionary keys are written in order.
  const std::vector<Case> cases = {
      {Value::Null(), "<value><nil/></value>"},
      {I(-42), "<value>-42</value>"},
      {I(INT64_MIN), "<value>-9223372036854775808</value>"},
      {Value::Int32(1), "<value><i4>1</i4></value>"},
      {Value::Bool(true), "<value><boolean>1</boolean></value>"},
      {Value::Bool(false), "<value><boolean>0</boolean></value>"},
      {Value::Float(0.1), "<value><double>0.1</double></value>"},
      {Value::Float(1.0), "<value><double>1</double></value>"},
      {Value::Float(1e300), "<value><double>1e+300</double></value>"},
      {S(""), "<value></value>"},
      {S("a<b>&\"c'"), "<value>a&lt;b&gt;&amp;&quot;c'</value>"},
      {S(std::string("\x01\x09\x41", 3)), "<value>\tA</value>"},
      {S(std::string("\0\n\r\x1f\x7f\xc3\xa9", 7)), "<value>\n\r\x7f\xc3\xa9</value>"},
      {Value::DateTime("2024<"), "<value><dateTime.iso8601>2024&lt;</dateTime.iso8601></value>"},
      {Value::Enum({}), "<value><array><data></data></array></value>"},
      {Value::Enum({I(1), Value::Null()}), "<value><array><data><value>1</value><value><nil/></value></data></array></value>"},
      {Value::Dict({}), "<value><struct></struct></value>"},
      {Value::Dict({{"a&b", S("x")}, {"a&b", Value::Enum({})}}),
       "<value><struct><member><name>a&amp;b</name><value>x</value></member>"
       "<member><name>a&amp;b</name><value><array><data></data></array></value></member></struct></value>"},
  };
  for (const auto& c : cases) {
    // The `Rpc::to_string` form of the value names the failing case in the message.
    EXPECT_EQ(Xmlrpc::to_string(c.v), c.text) << Rpc::to_string(c.v);
    // The piecewise writer delivers the same text.
    std::string joined = Xmlrpc::to_a([] { return std::string(); },
                                      [](std::string& acc, std::string_view piece) { acc.append(piece); }, c.v);
    EXPECT_EQ(joined, c.text);
  }
}

// Each parameter is wrapped in `<param>` in order, and the method name is escaped like string
// text; an empty parameter list still writes an empty `<params></params>`.
TEST(XmlrpcWrite, CallText) {
  EXPECT_EQ(Xmlrpc::string_of_call(Rpc::make_call("ping", {Value::Int32(1), S("a<b")})),
            "<?xml version=\"1.0\"?><methodCall><methodName>ping</methodName><params><param><value><i4>1</i4></value>"
            "</param><param><value>a&lt;b</value></param></params></methodCall>");
  EXPECT_EQ(Xmlrpc::string_of_call(Rpc::make_call("a&b", {})),
            kDecl + "<methodCall><methodName>a&amp;b</methodName><params></params></methodCall>");
}

// A response is always a struct: a failure carries `Status Failure` plus `ErrorDescription`, and a
// success carries `Status Success` plus `Value`.
TEST(XmlrpcWrite, ResponseText) {
  EXPECT_EQ(Xmlrpc::string_of_response(Rpc::failure(S("x"))),
            kDecl + "<methodResponse><params><param><value><struct><member><name>Status</name><value>Failure</value>"
                    "</member><member><name>ErrorDescription</name><value>x</value></member></struct></value>"
                    "</param></params></methodResponse>");
  const auto ok = Rpc::success(I(3));
  const std::string text = Xmlrpc::string_of_response(ok);
  EXPECT_EQ(text, kDecl + "<methodResponse><params><param><value><struct><member><name>Status</name>"
                          "<value>Success</value></member><member><name>Value</name><value>3</value></member>"
                          "</struct></value></param></params></methodResponse>");
  // With a vector accumulator, each piece the writer emits lands as a separate element. This shows
  // the response is delivered in more than one piece and that the pieces join to the same text.
  std::vector<std::string> pieces = Xmlrpc::a_of_response(
      [] { return std::vector<std::string>(); },
      [](std::vector<std::string>& acc, std::string_view p) { acc.emplace_back(p); }, ok);
  EXPECT_GT(pieces.size(), 1u);
  std::string joined;
  for (const auto& p : pieces) joined += p;
  EXPECT_EQ(joined, text);
}

// A 100-character string exceeds any common small-string buffer, so an unchanged data pointer
// shows `encode` handed back the moved-in buffer rather than copying it.
TEST(XmlrpcWrite, EncodeReturnsTheStringItselfWhenNothingChanges) {
  std::string s(100, 'x');
  const char* data = s.data();
  std::string out = Xmlrpc::Internals::encode(Xmlrpc::translate, std::move(s));
  EXPECT_EQ(out.data(), data);
  // The control byte `\x02` is dropped while `<` and `"` are escaped, in one pass.
  EXPECT_EQ(Xmlrpc::Internals::encode(Xmlrpc::translate, std::string("a\x02<b\"", 5)), "a&lt;b&quot;");
}

// ---------------------------------------------------------------------------------------------
// Reading values

TEST(XmlrpcRead, Values) {
  struct Case {
    std::string text;
    Value v;
  };
  // Only exactly `1` reads as a true boolean, so `true` and ` 1` read false. A double that
  // overflows reads as infinity. Every empty form reads as the empty string, and white space
  // before a typed element is skipped, but white-space-only content stays a string. References and
  // CDATA are decoded, and `\r\n` becomes `\n` under XML line-end rules.
  const std::vector<Case> cases = {
      {"<value>42</value>", S("42")},
      {"<value><i4>42</i4></value>", I(42)},
      {"<value><int>-7</int></value>", I(-7)},
      {"<value><i8>9223372036854775807</i8></value>", I(INT64_MAX)},
      {"<value><i8>-9223372036854775808</i8></value>", I(INT64_MIN)},
      {"<value><boolean>1</boolean></value>", Value::Bool(true)},
      {"<value><boolean>true</boolean></value>", Value::Bool(false)},
      {"<value><boolean> 1</boolean></value>", Value::Bool(false)},
      {"<value><double>0.1</double></value>", Value::Float(0.1)},
      {"<value><double>-1e3</double></value>", Value::Float(-1000)},
      {"<value><double>1e999</double></value>", Value::Float(INFINITY)},
      {"<value/>", S("")},
      {"<value></value>", S("")},
      {"<value><string/></value>", S("")},
      {"<value><value/></value>", S("")},
      {"<value><struct/></value>", Value::Dict({})},
      {"<value><array/></value>", Value::Enum({})},
      {"<value><nil/></value>", Value::Null()},
      {"<value><nil> \n</nil></value>", Value::Null()},
      {"<value>\n  <string>s</string></value>", S("s")},
      {"<value>  </value>", S("  ")},
      {"<value><string> a\tb </string></value>", S(" a\tb ")},
      {"<value>a&lt;&amp;&#65;&#x42;<![CDATA[<c>]]></value>", S("a<&AB<c>")},
      {"<value>l1\r\nl2</value>", S("l1\nl2")},
      {"<value><dateTime.iso8601>20240101T00:00:00</dateTime.iso8601></value>",
       Value::DateTime("20240101T00:00:00")},
      {"<value><array>\n <data>\n <value>1</value>\t<value><i4>2</i4></value>\n</data> </array></value>",
       Value::Enum({S("1"), I(2)})},
      {"<value><struct>\n<member> <name>a&amp;b</name>\n<value>x</value> </member>"
       "<member><name>a&amp;b</name><value><nil/></value></member></struct></value>",
       Value::Dict({{"a&b", S("x")}, {"a&b", Value::Null()}})},
      // Names compare by their local part.
      {"<x:value xmlns:x=\"urn:x\"><x:i4>5</x:i4></x:value>", I(5)},
      {"<value xmlns=\"urn:d\" id=\"attributes are ignored\"><i4>5</i4></value>", I(5)},
      // The document type is skipped; trailing content is never read.
      {"<?xml version=\"1.0\"?>\n<!DOCTYPE value>\n<!-- c --><value>x</value>", S("x")},
      {"<value>x</value><unclosed <<<&bad;", S("x")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Xmlrpc::of_string(c.text), c.v) << c.text;
  }
}

// A round trip shows exactly what changes: the untyped `Int` comes back as the string `-5`, and
// `Int32` comes back as `Int`. Every other kind, including escaped text and nested empty
// containers, survives unchanged.
TEST(XmlrpcRead, WrittenValuesReadBackWithTheDocumentedChanges) {
  const Value written = Value::Dict({{"i", I(-5)},
                                     {"i32", Value::Int32(7)},
                                     {"b", Value::Bool(true)},
                                     {"f", Value::Float(0.25)},
                                     {"s", S("<&>\"' \t\xc3\xa9")},
                                     {"d", Value::DateTime("t")},
                                     {"e", Value::Enum({Value::Null(), Value::Dict({})})},
                                     {"empty", S("")}});
  const Value read = Value::Dict({{"i", S("-5")},
                                  {"i32", I(7)},
                                  {"b", Value::Bool(true)},
                                  {"f", Value::Float(0.25)},
                                  {"s", S("<&>\"' \t\xc3\xa9")},
                                  {"d", Value::DateTime("t")},
                                  {"e", Value::Enum({Value::Null(), Value::Dict({})})},
                                  {"empty", S("")}});
  EXPECT_EQ(Xmlrpc::of_string(Xmlrpc::to_string(written)), read);
}

// `found` and `expected` are compared with the same-named fields of the thrown `Parse_error`;
// `text` only labels failures.
struct ErrorCase {
  std::string text;
  std::string found;
  std::string expected;
};

// Fails the test when `f` returns normally. Exceptions other than `Parse_error` are not caught
// here and fail the test through gtest.
void expect_parse_error(const std::function<void()>& f, const ErrorCase& c) {
  try {
    quietly(f);
    ADD_FAILURE() << "no error for " << c.text;
  } catch (const Xmlrpc::Parse_error& e) {
    EXPECT_EQ(e.found, c.found) << c.text;
    EXPECT_EQ(e.expected, c.expected) << c.text;
  }
}

TEST(XmlrpcRead, ValueParseErrors) {
  // The list of accepted type tags, reported when an unknown tag has content.
  const std::string types = "open_tag(int/i8/i4/boolean/double/string/dateTime.iso8601/array/struct/nil)";
  // An empty element, known or unknown, fails as `empty_<tag>` before its tag is checked. Stray
  // data inside containers is quoted in C style, with non-ASCII bytes as decimal escapes such as
  // `\195\169`.
  const std::vector<ErrorCase> cases = {
      {"<val/>", "open_tag(val)", "open_tag(value)"},
      {"<value><int/></value>", "empty_int", "int"},
      {"<value><boolean></boolean></value>", "empty_boolean", "boolean"},
      {"<value><foo/></value>", "empty_foo", "foo"},
      {"<value><foo>1</foo></value>", "open_tag(foo)", types},
      {"<value>a<i4>1</i4></value>", "open_tag(i4)", "close_tag(value)"},
      {"<value><i4>1</i4>x</value>", "data(x)", "close_tag(value)"},
      {"<value><i4>1<b/></i4></value>", "open_tag(b)", "close_tag(i4)"},
      {"<value><string><b/></string></value>", "open_tag(b)", "data"},
      {"<value><array><value/></array></value>", "open_tag(value)", "open_tag(data)"},
      {"<value><array> </array></value>", "close_tag", "open_tag"},
      {"<value><array><data>x\"\\\xc3\xa9</data></array></value>", "data(x\\\"\\\\\\195\\169)", "open_tag"},
      {"<value><array><data><i4>1</i4></data></array></value>", "open_tag(i4)", "open_tag(value)"},
      {"<value><struct><name>a</name></struct></value>", "open_tag(name)", "open_tag(member)"},
      {"<value><struct><member><value/></member></struct></value>", "open_tag(value)", "open_tag(name)"},
      // An empty key: the end tag is read as the text, then the value start tag meets close_tag(name).
      {"<value><struct><member><name></name><value/></member></struct></value>", "open_tag(value)",
       "close_tag(name)"},
      {"<value><struct><member><name>k</name></member></struct></value>", "close_tag", "open_tag"},
      // A carriage return is not white space where an element is expected.
      {"<value><array>&#13;<data></data></array></value>", "data(\\r)", "open_tag"},
      {"<value><nil>x</nil></value>", "data(x)", "close_tag(nil)"},
  };
  for (const auto& c : cases) expect_parse_error([&] { Xmlrpc::of_string(c.text); }, c);
}

// Number text must be exact: leading or trailing spaces, junk, a lone sign or a value past
// `INT64_MAX` all raise `Rpc::Failure`. The failure's message names the number parser.
TEST(XmlrpcRead, BadNumbersFailWithTheParserNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<value><int> 5</int></value>", "Int64.of_string"},
      {"<value><i4>5x</i4></value>", "Int64.of_string"},
      {"<value><i8>9223372036854775808</i8></value>", "Int64.of_string"},
      {"<value><i4>-</i4></value>", "Int64.of_string"},
      {"<value><double>abc</double></value>", "float_of_string"},
      {"<value><double>1.5 </double></value>", "float_of_string"},
  };
  for (const auto& [text, msg] : cases) {
    try {
      quietly([&] { Xmlrpc::of_string(text); });
      ADD_FAILURE() << text;
    } catch (const Rpc::Failure& e) {
      EXPECT_EQ(std::string(e.what()), msg) << text;
    }
  }
}

TEST(XmlrpcRead, MalformedXmlCarriesItsPosition) {
  try {
    quietly([] { Xmlrpc::of_string("<value>\n<i4>1</i5></value>"); });
    ADD_FAILURE();
  } catch (const Xmlrpc::Xml_error& e) {
    EXPECT_EQ(e.line, 2);
    EXPECT_EQ(e.column, 8);
    EXPECT_EQ(e.message, "mismatched tag");
    EXPECT_EQ(Rpc::error_text(e), "Xmlrpc.Xml_error(2, 8, \"mismatched tag\")");
  }
  // Each of these is refused by the XML layer rather than the value reader: empty input, unclosed
  // elements, undefined entities, an invalid byte, an unbound prefix, top-level text and a
  // truncated end tag.
  for (std::string text : {"", "<value>", "<value>&undefined;</value>", "<value>\xff</value>", "<p:value/>",
                           "text", "<value>1</value"}) {
    EXPECT_THROW(quietly([&] { Xmlrpc::of_string(text); }), Xmlrpc::Xml_error) << text;
  }
}

// An external document type does not make undeclared references acceptable. Entity declarations in
// an internal subset are refused outright, even before any reference to them is expanded.
TEST(XmlrpcRead, EntityDeclarationsAndUndeclaredReferencesAreRefused) {
  try {
    quietly([] { Xmlrpc::of_string("<!DOCTYPE value SYSTEM \"v.dtd\"><value>a&foo;b</value>"); });
    ADD_FAILURE();
  } catch (const Xmlrpc::Xml_error& e) {
    EXPECT_EQ(e.message, "reference to an undeclared entity");
  }
  const std::string text =
      "<!DOCTYPE value [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]><value>&b;</value>";
  try {
    quietly([&] { Xmlrpc::of_string(text); });
    ADD_FAILURE();
  } catch (const Xmlrpc::Xml_error& e) {
    EXPECT_EQ(e.message, "entity declarations are not accepted");
  }
}

// Both documents fail at their innermost point. The stderr text has one line for each enclosing
// `<value>`: three in the first document and two in the second.
TEST(XmlrpcRead, FailureWritesOneStderrLinePerValueLevel) {
  std::string err;
  CaptureStderr();
  EXPECT_THROW(Xmlrpc::of_string("<value><array><data><value><array><data><value><int>x</int></value>"
                                 "</data></array></value></data></array></value>"),
               Rpc::Failure);
  err = GetCapturedStderr();
  EXPECT_EQ(err, "Int64.of_string\nInt64.of_string\nInt64.of_string\n");

  CaptureStderr();
  EXPECT_THROW(Xmlrpc::of_string("<value><array><data><value></i4></value></data></array></value>"),
               Xmlrpc::Xml_error);
  err = GetCapturedStderr();
  EXPECT_THAT(err, testing::MatchesRegex("(Characters 1--[0-9]+: mismatched tag\n){2}"));
}

// Wraps a leaf value in `depth - 1` arrays, so `depth` counts value elements; depth 1 is just
// `<value>x</value>`, and depth 3 is two arrays around the leaf.
std::string nested_arrays(int depth) {
  std::string s;
  for (int i = 0; i < depth - 1; ++i) s += "<value><array><data>";
  s += "<value>x</value>";
  for (int i = 0; i < depth - 1; ++i) s += "</data></array></value>";
  return s;
}

TEST(XmlrpcRead, NestingDepthIsBounded) {
  // Exactly `max_depth` levels still read; the loop walks the first element down and counts the
  // levels.
  Value v = Xmlrpc::of_string(nested_arrays(Xmlrpc::max_depth));
  int depth = 1;
  for (const Value* p = &v; p->is(Value::Kind::Enum); p = &p->as_enum()[0]) ++depth;
  EXPECT_EQ(depth, Xmlrpc::max_depth);

  // The first string is only a label; found and expected report the level that crossed the limit.
  expect_parse_error([] { Xmlrpc::of_string(nested_arrays(Xmlrpc::max_depth + 1)); },
                     {"513 levels", "value nested 513 deep", "at most 512 nested values"});
  // Far deeper input is refused the same way, without exhausting the stack.
  std::string deep;
  // Each repeat opens a value, a struct, a member and a name with text, and none is ever closed.
  // The depth check at level 513 must therefore fire before the reader reaches the end-of-input
  // error.
  for (int i = 0; i < 20000; ++i) deep += "<value><struct><member><name>k</name>";
  expect_parse_error([&] { Xmlrpc::of_string(deep); }, {"20000 levels", "value nested 513 deep", "at most 512 nested values"});
}

TEST(XmlrpcRead, CallbackSeesTypedValuesInnerFirstWithTheirPaths) {
  std::vector<std::pair<std::vector<std::string>, Value>> seen;
  Xmlrpc::Callback cb = [&](const std::vector<std::string>& path, const Value& v) { seen.emplace_back(path, v); };
  // The callback runs after each value is built, so inner values come before outer ones. The path
  // holds the enclosing member names only, with no array index, so both array elements report `a`.
  // The untyped `u` and the empty `<nil/>` under `d` produce no call, while `<nil> </nil>` does,
  // and the root comes last with an empty path.
  Xmlrpc::of_string(
      "<value><struct><member><name>a</name><value><array><data><value><i4>1</i4></value><value>u</value>"
      "</data></array></value></member><member><name>b</name><value><struct><member><name>c</name>"
      "<value><nil> </nil></value></member><member><name>d</name><value><nil/></value></member></struct>"
      "</value></member></struct></value>",
      cb);
  using P = std::vector<std::string>;
  const Value inner = Value::Dict({{"c", Value::Null()}, {"d", Value::Null()}});
  const Value arr = Value::Enum({I(1), S("u")});
  const std::vector<std::pair<P, Value>> want = {
      {P{"a"}, I(1)},
      {P{"a"}, arr},
      {P{"b", "c"}, Value::Null()},
      {P{"b"}, inner},
      {P{}, Value::Dict({{"a", arr}, {"b", inner}})},
  };
  EXPECT_EQ(seen, want);

  seen.clear();
  // For a call, each parameter's value is reported with an empty path.
  Xmlrpc::call_of_string("<methodCall><methodName>m</methodName><params><param><value><i4>1</i4></value></param>"
                         "</params></methodCall>",
                         cb);
  EXPECT_EQ(seen, (std::vector<std::pair<P, Value>>{{P{}, I(1)}}));
}

// ---------------------------------------------------------------------------------------------
// Calls and responses

TEST(XmlrpcRead, Calls) {
  // A call round-trips with the name unescaped and `Int32` turned into `Int`.
  const Rpc::call c = Rpc::make_call("a<b", {Value::Int32(1), S("x"), Value::Dict({{"k", Value::Bool(true)}})});
  EXPECT_EQ(Xmlrpc::call_of_string(Xmlrpc::string_of_call(c)),
            Rpc::make_call("a<b", {I(1), S("x"), Value::Dict({{"k", Value::Bool(true)}})}));
  // White space between call elements is skipped, but white space inside the method name is kept,
  // as the next case shows.
  EXPECT_EQ(Xmlrpc::call_of_string("<!DOCTYPE methodCall>\n<methodCall>\n <methodName>m</methodName>\n <params>\n"
                                   "  <param><value>1</value></param>\n  <param>\n<value/></param>\n </params>\n"
                                   "</methodCall>\n"),
            Rpc::make_call("m", {S("1"), S("")}));
  EXPECT_EQ(Xmlrpc::call_of_string("<methodCall><methodName> m </methodName><params/></methodCall>"),
            Rpc::make_call(" m ", {}));

  // As with an empty struct key, an empty method name lets the end tag be taken as the text, so
  // the next start tag meets `close_tag(methodName)`.
  const std::vector<ErrorCase> errors = {
      {"<methodCall><methodName></methodName><params></params></methodCall>", "open_tag(params)",
       "close_tag(methodName)"},
      {"<methodCall><methodName>m</methodName></methodCall>", "close_tag", "open_tag"},
      {"<methodCall><methodName>m</methodName><params><value/></params></methodCall>", "open_tag(value)",
       "open_tag(param)"},
      {"<methodCall><methodName><b/></methodName><params/></methodCall>", "open_tag(b)", "data"},
      {"<methodResponse/>", "open_tag(methodResponse)", "open_tag(methodCall)"},
  };
  for (const auto& e : errors) expect_parse_error([&] { Xmlrpc::call_of_string(e.text); }, e);
}

// Wraps content in a declared `methodResponse`; `param_doc` adds the single `params`/`param`
// layer.
std::string response_doc(const std::string& inner) { return kDecl + "<methodResponse>" + inner + "</methodResponse>"; }
std::string param_doc(const std::string& value) { return response_doc("<params><param>" + value + "</param></params>"); }

TEST(XmlrpcRead, Responses) {
  const Value no_status = Value::Dict({{"a", S("1")}});
  const Value lower = Value::Dict({{"Status", S("success")}, {"Value", S("v")}});
  struct Case {
    std::string text;
    Rpc::response r;
  };
  // A struct without a `Status` member, a lowercase `success` and a plain value all read as
  // success of the whole value. A fault struct becomes a failure `Enum` of `fault`, its code and
  // its string. Content after the closing tag is never read.
  const std::vector<Case> cases = {
      {Xmlrpc::string_of_response(Rpc::success(S("v"))), Rpc::success(S("v"))},
      {Xmlrpc::string_of_response(Rpc::failure(Value::Enum({S("E"), S("m")}))),
       Rpc::failure(Value::Enum({S("E"), S("m")}))},
      {param_doc(Xmlrpc::to_string(no_status)), Rpc::success(no_status)},
      {param_doc(Xmlrpc::to_string(lower)), Rpc::success(lower)},
      {param_doc("<value>plain</value>"), Rpc::success(S("plain"))},
      // The first Status and the first Value decide.
      {param_doc(Xmlrpc::to_string(Value::Dict({{"Value", S("1")},
                                                {"Status", S("Success")},
                                                {"Status", S("Failure")},
                                                {"Value", S("2")}}))),
       Rpc::success(S("1"))},
      // Success without a Value member: the whole dictionary.
      {param_doc(Xmlrpc::to_string(Value::Dict({{"Status", S("Success")}}))),
       Rpc::success(Value::Dict({{"Status", S("Success")}}))},
      {param_doc(Xmlrpc::to_string(Value::Dict({{"Status", S("Failure")}, {"ErrorDescription", Value::Null()}}))),
       Rpc::failure(Value::Null())},
      {response_doc("<fault><value><struct><member><name>faultCode</name><value><int>4</int></value></member>"
                    "<member><name>faultString</name><value>text</value></member></struct></value></fault>"),
       Rpc::failure(Value::Enum({S("fault"), I(4), S("text")}))},
      {"<methodResponse>\n\t<params>\n<param>\n<value>x</value>\n</param>\n</params>\n</methodResponse>trailing<",
       Rpc::success(S("x"))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Xmlrpc::response_of_string(c.text), c.r) << c.text;
    // Each case is also read from a stream, which must give the same response.
    std::istringstream in(c.text);
    EXPECT_EQ(Xmlrpc::response_of_in_channel(in), c.r) << c.text;
  }

  // Found text is quoted in C style. A second `param` is refused. A fault whose value is not a
  // struct reports that value's written text as found.
  const std::vector<ErrorCase> errors = {
      {response_doc("text"), "text", "open_tag(fault/params)"},
      {response_doc("a\"\n"), "a\\\"\\n", "open_tag(fault/params)"},
      {response_doc(""), "close_tag", "open_tag(fault/params)"},
      {response_doc("<foo/>"), "open_tag(foo)", "open_tag(fault/params)"},
      {response_doc("<params><param><value/></param><param><value/></param></params>"), "open_tag(param)",
       "close_tag(params)"},
      {response_doc("<fault><value><i4>3</i4></value></fault>"), "<value>3</value>", "fault"},
      {response_doc("<fault><value/></fault>"), "<value></value>", "fault"},
  };
  for (const auto& e : errors) expect_parse_error([&] { Xmlrpc::response_of_string(e.text); }, e);

  // A fault struct lacking `faultString` raises `Not_found`, not a parse error.
  EXPECT_THROW(Xmlrpc::response_of_string(response_doc(
                   "<fault><value><struct><member><name>faultCode</name><value>1</value></member></struct></value>"
                   "</fault>")),
               Xmlrpc::Not_found);
}

TEST(XmlrpcRead, ResponseFromAStreamStopsAtTheDocumentEnd) {
  // The stream reader stops at the closing tag and leaves `<next>` unread; the `Int` reads back as
  // the string `1`.
  std::istringstream in(Xmlrpc::string_of_response(Rpc::success(I(1))) + "<next>");
  EXPECT_EQ(Xmlrpc::response_of_in_channel(in), Rpc::success(S("1")));
}

TEST(XmlrpcRead, OfAPullsFromACharSource) {
  struct Src {
    std::string text;
    std::size_t pos = 0;
  } src{"<value><array><data>" + std::string(10000, ' ') + "<value><i4>9</i4></value></data></array></value>"};
  // The source reports its end with `nullopt`; the 10000 spaces between elements are skipped.
  auto next_char = [](Src& s) -> std::optional<char> {
    if (s.pos == s.text.size()) return std::nullopt;
    return s.text[s.pos++];
  };
  EXPECT_EQ(Xmlrpc::of_a(next_char, src), Value::Enum({I(9)}));
}

TEST(XmlrpcRead, PrettyErrorRendersTheRestOfTheInput) {
  try {
    Xmlrpc::response_of_string(response_doc("junk<a x=\"1\">t<!-- c --><b/></a>"));
    ADD_FAILURE();
  } catch (const Xmlrpc::Parse_error& e) {
    // The parser field prints as `_`.
    EXPECT_EQ(Rpc::error_text(e), "Xmlrpc.Parse_error(\"junk\", \"open_tag(fault/params)\", _)");
    // The rendering writes out the unread input after the bad token: attributes and the comment
    // are dropped, and `<b/>` appears as a start and end pair.
    EXPECT_EQ(Xmlrpc::pretty_string_of_error(e),
              "Error: got 'junk' while 'open_tag(fault/params)' was expected when processing "
              "'<a>t<b></b></a><?/>'\n");
  }
}

// ---------------------------------------------------------------------------------------------
// Malformed input never crashes: every prefix and every single-byte corruption of valid
// documents either reads or fails with one of the reader's declared errors.

TEST(XmlrpcRead, CorruptedInputFailsCleanly) {
  // Covers every value kind, so the corruptions below hit every reader branch.
  const Value v = Value::Dict({{"a", Value::Enum({I(1), Value::Int32(2), Value::Float(2.5), Value::Null()})},
                               {"b", Value::Dict({{"c", Value::DateTime("d")}, {"e", Value::Bool(true)}})},
                               {"s", S("x&y")}});
  // Each document with the reader it is meant for (0 value, 1 call, 2 response).
  const std::vector<std::pair<std::string, int>> docs = {
      {Xmlrpc::to_string(v), 0},
      {Xmlrpc::string_of_call(Rpc::make_call("m", {v, S("")})), 1},
      {Xmlrpc::string_of_response(Rpc::failure(v)), 2},
      {response_doc("<fault><value><struct><member><name>faultCode</name><value><int>4</int></value></member>"
                    "<member><name>faultString</name><value>t</value></member></struct></value></fault>"),
       2},
  };
  // Nine replacement bytes, each written at every seventh position of each document.
  const std::string bytes = "<>/&\" \n\r\x80";
  int outcomes = 0;
  // Counts every attempt that ends normally or with a declared error. For a `Parse_error`, it also
  // renders the error through the parser it carries, which may itself raise `Xml_error`; any other
  // exception escapes and fails the test.
  auto attempt = [&](const std::string& text, int kind) {
    try {
      if (kind == 0) Xmlrpc::of_string(text);
      if (kind == 1) Xmlrpc::call_of_string(text);
      if (kind == 2) Xmlrpc::response_of_string(text);
    } catch (const Xmlrpc::Parse_error& e) {
      try {
        (void)Xmlrpc::pretty_string_of_error(e.found, e.expected, *e.parser);
      } catch (const Xmlrpc::Xml_error&) {
      }
    } catch (const Xmlrpc::Xml_error&) {
    } catch (const Xmlrpc::Not_found&) {
    } catch (const Rpc::Failure&) {
    }
    ++outcomes;
  };
  // One capture spans all attempts, since failing reads write to stderr.
  CaptureStderr();
  for (const auto& [doc, kind] : docs) {
    for (std::size_t n = 0; n <= doc.size(); ++n) attempt(doc.substr(0, n), kind);
    for (std::size_t i = 0; i < doc.size(); i += 7)
      for (char b : bytes) {
        std::string t = doc;
        t[i] = b;
        attempt(t, kind);
      }
  }
  GetCapturedStderr();
  // Shows the loops actually ran rather than stopping early.
  EXPECT_GT(outcomes, 1000);
}

}  // namespace
