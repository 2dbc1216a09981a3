// What strangers make the host-to-host listener log, through the listener as the daemon builds it
// (its callback, request processor and bounds over an operation core) on a loop of the test's,
// over TLS on loopback, with the strangers' log on a clock of the test's: a stranger's first
// refusals are written in full, headed by its address, and later ones only counted, whatever
// they were (calls with a wrong token, bodies that are no call, other requests), so that the log
// stops growing with them; their count is in the summary once the interval ends; a member's call
// and a token holder's, in the middle of it all, are written in full.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "async/oneshot.hpp"
#include "async/tests/loop.hpp"
#include "cluster/tests/core_fixture.hpp"
#include "entry.hpp"
#include "host/tests/test_cert.hpp"
#include "listener/tls_contexts.hpp"
#include "listener_client.hpp"
#include "service/tests/sink_capture.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace velkard_test;

const std::string token = "the-token";
const std::string member = "127.0.0.1"; // this host: the member the store holds
const std::string stranger = "127.0.1.5";
const std::string joining = "127.0.0.77"; // not a member, but holds the token

// Bytes the lines give the system logger (their text; the logger's own framing aside).
std::size_t bytes_of(const std::vector<std::string>& lines) {
    std::size_t n = 0;
    for (const std::string& l : lines)
        n += l.size();
    return n;
}

std::size_t count_of(const std::vector<std::string>& lines, const std::string& part) {
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
        return l.find(part) != std::string::npos;
    }));
}

class StrangerLines : public ::testing::Test {
protected:
    StrangerLines() {
        h.db->record.token = token;
        h.db->record.local_member = Cluster_interface::address{member};
        h.engine.running = true; // a ping with the token is answered with success
        const std::string pem = dir / "tavo-ssl.pem";
        cluster_test::spit(pem, cluster_test::self_signed_pem());
        strangers = Main::strangers_log(io.get_executor(), h.db, holders, [this] { return now; });
        server.emplace(io.get_executor(), "127.0.0.1", 0, Tls_contexts::server_context(pem),
                       Main::remote_handler(
                           Main::remote_processor(h.remote, h.db, holders, strangers), strangers),
                       Main::remote_limits_over(h.db, holders, strangers));
        asio::co_spawn(io, server->run(stop), asio::detached);
    }
    ~StrangerLines() override {
        stop.resolver().resolve();
        Cluster_test::run_on(io, server->drain());
    }

    // One request's exchange on a connection of its own from `source`, the server serving
    // meanwhile on the same loop.
    Answer exchange(const std::string& request, const std::string& source) {
        Answer a;
        try {
            Cluster_test::run_on(io, detail::exchange_task(server->port(), request, &a, source));
        } catch (const std::exception& e) {
            a.error = e.what(); // no answer: the connection was closed
        }
        return a;
    }
    Answer call(const std::string& body, const std::string& source) {
        return exchange(post_request(body), source);
    }

    asio::io_context io;
    cluster_test::TempDir dir;
    Cluster_test::Host h{io, member};
    std::shared_ptr<Token_holders::Holders> holders = std::make_shared<Token_holders::Holders>();
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1000s;
    std::shared_ptr<Stranger_log::Log> strangers;
    async::OneShot<> stop;
    std::optional<Https_server::Server> server;
};

TEST_F(StrangerLines, AStrangersRefusalsAreCountedPastItsFirstAndMembersCallsStayWhole) {
    Sink_capture sink;
    const std::string wrong = ping_call("not-the-token");
    const Stranger_log::Policy policy;
    // The stranger's first refusals: in full, each headed by its address.
    for (std::size_t i = 0; i < policy.per_address; ++i)
        EXPECT_NE(call(wrong, stranger).body.find("Invalid token"), std::string::npos);
    const std::vector<std::string> first = sink.messages();
    EXPECT_EQ(count_of(first, "From 127.0.1.5 without the token ("), policy.per_address);
    EXPECT_NE(first.at(0).find("From 127.0.1.5 without the token (1 of the 3 an address gets in "
                               "full; later ones are counted): a refused call"),
              std::string::npos)
        << first.at(0);
    EXPECT_EQ(count_of(first, "In here..."), policy.per_address);
    EXPECT_EQ(count_of(first, "Received remote RPC call: {\"method\":\"ping\""),
              policy.per_address);
    EXPECT_EQ(count_of(first, "token check error (presented token of 13 bytes)"),
              policy.per_address);
    EXPECT_EQ(count_of(first, "Returning response to remote RPC call ping:"), policy.per_address);

    // Later ones cost the log nothing, whatever they are: refused calls, costly or not, a body
    // that is no call, other requests. A member's call and a token holder's in the middle are
    // written whole.
    const std::size_t refused = 40;
    for (std::size_t i = 0; i < refused / 2; ++i)
        EXPECT_NE(call(wrong, stranger).body.find("Invalid token"), std::string::npos);
    // A body over 64 KiB whose token is 50K ints: refused from its outline.
    EXPECT_NE(call(worst_ping(100 * 1024), stranger).body.find("Invalid token"), std::string::npos);
    EXPECT_EQ(call("not a call", stranger).status, 0);
    EXPECT_EQ(exchange("GET / HTTP/1.1\r\nHost: x\r\n\r\n", stranger).status, 405);
    EXPECT_EQ(exchange("DELETE / HTTP/1.1\r\nHost: x\r\n\r\n", stranger).status, 0);
    EXPECT_EQ(sink.messages(), first);
    for (const std::string& who : {member, joining}) {
        sink.clear();
        EXPECT_NE(call(ping_call(token), who).body.find("\"error\":null"), std::string::npos);
        const std::vector<std::string> whole = sink.messages();
        EXPECT_EQ(count_of(whole, "without the token"), 0u) << who;
        for (const char* part :
             {"In here...", "Received remote RPC call: {\"method\":\"ping\"", "[t] in API call at",
              "verified token", "Returning response to remote RPC call ping:"})
            EXPECT_EQ(count_of(whole, part), 1u) << who << ": " << part;
    }
    sink.clear();
    for (std::size_t i = 0; i < refused / 2; ++i)
        EXPECT_NE(call(wrong, stranger).body.find("Invalid token"), std::string::npos);
    EXPECT_EQ(sink.messages(), std::vector<std::string>{});

    // The interval ends: one line counts them all.
    now += policy.interval;
    strangers->flush();
    const std::vector<std::string> summary = sink.messages();
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_NE(summary[0].find("44 more calls without the token from 127.0.1.5 in the last 10 s (41 "
                              "refused, 1 failed connection, 2 other requests)"),
              std::string::npos)
        << summary[0];

    // In a new interval the address, remembered, is only counted: the log's growth is the
    // summary's line.
    sink.clear();
    for (int i = 0; i < 10; ++i)
        call(wrong, stranger);
    EXPECT_EQ(sink.messages(), std::vector<std::string>{});
    now += policy.interval;
    strangers->flush();
    EXPECT_LT(bytes_of(sink.messages()), 200u);
    EXPECT_EQ(count_of(sink.messages(), "10 more calls without the token from 127.0.1.5"), 1u);
}

// Many strangers with a few refusals each: past the interval's budget of lines in full, they
// are counted too.
TEST_F(StrangerLines, ManyStrangersTogetherGetABoundedNumberOfLinesInFull) {
    Sink_capture sink;
    const Stranger_log::Policy policy;
    const std::size_t addresses = policy.in_full + 6;
    for (std::size_t i = 0; i < addresses; ++i)
        call(ping_call("not-the-token"), "127.0.2." + std::to_string(i + 1));
    EXPECT_EQ(count_of(sink.messages(), "without the token ("), policy.in_full);
    EXPECT_EQ(count_of(sink.messages(), "token check error"), policy.in_full);
    now += policy.interval;
    strangers->flush();
    EXPECT_EQ(count_of(sink.messages(), "more call without the token from 127.0.2."), 6u);
}

// A host that holds no token (one that left its cluster keeps listening): a stranger's calls
// are refused as the core would refuse them, its first in full and later ones counted; a
// member's still reaches the core, which writes all its lines.
TEST_F(StrangerLines, WithNoTokenStoredAStrangersCallsAreCountedToo) {
    h.db->record.token.reset();
    Sink_capture sink;
    const Stranger_log::Policy policy;
    const std::string ping = ping_call("some-token");
    for (std::size_t i = 0; i < policy.per_address + 20; ++i)
        EXPECT_NE(call(ping, stranger).body.find("Not_found_in_db"), std::string::npos);
    const std::vector<std::string> lines = sink.messages();
    EXPECT_EQ(count_of(lines, "token check error (no token stored)"), policy.per_address);
    EXPECT_EQ(count_of(lines, "From 127.0.1.5 without the token ("), policy.per_address);
    EXPECT_EQ(count_of(lines, "Got RPC exception"), 0u); // the core never saw them
    sink.clear();
    const std::string answer = call(ping, member).body;
    EXPECT_NE(answer.find("Not_found_in_db"), std::string::npos) << answer;
    EXPECT_EQ(count_of(sink.messages(), "db: not found 'token'"), 1u);
    EXPECT_EQ(count_of(sink.messages(), "In here..."), 1u);
    sink.clear();
    now += policy.interval;
    strangers->flush();
    EXPECT_EQ(count_of(sink.messages(), "20 more calls without the token from 127.0.1.5"), 1u);
}

} // namespace
