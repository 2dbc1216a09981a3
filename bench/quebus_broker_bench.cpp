// One local-API call through the stand-in broker against the floor of two plain HTTP exchanges
// on a Unix socket, in the same run. The call: the event-loop client sends a request to a queue
// served by the event-loop queue server (an echo), which answers through the broker; the broker
// is the quebus-broker program in a process of its own. The floor: the same client's exchange
// code posting twice to a bare HTTP server that answers each request at once.
//
// Run: build/default/bench/quebus_broker_bench (QUEBUS_BROKER_UNDER_TEST=<program> measures
// another build of the broker). It prints each median and, last, the ratio of the two.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "quebus/protocol_async.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace P = Quebus_core::Protocol;
using local = asio::local::stream_protocol;

// A request of about the size of a local-API call.
const std::string body = R"({"method":"diagnostics","params":[{}],"id":1,"jsonrpc":"2.0"})";

std::string temp_dir() {
    char tmpl[] = "/tmp/quebus-bench-XXXXXX";
    if (!::mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

// Stores what a coroutine gives (co_spawn needs default-constructible results).
template <class T>
asio::awaitable<void> store(asio::awaitable<T> a, std::optional<T>* out) {
    out->emplace(co_await std::move(a));
}

// Runs a coroutine on the calling thread's loop until it has finished.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> a) {
    std::optional<T> value;
    std::exception_ptr failure;
    bool done = false;
    asio::co_spawn(io, store(std::move(a), &value), [&](std::exception_ptr e) {
        failure = e;
        done = true;
    });
    io.restart(); // a loop that ran out of work stays stopped until restarted
    while (!done)
        io.run_one();
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*value);
}

// The broker program, logging to a file as it would in a test run.
class Broker_process {
public:
    explicit Broker_process(const std::string& dir) : socket(dir + "/broker.sock") {
        const char* program = ::getenv("QUEBUS_BROKER_UNDER_TEST");
        if (!program)
            program = QUEBUS_BROKER_PROGRAM;
        std::string log = dir + "/broker.log";
        pid = ::fork();
        if (pid == 0) {
            int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0)
                ::dup2(fd, 2);
            ::close_range(3, ~0U, 0);
            ::execl(program, program, "--socket", socket.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        struct stat st {};
        for (int i = 0; i < 2000 && ::stat(socket.c_str(), &st) != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~Broker_process() {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
    // CPU time the broker used so far, in microseconds.
    double cpu_us() const {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::istringstream rest(text.substr(text.rfind(')') + 2));
        std::string field;
        double ticks = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i)
            if (i == 14 || i == 15)
                ticks += std::stod(field);
        return ticks * 1e6 / double(::sysconf(_SC_CLK_TCK));
    }
    std::string socket;
    pid_t pid = -1;
};

asio::awaitable<std::string> echo(std::string payload) { co_return payload; }

// The echo queue server on a loop and thread of its own.
class Echo_server {
public:
    Echo_server(const std::string& path, const std::string& queue)
        : work(asio::make_work_guard(io)), thread([this] { io.run(); }) {
        std::optional<Protocol_async::result<Protocol_async::Server::handle>> listening;
        asio::co_spawn(io, store(Protocol_async::Server::listen(echo, path, queue), &listening),
                       asio::use_future)
            .get();
        if (!listening->ok())
            throw std::runtime_error("the echo server could not listen");
        handle = listening->value();
    }
    ~Echo_server() {
        asio::co_spawn(io, Protocol_async::Server::shutdown(handle), asio::use_future).get();
        work.reset();
        io.stop();
        thread.join();
    }
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::thread thread;
    Protocol_async::Server::handle handle;
};

// A bare HTTP server: answers every request with 200 and the broker's answer to a send.
class Raw_server {
public:
    explicit Raw_server(const std::string& path) : acceptor(io, local::endpoint(path)) {
        asio::co_spawn(io, accept(), asio::detached);
        thread = std::thread([this] { io.run(); });
    }
    ~Raw_server() {
        io.stop();
        thread.join();
    }

private:
    asio::awaitable<void> accept() {
        for (;;) {
            local::socket s = co_await acceptor.async_accept(asio::use_awaitable);
            asio::co_spawn(io, serve(std::move(s)), asio::detached);
        }
    }
    static asio::awaitable<void> serve(local::socket s) {
        boost::beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> req;
            boost::system::error_code ec;
            co_await http::async_read(s, buffer, req,
                                      asio::redirect_error(asio::use_awaitable, ec));
            if (ec)
                co_return;
            http::response<http::string_body> res{http::status::ok, 11};
            res.body() = R"([["q",1]])";
            res.keep_alive(true);
            res.prepare_payload();
            co_await http::async_write(s, res, asio::redirect_error(asio::use_awaitable, ec));
            if (ec)
                co_return;
        }
    }

    asio::io_context io;
    local::acceptor acceptor;
    std::thread thread;
};

void BM_call_through_broker(benchmark::State& state) {
    std::string dir = temp_dir();
    {
        Broker_process broker(dir);
        Echo_server server(broker.socket, "bench.echo");
        asio::io_context io;
        auto connected = run(io, Protocol_async::Client::connect(broker.socket));
        if (!connected.ok()) {
            state.SkipWithError("the client could not connect");
            return;
        }
        auto client = connected.value();
        double cpu_before = broker.cpu_us();
        for (auto _ : state) {
            auto reply =
                run(io, Protocol_async::Client::rpc(client, "bench.echo", std::nullopt, body));
            if (!reply.ok() || reply.value() != body) {
                state.SkipWithError("wrong reply");
                break;
            }
        }
        state.counters["broker_cpu_us"] =
            benchmark::Counter(broker.cpu_us() - cpu_before, benchmark::Counter::kAvgIterations);
        Protocol_async::Client::disconnect(client);
    }
    std::filesystem::remove_all(dir);
}

void BM_two_raw_exchanges(benchmark::State& state) {
    std::string dir = temp_dir();
    {
        Raw_server server(dir + "/raw.sock");
        asio::io_context io;
        auto c = run(io, Protocol_async::connect(dir + "/raw.sock"));
        const P::In::t request = P::In::Send{"q", {body, P::Message::Request{"r"}}};
        for (auto _ : state) {
            auto first = run(io, Protocol_async::rpc(c, request));
            auto second = run(io, Protocol_async::rpc(c, request));
            if (!first.ok() || !second.ok()) {
                state.SkipWithError("exchange failed");
                break;
            }
        }
        Protocol_async::disconnect(c);
    }
    std::filesystem::remove_all(dir);
}

BENCHMARK(BM_call_through_broker)->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_two_raw_exchanges)->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(5);

// Prints as the console does, keeping each benchmark's median for the ratio.
class Ratio_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (r.aggregate_name == "median")
                medians[r.run_name.function_name] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> medians;
};

} // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    Ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto call = reporter.medians.find("BM_call_through_broker");
    auto floor = reporter.medians.find("BM_two_raw_exchanges");
    if (call != reporter.medians.end() && floor != reporter.medians.end() && floor->second > 0)
        std::printf("call through the broker / two raw exchanges (medians): %.2fx\n",
                    call->second / floor->second);
    benchmark::Shutdown();
    return 0;
}
