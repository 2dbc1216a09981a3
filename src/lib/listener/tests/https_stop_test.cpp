// A TLS listener stopped and destroyed (as serve() ends) while it is busy: strangers' reads
// waiting for their turns in the read pace, handshakes in flight and stalled, newcomers in the
// waiting room. Whatever unwinds after the server's state is gone must not touch it (the
// sanitizer build checks).

#include <atomic>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <gtest/gtest.h>

#include "async/oneshot.hpp"
#include "async/sleep.hpp"
#include "async/tests/loop.hpp"
#include "host/tests/test_cert.hpp"
#include "host/utils.hpp"
#include "listener/https_server.hpp"
#include "listener/tls_contexts.hpp"
#include "test_support/temp_dir.hpp"

namespace {
namespace stop_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

std::shared_ptr<ssl::context> listener_tls() {
    static cluster_test::TempDir dir;
    static auto ctx = [] {
        const std::string path = dir / "stop-ssl.pem";
        cluster_test::spit(path, cluster_test::self_signed_pem());
        return Tls_contexts::server_context(path);
    }();
    return ctx;
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Peers of many loopback addresses calling the listener from a thread and loop of their own,
// on whatever port is published (none while it is 0), until told to end.
class Callers {
public:
    Callers() {
        client_ = std::make_shared<ssl::context>(ssl::context::tls_client);
        Utils::configure_tls(client_->native_handle());
        for (int i = 0; i < 8; ++i)
            spawn(ping(i));
        for (int i = 0; i < 3; ++i)
            spawn(stall(i));
        for (int i = 0; i < 4; ++i)
            spawn(keep_silent(i));
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Callers() {
        done_ = true;
        work_.reset();
        thread_.join();
    }
    Callers(const Callers&) = delete;
    Callers& operator=(const Callers&) = delete;

    std::atomic<uint16_t> port{0};
    std::atomic<int> answered{0};

private:
    void spawn(asio::awaitable<void> a) { asio::co_spawn(io_, std::move(a), asio::detached); }

    // A connection from 127.0.0.`host` to the published port, every step within a second.
    asio::awaitable<bool> open(beast::tcp_stream& s, int host) {
        const uint16_t p = port;
        if (p == 0)
            co_return false;
        boost::system::error_code ec;
        s.socket().open(tcp::v4(), ec);
        if (!ec)
            s.socket().bind(tcp::endpoint(asio::ip::make_address_v4(0x7f000000u + host), 0), ec);
        if (ec)
            co_return false;
        s.expires_after(1s);
        auto [cec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), p),
                                              asio::as_tuple(asio::use_awaitable));
        co_return !cec;
    }

    // A fresh TLS connection for each call.
    asio::awaitable<void> ping(int i) {
        const std::string text = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
        while (!done_) {
            beast::ssl_stream<beast::tcp_stream> s(io_.get_executor(), *client_);
            if (!co_await open(beast::get_lowest_layer(s), 10 + i)) {
                co_await pause(1ms);
                continue;
            }
            auto [hec] = co_await s.async_handshake(ssl::stream_base::client,
                                                    asio::as_tuple(asio::use_awaitable));
            if (hec)
                continue;
            auto [wec, wn] = co_await asio::async_write(s, asio::buffer(text),
                                                        asio::as_tuple(asio::use_awaitable));
            (void)wn;
            if (wec)
                continue;
            beast::flat_buffer buf;
            http::response<http::string_body> res;
            auto [rec, rn] =
                co_await http::async_read(s, buf, res, asio::as_tuple(asio::use_awaitable));
            (void)rn;
            if (!rec)
                ++answered;
        }
    }

    // Begins a handshake (a record header and part of its body) and sends nothing more.
    asio::awaitable<void> stall(int i) {
        const std::string part = std::string("\x16\x03\x01\x01\x00", 5) + std::string(40, '\x01');
        while (!done_) {
            beast::tcp_stream s(io_.get_executor());
            if (co_await open(s, 40 + i)) {
                auto [ec, n] = co_await asio::async_write(s.socket(), asio::buffer(part),
                                                          asio::as_tuple(asio::use_awaitable));
                (void)ec;
                (void)n;
            }
            co_await pause(30ms);
        }
    }

    // Connects and sends nothing: it waits in the room.
    asio::awaitable<void> keep_silent(int i) {
        while (!done_) {
            beast::tcp_stream s(io_.get_executor());
            co_await open(s, 60 + i);
            co_await pause(30ms);
        }
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::shared_ptr<ssl::context> client_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// As serve() does: the server lives in the coroutine's frame and is destroyed as run() returns.
asio::awaitable<void> serve_once(async::OneShot<> stop, std::atomic<uint16_t>& port,
                                 Https_server::Server*& serving) {
    Https_server::Limits limits;
    limits.connections = 16;
    limits.waiting = 16;
    limits.shutdown = 20ms;
    auto handler =
        [](Https_server::Request) -> asio::awaitable<std::optional<Https_server::Reply>> {
        co_return Https_server::Reply{200, "ok"};
    };
    Https_server::Server server(co_await asio::this_coro::executor, "127.0.0.1", 0, listener_tls(),
                                handler, limits);
    port = server.port();
    serving = &server;
    co_await server.run(std::move(stop));
    serving = nullptr;
}

TEST(HttpsStop, AListenerStoppedWhileBusyLeavesNothingBehindThatTouchesIt) {
    async::test::Loop loop;
    listener_tls(); // the key is made before the callers begin
    Callers callers;
    constexpr int rounds = 60;
    int busy = 0; // rounds stopped with newcomers in the room and connections in the table
    Https_server::Server* serving = nullptr; // while a round's server runs
    for (int round = 0; round < rounds; ++round) {
        async::OneShot<> stop;
        auto task = loop.spawn(serve_once(stop, callers.port, serving));
        // Every fifth round first waits (10 s at most) for a call answered, so that some rounds
        // stop with served connections however slow the machine is.
        if (round % 5 == 4) {
            const int before = callers.answered;
            const auto until = std::chrono::steady_clock::now() + 10s;
            while (callers.answered == before && std::chrono::steady_clock::now() < until)
                loop.run(async::sleep(5ms));
        }
        // Then 20 to 80 ms, spread over the rounds.
        loop.run(async::sleep(std::chrono::milliseconds(20 + (round * 37) % 61)));
        if (serving && serving->waiting() > 0 && serving->connections() > 0)
            ++busy;
        callers.port = 0;
        stop.resolver().resolve();
        // The sessions unwind (some while the next round runs); the last frees the server's state.
        loop.run(async::sleep(30ms));
        EXPECT_TRUE(task->done) << "round " << round;
        EXPECT_FALSE(task->error) << "round " << round << ": " << async::test::what(task->error);
    }
    loop.run(async::sleep(200ms));
    // The listener was busy as it stopped, and answered calls (or the test did not test what it
    // says).
    EXPECT_GT(busy, 0);
    std::cout << busy << " of " << rounds << " rounds stopped busy, " << callers.answered
              << " calls answered\n";
    EXPECT_GT(callers.answered.load(), 0);
}

} // namespace stop_test
} // namespace
