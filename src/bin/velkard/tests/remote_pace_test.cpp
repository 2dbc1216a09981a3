// The read pace of velkard's host-to-host listener as the daemon sets it (its bounds over a store
// of its own), through an HTTPS server on loopback on a loop of the test's: a new address's
// handshake and its call are read at once while the budgets hold back everything else, also when
// its first attempt was cut in its request; an address that has cost more than that is not new
// again when it comes back; and new addresses' reads leave the other strangers their share. The
// budgets a test does not look at are made tiny (they fill for longer than a test runs); the
// allowances (but where a test says otherwise), the new addresses' share and the charges' memory
// are the daemon's own.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "async/oneshot.hpp"
#include "entry.hpp"
#include "host/db.hpp"
#include "host/tests/test_cert.hpp"
#include "listener/read_pace.hpp"
#include "listener/tls_contexts.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/tls_client_hello.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Tls_socket = asio::ssl::stream<tcp::socket>;
using namespace std::chrono_literals;

const std::string ping = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
const std::string burn = "POST /burn HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";

class HttpsRemotePace : public ::testing::Test {
protected:
    HttpsRemotePace() {
        pem = dir / "tavo-ssl.pem";
        cluster_test::spit(pem, cluster_test::self_signed_pem());
        client.set_verify_mode(asio::ssl::verify_none);
    }
    ~HttpsRemotePace() override {
        if (!server)
            return;
        stop.resolver().resolve();
        bool drained = false;
        asio::co_spawn(io, server->drain(), [&](std::exception_ptr) { drained = true; });
        run_until([&] { return drained; });
    }

    // Serves with the daemon's bounds but for the two shares given (and what a read costs at
    // least, when given). Answers "/burn" once the loop's thread has spent 2 ms of CPU (within the
    // read that brought the request, so that the read is charged for it), anything else at once.
    void serve(double strangers_share, double records_share,
               std::optional<std::chrono::microseconds> floor = {}) {
        Https_server::Limits limits =
            Main::remote_limits_over(db, std::make_shared<Token_holders::Holders>(), nullptr);
        limits.strangers_share = strangers_share;
        limits.records_share = records_share;
        if (floor)
            limits.read_floor = *floor;
        Https_server::Handler handler =
            [](Https_server::Request r) -> asio::awaitable<std::optional<Https_server::Reply>> {
            if (r.target == "/burn") {
                const auto until = Https_server::Read_pace::thread_cpu_time() + 2ms;
                while (Https_server::Read_pace::thread_cpu_time() < until) {
                }
            }
            co_return Https_server::Reply{200, "ok"};
        };
        server.emplace(io.get_executor(), "127.0.0.1", 0, Tls_contexts::server_context(pem),
                       handler, limits);
        asio::co_spawn(io, server->run(stop), asio::detached);
    }

    template <class F>
    bool run_until(F done, std::chrono::seconds bound = 10s) {
        const auto until = std::chrono::steady_clock::now() + bound;
        while (!done() && std::chrono::steady_clock::now() < until)
            io.run_for(10ms);
        return done();
    }

    // A connection from `source` that has sent a ClientHello and nothing more; `answered` is set
    // once the listener's first byte has come.
    tcp::socket hello_from(const std::string& source, std::shared_ptr<bool> answered) {
        tcp::socket s(io);
        s.open(tcp::v4());
        s.bind(tcp::endpoint(asio::ip::make_address(source), 0));
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
        asio::write(s, asio::buffer(cluster_test::tls_client_hello()));
        auto byte = std::make_shared<char>();
        s.async_read_some(asio::buffer(byte.get(), 1),
                          [answered, byte](boost::system::error_code ec, std::size_t n) {
                              *answered = !ec && n == 1;
                          });
        return s;
    }

    // A kept-alive TLS connection from `source` (shared with the exchanges on it, which may
    // outlive the test's own scope until the loop ends).
    static asio::awaitable<void> open(std::shared_ptr<Tls_socket> s, std::uint16_t port,
                                      std::shared_ptr<bool> done) {
        co_await s->next_layer().async_connect(
            tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
        co_await s->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
        *done = true;
    }
    std::shared_ptr<Tls_socket> connect(const std::string& source) {
        auto s = std::make_shared<Tls_socket>(io, client);
        s->next_layer().open(tcp::v4());
        s->next_layer().bind(tcp::endpoint(asio::ip::make_address(source), 0));
        auto done = std::make_shared<bool>(false);
        asio::co_spawn(io, open(s, server->port(), done), asio::detached);
        EXPECT_TRUE(run_until([&] { return *done; })) << source << ": no handshake";
        return s;
    }

    // Sends `text` on `s`; the status is set once its answer has come.
    using Status = std::shared_ptr<std::optional<unsigned>>;
    static asio::awaitable<void> exchange(std::shared_ptr<Tls_socket> s, std::string text,
                                          Status answered) {
        co_await asio::async_write(*s, asio::buffer(text), asio::use_awaitable);
        boost::beast::flat_buffer buf;
        http::response<http::string_body> res;
        co_await http::async_read(*s, buf, res, asio::use_awaitable);
        *answered = res.result_int();
    }
    Status ask(const std::shared_ptr<Tls_socket>& s, const std::string& text) {
        auto answered = std::make_shared<std::optional<unsigned>>();
        asio::co_spawn(io, exchange(s, text, answered), asio::detached);
        return answered;
    }
    bool answered_within(const std::shared_ptr<Tls_socket>& s, const std::string& text) {
        const Status answered = ask(s, text);
        return run_until([&] { return answered->has_value(); }) && **answered == 200;
    }

    asio::io_context io;
    cluster_test::TempDir dir;
    std::string pem;
    Db::handle db = Db::init_fake();
    asio::ssl::context client{asio::ssl::context::tlsv12_client};
    async::OneShot<> stop;
    std::optional<Https_server::Server> server;
};

// A new address's first handshake step is read while every other stranger's read waits for a
// budget that fills for longer than the test runs (a new address's steps are read at once while
// they have cost it less than the allowance, and pay that budget too: the first new address's
// ClientHello spends it for the second's): each ClientHello is answered.
TEST_F(HttpsRemotePace, ANewAddresssHandshakeIsReadWhileEveryOtherReadWaits) {
    serve(1e-9, 1e-9);
    for (const char* source : {"127.0.8.1", "127.0.8.6"}) {
        tcp::socket s(io);
        s.open(tcp::v4());
        s.bind(tcp::endpoint(asio::ip::make_address(source), 0));
        s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server->port()));
        asio::write(s, asio::buffer(cluster_test::tls_client_hello()));
        bool answered = false;
        char byte = 0;
        s.async_read_some(asio::buffer(&byte, 1), [&](boost::system::error_code ec, std::size_t n) {
            answered = !ec && n == 1;
        });
        EXPECT_TRUE(run_until([&] { return answered; }))
            << source << ": its ClientHello waited for the budget";
        s.close();
        run_until([&] { return server->connections() == 0; });
    }
}

// A new address's call is read while the records of an address that has cost more than the
// records' allowance wait for a records' budget that fills for longer than the test runs (spent
// by that address's second call: its first one's read cost 2 ms, past the allowance).
TEST_F(HttpsRemotePace, ANewAddresssCallIsReadWhileOthersRecordsWait) {
    serve(0.5, 1e-9);
    auto costly = connect("127.0.8.2");
    ASSERT_TRUE(answered_within(costly, burn)) << "its first call is new";
    ASSERT_TRUE(answered_within(costly, ping)) << "its second call spends an unspent budget";
    const Status waits = ask(costly, ping);
    auto fresh = connect("127.0.8.3");
    EXPECT_TRUE(answered_within(fresh, ping)) << "the new address's call waited for the budget";
    EXPECT_FALSE(waits->has_value()) << "the costly address's third call went past the budget";
}

// A host behind an attacker's address (the same source address, one NAT): the attacker's
// connection has cost more than the records' allowance (its first call's read cost 2 ms) and its
// next calls wait for the records' budget, spent for longer than the test runs; the host's call on
// a connection of its own is read at once, as a new address's, whatever the address's other
// connections cost.
TEST_F(HttpsRemotePace, ACallOnAConnectionOfItsOwnIsReadWhateverItsAddresssOthersCost) {
    serve(0.5, 1e-9);
    auto attacker = connect("127.0.8.4");
    ASSERT_TRUE(answered_within(attacker, burn));
    ASSERT_TRUE(answered_within(attacker, ping)) << "a call past the allowance spends the budget";
    const Status waits = ask(attacker, ping);
    auto joining = connect("127.0.8.4");
    EXPECT_TRUE(answered_within(joining, ping))
        << "the host's call waited behind its address's other connection's records";
    EXPECT_FALSE(waits->has_value()) << "the attacker's connection went past the budget";
}

// What a connection's records may cost and still be read as a new address's is a small call's
// worth (0.1 ms), no more: every read is charged 150 us more than it cost here, so a connection's
// first call takes it past that allowance, and its next call waits for the records' budget, spent
// for longer than the test runs (by another connection's second call), while a new connection of
// the same address has its first call read at once. With an allowance a few times larger, the
// second call would be read as a new address's too.
TEST_F(HttpsRemotePace, AConnectionsRecordsPastASmallCallsWorthWaitForTheRecordsBudget) {
    serve(0.5, 1e-9, 150us);
    auto spender = connect("127.0.8.30");
    ASSERT_TRUE(answered_within(spender, ping)) << "its first call is new";
    ASSERT_TRUE(answered_within(spender, ping)) << "its second call spends an unspent budget";
    const Status spent = ask(spender, ping);
    auto caller = connect("127.0.8.31");
    EXPECT_TRUE(answered_within(caller, ping)) << "a connection's first call waited";
    const Status second = ask(caller, ping);
    auto other = connect("127.0.8.31");
    EXPECT_TRUE(answered_within(other, ping)) << "a new connection's first call waited";
    EXPECT_FALSE(second->has_value())
        << "a connection's second call was read as a new address's past a small call's worth";
    EXPECT_FALSE(spent->has_value()) << "the records' budget was not spent";
}

// A joining host whose first attempt was cut in its request (the first half of its head, or its
// head and part of its body, then a FIN or a reset) has its second attempt's call read at once:
// a connection's records are a new address's while they have cost it less than the records'
// allowance. Every read is charged 150 us more than it cost here, so the first attempt's first
// record takes its connection and its address past the records' allowance, and its next one waits
// for the records' budget, which fills for longer than the test runs: counted by its address, the
// second attempt's call would wait for it too, and behind the first attempt's read in its
// address's line.
TEST_F(HttpsRemotePace, AJoiningHostsCallAfterAnAttemptCutInItsRequestIsReadAtOnce) {
    const std::string body = R"({"method":"ping","params":[{"dbg":"t"}],"id":1})";
    const std::string head =
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    struct Case {
        const char* name;
        std::vector<std::string> records; // what the first attempt sent
        bool reset;                       // else a FIN
    };
    const Case cases[] = {
        {"cut in the head by a FIN", {head.substr(0, head.size() / 2)}, false},
        {"cut in the head by a reset", {head.substr(0, head.size() / 2)}, true},
        {"cut in the body by a FIN", {head, body.substr(0, body.size() / 2)}, false},
        {"cut in the body by a reset", {head, body.substr(0, body.size() / 2)}, true},
    };
    serve(0.5, 1e-9, 150us);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = "127.0.9." + std::to_string(++n);
        {
            auto first = connect(source);
            for (const std::string& record : c.records) {
                auto done = std::make_shared<bool>(false);
                asio::async_write(*first, asio::buffer(record),
                                  [done](boost::system::error_code, std::size_t) { *done = true; });
                ASSERT_TRUE(run_until([&] { return *done; }));
            }
            io.run_for(100ms); // what came is read (the first record at once)
            if (c.reset)
                first->next_layer().set_option(asio::socket_base::linger(true, 0));
            else
                first->next_layer().shutdown(tcp::socket::shutdown_send);
            first->next_layer().close();
        }
        auto second = connect(source);
        EXPECT_TRUE(answered_within(second, ping)) << "the second attempt's call waited";
        second->next_layer().close();
    }
}

// New addresses' reads take their share of the loop (0.45) and leave the other strangers theirs
// (what is left of the half all strangers' reads may take): every read is charged 0.4 s here,
// so a read spends the budgets it pays from for most of a second (all reads' budget fills again
// in 0.80 s, new addresses' in 0.89 s: a round of the loop may come that much late and A's step
// still goes first). A's ClientHello,
// read as a new address's, spends both the new addresses' budget and that of all reads; A's
// handshake's next step, past the handshakes' allowance, waits for the budget of all reads,
// while new addresses' ClientHellos come one after another. All reads' budget fills faster than
// new addresses' own, so A's step goes before the second of them; with new addresses' reads
// paced by the whole of the strangers' half, they would keep all reads' budget spent, and A's
// step would wait for as long as they came.
TEST_F(HttpsRemotePace, NewAddressesLeaveTheOtherStrangersTheirShare) {
    serve(0.5, 1e-9, 400000us);
    auto a = std::make_shared<Tls_socket>(io, client);
    a->next_layer().open(tcp::v4());
    a->next_layer().bind(tcp::endpoint(asio::ip::make_address("127.0.8.20"), 0));
    auto handshaken = std::make_shared<bool>(false);
    asio::co_spawn(io, open(a, server->port(), handshaken), asio::detached);
    io.run_for(50ms); // its ClientHello is read at once
    int answered_before = -1;
    std::vector<tcp::socket> others;
    for (int i = 0; i < 6 && answered_before < 0; ++i) {
        auto answered = std::make_shared<bool>(false);
        others.push_back(hello_from("127.0.8." + std::to_string(21 + i), answered));
        ASSERT_TRUE(run_until([&] { return *answered; })) << "a new address's ClientHello waited";
        if (*handshaken)
            answered_before = i;
    }
    EXPECT_TRUE(run_until([&] { return *handshaken; })) << "A's handshake never ended";
    EXPECT_GE(answered_before, 0) << "A's step waited for every new address's ClientHello";
    EXPECT_LE(answered_before, 3);
}

} // namespace
