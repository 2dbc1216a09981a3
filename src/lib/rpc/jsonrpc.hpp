// JSON text of RPC values, and JSON-RPC requests and replies (versions 1 and 2).
//
// The reader and writer are our own: they keep duplicate object keys in order, accept and write
// NaN / Infinity / -Infinity, write floats so that they read back bit-exact, and carry byte
// strings (NUL and any byte) unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <stdexcept>
#include <memory>
#include <string>
#include <string_view>

#include "rpc/rpc.hpp"

namespace Jsonrpc {

// ---------------------------------------------------------------------------------------------
// Errors

// A syntax error of the JSON reader: blank input ("Blank input data"), malformed text, text
// after the value in strict mode, nesting deeper than max_depth, end of input.
class Parse_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A JSON value that has no RPC counterpart; carries that value as compact JSON text. Our reader
// yields no such value; the message readers still translate it.
class JsonToRpcError : public std::runtime_error {
 public:
  explicit JsonToRpcError(std::string json) : std::runtime_error("JsonToRpcError"), json(std::move(json)) {}
  std::string json;
};

// Raised by the request reader; what() is the message text.
class Malformed_method_request : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raised by the reply reader; what() is the message text.
class Malformed_method_response : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raised by `get` when a required member is absent; carries the member's name.
class Missing_field : public std::runtime_error {
 public:
  explicit Missing_field(std::string name) : std::runtime_error("Missing_field(" + name + ")"), name(std::move(name)) {}
  std::string name;
};

// An integer literal beyond the signed 64-bit range fails with Rpc::Failure carrying this text.
inline constexpr std::string_view int64_overflow_message = "Int64.of_string";

// Deepest nesting of arrays and objects the reader accepts; deeper input is a Parse_error.
inline constexpr int max_depth = 512;

// ---------------------------------------------------------------------------------------------
// Values as JSON text

// Compact JSON text of v (no blanks, no trailing newline). Never fails.
std::string to_string(const Rpc::Value& v);
// Appends the JSON text of v to buf.
void to_buffer(const Rpc::Value& v, std::string& buf);
// Calls f once with the whole text.
void to_fct(const Rpc::Value& v, const std::function<void(std::string_view)>& f);
// Calls empty() once, then append(acc, text) once, and returns the accumulator.
template <class Empty, class Append>
auto to_a(Empty&& empty, Append&& append, const Rpc::Value& v) {
  auto acc = empty();
  append(acc, Jsonrpc::to_string(v));
  return acc;
}

// JSON text written piece by piece, for a caller that walks a value of its own and writes
// something else in places (the log filter): it opens and closes containers in order and gives
// each dictionary item's key before its value; the commas are put for it. The text is that of
// to_string for the value so described.
class Writer {
public:
  Writer();
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void value(const Rpc::Value& v);
  void string(std::string_view s);
  void begin_list();
  void end_list();
  void begin_dict();
  void end_dict();
  void key(std::string_view k);
  // The text written; the writer is spent.
  std::string text() &&;

private:
  struct State;
  std::unique_ptr<State> state_;
};

// The JSON text of a double by the float rule: NaN / Infinity / -Infinity; otherwise "%.16g",
// or "%.17g" when 16 digits do not read back exactly; ".0" appended to a bare integer.
std::string string_of_float(double x);

// The value as the reader gives it back after writing: Int32 becomes Int, DateTime becomes
// String, containers converted item by item. (Our JSON tree is an Rpc::Value of the kinds the
// reader produces.)
Rpc::Value rpc_to_json(const Rpc::Value& v);
// The reverse mapping; every JSON value we read has an RPC counterpart, so this is a copy.
Rpc::Value json_to_rpc(const Rpc::Value& json);

// Reads one value from text. Throws Parse_error (blank input gives "Blank input data"; in strict
// mode anything but blanks after the value is an error, otherwise it is ignored) and
// Rpc::Failure("Int64.of_string") for an integer beyond 64 bits.
Rpc::Value of_string(std::string_view text, bool strict = true);

// Reads the rest of the stream as one value; the stream must hold nothing else but blanks.
// An empty (or blank) stream is a Parse_error about the end of input, not "Blank input data".
Rpc::Value of_channel(std::istream& in);

// Collects characters from next_char(source) until it gives std::nullopt, then reads the text
// as of_string(text, true).
template <class NextChar, class Source>
Rpc::Value of_a(NextChar&& next_char, Source& source) {
  std::string text;
  text.reserve(2048);
  while (std::optional<char> c = next_char(source)) text.push_back(*c);
  return of_string(text, true);
}

// ---------------------------------------------------------------------------------------------
// JSON-RPC messages

enum class Version { V1, V2 };

// The next request id of the process-wide counter (first call gives 1). Thread-safe.
int64_t new_id();

// Member lookup in a Dict (first pair whose key matches byte for byte). `get` throws
// Missing_field (writing "<name> was not found in the dictionary" to stderr when Rpc debug is on);
// `find` gives nullptr. Both give nothing / throw for a value that is not a Dict.
const Rpc::Value& get(std::string_view name, const Rpc::Value& dict);
const Rpc::Value* find(std::string_view name, const Rpc::Value& dict);

// Request text; takes a new id. V1: {"method","params":[...],"id"}; V2 adds "jsonrpc":"2.0"
// first and sends a single Dict param as the "params" object itself.
std::string string_of_call(const Rpc::call& c, Version version = Version::V1);

// The reply as a Dict. V1: result, error (one of them null), id. V2: jsonrpc, result or error, id.
Rpc::Value json_of_response(const Rpc::response& r, const Rpc::Value& id = Rpc::Value::Int(0),
                            Version version = Version::V1);
// Reply text: to_string(json_of_response(...)).
std::string string_of_response(const Rpc::response& r, const Rpc::Value& id = Rpc::Value::Int(0),
                               Version version = Version::V1);
std::string string_of_response(const Rpc::response& r, Version version);
// The reply text delivered to an accumulator as to_a does.
template <class Empty, class Append>
auto a_of_response(Empty&& empty, Append&& append, const Rpc::response& r,
                   const Rpc::Value& id = Rpc::Value::Int(0), Version version = Version::V1) {
  auto acc = empty();
  append(acc, Jsonrpc::string_of_response(r, id, version));
  return acc;
}

// {"code", "message"[, "data"]}.
Rpc::Value json_of_error_object(int64_t code, std::string message, std::optional<Rpc::Value> data = std::nullopt);

struct version_id_and_call {
  Version version;
  Rpc::Value id;  // Int or String, as read
  Rpc::call call;
};

// Reads a request. Throws Malformed_method_request with one of:
//   "Invalid request body", "Invalid field 'method' in request body",
//   "Invalid field 'jsonrpc' in request body", "Invalid field 'params' in request body",
//   "Invalid field 'id' in request body", "Required field <name> is missing", "Unable to parse <json>".
// JSON syntax errors (Parse_error) and 64-bit overflow (Rpc::Failure) pass through untranslated.
version_id_and_call version_id_and_call_of_string(std::string_view text);
Rpc::call call_of_string(std::string_view text);

// The outline of a request, for a screen that decides on a call's strings alone: the call that
// version_id_and_call_of_string gives, but with only the strings among its parameters and among
// the members of a first parameter that is a Dict (named parameters) kept; every other value is
// checked as it is read and kept as Null. Nothing where that reading would fail (read it whole
// for the failure). Holds no more than the body's strings at the first two levels.
std::optional<Rpc::call> outline_of_request(std::string_view text);

// Reads a reply. Throws Malformed_method_response with one of:
//   "<response_of_stream(<json>)>", "id", "jsonrpc", "<result=<dbg>><error=<dbg>>",
//   "neither <result> nor <error> was found", "Error object", "Error code", "Error message",
//   "<<name> was not found>", "<unable to parse <json>>".
// JSON syntax errors and 64-bit overflow pass through untranslated.
Rpc::response response_of_string(std::string_view text, bool strict = true);
Rpc::response response_of_in_channel(std::istream& in);

}  // namespace Jsonrpc
