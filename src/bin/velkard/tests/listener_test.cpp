// velkard's host-to-host listener against hostile peers, as a process on a temporary host (the
// listener on 127.0.0.1 from a prepared store, the recording systemctl reporting the engine
// running, a descriptor limit of 700): idle connections beyond the connection limit, a body over
// the size limit, and the costliest body within it. Each check that a legitimate call is answered
// "within" a bound is a liveness check; the bound is generous for a loaded machine.

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "daemon_process.hpp"
#include "listener_client.hpp"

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

class VelkardListener : public ::testing::Test {
protected:
    void SetUp() override {
        write_listening_store(h.db, token);
        h.knob("corosync.active");
        h.nofile = 700;
        h.start_broker();
        port = free_port();
        h.start({"--remote_port", std::to_string(port)});
        ASSERT_TRUE(eventually([&] { return https_post(port, ping_call(token)).status == 200; }))
            << h.err();
    }
    void TearDown() override {
        h.daemon->signal(SIGTERM);
        EXPECT_EQ(h.daemon->wait(), 0);
    }
    Host h;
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

TEST_F(VelkardListener, TheCostliestBodyWithinTheLimitGetsAShortErrorWhileOthersAreServed) {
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
    EXPECT_LT(answer.body.size(), 1024u) << answer.body.substr(0, 200);
    EXPECT_NE(answer.body.find("Expected string, got '[I(0);I(0);"), std::string::npos)
        << answer.body.substr(0, 200);
    EXPECT_NE(answer.body.find("...'"), std::string::npos) << answer.body.substr(0, 400);
}

} // namespace
} // namespace velkard_test
