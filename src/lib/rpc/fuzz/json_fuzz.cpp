// libFuzzer target: the JSON reader. Any input either reads or fails with one of the reader's
// documented errors; whatever reads writes back to text that reads back to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rpc/jsonrpc.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool strict : {true, false}) {
    try {
      Rpc::Value v = Jsonrpc::of_string(text, strict);
      std::string written = Jsonrpc::to_string(v);
      Rpc::Value back = Jsonrpc::of_string(written);
      if (!(back == v)) std::abort();
      if (Jsonrpc::to_string(back) != written) std::abort();
      (void)Rpc::to_string(v);
    } catch (const Jsonrpc::Parse_error&) {
    } catch (const Rpc::Failure&) {
    }
  }
  return 0;
}
