// velkard's host-to-host listener against hostile peers, as a process on a temporary host (the
// listener on 127.0.0.1 from a prepared store, the recording systemctl reporting the engine
// running, a descriptor limit of 700, a stand-in system logger): idle connections beyond the
// connection limit, a body over the size limit, and the costliest body within it; then peers
// without the token that hold what they can for long (pipelined requests never read, requests
// that end the exchange on sockets kept open, a connection flood from one address, costly bodies
// at once, bodies dense with values sent over and over on kept-alive connections, bodies announced
// by a head and then sent a few bytes a second or not at all, large values for the log, a stuck
// system logger) while a legitimate peer pings with the token. Each check that a legitimate call is
// answered "within" a bound is a liveness check; the bound is generous for a loaded machine. Memory
// is checked only where it comes back to idle (the bench keeps the figures), and not under the
// address sanitizer, which changes memory throughout.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "attack_peers.hpp"
#include "daemon_process.hpp"
#include "listener_client.hpp"
#include "standin_logger.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELKARD_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VELKARD_TEST_ASAN 1
#endif
#ifdef VELKARD_TEST_ASAN
constexpr bool sanitized = true;
// The sanitizer keeps freed memory in quarantine and adds its own: resident memory says nothing
// of the daemon's.
constexpr bool check_memory = false;
// The sanitized daemon, built without optimisation, takes fifty to a hundred times as long for
// each request (11 ms against 0.1-0.2 ms for a wrong-token ping), and a legitimate call waits for a
// round over every attacker's connection at each step of its exchange: a flood of requests that
// must each be answered comes from a sixteenth of the connections there.
constexpr int flood_scale = 16;
// Each new connection costs it about ten times what it costs the daemon as shipped (a TLS
// handshake for the peers that end the exchange, an accept and a session for the flood): a quarter
// of the peers and of the flood's rate there (the table of the peers that end the exchange is then
// not full, and the check is of liveness beside the churn alone).
constexpr int churn_scale = 4;
#else
constexpr bool sanitized = false;
constexpr bool check_memory = true;
constexpr int flood_scale = 1;
constexpr int churn_scale = 1;
#endif

namespace velkard_test {
namespace {

using namespace std::chrono_literals;

constexpr int connection_limit = 512; // the host-to-host listener's
constexpr std::size_t body_limit = 1024 * 1024;
// A legitimate ping behind 200 idle connections in the backlog took 0.19 s here, 0.74 s with the
// machine six times oversubscribed and 2.1 s under the sanitizers on two busy cores; without room
// kept for it, it waited out the connection's 10 s. The bench keeps the figures; this bound only
// tells the two apart.
constexpr double answer_within_s = 5.0;
// The costliest body is read on a worker thread: the event loop goes on answering the others
// meanwhile (the slowest took 0.08 s here and under the sanitizers; a 1 MiB body read on the loop
// held it for up to 1.5 s).
constexpr double answer_beside_costliest_s = 2.0;

// Under an attack, a legitimate call is answered within this. Against today's attacks the
// listener that holds makes them wait 0.1-2.6 s (up to 1.4 s under the sanitizers on two busy
// cores, but 6.5-8.5 s with sixteen sanitized tests at once on eight cores, and 6.2 s without
// the sanitizers with sixteen tests and two busy loops on two cores); the one that gives way
// makes them wait 30 s and more, resets them, or never answers. The bound sits between the two
// whatever the build or the machine's load.
constexpr double answer_under_attack_s = 15.0;
constexpr auto call_limit = 25s;
constexpr auto ping_interval = 250ms;

class VelkardListener : public ::testing::Test {
protected:
    void SetUp() override {
        logger.emplace(h.root + "/log.sock", log_mode);
        h.log_socket = logger->path();
        port = start_listening(h, token);
        ASSERT_NE(port, 0) << h.err();
    }
    void TearDown() override {
        logger->close(); // a daemon stuck on a stuck logger is let go
        h.daemon->signal(SIGTERM);
        EXPECT_EQ(h.daemon->wait(), 0) << h.err();
    }
    // The legitimate peer: pings with the token every interval until stopped.
    Pinger pinger() const {
        return Pinger(
            [port = port, call = ping_call(token)] { return https_post(port, call, call_limit); },
            ping_interval);
    }
    // Checks that every call of a legitimate peer was answered in time, and says how it went.
    static void expect_served(const Ping_record& r, const char* who) {
        std::printf("%s: %d calls, %d failed, slowest %.3f s%s%s\n", who, r.sent, r.failed,
                    r.slowest, r.failed ? "; first failure: " : "", r.first_failure.c_str());
        EXPECT_GT(r.sent, 0) << who;
        EXPECT_EQ(r.failed, 0) << who << ": " << r.first_failure;
        EXPECT_LT(r.slowest, answer_under_attack_s) << who;
    }
    Standin_logger::Mode log_mode = Standin_logger::Mode::read;
    Host h;
    std::optional<Standin_logger> logger;
    const std::string token = "listener-token";
    int port = 0;
};

TEST_F(VelkardListener, IdleConnectionsBeyondTheLimitLeaveRoomForPeersAndCommands) {
    Idle_connections idle(port, connection_limit + 200);
    ASSERT_EQ(idle.connected(), connection_limit + 200);
    // The daemon takes in what it will take.
    pid_t pid = h.daemon->pid();
    eventually([&] { return open_descriptors(pid) >= connection_limit; }, 10s);

    Answer ping = https_post(port, ping_call(token), 10s);
    EXPECT_EQ(ping.status, 200) << ping.error;
    EXPECT_NE(ping.body.find(R"("error":null)"), std::string::npos) << ping.body;
    EXPECT_LT(ping.seconds, answer_within_s);
    std::printf("ping while %d idle connections are held: %.3f s\n", idle.connected(),
                ping.seconds);

    // The daemon can still run its commands: the engine is reported running.
    std::string diagnostics =
        queue_call(h.socket, R"({"method":"diagnostics","params":[{"dbg":"t"}],"id":1})");
    EXPECT_NE(diagnostics.find(R"("is_running":true)"), std::string::npos) << diagnostics;
    EXPECT_LT(open_descriptors(pid), 700 - 64);
}

TEST_F(VelkardListener, ABodyOverTheLimitIsRefusedFromItsHead) {
    // The head alone: an answer proves the body was not waited for.
    Answer over = https_exchange(port, post_head(body_limit + 1), 10s);
    EXPECT_EQ(over.status, 413) << over.error;
    EXPECT_LT(over.seconds, 5.0);
    Answer ping = https_post(port, ping_call(token), 10s);
    EXPECT_EQ(ping.status, 200) << ping.error;
}

TEST_F(VelkardListener, TheCostliestBodyWithinTheLimitGetsTheTokensRefusalWhileOthersAreServed) {
    const std::string worst = worst_ping(body_limit);
    ASSERT_EQ(worst.size(), body_limit);
    std::atomic<bool> done{false};
    Answer answer;
    std::thread sender([&] {
        answer = https_post(port, worst, 60s);
        done = true;
    });
    double slowest = 0;
    int pings = 0;
    while (!done || pings == 0) {
        Answer ping = https_post(port, ping_call(token), 60s);
        ++pings;
        EXPECT_EQ(ping.status, 200) << ping.error;
        slowest = std::max(slowest, ping.seconds);
    }
    sender.join();
    std::printf("costliest body answered in %.3f s; %d pings meanwhile, slowest %.3f s\n",
                answer.seconds, pings, slowest);
    EXPECT_LT(slowest, answer_beside_costliest_s);
    EXPECT_EQ(answer.status, 200) << answer.error;
    // Its token, an array in a string's place, is refused as any wrong token is.
    EXPECT_EQ(answer.body, R"({"result":null,"error":["InternalError","Invalid token"],"id":0})")
        << answer.body.substr(0, 200);
}

// Requests without the token written all at once on as many connections as the listener takes,
// their answers never read (the peers' receive buffers small): the connections are busy with
// answers no one reads.
TEST_F(VelkardListener, PipelinedWrongTokenPingsNeverReadLeavePeersServed) {
    Swarm attack(port);
    attack.receive_buffer = 4096;
    attack.pipelined_pings(connection_limit / flood_scale, 400);
    auto peer = pinger();
    attack.start();
    std::this_thread::sleep_for(10s);
    expect_served(peer.stop(), "pings");
    std::printf("attackers: %ld connected, %ld wrote their pings, %ld failed\n",
                attack.connected.load(), attack.written.load(), attack.failed.load());
}

// Requests that end the exchange (405 with "Connection: close", and a method not answered) on
// sockets the peers keep open, connecting again every 4.5 s: each connection then waits on a
// close from its peer that does not come. The legitimate peer's flights take 10 ms, as over a
// loaded network.
TEST_F(VelkardListener, PeersThatEndTheExchangeAndKeepTheSocketLeavePeersServed) {
    Swarm attack(port);
    constexpr int holders = 600 / churn_scale;
    attack.one_request_holders(holders, 4500ms);
    attack.start();
    eventually([&] { return attack.written >= std::min(holders, connection_limit); }, 5s);
    Pinger peer = slow_pinger(port, token, 10ms, call_limit, ping_interval);
    std::this_thread::sleep_for(10s);
    expect_served(peer.stop(), "pings");
    std::printf("attackers: %ld connections, %ld requests, %ld failures\n", attack.connected.load(),
                attack.written.load(), attack.failed.load());
}

// One address opens connections as fast as the listener lets them go; a peer from another
// address, on a slow link, needs 50 ms for each of its flights.
TEST_F(VelkardListener, AFloodFromOneAddressLeavesAnotherAddressSlowHandshakesServed) {
    Connection_flood flood(port, "127.0.0.2", 1000, 9000 / churn_scale);
    eventually([&] { return flood.opened() >= 1000; }, 3s);
    Pinger peer = slow_pinger(port, token, 50ms, call_limit, ping_interval);
    std::this_thread::sleep_for(8s);
    expect_served(peer.stop(), "slow pings");
    flood.stop();
    std::printf("flood: %ld connections opened, %ld closed by the listener\n", flood.opened(),
                flood.closed_by_listener());
}

// Costly bodies from as many peers as the listener takes, half of them gone right after
// sending: pings are answered meanwhile, and once the daemon has let every attacker's connection
// go, the memory comes back.
// A peer that closes its socket with its body still in the send queue has not left the daemon's
// view: the system goes on delivering the body, and its close comes after the last byte, which
// the daemon reads at its strangers' pace. On a busy machine that takes seconds (127 connections
// held 13 MB unread in the kernel and ended over 9 s, at 14 a second, with four busy loops on four
// cores), and RSS, held by those connections, falls only as they end: back to idle + 2 MB once
// the last has gone. So the memory's time is counted from there; the connections' own end is
// bounded by the body's time limit (60 s).
TEST_F(VelkardListener, CostlyBodiesAtOnceLeavePeersServedAndMemoryComesBack) {
    const pid_t pid = h.daemon->pid();
    std::this_thread::sleep_for(1s);
    const long idle_kb = status_kb(pid, "VmRSS:");
    const int idle_fds = open_descriptors(pid);
    reset_peak(pid);
    Swarm attack(port);
    attack.costly_bodies(connection_limit, worst_ping(body_limit));
    auto peer = pinger();
    attack.start();
    std::this_thread::sleep_for(8s);
    const int attacked_fds = open_descriptors(pid);
    attack.stop();
    std::printf("attackers: %ld connected, %ld bodies sent, %ld answered, %ld failed\n",
                attack.connected.load(), attack.written.load(), attack.answered.load(),
                attack.failed.load());
    const auto stopped = std::chrono::steady_clock::now();
    // The pinger's connection and the daemon's own come and go. Where memory is not checked (the
    // sanitized daemon reads the bodies left in the kernel for up to a minute), nor is this.
    const bool let_go =
        !check_memory || eventually([&] { return open_descriptors(pid) <= idle_fds + 8; }, 90s);
    const auto left = std::chrono::steady_clock::now();
    const double let_go_s = std::chrono::duration<double>(left - stopped).count();
    const bool back =
        check_memory &&
        eventually([&] { return status_kb(pid, "VmRSS:") <= idle_kb + 16 * 1024; }, 20s);
    const double back_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - left).count();
    expect_served(peer.stop(), "pings");
    std::printf("descriptors idle %d, %d under attack, %d %.1f s after the attackers stopped\n",
                idle_fds, attacked_fds, open_descriptors(pid), let_go_s);
    std::printf("RSS idle %ld kB, peak %ld kB, %ld kB %.1f s after the last connection ended\n",
                idle_kb, status_kb(pid, "VmHWM:"), status_kb(pid, "VmRSS:"), back_s);
    EXPECT_TRUE(let_go) << open_descriptors(pid) << " descriptors, idle " << idle_fds;
    if (check_memory)
        EXPECT_TRUE(back) << "RSS " << status_kb(pid, "VmRSS:") << " kB, idle " << idle_kb << " kB";
}

// Strangers' kept-alive connections send bodies dense with values (64 KiB, the token 32K ints)
// as fast as their answers come, from 16 connections of each address, at the lowest CPU
// priority. Each stranger's call waits for a read of the body of every connection ahead of it; a
// member's ping on a fresh connection waits for the read in progress. Its median time is checked
// against a quarter of the strangers' mean time (the connections over their answers a second):
// a listener that reads the bodies in the order the connections come makes every ping wait about
// a stranger's time (0.6 s against 0.66 s here), whatever the machine or the build.
// The pings start once the attack is in its steady state, every connection's first body answered
// or its connection lost. The attackers get there at the ordinary priority: at the lowest one, on
// a busy machine they get almost no CPU and lose most of their connections before a first answer
// (13 answers and 425 connections lost in a minute), so that no bound holds. Only then do they go
// to the lowest priority; if they starve there, their rate falls, and the check, relative to it,
// with it. The steady state comes at the daemon's pace, which puts back the reads of the addresses
// charged the most (about 20 s here, 30 to 55 s with busy loops and a build beside): its bound
// only tells a listener that serves every connection from one that does not.
TEST_F(VelkardListener, DenseBodiesOnKeptAliveConnectionsLeaveAMembersPingItsTurn) {
    const int connections = connection_limit / flood_scale;
    Swarm attack(port);
    attack.source_addresses = connections / 16;
    attack.kept_alive_senders(connections, {worst_ping(64 * 1024)});
    const auto started = std::chrono::steady_clock::now();
    attack.start();
    ASSERT_TRUE(eventually([&] { return attack.settled >= connections; }, 120s))
        << attack.settled << " of " << connections << " connections answered or lost; "
        << attack.answered << " answers, " << attack.failed << " connections lost";
    attack.lower_priority();
    ASSERT_TRUE(eventually([&] { return attack.lowered.load(); }, 60s));
    const long answered0 = attack.answered;
    const auto t0 = std::chrono::steady_clock::now();
    std::printf("attackers: every connection answered or lost in %.1f s (%ld answers)\n",
                std::chrono::duration<double>(t0 - started).count(), answered0);
    auto peer = pinger();
    std::this_thread::sleep_for(10s);
    const Ping_record r = peer.stop();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double rate = static_cast<double>(attack.answered - answered0) / s;
    attack.stop();
    const double strangers_s = connections / std::max(rate, 1e-3);
    std::printf("attackers: %d connections, %.0f answers a second (a call %.3f s), %ld lost; "
                "pings: median %.3f s\n",
                connections, rate, strangers_s, attack.failed.load(), r.median());
    expect_served(r, "pings");
    EXPECT_LT(r.median(), strangers_s / 4);
}

// Peers without the token that send the head of a POST and then little or nothing of its body,
// holding their connections for the body's whole time (and reconnecting once it runs out). None
// of them may keep a legitimate call, small as each is, from being read.
struct Held_bodies {
    int addresses;         // the attackers' source addresses (other than the legitimate peer's)
    int connections;       // peers, spread over the addresses in turn
    std::size_t announced; // each body's Content-Length
    int trickle;           // bytes of the body each peer sends a second (0: none)
};
// A few connections of one address, each body just under the size limit: with a read buffer
// each, they are 4 MiB, as much as all bodies together may hold.
constexpr Held_bodies near_limit_from_one_address{1, 4, body_limit - 16 * 1024, 0};
constexpr Held_bodies near_limit_trickled_from_one_address{1, 4, body_limit - 16 * 1024, 3};
// Hundreds of tiny bodies from many addresses, none over its address's share of connections.
constexpr Held_bodies tiny_bodies_from_many_addresses{20, 300, 64, 0};
// A few hundred KiB each from one connection of each of 128 addresses, a few bytes a second.
constexpr Held_bodies trickled_bodies_from_many_addresses{128, 128, 256 * 1024, 3};

class VelkardListenerHeldBodies : public VelkardListener {
protected:
    void expect_served_beside(const Held_bodies& shape) {
        Swarm attack(port);
        attack.source_addresses = shape.addresses;
        attack.announced_bodies(shape.connections, shape.announced, shape.trickle);
        attack.start();
        ASSERT_TRUE(
            eventually([&] { return attack.written >= shape.connections; }, sanitized ? 60s : 20s))
            << attack.written << " of " << shape.connections << " heads sent, " << attack.failed
            << " failures";
        Pinger peer = pinger();
        std::this_thread::sleep_for(10s);
        expect_served(peer.stop(), "pings");
        std::printf("attackers: %ld connections, %ld heads sent, %ld failures\n",
                    attack.connected.load(), attack.written.load(), attack.failed.load());
    }
};

TEST_F(VelkardListenerHeldBodies, BodiesJustUnderTheLimitFromOneAddressSendingNothing) {
    expect_served_beside(near_limit_from_one_address);
}

TEST_F(VelkardListenerHeldBodies, BodiesJustUnderTheLimitFromOneAddressTrickled) {
    expect_served_beside(near_limit_trickled_from_one_address);
}

TEST_F(VelkardListenerHeldBodies, HundredsOfTinyBodiesFromManyAddressesSendingNothing) {
    expect_served_beside(tiny_bodies_from_many_addresses);
}

TEST_F(VelkardListenerHeldBodies, BodiesTrickledFromManyAddresses) {
    expect_served_beside(trickled_bodies_from_many_addresses);
}

// Requests without the token whose debug tag is 200 kB: the log takes a short prefix of it.
TEST_F(VelkardListener, WrongTokenPingsWithALargeTagLogABoundedPrefix) {
    constexpr int requests = 16;
    constexpr long max_log_per_request = 8 * 1024;
    const std::string large = wrong_ping(std::string(200 * 1000, 'x'));
    auto peer = pinger();
    const long before = logger->bytes();
    int answered = 0;
    for (int i = 0; i < requests; ++i)
        answered += https_exchange(port, large, call_limit).status != 0;
    // The last lines may still be on their way.
    long seen = -1;
    eventually([&] { return std::exchange(seen, logger->bytes()) == seen; }, 5s);
    expect_served(peer.stop(), "pings");
    const long per_request = (logger->bytes() - before) / requests;
    std::printf("%d of %d answered; %ld log bytes per request\n", answered, requests, per_request);
    EXPECT_GT(logger->lines(), 0) << "the stand-in logger got nothing";
    EXPECT_LE(per_request, max_log_per_request);
}

class VelkardListenerStuckLogger : public VelkardListener {
protected:
    VelkardListenerStuckLogger() { log_mode = Standin_logger::Mode::stuck; }
};

// The system logger takes nothing more (its socket buffer full of large lines): pings and
// local commands are answered all the same.
TEST_F(VelkardListenerStuckLogger, PingsAndDiagnosticsAreAnswered) {
    std::thread attack([&] {
        for (int i = 0; i < 4; ++i)
            https_exchange(port, wrong_ping(std::string(200 * 1000, 'x')), 5s);
    });
    auto peer = pinger();
    Pinger local(
        [socket = h.socket] {
            return queue_call_within(
                socket, R"({"method":"diagnostics","params":[{"dbg":"t"}],"id":1})", call_limit);
        },
        ping_interval, R"("is_running":true)");
    std::this_thread::sleep_for(6s);
    expect_served(peer.stop(), "pings");
    expect_served(local.stop(), "diagnostics");
    attack.join();
}

} // namespace
} // namespace velkard_test
