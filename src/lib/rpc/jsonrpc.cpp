#include "rpc/jsonrpc.hpp"

#include <atomic>
#include <istream>
#include <iterator>

namespace Jsonrpc {

namespace {
[[noreturn]] void unfinished() { throw std::logic_error("Jsonrpc: not implemented yet"); }
std::atomic<int64_t> id_counter{0};
}  // namespace

std::string to_string(const Rpc::Value&) { unfinished(); }
void to_buffer(const Rpc::Value&, std::string&) { unfinished(); }
void to_fct(const Rpc::Value& v, const std::function<void(std::string_view)>& f) { f(Jsonrpc::to_string(v)); }
std::string string_of_float(double) { unfinished(); }
Rpc::Value rpc_to_json(const Rpc::Value&) { unfinished(); }
Rpc::Value json_to_rpc(const Rpc::Value& json) { return json; }
Rpc::Value of_string(std::string_view, bool) { unfinished(); }
Rpc::Value of_channel(std::istream&) { unfinished(); }
int64_t new_id() { return id_counter.fetch_add(1) + 1; }
const Rpc::Value& get(std::string_view, const Rpc::Value&) { unfinished(); }
const Rpc::Value* find(std::string_view, const Rpc::Value&) { unfinished(); }
std::string string_of_call(const Rpc::call&, Version) { unfinished(); }
Rpc::Value json_of_response(const Rpc::response&, const Rpc::Value&, Version) { unfinished(); }
std::string string_of_response(const Rpc::response&, const Rpc::Value&, Version) { unfinished(); }
std::string string_of_response(const Rpc::response& r, Version version) {
  return string_of_response(r, Rpc::Value::Int(0), version);
}
Rpc::Value json_of_error_object(int64_t, std::string, std::optional<Rpc::Value>) { unfinished(); }
version_id_and_call version_id_and_call_of_string(std::string_view) { unfinished(); }
Rpc::call call_of_string(std::string_view text) { return version_id_and_call_of_string(text).call; }
Rpc::response response_of_string(std::string_view, bool) { unfinished(); }
Rpc::response response_of_in_channel(std::istream&) { unfinished(); }

}  // namespace Jsonrpc
