// Reading and writing realistic JSON-RPC messages: ours (Jsonrpc) against Boost.JSON parsing and
// serializing the very same text. Run: build/<dir>/bench/jsonrpc_bench
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <string>

#include "dense_calls.hpp"
#include "rpc/jsonrpc.hpp"

namespace {

using Rpc::Value;

Value address(int host) { return Value::Enum({Value::String("IPv4"), Value::String("10.20.0." + std::to_string(host))}); }

Value node(int host) { return Value::Dict({{"id", Value::Int(host)}, {"addr", address(host)}}); }

// A list of `n` members with ids 1 to `n` in order; `n` = 16 gives ids 1 through 16, each with its
// own address.
Value members(int n) {
  Rpc::List nodes;
  for (int i = 1; i <= n; ++i) nodes.push_back(node(i));
  return Value::Enum(std::move(nodes));
}

// A cluster configuration with 16 members (fields in wire order: reverse of declaration).
Value cluster_config(int64_t version) {
  return Value::Dict({
      {"cluster_token_coefficient_ms", Value::Int(650)},
      {"cluster_token_timeout_ms", Value::Int(20000)},
      {"config_version", Value::Int(version)},
      {"authkey", Value::String("9f15295def153e1d662ea0535ff571e1" "5c8f036e77f56af99843a3fb7d14892d")},
      {"enabled_members", members(16)},
      {"cluster_name", Value::String("velkard-bench-cluster")},
  });
}

// The local API's diagnostics reply.
Rpc::response diagnostics_response() {
  // Three configurations (saved and live at version 17, next at 18) plus the 16-member list, so
  // the text repeats the configuration's shape three times.
  return Rpc::success(Value::Dict({
      {"startup_finished", Value::Bool(true)},
      {"is_running", Value::Bool(true)},
      {"is_quorate", Value::Bool(true)},
      {"num_times_booted", Value::Int(42)},
      {"token", Value::String("(Value filtered)")},
      {"node_id", Value::Int(3)},
      {"all_members", members(16)},
      {"is_enabled", Value::Bool(true)},
      {"saved_cluster_config", cluster_config(17)},
      {"next_cluster_config", cluster_config(18)},
      {"live_cluster_config", cluster_config(17)},
      {"config_valid", Value::Bool(true)},
  }));
}

// A host-to-host "config-invalidate"-sized call: named arguments carrying a configuration.
Rpc::call config_call() {
  // The call's one argument is a dictionary, the named arguments: the configuration at version 18
  // and a token.
  return Rpc::make_call("config-validate", {Value::Dict({
                                               {"config", cluster_config(18)},
                                               {"token", Value::String("a1b2c3d4-e5f6-4711-8899-aabbccddeeff")},
                                           })});
}

// Built once, on first use (a function-local static), so the read benchmarks time only parsing and
// every benchmark sees the very same text.
const std::string& response_text() {
  static const std::string text = Jsonrpc::string_of_response(diagnostics_response());
  return text;
}

const std::string& call_text() {
  static const std::string text = Jsonrpc::string_of_call(config_call());
  return text;
}

// Called after the timing loop, when iterations() holds the final count: the byte rate is
// iterations times the text's length, and "bytes" reports the message's own size.
void set_bytes(benchmark::State& state, const std::string& text) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}

// --- response ---------------------------------------------------------------------------------

void BM_Response_Read_Ours(benchmark::State& state) {
  // Each iteration parses the same text again; DoNotOptimize keeps the result from being
  // discarded.
  for (auto _ : state) benchmark::DoNotOptimize(Jsonrpc::response_of_string(response_text()));
  set_bytes(state, response_text());
}
void BM_Response_Read_Boost(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::parse(response_text()));
  set_bytes(state, response_text());
}
void BM_Response_Write_Ours(benchmark::State& state) {
  // The value is built before the loop, so only writing it is timed; response_text() was written
  // from an equal value, so its length is the bytes written.
  const Rpc::response r = diagnostics_response();
  for (auto _ : state) benchmark::DoNotOptimize(Jsonrpc::string_of_response(r));
  set_bytes(state, response_text());
}
void BM_Response_Write_Boost(benchmark::State& state) {
  // Boost writes the value it parsed from our text, so both sides serialize the same content.
  const boost::json::value v = boost::json::parse(response_text());
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::serialize(v));
  set_bytes(state, response_text());
}
void BM_Response_RoundTrip_Ours(benchmark::State& state) {
  // Read then write again, in one expression per iteration.
  for (auto _ : state) benchmark::DoNotOptimize(Jsonrpc::string_of_response(Jsonrpc::response_of_string(response_text())));
  set_bytes(state, response_text());
}
void BM_Response_RoundTrip_Boost(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::serialize(boost::json::parse(response_text())));
  set_bytes(state, response_text());
}

// --- call -------------------------------------------------------------------------------------

void BM_Call_Read_Ours(benchmark::State& state) {
  // Reading a call yields its version, id and call together.
  for (auto _ : state) benchmark::DoNotOptimize(Jsonrpc::version_id_and_call_of_string(call_text()));
  set_bytes(state, call_text());
}
void BM_Call_Read_Boost(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::parse(call_text()));
  set_bytes(state, call_text());
}
void BM_Call_Write_Ours(benchmark::State& state) {
  const Rpc::call c = config_call();
  for (auto _ : state) benchmark::DoNotOptimize(Jsonrpc::string_of_call(c));
  set_bytes(state, call_text());
}
void BM_Call_Write_Boost(benchmark::State& state) {
  const boost::json::value v = boost::json::parse(call_text());
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::serialize(v));
  set_bytes(state, call_text());
}
void BM_Call_RoundTrip_Ours(benchmark::State& state) {
  for (auto _ : state) {
    auto r = Jsonrpc::version_id_and_call_of_string(call_text());
    // The call is written back in the version it was read with.
    benchmark::DoNotOptimize(Jsonrpc::string_of_call(r.call, r.version));
  }
  set_bytes(state, call_text());
}
void BM_Call_RoundTrip_Boost(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::serialize(boost::json::parse(call_text())));
  set_bytes(state, call_text());
}

// --- 64 KiB calls dense with values (Dense_calls' shapes) ---------------------------------------

const Dense_calls::Shape& dense_shape(int64_t i) {
  // All shapes are built once, each 64 KiB long (the realistic call at most); the benchmark's
  // argument picks one by index.
  static const std::vector<Dense_calls::Shape> all = Dense_calls::shapes(64 * 1024);
  return all[static_cast<size_t>(i)];
}

void BM_Dense_Read_Ours(benchmark::State& state) {
  const Dense_calls::Shape& s = dense_shape(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(Jsonrpc::version_id_and_call_of_string(s.text));
  set_bytes(state, s.text);
  // The label names the shape in the report, since the argument alone is just an index.
  state.SetLabel(s.name);
}
void BM_Dense_Read_Boost(benchmark::State& state) {
  const Dense_calls::Shape& s = dense_shape(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(boost::json::parse(s.text));
  set_bytes(state, s.text);
  state.SetLabel(s.name);
}

}  // namespace

BENCHMARK(BM_Response_Read_Ours);
BENCHMARK(BM_Response_Read_Boost);
BENCHMARK(BM_Response_Write_Ours);
BENCHMARK(BM_Response_Write_Boost);
BENCHMARK(BM_Response_RoundTrip_Ours);
BENCHMARK(BM_Response_RoundTrip_Boost);
BENCHMARK(BM_Call_Read_Ours);
BENCHMARK(BM_Call_Read_Boost);
BENCHMARK(BM_Call_Write_Ours);
BENCHMARK(BM_Call_Write_Boost);
BENCHMARK(BM_Call_RoundTrip_Ours);
BENCHMARK(BM_Call_RoundTrip_Boost);

// Every shape of Dense_calls::shapes(), by its index (0: 32K ints, 1: ints, 2: floats, ...).
BENCHMARK(BM_Dense_Read_Ours)->DenseRange(0, 6);
// Boost gets the same seven indices, one per shape that shapes() builds, so each shape's two
// readers can be compared side by side.
BENCHMARK(BM_Dense_Read_Boost)->DenseRange(0, 6);

// The library's main: it reads the benchmark flags and runs every benchmark registered above.
BENCHMARK_MAIN();
