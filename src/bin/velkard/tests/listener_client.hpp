#pragma once
// Test and benchmark helpers against velkard's HTTPS listeners: one POST over TLS 1.2 with a time
// limit (status, body, elapsed time), from a given loopback address if asked, idle TCP connections
// held open, the host-to-host "ping" and "config" texts, the count of a process's descriptors, and
// a store that makes the daemon listen for other hosts on 127.0.0.1 at start-up (127.0.0.1, this
// host, is then the one member address it holds).

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "host/db.hpp"
#include "interfaces/remote_api.hpp"
#include "rpc/idl.hpp"
#include "rpc/jsonrpc.hpp"

namespace velkard_test {

struct Answer {
    int status = 0; // 0: no answer (see error)
    std::string body;
    std::string error;  // why there was no answer
    double seconds = 0; // from connecting to the end of the answer (or the failure)
    // Where the time went, when the exchange tells: "connect A, handshake B, head C, answer D"
    // (seconds since the start at the end of each step reached; "head": the request's writing).
    std::string steps;
};

namespace detail {

inline boost::asio::awaitable<void> exchange_task(int port, std::string request, Answer* out,
                                                  std::string source) {
    const auto t0 = std::chrono::steady_clock::now();
    auto step = [&](const char* what) {
        char text[48];
        std::snprintf(text, sizeof text, "%s%s %.3f", out->steps.empty() ? "" : ", ", what,
                      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        out->steps += text;
    };
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    namespace http = beast::http;
    auto ex = co_await asio::this_coro::executor;
    asio::ssl::context ctx(asio::ssl::context::tlsv12_client);
    ctx.set_verify_mode(asio::ssl::verify_none);
    beast::ssl_stream<beast::tcp_stream> stream(ex, ctx);
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port));
    if (!source.empty()) {
        auto& socket = beast::get_lowest_layer(stream).socket();
        socket.open(ep.protocol());
        socket.bind(asio::ip::tcp::endpoint(asio::ip::make_address(source), 0));
    }
    co_await beast::get_lowest_layer(stream).async_connect(ep, asio::use_awaitable);
    step("connect");
    co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    step("handshake");
    co_await asio::async_write(stream, asio::buffer(request), asio::use_awaitable);
    step("head");
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    co_await http::async_read(stream, buf, parser, asio::use_awaitable);
    step("answer");
    out->status = static_cast<int>(parser.get().result_int());
    out->body = parser.get().body();
}

} // namespace detail

// Sends `request` (raw HTTP text) over TLS 1.2 to 127.0.0.1:port and reads one answer, given at
// most `limit`, from the loopback address `source` (empty: the system's choice, 127.0.0.1).
inline Answer https_exchange(int port, const std::string& request,
                             std::chrono::milliseconds limit = std::chrono::seconds(10),
                             const std::string& source = {}) {
    Answer a;
    boost::asio::io_context io;
    bool done = false;
    auto t0 = std::chrono::steady_clock::now();
    auto task = detail::exchange_task(port, request, &a, source);
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
        done = true;
        if (!e)
            return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            a.error = x.what();
        }
    });
    io.run_for(limit);
    if (!done)
        a.error = "no answer within the limit";
    a.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return a;
}

// The head of a POST "/" whose body has `length` bytes.
inline std::string post_head(std::size_t length) {
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
}

// The whole POST "/" of `body`. (Each call text carries a fresh id: make it once, then measure
// it, or the head announces another length than the body has.)
inline std::string post_request(const std::string& body) { return post_head(body.size()) + body; }

// POST "/" with `body` (from `source`, as for https_exchange).
inline Answer https_post(int port, const std::string& body,
                         std::chrono::milliseconds limit = std::chrono::seconds(10),
                         const std::string& source = {}) {
    return https_exchange(port, post_request(body), limit, source);
}

// TCP connections to 127.0.0.1:port that send nothing; closed when the holder goes.
class Idle_connections {
public:
    Idle_connections(int port, int count) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        for (int i = 0; i < count; ++i) {
            int s = ::socket(AF_INET, SOCK_STREAM, 0);
            if (s < 0)
                break;
            fds_.push_back(s);
            if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
                break;
            ++connected_;
        }
    }
    ~Idle_connections() { close_all(); }
    Idle_connections(const Idle_connections&) = delete;
    Idle_connections& operator=(const Idle_connections&) = delete;
    int connected() const { return connected_; }
    void close_all() {
        for (int s : fds_)
            ::close(s);
        fds_.clear();
    }

private:
    std::vector<int> fds_;
    int connected_ = 0;
};

// The host-to-host "ping" request text with this token (and debug tag).
inline std::string ping_call(const std::string& token, const std::string& dbg = "t") {
    const auto& api = Remote_interface::remote_api();
    return Jsonrpc::string_of_call(Idl::make_call(api.interface, api.ping, dbg, token));
}

// A "ping" whose token (or debug tag) is a JSON array of `item`s (zeros by default: the most
// values per byte for the reader, one per two bytes) in a string's place, the whole text `size`
// bytes long.
inline std::string worst_ping(std::size_t size, const std::string& item = "0",
                              bool in_dbg = false) {
    const std::string marker = "\"MARK\"";
    std::string shell = in_dbg ? ping_call("listener-token", "MARK") : ping_call("MARK");
    auto at = shell.find(marker);
    std::size_t room = size - (shell.size() - marker.size());
    std::string array = "[" + item;
    while (array.size() + item.size() + 2 <= room)
        array += "," + item;
    array += ']';
    array.append(room - array.size(), ' ');
    return shell.replace(at, marker.size(), array);
}

// A "config" with this token whose configuration's "enabled_members" is a JSON array of `item`s
// (zeros by default: none of them a member, each one an item that fails to read), the whole text
// `size` bytes long.
inline std::string costly_config(std::size_t size, const std::string& token = "not-the-token",
                                 const std::string& item = "0") {
    const auto& api = Remote_interface::remote_api();
    const Cluster_interface::cluster_config config{"bench", {}, "key", 1, 1000, 650};
    const std::string shell = Jsonrpc::string_of_call(
        Idl::make_call(api.interface, api.config, std::string("t"), token,
                       Cluster_interface::cluster_config_and_all_members{config, {}}, false));
    const std::string members = "\"enabled_members\":[]";
    const auto at = shell.find(members);
    if (at == std::string::npos || size < shell.size())
        throw std::logic_error("no room for the members in a " + std::to_string(size) +
                               "-byte config call: " + shell);
    const std::size_t room = size - (shell.size() - 2);
    std::string array = "[" + item;
    while (array.size() + item.size() + 2 <= room)
        array += "," + item;
    array += ']';
    array.append(room - array.size(), ' ');
    return std::string(shell).replace(at + members.size() - 2, 2, array);
}

// Descriptors the process has open now.
inline int open_descriptors(pid_t pid) {
    int n = 0;
    for (const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

// Writes a store with which the daemon, at start-up, listens for other hosts on 127.0.0.1 (its own
// member address) and stays idle otherwise (no members yet: nothing to start or rejoin).
inline void write_listening_store(const std::string& path, const std::string& token) {
    Db::db r;
    r.local_member = Cluster_interface::address{"127.0.0.1"};
    r.cluster_config = Cluster_interface::cluster_config{"bench", {}, "key", 1, 1000, 650};
    r.all_members = Cluster_interface::all_members{};
    r.token = token;
    std::ofstream(path) << Db::serialize(r);
}

} // namespace velkard_test
