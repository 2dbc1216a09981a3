// Forming an N-host cluster in the in-process lab: one create on host 1, then N-1 joins, each
// through host 1. Reports the time per join (distribution reaches every member, so it grows with
// N) and the heap in use per host once the cluster has formed.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "interfaces/local_api.hpp"
#include "lab/fake.hpp"
#include "service/debug.hpp"
#include "service/syslog.hpp"

namespace {

namespace asio = boost::asio;
using namespace Cluster_interface;

template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> a) {
    std::optional<T> out;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
        failure = e;
        if (!e)
            out.emplace(std::move(v));
    });
    io.restart();
    while (!out && !failure && io.run_one() > 0) {
    }
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*out);
}

void run_void(asio::io_context& io, asio::awaitable<void> a) {
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(a), [&](std::exception_ptr e) {
        failure = e;
        done = true;
    });
    io.restart();
    while (!done && io.run_one() > 0) {
    }
    if (failure)
        std::rethrow_exception(failure);
}

// Heap bytes in use now, in KiB.
long heap_kib() { return static_cast<long>(mallinfo2().uordblks / 1024); }

void BM_FormCluster(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    double join_seconds = 0;
    long joins = 0;
    double kib_per_host = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const long before = heap_kib();
        auto io = std::make_unique<asio::io_context>();
        auto lab = std::make_unique<Fake::Lab>(
            io->get_executor(), Impl_corosync::Core::Limits{std::chrono::seconds(80)});
        std::vector<std::string> names;
        for (int i = 1; i <= n; ++i)
            names.push_back("cluster" + std::to_string(i));
        auto rpcs = run_on(*io, lab->start(names));
        std::vector<std::shared_ptr<Lab::lab_node>> nodes;
        for (const auto& name : names) {
            auto node = std::make_shared<Lab::lab_node>();
            node->name = name;
            node->is_booted = true;
            nodes.push_back(node);
        }
        lab->configure(nodes);
        Rpc_async::GenClient c;
        c.implement(Idl::Interface{});
        auto created = run_on(*io, c.call(rpcs[0], local_api().create, std::string("bench"),
                                          init_config{lab->ip_of_host(names[0]), {}, {}, {}}));
        if (!created.ok()) {
            state.SkipWithError("create failed");
            break;
        }
        const std::string token = created.value();
        state.ResumeTiming();
        const auto started = std::chrono::steady_clock::now();
        for (int i = 1; i < n; ++i) {
            auto r = run_on(*io, c.call(rpcs[i], local_api().join, std::string("bench"), token,
                                        lab->ip_of_host(names[i]),
                                        addresslist{lab->ip_of_host(names[0])}));
            if (!r.ok()) {
                state.SkipWithError("join failed");
                break;
            }
        }
        join_seconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        joins += n - 1;
        state.PauseTiming();
        kib_per_host = static_cast<double>(heap_kib() - before) / n;
        run_void(*io, lab->shutdown());
        io.reset();
        lab.reset();
        state.ResumeTiming();
    }
    state.counters["ms_per_join"] = joins ? 1000.0 * join_seconds / joins : 0;
    state.counters["KiB_per_host"] = kib_per_host;
}

BENCHMARK(BM_FormCluster)->Arg(4)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    // The lab's debug lines would dominate: log warnings and worse only.
    Debug::set_level(Syslog::level::warning);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
