// What a host-to-host call without the token costs velkard's event loop, by the shape of its
// parameters, side by side in one run: calls whose parameters are costly to read (a "config"
// whose configuration holds ~32K members that are all 0; well-formed member records; members
// whose address is a variant of an unknown kind; members that are nested lists) against a cheap
// call of the same size (a "ping" whose token is one long string), at 64 KiB and 1 MiB; and
// calls of a method name the API does not declare, with such parameters.
//
// velkard runs as a process on a temporary host (the listener on 127.0.0.1 over a prepared store);
// the calls are sent one after another on one kept-alive TLS connection. Per call: the CPU time
// of the loop thread (the main thread, from /proc/<pid>/task/<pid>/schedstat) and of all other
// threads (the workers that read bodies), the median of five rounds. A script, not a timed test:
// it prints figures. `--velkard <program>` measures another build (main's, say) in the same way;
// `--rounds N`, `--size <bytes>` (one of the two sizes) and `--shape N` (the cheap one and the
// N-th costly one only) shorten or lengthen a run.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "daemon_process.hpp"
#include "dense_calls.hpp"
#include "listener_client.hpp"

namespace {

using namespace velkard_test;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Nanoseconds a thread of `pid` has run.
long long thread_ns(pid_t pid, const std::string& tid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + tid + "/schedstat");
    long long ns = 0;
    f >> ns;
    return ns;
}

struct Cpu {
    long long loop = 0;
    long long others = 0;
};

Cpu cpu_of(pid_t pid) {
    Cpu c;
    const std::string main_tid = std::to_string(pid);
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + main_tid + "/task")) {
        const std::string tid = e.path().filename().string();
        long long ns = thread_ns(pid, tid);
        (tid == main_tid ? c.loop : c.others) += ns;
    }
    return c;
}

// One kept-alive TLS connection to the listener.
class Connection {
public:
    explicit Connection(int port) : ctx_(asio::ssl::context::tlsv12_client), stream_(io_, ctx_) {
        ctx_.set_verify_mode(asio::ssl::verify_none);
        asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"),
                                   static_cast<std::uint16_t>(port));
        beast::get_lowest_layer(stream_).connect(ep);
        stream_.handshake(asio::ssl::stream_base::client);
    }
    // The answer's body ("" when the status is not 200).
    std::string post(const std::string& request) {
        asio::write(stream_, asio::buffer(request));
        http::response_parser<http::string_body> parser;
        parser.body_limit(64 * 1024 * 1024);
        http::read(stream_, buf_, parser);
        if (parser.get().result_int() != 200)
            return "";
        return parser.get().body();
    }

private:
    asio::io_context io_;
    asio::ssl::context ctx_;
    beast::ssl_stream<beast::tcp_stream> stream_;
    beast::flat_buffer buf_;
};

struct Shape {
    std::string name;
    std::string body;
};

// `shell` with its "MARK" string replaced by a JSON array of items (item(i) the i-th), as many as
// fit, blank-padded so that the text is `size` bytes long.
std::string filled(const std::string& shell, std::size_t size,
                   const std::function<std::string(std::size_t)>& item) {
    const std::string marker = "\"MARK\"";
    const auto at = shell.find(marker);
    std::string array =
        Dense_calls::padded_array(size - (shell.size() - marker.size()), item).first;
    std::string text = shell;
    return text.replace(at, marker.size(), array);
}

// A "config" call with a wrong token whose configuration is [config, members], the members (or
// the configuration's enabled members) the marker.
std::string config_shell(bool marker_in_enabled) {
    const std::string members = marker_in_enabled ? "[]" : R"("MARK")";
    const std::string enabled = marker_in_enabled ? R"("MARK")" : "[]";
    return R"({"method":"config","params":[{"dbg":"t","token":"not-the-token","start":false,)"
           R"("cluster_config_and_all_members":[{"cluster_name":"bench","enabled_members":)" +
           enabled +
           R"(,"authkey":"a2V5","config_version":1,"cluster_token_timeout_ms":1000,)"
           R"("cluster_token_coefficient_ms":650},)" +
           members + R"(]}],"id":1})";
}

std::vector<Shape> shapes(std::size_t size) {
    std::vector<Shape> s;
    // The cheap one: the token one long string.
    {
        const std::string shell = ping_call("MARK");
        const auto at = shell.find("MARK");
        std::string text = shell;
        text.replace(at, 4, std::string(size - (shell.size() - 4), 'x'));
        s.push_back({"cheap: a token of one long string", text});
    }
    s.push_back({"config, enabled_members all 0",
                 filled(config_shell(true), size, [](std::size_t) { return std::string("0"); })});
    s.push_back(
        {"config, well-formed member records", filled(config_shell(false), size, [](std::size_t i) {
             return R"({"id":)" + std::to_string(i + 1) + R"(,"addr":["IPv4","10.)" +
                    std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
                    std::to_string(i % 256) + R"("]})";
         })});
    s.push_back({"config, members' addresses of an unknown variant",
                 filled(config_shell(false), size, [](std::size_t) {
                     return std::string(R"({"id":1,"addr":["IPv9","x"]})");
                 })});
    s.push_back(
        {"config, members that are nested lists",
         filled(config_shell(false), size, [](std::size_t) { return std::string("[[[[0]]]]"); })});
    // A name the API does not declare, its parameters costly to read.
    const std::string undeclared =
        R"({"method":"pong","params":[{"dbg":"t","token":"not-the-token","x":"MARK"}],"id":1})";
    s.push_back({"undeclared method, nested lists",
                 filled(undeclared, size, [](std::size_t) { return std::string("[[[[0]]]]"); })});
    s.push_back(
        {"undeclared method, 500-deep nested arrays", filled(undeclared, size, [](std::size_t) {
             return std::string(500, '[') + "0" + std::string(500, ']');
         })});
    s.push_back({"undeclared method, all 0",
                 filled(undeclared, size, [](std::size_t) { return std::string("0"); })});
    return s;
}

struct Figures {
    double loop_us = 0;
    double others_us = 0;
    std::string answer;
};

Figures measure(pid_t pid, Connection& c, const std::string& request, int calls) {
    Figures f;
    f.answer = c.post(request); // once before: the answer, and the heap warmed
    Cpu before = cpu_of(pid);
    for (int i = 0; i < calls; ++i)
        c.post(request);
    Cpu after = cpu_of(pid);
    f.loop_us = static_cast<double>(after.loop - before.loop) / 1000.0 / calls;
    f.others_us = static_cast<double>(after.others - before.others) / 1000.0 / calls;
    return f;
}

double median(std::vector<double> xs) {
    std::sort(xs.begin(), xs.end());
    return xs[xs.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    std::string program = VELKARD_BIN;
    int rounds = 5;
    std::size_t only_size = 0;  // --size: one size only
    std::size_t only_shape = 0; // --shape N: the cheap one and the N-th only (for a profiler)
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--shape") == 0)
            only_shape = static_cast<std::size_t>(std::atol(argv[i + 1]));
        if (std::strcmp(argv[i], "--size") == 0)
            only_size = static_cast<std::size_t>(std::atol(argv[i + 1]));
        if (std::strcmp(argv[i], "--velkard") == 0)
            program = argv[i + 1];
        if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::max(1, std::atoi(argv[i + 1]));
    }

    Host host;
    host.program = program;
    std::printf("velkard: %s\n", program.c_str());
    const std::string token = "bench-token";
    write_listening_store(host.db, token);
    host.knob("corosync.active");
    host.start_broker();
    const int port = free_port();
    host.start({"--remote_port", std::to_string(port)});
    bool up = false;
    for (int i = 0; i < 300 && !up; ++i) {
        up = https_post(port, ping_call(token)).status == 200;
        if (!up)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!up) {
        std::fprintf(stderr, "the listener did not answer a ping\n%s\n", host.err().c_str());
        return 1;
    }
    const pid_t pid = host.daemon->pid();
    std::this_thread::sleep_for(std::chrono::seconds(1));

    for (std::size_t size : {std::size_t{64 * 1024}, std::size_t{1024 * 1024}}) {
        if (only_size && size != only_size)
            continue;
        const int calls = size > 64 * 1024 ? 8 : 60;
        std::vector<Shape> all = shapes(size);
        if (only_shape > 0 && only_shape < all.size())
            all = {all[0], all[only_shape]};
        std::vector<std::vector<double>> loop(all.size()), others(all.size());
        std::vector<std::string> answers(all.size());
        Connection c(port);
        for (int r = 0; r < rounds; ++r)
            for (std::size_t i = 0; i < all.size(); ++i) {
                Figures f = measure(pid, c, post_request(all[i].body), calls);
                loop[i].push_back(f.loop_us);
                others[i].push_back(f.others_us);
                answers[i] = f.answer;
            }
        std::printf("\n%zu-byte calls without the token, %d per shape and round, median of %d "
                    "rounds (CPU per call)\n",
                    size, calls, rounds);
        std::printf("%-52s %10s %8s %10s %12s  answer begins\n", "shape", "loop us", "x cheap",
                    "loop min", "workers us");
        const double cheap = median(loop[0]);
        for (std::size_t i = 0; i < all.size(); ++i) {
            std::string begins = answers[i].substr(0, 70);
            std::printf("%-52s %10.0f %8.2f %10.0f %12.0f  %s\n", all[i].name.c_str(),
                        median(loop[i]), median(loop[i]) / cheap,
                        *std::min_element(loop[i].begin(), loop[i].end()), median(others[i]),
                        begins.c_str());
        }
        std::fflush(stdout);
    }

    host.daemon->signal(SIGTERM);
    host.daemon->wait();
    return 0;
}
