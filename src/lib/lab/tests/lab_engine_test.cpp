// The simulated engine keeps the contract the core relies on, and the router refuses what the
// network would.
#include <cerrno>

#include "cluster/tests/engine_contract.hpp"
#include "interfaces/remote_api.hpp"
#include "lab/backend.hpp"
#include "lab/tests/lab_fixture.hpp"
#include "stdext/unixext.hpp"

namespace {

using namespace Lab_test;

struct Simulated_fixture : Cluster_test::Engine_fixture {
    Simulated_fixture() {
        // These are the same limits that Lab_fixture::make uses by default.
        lab = std::make_unique<Fake::Lab>(io_.get_executor(),
                                          Impl_corosync::Core::Limits{std::chrono::seconds(80)});
        // start is driven to completion on io_ before the host's store is read below.
        Cluster_test::run_on(io_, lab->start({"cluster1"}));
        // Inside the lockspace, alone: the cluster lock is granted without quorum.
        Corosync_fake_types::local_config s = Corosync_fake::Engine::get_fake_state(*db());
        s.in_dlm_lockspace = true;
        Db::set(*db(), Db::Fields::fake_state, s);
        // A member of its own cluster, so that its reload reaches itself.
        Db::set(*db(), Db::Fields::local_member, self());
        // A membership of one: this host's own address with node id 1.
        Db::set(*db(), Db::Fields::all_members, std::vector<Cluster_interface::node>{{self(), 1}});
    }
    // Shutdown runs while io_ can still drive it; only then is the lab released.
    ~Simulated_fixture() override {
        Cluster_test::run_on(io_, lab->shutdown());
        lab.reset();
    }
    Engine& engine() override { return lab->engine(); }
    Db::handle db() override { return lab->host("cluster1").db; }
    Cluster_interface::address self() override { return {"0.0.0.1"}; }
    // No host of this one-host lab has 0.0.0.99.
    Cluster_interface::address unreachable() override { return {"0.0.0.99"}; }
    boost::asio::io_context& io() override { return io_; }

    boost::asio::io_context io_;
    std::unique_ptr<Fake::Lab> lab;
};

using Cluster_test::EngineContract;
// Registers the contract suite under the prefix Simulated. Its single factory builds a fresh
// fixture for each test.
INSTANTIATE_TEST_SUITE_P(Simulated, EngineContract,
                         testing::Values(Cluster_test::Engine_factory{
                             [] { return std::make_unique<Simulated_fixture>(); }}));

// ---- routing
// --------------------------------------------------------------------------------------

class Routing : public Lab_fixture {};

// Each case builds a new two-host cluster with host 2 joined through host 1, applies one
// disturbance, then pings host 2's remote API from host `from` at the dialled address. A ping
// either succeeds or throws a Unix_error from call "rpc" carrying the expected errno.
TEST_F(Routing, RefusesWhatTheNetworkWould) {
    struct Case {
        const char* what;
        std::function<void(Routing&)> disturb;
        int from;
        std::string dialled; // empty: the destination's (host 2's) address
        int expected;        // 0: answered
    };
    const std::vector<Case> cases{
        {"reachable", [](Routing&) {}, 1, "", 0},
        {"wrong address",
         [](Routing& t) { Db::set(*t.db(2), Db::Fields::local_member, address{"7.0.0.2"}); }, 1, "",
         EHOSTUNREACH},
        // Its route and its store keep the old address until its core learns of the move.
        {"destination moved away from the dialled address",
         [](Routing& t) { t.run(t.lab->change_ip("cluster2")); }, 1, "", EHOSTUNREACH},
        {"destination powered off", [](Routing& t) { t.nodes[1]->is_booted = false; }, 1, "",
         ECONNREFUSED},
        {"other partition",
         [](Routing& t) {
             // cluster1 and cluster2 end up in separate partitions.
             t.run(t.lab->split_network({{"cluster1"}, {"cluster2"}}));
         },
         1, "", ECONNREFUSED},
        {"source powered off", [](Routing& t) { t.nodes[0]->is_booted = false; }, 1, "",
         ECONNREFUSED},
        {"no route at that address", [](Routing&) {}, 1, "0.0.0.9", ECONNREFUSED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // TearDown shuts down the previous case's lab and drops its loop. make() builds on *io and
        // appends to nodes, so both must be fresh; otherwise nodes[1] would still be the previous
        // case's host 2.
        TearDown();
        io = std::make_unique<asio::io_context>();
        nodes.clear();
        make(2);
        const std::string token = create();
        ASSERT_TRUE(join(2, token, {1}).ok());
        c.disturb(*this);
        const address dialled = c.dialled.empty() ? address{"0.0.0.2"} : address{c.dialled};
        Rpc_async::GenClient client;
        client.implement(Idl::Interface{});
        // Each call goes through the engine from host `from`'s store to the dialled address, so it
        // meets the same routing checks as any host-to-host call.
        Rpc_async::Transport t = [this, from = c.from, dialled](Rpc::call call) {
            return lab->engine().rpcfn(db(from), dialled, std::move(call));
        };
        try {
            auto r =
                run(client.call(t, Remote_interface::remote_api().ping, std::string("dbg"), token));
            // Reaching here means nothing was thrown, so only a case expecting 0 passes.
            EXPECT_EQ(c.expected, 0);
            EXPECT_TRUE(r.ok());
        } catch (const Unixext::Unix_error& e) {
            EXPECT_EQ(e.code(), c.expected) << e.what();
            EXPECT_EQ(e.call(), "rpc");
        }
    }
}

// A host whose live configuration is older than one it sees stops its engine with force, and
// says so as any forced stop does.
TEST_F(Routing, AQuorumCheckOnATooOldConfigurationStopsWithForce) {
    make(2);
    ASSERT_TRUE(join(2, create(), {1}).ok());
    // host 2's fake state is read, changed and written back whole, as in the fixture above.
    Corosync_fake_types::local_config s = Corosync_fake::Engine::get_fake_state(*db(2));
    ASSERT_TRUE(s.live_config);
    // Lowering host 2's live config_version by one is the only change made; the quorum check that
    // follows reports it as too low.
    s.live_config->config_version -= 1;
    Db::set(*db(2), Db::Fields::fake_state, s);

    // The earlier stdout setting is saved and restored after the capture, so later tests see it
    // unchanged.
    const bool was_on = Debug::get_stdout();
    Debug::set_stdout(true);
    testing::internal::CaptureStdout();
    // The quorum check itself triggers the forced stop.
    const bool quorate = run(lab->engine().is_quorate(db(2)));
    const std::string out = testing::internal::GetCapturedStdout();
    Debug::set_stdout(was_on);

    EXPECT_FALSE(quorate);
    const auto too_low = out.find("cluster2: config_version too low");
    const auto stopped = out.find("cluster2: Called stop with force=true. Now not running");
    EXPECT_NE(too_low, std::string::npos) << out;
    EXPECT_NE(stopped, std::string::npos) << out;
    // The version complaint must appear before the stop line.
    EXPECT_LT(too_low, stopped) << out;
    const auto after = Corosync_fake::Engine::get_fake_state(*db(2));
    // After the forced stop the host is not running and has also left the lockspace.
    EXPECT_EQ(after.state, Corosync_fake_types::corosync_state::Not_running);
    EXPECT_FALSE(after.in_dlm_lockspace);
}

} // namespace

namespace {

// The in-process back end: one local call function per name, in order, each reaching the host
// of that name; the signaller stops that host at an armed point.
TEST(FakeBackend, StartPairsFunctionsWithNamesAndSignallerHoldsTheHost) {
    // This test builds the back end directly, without the fixture, on its own io_context.
    boost::asio::io_context io;
    auto backend = std::make_unique<Fake::Backend>(io.get_executor());
    Lab::Backend& b = *backend;
    // The call functions come back in the order of the names: rpcs[0] reaches cluster2, even
    // though it was listed first and numbered second.
    auto rpcs = Cluster_test::run_on(io, b.start({"cluster2", "cluster1"}));
    ASSERT_EQ(rpcs.size(), 2u);
    Rpc_async::GenClient c;
    c.implement(Idl::Interface{});
    auto d = Cluster_test::run_on(io, c.call(rpcs[0], local_api().diagnostics, std::string("d")));
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(Cluster_test::run_on(io, b.ip_of_host("cluster2")), address{"0.0.0.2"});

    auto s = b.signaller("cluster1");
    // The order is: create the signal for the point, prepare the wait, then arm it. Checks that
    // reach the point stop there until the signal is completed.
    auto held = s.init(Fist::t::Before_stop);
    Cluster_test::run_on(io, s.prepare_wait_fistpoint_reached(held));
    s.arm_fistpoint(held);
    Db::handle db1 = backend->lab().host("cluster1").db;
    bool passed = false;
    // The completion handler sets passed whether the check ended normally or with an exception.
    boost::asio::co_spawn(io, backend->lab().engine().check_fistpoint(db1, Fist::t::Before_stop),
                          [&](std::exception_ptr) { passed = true; });
    // Once the point is reached the check is parked there, so passed is still false.
    Cluster_test::run_on(io, s.wait_fistpoint_reached(held));
    EXPECT_FALSE(passed);
    s.signal_fistpoint_completed(held);
    // restart is needed because an io_context that has run out of work stays stopped; poll then
    // runs the resumed check without blocking.
    io.restart();
    io.poll();
    EXPECT_TRUE(passed);
    Cluster_test::run_on(io, backend->lab().shutdown());
}

} // namespace
