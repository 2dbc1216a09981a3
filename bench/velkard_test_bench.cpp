// velkard-test as a process, with 3, 64 and 255 hosts (the most the lab allows):
// - Formation: the wall time of forming an N-host cluster through the test API over HTTP (one
//   "execute" of Init naming every host, state collection included), with every host powered on
//   and every cluster destroyed before each formation (not timed);
// - StateOnly: a call that changes nothing, i.e. the state collection every call pays; the
//   counter per_host is its time divided by N;
// - Lifecycle: power-on, formation, disable and enable of the last host, once: the log lines the
//   daemon wrote (its standard-output copy) and its peak resident memory.
//
// Listens on port 8900: run it when nothing else uses that port, e.g. in a network namespace of
// its own:
//   unshare -n sh -c 'ip link set lo up && build/default/bench/velkard_test_bench'
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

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

// "1,2,...,n"
std::string all_hosts(long n) {
    std::string all;
    for (long i = 1; i <= n; ++i)
        all += (i > 1 ? "," : "") + std::to_string(i);
    return all;
}

std::string poweron_call(const std::string& all) {
    return run_call(R"(["Poweron_multi",[)" + all + "]]");
}

// Host 1 forms a cluster of every host.
std::string init_call(const std::string& all) {
    return execute_call(R"([1,["Init",{"cluster_id":0,"nodeidxs":[)" + all +
                        R"(],"token_timeout":2.0,"token_coefficient":1.0}]])");
}

void BM_Formation(benchmark::State& state) {
    const long n = state.range(0);
    vtest::Velkard_test vt;
    vt.serve({"-n", std::to_string(n)});
    const std::string all = all_hosts(n);
    for (auto _ : state) {
        state.PauseTiming();
        checked(run_call(R"("DestroyAll")"));
        checked(poweron_call(all));
        state.ResumeTiming();
        checked(init_call(all));
    }
    vt.process->signal(SIGTERM);
    vt.process->wait();
}
BENCHMARK(BM_Formation)->Arg(3)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Formation)->Arg(64)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Formation)->Arg(255)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// One call that changes nothing (power on a host that is on) on a formed N-host cluster: the
// cost of collecting and sending the state, which every call pays.
void BM_StateOnly(benchmark::State& state) {
    const long n = state.range(0);
    vtest::Velkard_test vt;
    vt.serve({"-n", std::to_string(n)});
    const std::string all = all_hosts(n);
    checked(poweron_call(all));
    checked(init_call(all));
    for (auto _ : state)
        checked(execute_call(R"([1,"Poweron"])"));
    state.counters["per_host"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
    vt.process->signal(SIGTERM);
    vt.process->wait();
}
BENCHMARK(BM_StateOnly)
    ->Arg(3)
    ->Arg(64)
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_StateOnly)->Arg(255)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peak resident memory of a process, in MB (VmHWM of /proc/PID/status), or -1.
double peak_rss_mb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string word;
    while (in >> word)
        if (word == "VmHWM:") {
            double kb = -1;
            in >> kb;
            return kb / 1024.0;
        }
    return -1;
}

void BM_Lifecycle(benchmark::State& state) {
    const long n = state.range(0);
    vtest::Velkard_test vt;
    vt.serve({"-n", std::to_string(n)});
    const std::string all = all_hosts(n);
    const std::string last = std::to_string(n);
    for (auto _ : state) {
        checked(poweron_call(all));
        checked(init_call(all));
        checked(execute_call("[" + last + R"(,"Disable"])"));
        checked(execute_call("[" + last + R"(,"Enable"])"));
    }
    state.counters["rss_MB"] = peak_rss_mb(vt.process->pid());
    vt.process->signal(SIGTERM);
    vt.process->wait();
    // The copy may run to gigabytes: counted in pieces.
    std::ifstream in(vt.out, std::ios::binary);
    std::vector<char> buf(1 << 20);
    double lines = 0, bytes = 0;
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
        const auto got = static_cast<size_t>(in.gcount());
        lines += static_cast<double>(std::count(buf.begin(), buf.begin() + got, '\n'));
        bytes += static_cast<double>(got);
    }
    state.counters["log_lines"] = lines;
    state.counters["log_MB"] = bytes / (1024.0 * 1024.0);
}
BENCHMARK(BM_Lifecycle)
    ->Arg(64)
    ->Arg(255)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
