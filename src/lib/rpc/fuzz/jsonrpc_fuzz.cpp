// libFuzzer target: the JSON-RPC request and reply readers. Any input either reads or fails with
// one of the documented errors; an accepted request or reply written again reads back the same.
// A request's outline exists exactly when the request reads, and agrees with that reading: the
// same method and number of parameters; each parameter the same string where the reading has a
// string there and Null otherwise, except that a first parameter which is a Dict is a Dict with
// the same keys in the same order, each member's value kept by that same rule.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "rpc/jsonrpc.hpp"

namespace {

using Kind = Rpc::Value::Kind;

// A value as the outline keeps it: the same string where the reading has a string, else Null.
bool kept_as(const Rpc::Value& kept, const Rpc::Value& whole) {
  if (whole.is(Kind::String)) return kept.is(Kind::String) && kept.as_string() == whole.as_string();
  return kept.is(Kind::Null);
}

// Walks the outline and the whole reading of the same request side by side.
bool outline_agrees(const Rpc::call& outline, const Rpc::call& whole) {
  if (outline.name != whole.name || outline.params.size() != whole.params.size()) return false;
  for (size_t i = 0; i < whole.params.size(); ++i) {
    const Rpc::Value& kept = outline.params[i];
    const Rpc::Value& param = whole.params[i];
    if (i > 0 || !param.is(Kind::Dict)) {
      if (!kept_as(kept, param)) return false;
      continue;
    }
    // Named parameters: every member, in order, its value kept as above.
    if (!kept.is(Kind::Dict)) return false;
    const Rpc::Pairs& kept_members = kept.as_dict();
    const Rpc::Pairs& members = param.as_dict();
    if (kept_members.size() != members.size()) return false;
    for (size_t j = 0; j < members.size(); ++j)
      if (kept_members[j].first != members[j].first ||
          !kept_as(kept_members[j].second, members[j].second))
        return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<Rpc::call> outline = Jsonrpc::outline_of_request(text);
  bool read = false;
  try {
    Jsonrpc::version_id_and_call r = Jsonrpc::version_id_and_call_of_string(text);
    read = true;
    if (!outline || !outline_agrees(*outline, r.call)) std::abort();
    if (!r.id.is(Rpc::Value::Kind::Int) && !r.id.is(Rpc::Value::Kind::String)) std::abort();
    (void)Rpc::string_of_call(r.call);
    if (!(Jsonrpc::call_of_string(Jsonrpc::string_of_call(r.call, r.version)) == r.call)) std::abort();
  } catch (const Jsonrpc::Parse_error&) {
  } catch (const Jsonrpc::Malformed_method_request&) {
  } catch (const Rpc::Failure&) {
  }
  if (!read && outline) std::abort();
  try {
    Rpc::response r = Jsonrpc::response_of_string(text);
    if (!(Jsonrpc::response_of_string(Jsonrpc::string_of_response(r)) == r)) std::abort();
  } catch (const Jsonrpc::Parse_error&) {
  } catch (const Jsonrpc::Malformed_method_response&) {
  } catch (const Rpc::Failure&) {
  }
  return 0;
}
