// velkard-test as a process: the wall time of forming an N-host cluster through the test API
// over HTTP (one "execute" of Init naming every host, state collection included), with every
// host powered on and every cluster destroyed before each formation (not timed).
//
// Listens on port 8900: run it when nothing else uses that port.
//   build/default/bench/velkard_test_bench --benchmark_filter=Formation
#include <signal.h>

#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "test_process.hpp"

namespace {

std::string run_call(const std::string& batch) {
    return R"({"jsonrpc":"2.0","method":"run","params":{"batch_operation":)" + batch +
           R"(},"id":1})";
}

std::string execute_call(const std::string& op) {
    return R"({"jsonrpc":"2.0","method":"execute","params":{"node operation":)" + op +
           R"(},"id":1})";
}

void checked(const std::string& body) {
    auto r = vtest::http("POST", "/", body);
    if (r.status != 200 || r.body.find(R"("result":)") == std::string::npos)
        throw std::runtime_error("call failed: " + r.body);
}

void BM_Formation(benchmark::State& state) {
    const long n = state.range(0);
    vtest::Velkard_test vt;
    vt.serve({"-n", std::to_string(n)});
    std::string all;
    for (long i = 1; i <= n; ++i)
        all += (i > 1 ? "," : "") + std::to_string(i);
    const std::string init = execute_call(R"([1,["Init",{"cluster_id":0,"nodeidxs":[)" + all +
                                          R"(],"token_timeout":2.0,"token_coefficient":1.0}]])");
    for (auto _ : state) {
        state.PauseTiming();
        checked(run_call(R"("DestroyAll")"));
        checked(run_call(R"(["Poweron_multi",[)" + all + "]]"));
        state.ResumeTiming();
        checked(init);
    }
    vt.process->signal(SIGTERM);
    vt.process->wait();
}
BENCHMARK(BM_Formation)->Arg(3)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Formation)->Arg(64)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// One call that changes nothing (power on a host that is on) on a formed N-host cluster: the
// cost of collecting and sending the state, which every call pays.
void BM_StateOnly(benchmark::State& state) {
    const long n = state.range(0);
    vtest::Velkard_test vt;
    vt.serve({"-n", std::to_string(n)});
    std::string all;
    for (long i = 1; i <= n; ++i)
        all += (i > 1 ? "," : "") + std::to_string(i);
    checked(run_call(R"(["Poweron_multi",[)" + all + "]]"));
    checked(execute_call(R"([1,["Init",{"cluster_id":0,"nodeidxs":[)" + all +
                         R"(],"token_timeout":2.0,"token_coefficient":1.0}]])"));
    for (auto _ : state)
        checked(execute_call(R"([1,"Poweron"])"));
    vt.process->signal(SIGTERM);
    vt.process->wait();
}
BENCHMARK(BM_StateOnly)
    ->Arg(3)
    ->Arg(64)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
