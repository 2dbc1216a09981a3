// velkard as a process on a temporary host with the stand-in broker:
//  - the time from start to the first answered local call;
//  - resident memory and CPU time over 30 s idle;
//  - the "diagnostics" round trip through the broker, against the floor of two raw HTTP
//    exchanges over a Unix socket (the broker's client and server each cost one exchange at
//    least), side by side in one run.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "daemon_process.hpp"
#include "interfaces/cluster_interface.hpp"
#include "quebus/protocol_async.hpp"

namespace {

namespace asio = boost::asio;
using velkard_test::Host;
using velkard_test::status_kb;

const std::string diagnostics_call = R"({"method":"diagnostics","params":[{"dbg":"b"}],"id":1})";

// A client of the broker kept across calls.
class Queue_client {
public:
    explicit Queue_client(const std::string& socket) { run(connect(socket, &client_)); }
    std::string call(const std::string& body) {
        std::string out;
        run(rpc(client_, body, &out));
        return out;
    }

private:
    static asio::awaitable<void> connect(std::string socket, Protocol_async::Client::client* out) {
        auto c = co_await Protocol_async::Client::connect(socket);
        if (!c.ok())
            throw std::runtime_error(Protocol_async::Client::pp_error(c.err()));
        *out = c.value();
    }
    static asio::awaitable<void> rpc(Protocol_async::Client::client c, std::string body,
                                     std::string* out) {
        auto r = co_await Protocol_async::Client::rpc(c, Cluster_interface::queue_name(),
                                                      std::chrono::seconds(60), body);
        if (!r.ok())
            throw std::runtime_error(Protocol_async::Client::pp_error(r.err()));
        *out = r.value();
    }
    void run(asio::awaitable<void> task) {
        bool done = false;
        std::exception_ptr failure;
        asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e) {
            done = true;
            failure = e;
        });
        io_.restart();
        while (!done && io_.run_one() > 0) {
        }
        if (failure)
            std::rethrow_exception(failure);
    }
    asio::io_context io_;
    Protocol_async::Client::client client_;
};

struct World {
    Host host;
    std::unique_ptr<Queue_client> client;
    double start_to_serving_ms = 0;
    World() {
        host.start_broker();
        auto t0 = std::chrono::steady_clock::now();
        host.start({});
        client = std::make_unique<Queue_client>(host.socket);
        client->call(diagnostics_call);
        start_to_serving_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count();
    }
};

World& world() {
    static World w;
    return w;
}

// The daemon's memory: resident (anonymous and file-backed), proportional share, threads, and the
// resident kB of the largest mappings (the program, each library, the heap).
void print_memory(pid_t pid, const char* when) {
    std::printf("velkard %s: VmRSS %ld kB = RssAnon %ld + RssFile %ld; VmHWM %ld kB; threads %ld\n",
                when, status_kb(pid, "VmRSS:"), status_kb(pid, "RssAnon:"), status_kb(pid, "RssFile:"),
                status_kb(pid, "VmHWM:"), status_kb(pid, "Threads:"));
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);)
        if (line.rfind("Pss:", 0) == 0 || line.rfind("Private_", 0) == 0)
            std::printf("  %s\n", line.c_str());
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    std::map<std::string, long> by_mapping;
    std::string name;
    for (std::string line; std::getline(smaps, line);) {
        std::istringstream words(line);
        std::string first;
        words >> first;
        if (first.find('-') != std::string::npos && first.find(':') == std::string::npos) {
            std::string perms, offset, dev, inode;
            words >> perms >> offset >> dev >> inode;
            name.clear();
            std::getline(words >> std::ws, name);
            if (name.empty())
                name = "[anonymous]";
        } else if (first == "Rss:") {
            long kb = 0;
            words >> kb;
            by_mapping[name] += kb;
        }
    }
    std::vector<std::pair<long, std::string>> largest;
    for (const auto& [n, kb] : by_mapping)
        largest.emplace_back(kb, n);
    std::sort(largest.rbegin(), largest.rend());
    for (std::size_t i = 0; i < largest.size() && i < 8; ++i)
        std::printf("  %6ld kB %s\n", largest[i].first, largest[i].second.c_str());
    std::fflush(stdout);
}

double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15; ++i) {
        rest >> f;
        if (i == 14)
            utime = std::stol(f);
        if (i == 15)
            stime = std::stol(f);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

void BM_diagnostics_through_broker(benchmark::State& state) {
    auto& w = world();
    for (auto _ : state)
        benchmark::DoNotOptimize(w.client->call(diagnostics_call));
}
BENCHMARK(BM_diagnostics_through_broker)->Unit(benchmark::kMicrosecond);

// The same round trip for a call no API has: the daemon answers at once, so this is the cost of
// the broker and the queue listener alone (diagnostics also asks the engine, which runs
// systemctl and the corosync tools).
void BM_unknown_method_through_broker(benchmark::State& state) {
    auto& w = world();
    const std::string call = R"({"method":"no-such-method","params":[],"id":1})";
    for (auto _ : state)
        benchmark::DoNotOptimize(w.client->call(call));
}
BENCHMARK(BM_unknown_method_through_broker)->Unit(benchmark::kMicrosecond);

// The floor: a server thread answering HTTP/1.1 requests on a Unix socket; two exchanges per
// iteration on one kept-alive connection.
void BM_two_raw_http_exchanges_unix(benchmark::State& state) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        throw std::runtime_error("socketpair");
    const std::string reply_body = R"({"result":{},"error":null,"id":0})";
    const std::string reply =
        "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(reply_body.size()) + "\r\n\r\n" +
        reply_body;
    const std::string request =
        "POST / HTTP/1.1\r\nhost: x\r\ncontent-length: " + std::to_string(diagnostics_call.size()) +
        "\r\n\r\n" + diagnostics_call;
    auto read_message = [](int fd, size_t size, std::string& buf) {
        buf.clear();
        char tmp[4096];
        while (buf.size() < size) {
            ssize_t n = ::read(fd, tmp, sizeof tmp);
            if (n <= 0)
                return false;
            buf.append(tmp, size_t(n));
        }
        return true;
    };
    std::thread server([&] {
        std::string buf;
        while (read_message(sv[1], request.size(), buf))
            if (::write(sv[1], reply.data(), reply.size()) < 0)
                return;
    });
    std::string buf;
    for (auto _ : state) {
        for (int i = 0; i < 2; ++i) {
            if (::write(sv[0], request.data(), request.size()) < 0 ||
                !read_message(sv[0], reply.size(), buf))
                throw std::runtime_error("exchange failed");
        }
    }
    ::shutdown(sv[0], SHUT_RDWR);
    server.join();
    ::close(sv[0]);
    ::close(sv[1]);
}
BENCHMARK(BM_two_raw_http_exchanges_unix)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    auto& w = world();
    pid_t pid = w.host.daemon->pid();
    std::printf("velkard start to serving (first diagnostics answered): %.1f ms\n",
                w.start_to_serving_ms);
    double cpu0 = cpu_seconds(pid);
    std::this_thread::sleep_for(std::chrono::seconds(30));
    double cpu1 = cpu_seconds(pid);
    std::printf("velkard idle 30 s: CPU %.3f s\n", cpu1 - cpu0);
    print_memory(pid, "after 30 s idle");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    print_memory(pid, "after the benchmarks");
    w.host.daemon->signal(SIGTERM);
    w.host.daemon->wait();
    return 0;
}
