// XML-RPC text of RPC values, calls and responses.
//
// The writer is our own and never fails. The reader runs over a pull cursor (expat underneath,
// suspended after every element signal) and reads no further than the end of the outermost
// element: whatever follows it is never looked at. Reading is not the inverse of writing: an
// untyped value reads back as a String, i4 reads back as Int.
#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "rpc/errors.hpp"
#include "rpc/rpc.hpp"

namespace Xmlrpc {

// The pull cursor the reader runs over; opaque here (see xmlrpc.cpp).
class Pull_parser;

// ---------------------------------------------------------------------------------------------
// Errors

// The reader's error: what was found, what was expected, and the cursor positioned just after
// the failing signal, from which pretty_string_of_error renders the rest of the input.
// Its text is Xmlrpc.Parse_error("<found>", "<expected>", _).
class Parse_error : public Rpc::Error {
 public:
  Parse_error(std::string found, std::string expected, std::shared_ptr<Pull_parser> parser);
  std::string found;
  std::string expected;
  std::shared_ptr<Pull_parser> parser;
};

// Malformed XML (or an XML feature we refuse: entity declarations). Line and column are 1-based.
// Its text is Xmlrpc.Xml_error(<line>, <column>, "<message>").
class Xml_error : public Rpc::Error {
 public:
  Xml_error(int line, int column, std::string message);
  int line;
  int column;
  std::string message;
};

// A fault struct without its faultCode or faultString member. Its text is Not_found.
class Not_found : public Rpc::Error {
 public:
  Not_found() : Rpc::Error("Not_found", {}) {}
};

// Deepest nesting of value elements the reader accepts; deeper input is a Parse_error.
inline constexpr int max_depth = 512;

// ---------------------------------------------------------------------------------------------
// Writing (never fails)

// The byte escaping of the writer: &quot; &lt; &gt; &amp; for " < > &; tab, LF and CR unchanged;
// any other byte below 32 dropped (replaced by nothing); every other byte unchanged (nullopt).
std::optional<std::string_view> translate(unsigned char c);

namespace Internals {
// Applies translate byte by byte. When no byte has a replacement, s itself is returned (moved,
// not copied); otherwise the runs of unchanged bytes and the replacements are copied.
template <class Translate>
std::string encode(Translate&& translate, std::string s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n && !translate(static_cast<unsigned char>(s[i]))) ++i;
  if (i == n) return s;
  std::string out;
  out.reserve(n + 16);
  std::size_t run = 0;
  for (; i < n; ++i) {
    if (auto r = translate(static_cast<unsigned char>(s[i]))) {
      out.append(s, run, i - run);
      out.append(*r);
      run = i + 1;
    }
  }
  out.append(s, run, n - run);
  return out;
}
}  // namespace Internals

// The value element text, e.g. <value><i4>1</i4></value>.
std::string to_string(const Rpc::Value& v);
// Calls f with each piece of the value element text, in order.
void to_fct(const Rpc::Value& v, const std::function<void(std::string_view)>& f);
// Calls empty() once, then append(acc, piece) for each piece in order; returns the accumulator.
template <class Empty, class Append>
auto to_a(Empty&& empty, Append&& append, const Rpc::Value& v) {
  auto acc = empty();
  to_fct(v, [&](std::string_view piece) { append(acc, piece); });
  return acc;
}

// <?xml version="1.0"?><methodCall><methodName>..</methodName><params><param>..</param>..
std::string string_of_call(const Rpc::call& c);

// The response as a methodResponse holding one struct: Status "Success" and Value, or Status
// "Failure" and ErrorDescription. Never a fault element.
std::string string_of_response(const Rpc::response& r);
void response_to_fct(const Rpc::response& r, const std::function<void(std::string_view)>& f);
template <class Empty, class Append>
auto a_of_response(Empty&& empty, Append&& append, const Rpc::response& r) {
  auto acc = empty();
  response_to_fct(r, [&](std::string_view piece) { append(acc, piece); });
  return acc;
}

// ---------------------------------------------------------------------------------------------
// Reading

// Called with (path, value) for every value read by its type element (scalars, arrays, structs,
// a nil holding white space), inner values first. The path holds the member names from the
// outermost struct down; array items add nothing. An empty function means no callback.
using Callback = std::function<void(const std::vector<std::string>& path, const Rpc::Value& v)>;

// Reads bytes into buf (at most cap, cap > 0); 0 means the end of the input. May block.
using Reader = std::function<std::size_t(char* buf, std::size_t cap)>;

// All readers throw Parse_error, Xml_error, Rpc::Failure("Int64.of_string") /
// Rpc::Failure("float_of_string") for bad numbers and (responses only) Not_found. A failure
// while a value element is read writes one line to stderr at each value level it passes through.

// The value of the document's single value element.
Rpc::Value of_string(std::string_view text, const Callback& callback = {});

// As of_string over the bytes read by `read` (pulled in chunks of up to 8 KiB as the cursor needs them).
// A Parse_error's parser keeps `read` and reads on from it when the rest is rendered.
Rpc::Value of_reader(Reader read, const Callback& callback = {});

// As of_string over the bytes next_char(source) gives until it gives std::nullopt. Bytes are
// pulled in chunks of up to 4 KiB ahead of the cursor. The source must outlive any Parse_error
// whose rest is rendered.
template <class NextChar, class Source>
Rpc::Value of_a(NextChar&& next_char, Source& source, const Callback& callback = {}) {
  auto done = std::make_shared<bool>(false);
  return of_reader(
      [next_char, &source, done](char* buf, std::size_t cap) -> std::size_t {
        std::size_t n = 0;
        if (*done) return 0;
        if (cap > 4096) cap = 4096;
        while (n < cap) {
          std::optional<char> c = next_char(source);
          if (!c) {
            *done = true;
            break;
          }
          buf[n++] = *c;
        }
        return n;
      },
      callback);
}

Rpc::call call_of_string(std::string_view text, const Callback& callback = {});

Rpc::response response_of_string(std::string_view text, const Callback& callback = {});
// Each refill takes one byte (blocking) and then what the stream already holds, up to 8 KiB;
// no refill happens once the outermost element has ended. The stream must outlive any
// Parse_error whose rest is rendered.
Rpc::response response_of_in_channel(std::istream& in, const Callback& callback = {});

// "Error: got '<found>' while '<expected>' was expected when processing '<rest>'\n", where the
// rest of the input is read from the parser to the end of the document: a start tag as <name>,
// an end tag as </name> (names of tags opened before the failure are unknown: <?/>), text
// copied, the document type dropped. A malformed rest throws Xml_error.
std::string pretty_string_of_error(const std::string& found, const std::string& expected, Pull_parser& parser);
std::string pretty_string_of_error(const Parse_error& e);

// The escaping used in found texts: \" \\ \n \t \r \b, other bytes outside 32..126 as \ddd.
std::string escape_for_display(std::string_view s);

}  // namespace Xmlrpc
