// libFuzzer target: the JSON-RPC request and reply readers. Any input either reads or fails with
// one of the documented errors; an accepted request or reply written again reads back the same;
// a request's outline exists exactly when the request reads, with its method.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "rpc/jsonrpc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<Rpc::call> outline = Jsonrpc::outline_of_request(text);
  bool read = false;
  try {
    Jsonrpc::version_id_and_call r = Jsonrpc::version_id_and_call_of_string(text);
    read = true;
    if (!outline || outline->name != r.call.name || outline->params.size() != r.call.params.size())
      std::abort();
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
