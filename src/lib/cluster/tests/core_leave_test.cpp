// Leave, disable and clean shutdown on one core over a scripted engine: what each asks of the
// engine and of the other members, what it leaves in the store, and how a clean shutdown ends
// (a missing store key, its local time limit).
#include <gtest/gtest.h>

#include "cluster/impl_corosync_errors.hpp"
#include "cluster/tests/core_fixture.hpp"
#include "host/https_client.hpp"
#include "host/tests/stub_peer.hpp"
#include "host/tests/test_cert.hpp"
#include "host/utils.hpp"
#include "service/tests/sink_capture.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace Cluster_test;
using namespace std::chrono_literals;
using Cluster_interface::internal_error;

const std::string tok = "tok";

node member(int i) { return node{address{"10.0.0." + std::to_string(i)}, i}; }

// Host 2 of a cluster whose known members are 1 to 3.
void seed(Host& h, std::optional<std::vector<int>> enabled, bool running) {
    if (enabled) {
        std::vector<node> e;
        for (int i : *enabled)
            e.push_back(member(i));
        h.db->record.cluster_config = config_of("c", e, 3);
        h.db->record.max_config_version = 3;
    }
    h.db->record.all_members = std::vector<node>{member(3), member(2), member(1)};
    h.db->record.local_member = address{"10.0.0.2"};
    h.db->record.token = tok;
    h.engine.running = running;
}

// A member that answers "eject" with `answer` (nothing: success).
Rpc_async::Dispatch answering(std::optional<error> answer) {
    return [answer](Rpc::call) -> awaitable<Rpc::response> {
        if (answer)
            co_return Rpc::failure(Impl_corosync::rpc_of_error(*answer));
        co_return Rpc::success(Rpc::Value());
    };
}

std::vector<std::string> rpc_calls(const Host& h) {
    std::vector<std::string> out;
    for (const auto& c : h.engine.calls)
        if (c.rfind("rpcfn(", 0) == 0)
            out.push_back(c.substr(6, c.size() - 7));
    return out;
}

TEST(CoreLeave, LeaveAndDisableOnOneHost) {
    const error lockspace = internal_error("Cannot open lockspace");
    struct Case {
        std::string what;
        std::string method; // "leave" or "disable"
        std::string dbg;
        std::optional<std::vector<int>> enabled; // nothing: no configuration stored
        bool running;
        std::map<std::string, std::optional<error>> answers; // by member; absent: refused
        std::optional<std::string> failure;                  // the answer's text
        std::vector<std::string> asked;
        int lockspace_left; // stop_cluster_lock calls
        int stops;
        bool forgotten; // the cluster keys are gone
    };
    // How a failed eject reads: the failure's printed form, the error list quoted inside it.
    const std::string refused = R"([\"Unix_error\",\"connect(): Connection refused\"])";
    auto eject_failed = [](const std::string& errors) {
        return "Failure(\"leave: Remote.eject failed: [" + errors + "]\")";
    };
    const std::vector<Case> cases{
        {"leave without a cluster", "leave", "dbg", {}, true, {}, {}, {}, 0, 0, false},
        {"leave of the last node",
         "leave",
         "dbg",
         std::vector<int>{2},
         true,
         {},
         "The last node in the cluster cannot leave",
         {},
         0,
         0,
         false},
        {"leave: first candidate cannot lock, second ejects",
         "leave",
         "dbg",
         std::vector<int>{3, 2, 1},
         true,
         {{"10.0.0.3", lockspace}, {"10.0.0.1", {}}},
         {},
         {"10.0.0.3 eject", "10.0.0.1 eject"},
         1,
         0,
         true},
        // Named in the configuration, but its join never completed: another member may eject.
        {"leave: first candidate is no member, second ejects",
         "leave",
         "dbg",
         std::vector<int>{3, 2, 1},
         true,
         {{"10.0.0.3", Impl_corosync::not_a_member()}, {"10.0.0.1", {}}},
         {},
         {"10.0.0.3 eject", "10.0.0.1 eject"},
         1,
         0,
         true},
        {"leave: no candidate is a member that can lock",
         "leave",
         "dbg",
         std::vector<int>{3, 2, 1},
         true,
         {{"10.0.0.3", Impl_corosync::not_a_member()}, {"10.0.0.1", lockspace}},
         eject_failed(R"([\"InternalError\",\"Cannot open lockspace\"],)"
                      R"([\"InternalError\",\"Not a member of this cluster\"])"),
         {"10.0.0.3 eject", "10.0.0.1 eject"},
         1,
         0,
         false},
        {"leave: every candidate refuses the connection",
         "leave",
         "dbg",
         std::vector<int>{3, 2, 1},
         true,
         {},
         eject_failed(refused + "," + refused),
         {"10.0.0.3 eject", "10.0.0.1 eject"},
         1,
         0,
         false},
        {"disable with the engine stopped",
         "disable",
         "dbg",
         std::vector<int>{3, 2, 1},
         false,
         {},
         {},
         {},
         0,
         1,
         false},
        {"disable of the last node",
         "disable",
         "dbg",
         std::vector<int>{2},
         true,
         {},
         {},
         {},
         0,
         1,
         false},
        {"disable ejected by the first candidate",
         "disable",
         "dbg",
         std::vector<int>{1, 2},
         true,
         {{"10.0.0.1", {}}},
         {},
         {"10.0.0.1 eject"},
         1,
         0,
         false},
        {"disable whose eject is refused outright",
         "disable",
         "dbg",
         std::vector<int>{1, 2, 3},
         true,
         {{"10.0.0.1", internal_error("Invalid token")}, {"10.0.0.3", {}}},
         eject_failed(R"([\"InternalError\",\"Invalid token\"])"),
         {"10.0.0.1 eject"},
         1,
         0,
         false},
        {"a dbg that only resembles the clean shutdown's is an ordinary disable",
         "disable",
         "Clean-Shutdown",
         std::vector<int>{1, 2},
         true,
         {},
         eject_failed(refused),
         {"10.0.0.1 eject"},
         1,
         0,
         false},
        {"disable without a cluster",
         "disable",
         "dbg",
         {},
         true,
         {},
         "Tavo_cluster.Db.Not_found_in_db(\"cluster_config\")",
         {},
         0,
         0,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        asio::io_context io;
        Host h{io, "10.0.0.2"};
        seed(h, c.enabled, c.running);
        h.db->record.local_declared_someone_dead = true;
        for (const auto& [ip, answer] : c.answers)
            h.engine.routes[ip] = answering(answer);
        const Db::db before = h.db->record;
        auto r = c.method == "leave" ? call(io, h.local_transport(), lapi().leave, c.dbg)
                                     : call(io, h.local_transport(), lapi().disable, c.dbg);
        if (c.failure) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(msg(r.error()), *c.failure);
        } else {
            EXPECT_TRUE(r.ok()) << msg(r.error());
        }
        EXPECT_EQ(rpc_calls(h), c.asked);
        EXPECT_EQ(h.engine.count("stop_cluster_lock"), c.lockspace_left);
        EXPECT_EQ(h.engine.count("stop"), c.stops);
        const Db::db& after = h.db->record;
        if (c.forgotten) {
            EXPECT_FALSE(after.cluster_config);
            EXPECT_FALSE(after.all_members);
            EXPECT_FALSE(after.token);
            EXPECT_EQ(after.local_member, before.local_member);
            EXPECT_EQ(after.max_config_version, before.max_config_version);
            // A declare-dead made in the cluster left behind speaks for no later one.
            EXPECT_FALSE(after.local_declared_someone_dead);
        } else {
            // Leave and disable change no key themselves: the ejecting member does.
            EXPECT_EQ(after.cluster_config, before.cluster_config);
            EXPECT_EQ(after.all_members, before.all_members);
            EXPECT_EQ(after.token, before.token);
            EXPECT_EQ(after.local_declared_someone_dead, true);
        }
        EXPECT_FALSE(h.core.local_mutex().locked());
    }
}

// A clean shutdown whose disable cannot work: only a missing configuration means "no cluster";
// anything else missing stops the engine here and is reported, never a quiet success.
TEST(CoreLeave, CleanShutdownWithoutWhatADisableNeeds) {
    struct Case {
        std::string what;
        bool config;
        std::function<void(Db::db&)> remove;
        std::optional<std::string> failure;
    };
    const std::string cannot = "Failure(\"clean shutdown: cannot disable this host (";
    const std::vector<Case> cases{
        {"no configuration: nothing to do", false, [](Db::db&) {}, {}},
        {"no token", true, [](Db::db& d) { d.token.reset(); },
         cannot + R"(Tavo_cluster.Db.Not_found_in_db(\"token\")))"},
        {"no local member", true, [](Db::db& d) { d.local_member.reset(); },
         cannot + R"(Tavo_cluster.Db.Not_found_in_db(\"local_member\")))"},
        {"no member list", true, [](Db::db& d) { d.all_members.reset(); },
         cannot + R"(Tavo_cluster.Db.Not_found_in_db(\"all_members\")))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        asio::io_context io;
        Host h{io, "10.0.0.2"};
        seed(h, c.config ? std::optional<std::vector<int>>({1, 2}) : std::nullopt, true);
        c.remove(h.db->record);
        h.engine.routes["10.0.0.1"] = answering({});
        Sink_capture sink;
        auto r = call(io, h.local_transport(), lapi().disable, std::string("clean-shutdown"));
        if (c.failure) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(msg(r.error()).rfind(*c.failure, 0), 0u) << msg(r.error());
            EXPECT_EQ(h.engine.count("stop"), 1);
            EXPECT_FALSE(h.engine.running);
            int errors = 0;
            for (const auto& s : sink.sent())
                errors += (s.priority & LOG_PRIMASK) == LOG_ERR &&
                          s.message.find("clean shutdown: a cluster configuration is stored but") !=
                              std::string::npos;
            EXPECT_EQ(errors, 1);
        } else {
            EXPECT_TRUE(r.ok()) << msg(r.error());
            EXPECT_EQ(h.engine.count("stop"), 0);
        }
        EXPECT_TRUE(rpc_calls(h).empty());
        io.restart();
        io.run();
        EXPECT_FALSE(h.core.local_mutex().locked());
    }
}

// On the last enabled member the clean shutdown stops the engine itself. That stop wakes the
// request, which ends the loop running it: the stop must still finish, and the answer wait for it.
TEST(CoreLeave, CleanShutdownOnTheLastNodeFinishesItsOwnStop) {
    asio::io_context io;
    Host h{io, "10.0.0.2"};
    seed(h, std::vector<int>{2}, true);
    async::OneShot<void> gate;
    h.engine.gates["stop"] = gate;
    auto answer = std::make_shared<std::optional<Idl::result<unit, error>>>();
    Rpc_async::GenClient c;
    c.implement(Idl::Interface{});
    asio::co_spawn(io, c.call(h.local_transport(), lapi().disable, std::string("clean-shutdown")),
                   [answer](std::exception_ptr e, Idl::result<unit, error> r) {
                       if (!e)
                           answer->emplace(std::move(r));
                   });
    io.restart();
    io.poll();
    EXPECT_EQ(h.engine.count("stop"), 1);
    EXPECT_FALSE(answer->has_value()) << "answered before the engine stopped";
    gate.resolver().resolve();
    io.restart();
    io.run();
    ASSERT_TRUE(answer->has_value());
    EXPECT_TRUE(answer->value().ok());
    EXPECT_FALSE(h.engine.running);
    EXPECT_EQ(h.engine.count("set_cluster_config"), 1); // the stop's wipe ran too
    EXPECT_TRUE(rpc_calls(h).empty());
    // The configuration still enables this host, for a later enable to resume.
    EXPECT_EQ(h.db->record.cluster_config->enabled_members, std::vector<node>{member(2)});
}

// Cut by the local time limit while the other member refuses: the retry loop is stopped with the
// request, says so, and leaves nothing behind on the loop.
TEST(CoreLeave, CleanShutdownStopsRetryingAtItsTimeLimit) {
    asio::io_context io;
    // A local call may take five times this: 0.5 s, within the 1 s pause after the first attempt.
    Host h{io, "10.0.0.2", std::chrono::milliseconds(100)};
    seed(h, std::vector<int>{1, 2}, true);
    Sink_capture sink;
    auto r = call(io, h.local_transport(), lapi().disable, std::string("clean-shutdown"));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(msg(r.error()).find("Timed out"), std::string::npos) << msg(r.error());
    // Whatever of the request still unwinds ends on its own; nothing keeps the loop busy.
    io.restart();
    io.run_for(std::chrono::seconds(3));
    EXPECT_TRUE(io.stopped()) << "work was left on the loop";
    EXPECT_EQ(rpc_calls(h), std::vector<std::string>{"10.0.0.1 eject"});
    int retries = 0, stopped = 0;
    for (const auto& m : sink.messages()) {
        retries += m.find("Failed to disable (") != std::string::npos;
        stopped += m.find("clean shutdown: the request ended before the stop began; stopped "
                          "retrying the disable") != std::string::npos;
    }
    EXPECT_EQ(retries, 1);
    EXPECT_EQ(stopped, 1);
    EXPECT_FALSE(h.core.local_mutex().locked());
    EXPECT_TRUE(h.engine.running);
}

// A first candidate that fails after the connection is made, over the real HTTPS client: the
// leave goes on to the next candidate; when that one fails too, the answer names both errors.
TEST(CoreLeave, MidCallFailureOfACandidateAsksTheNext) {
    cluster_test::TempDir dir;
    const std::string pem = dir / "peer.pem";
    cluster_test::spit(pem, cluster_test::self_signed_pem());
    using Kind = cluster_test::Stub_peer::Kind;
    struct Case {
        std::string what;
        Kind first;
        Kind second;
        std::string first_error; // after "<step>(127.0.0.2:<port>): "
        bool ok;
    };
    const std::vector<Case> cases{
        {"reset in the middle of the answer", Kind::reset, Kind::answer, "", true},
        {"closed after the request, no answer", Kind::close, Kind::answer, "", true},
        {"not speaking TLS", Kind::not_tls, Kind::answer, "", true},
        {"both reset", Kind::reset, Kind::reset, "read(127.0.0.2:%p): Connection reset by peer",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        asio::io_context io;
        Host h{io, "10.0.0.2"};
        seed(h, std::vector<int>{3, 2, 1}, true);
        auto first = cluster_test::Stub_peer::start(io, "127.0.0.2", 0, pem, c.first);
        auto second = cluster_test::Stub_peer::start(io, "127.0.0.3", 0, pem, c.second);
        auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
        Utils::configure_tls(tls->native_handle());
        // Member 3 is reached at the first peer, member 1 at the second.
        h.engine.routes["10.0.0.3"] = Https_client::transport(
            tls, Https_client::endpoint_of_address("127.0.0.2", first->port()), 30s);
        h.engine.routes["10.0.0.1"] = Https_client::transport(
            tls, Https_client::endpoint_of_address("127.0.0.3", second->port()), 30s);
        auto r = call(io, h.local_transport(), lapi().leave, std::string("dbg"));
        EXPECT_EQ(rpc_calls(h), (std::vector<std::string>{"10.0.0.3 eject", "10.0.0.1 eject"}));
        EXPECT_EQ(second->requests, 1);
        if (c.ok) {
            EXPECT_TRUE(r.ok()) << msg(r.error());
        } else {
            ASSERT_FALSE(r.ok());
            std::string named = c.first_error;
            named.replace(named.find("%p"), 2, std::to_string(first->port()));
            EXPECT_NE(msg(r.error()).find(R"([\"Unix_error\",\")" + named), std::string::npos)
                << msg(r.error());
        }
        first->stop();
        second->stop();
    }
}

} // namespace
