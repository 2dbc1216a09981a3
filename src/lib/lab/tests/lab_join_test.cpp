// Forming clusters in the lab: create and joins end to end, node ids, and a distribution that
// goes wrong at each of its fault points.
#include <boost/asio/co_spawn.hpp>

#include "async/all.hpp"
#include "interfaces/remote_api.hpp"
#include "lab/tests/lab_fixture.hpp"
#include "service/tests/sink_capture.hpp"

namespace {

using namespace Lab_test;

// Adds background operations to the lab fixture. later() spawns a call on the loop and returns a
// Pending slot; a test can hold the coordinator at an armed fault point, change the lab, release
// it, and collect the answer with finish().
class Formation : public Lab_fixture {
protected:
    // An operation started in the background; finish() runs the loop until it has answered.
    template <class R>
    struct Pending {
        // The slot is shared, so the completion handler and every copy of the Pending see the same
        // answer.
        std::shared_ptr<std::optional<Idl::result<R, error>>> out =
            std::make_shared<std::optional<Idl::result<R, error>>>();
    };
    template <class R>
    Pending<R> later(asio::awaitable<Idl::result<R, error>> call) {
        Pending<R> p;
        // The slot is filled only when the call ends without an exception; a call that throws
        // leaves it empty, and finish() then reports that it never answered.
        asio::co_spawn(*io, std::move(call), [out = p.out](std::exception_ptr e, auto r) {
            if (!e)
                out->emplace(std::move(r));
        });
        return p;
    }
    // The same local join as the fixture's join(), but left running in the background.
    Pending<unit> join_later(int i, const std::string& token, std::vector<int> existing) {
        addresslist via;
        for (int e : existing)
            via.push_back(addr(e));
        Rpc_async::GenClient c;
        c.implement(Idl::Interface{});
        return later(
            c.call(rpcs.at(i - 1), local_api().join, std::string("join"), token, addr(i), via));
    }
    // What a local join on host i does before it asks host `via`, then the host-to-host "join"
    // itself, whose answer carries the coordinator's failure.
    Pending<cluster_config_and_all_members> remote_join_later(int i, const std::string& token,
                                                              int via) {
        // The newcomer's store and server are set up as its local join would set them. The remote
        // join is then sent from host i's store to host via's address, so the answer carries the
        // coordinator's own error.
        Db::set(*db(i), Db::Fields::local_member, addr(i));
        Db::set(*db(i), Db::Fields::token, token);
        run(lab->host(name(i)).core->server_control().start(addr(i)));
        Rpc_async::Transport t = [this, i, via](Rpc::call call) {
            return lab->engine().rpcfn(db(i), addr(via), std::move(call));
        };
        Rpc_async::GenClient c;
        c.implement(Idl::Interface{});
        return later(
            c.call(t, Remote_interface::remote_api().join, std::string("join"), token, addr(i)));
    }
    template <class R>
    Idl::result<R, error> finish(const Pending<R>& p) {
        // The loop may have stopped after an earlier run, so it is restarted. Handlers then run
        // one at a time until the answer lands; if run_one returns 0 first, no work is left that
        // could answer.
        io->restart();
        while (!*p.out && io->run_one() > 0) {
        }
        if (!*p.out)
            throw std::logic_error("the operation never answered");
        return **p.out;
    }
    // Arms `point` for host `host` in the lab's fault points. The returned signal is used to wait
    // for the point and to release it.
    Fake_signaller::signal_ptr arm(int host, Fist::t point) {
        auto s = Fake_signaller::init(point, name(host));
        lab->fistpoints().arm_fistpoint(s);
        return s;
    }
    // Checks a settled member: the stored version, the enabled ids in stored order, no saved old
    // configuration, and an engine that is running and quorate.
    void expect_member_state(int i, int64_t version, std::vector<nodeid> enabled) {
        SCOPED_TRACE(name(i));
        const auto& r = db(i)->record;
        ASSERT_TRUE(r.cluster_config);
        EXPECT_EQ(r.cluster_config->config_version, version);
        EXPECT_EQ(enabled_ids(i), enabled);
        EXPECT_FALSE(r.old_cluster_config);
        EXPECT_TRUE(run(lab->engine().is_running(db(i))));
        EXPECT_TRUE(run(lab->engine().is_quorate(db(i))));
    }
};

// create sets version 1 and each join raises it by one, so every host ends at 3. Enabled ids are
// stored newest first: {3, 2, 1}.
TEST_F(Formation, CreateAndTwoJoinsGiveOneConfigurationEverywhere) {
    make(3);
    Sink_capture sink;
    const std::string token = create();
    ASSERT_TRUE(join(2, token, {1}).ok());
    ASSERT_TRUE(join(3, token, {1, 2}).ok());
    // The routing lines show every call, with the token filtered out.
    int routed = 0;
    // Every captured line must leave out the token. Routing lines from host 1 are counted to show
    // that calls were logged at all.
    for (const auto& m : sink.messages()) {
        EXPECT_EQ(m.find(token), std::string::npos) << m;
        routed += m.find("* IPv4(0.0.0.1) -> ") != std::string::npos;
    }
    EXPECT_GT(routed, 0);
    for (int i = 1; i <= 3; ++i) {
        expect_member_state(i, 3, {3, 2, 1});
        EXPECT_EQ(*db(i)->record.cluster_config, *db(1)->record.cluster_config);
        EXPECT_EQ(*db(i)->record.all_members, *db(1)->record.all_members);
        EXPECT_EQ(*db(i)->record.token, token);
    }
}

TEST_F(Formation, AJoinTakesTheFirstFreeId) {
    make(2);
    const std::string token = create();
    // Ids 2 and 4 are taken by members that are not enabled.
    auto members = *db(1)->record.all_members;
    members.push_back({address{"9.0.0.2"}, 2});
    members.push_back({address{"9.0.0.4"}, 4});
    Db::set(*db(1), Db::Fields::all_members, members);
    // Ids 1, 2 and 4 are in use, so the newcomer gets 3, the lowest free id.
    ASSERT_TRUE(join(2, token, {1}).ok());
    EXPECT_EQ(enabled_ids(1), (std::vector<nodeid>{3, 1}));
    EXPECT_EQ(Db::get_nodeid_now(*db(2), addr(2)), 3);
}

TEST_F(Formation, ConcurrentJoinsAreSerialisedByTheClusterLock) {
    make(3);
    const std::string token = create();
    // Both joins are started before either is driven, so they run against the same coordinator at
    // the same time.
    auto a = join_later(2, token, {1});
    auto b = join_later(3, token, {1});
    ASSERT_TRUE(finish(a).ok());
    ASSERT_TRUE(finish(b).ok());
    // Two distributions, one after the other: versions 2 and 3, ids 2 and 3.
    const nodeid id2 = Db::get_nodeid_now(*db(1), addr(2));
    const nodeid id3 = Db::get_nodeid_now(*db(1), addr(3));
    EXPECT_NE(id2, id3);
    // A maximum version of 3 is create's 1 plus one per join, so each join ran its own
    // distribution.
    EXPECT_EQ(db(1)->record.max_config_version, 3);
    for (int i = 1; i <= 3; ++i) {
        SCOPED_TRACE(name(i));
        EXPECT_EQ(db(i)->record.cluster_config->config_version, 3);
        EXPECT_EQ(enabled_ids(i).size(), 3u);
    }
}

TEST_F(Formation, InvalidateFailingIsRolledBack) {
    make(3);
    const std::string token = create();
    ASSERT_TRUE(join(2, token, {1}).ok());
    // Host 1 coordinates and is held before it sends the new configuration.
    auto held = arm(1, Fist::t::Distribute_state_before_new_config);
    // The host-to-host join is used so that the error checked is the coordinator's.
    auto p = remote_join_later(3, token, 1);
    run(Fake_signaller::wait_fistpoint_reached(held));
    // Host 2 no longer answers at its address: its invalidate fails.
    const address at2 = addr(2);
    Db::set(*db(2), Db::Fields::local_member, address{"7.0.0.2"});
    auto abort = arm(1, Fist::t::Distribute_state_before_abort);
    Fake_signaller::signal_fistpoint_completed(held);
    run(Fake_signaller::wait_fistpoint_reached(abort));
    // Host 2's address is restored while the abort point is held, so the rollback can reach host
    // 2.
    Db::set(*db(2), Db::Fields::local_member, at2);
    Fake_signaller::signal_fistpoint_completed(abort);
    auto r = finish(p);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(error_message(r.error()).find("invalidate failed (leaving cluster consistent)"),
              std::string::npos)
        << error_message(r.error());
    // Both members back on version 2, nothing saved.
    expect_member_state(1, 2, {2, 1});
    expect_member_state(2, 2, {2, 1});
}

TEST_F(Formation, ANewcomerHookFailingAfterThePointOfNoReturnIsUnclean) {
    make(3);
    const std::string token = create();
    ASSERT_TRUE(join(2, token, {1}).ok());
    auto held = arm(1, Fist::t::Distribute_state_before_pre_reload);
    auto p = remote_join_later(3, token, 1);
    run(Fake_signaller::wait_fistpoint_reached(held));
    // is_booted is the driver's view of host 3, which the fixture set to true.
    nodes[2]->is_booted = false; // the newcomer can no longer be told to start
    Fake_signaller::signal_fistpoint_completed(held);
    auto r = finish(p);
    ASSERT_FALSE(r.ok());
    // The whole error text is compared, including its FailureUnclean wrapper.
    EXPECT_EQ(error_message(r.error()), "Tavo_cluster.Impl_corosync.FailureUnclean(\"post_reload_f "
                                        "failed (leaving cluster invalid)\")");
    // The change is committed on the members.
    expect_member_state(1, 3, {3, 2, 1});
    expect_member_state(2, 3, {3, 2, 1});
    EXPECT_FALSE(run(lab->engine().is_running(db(3))));
}

TEST_F(Formation, TheCoordinatorPoweredOffBetweenPhases) {
    make(3);
    const std::string token = create();
    ASSERT_TRUE(join(2, token, {1}).ok());
    auto held = arm(1, Fist::t::Distribute_state_before_validate);
    auto p = remote_join_later(3, token, 1);
    run(Fake_signaller::wait_fistpoint_reached(held));
    // Host 1 is powered off in both the driver's view and the lab, while held before validate.
    nodes[0]->is_booted = false;
    run(lab->poweroff("cluster1"));
    // The capture starts only after the power-off, so only lines from the rest of the distribution
    // are seen.
    Sink_capture sink;
    Fake_signaller::signal_fistpoint_completed(held);
    auto r = finish(p);
    // No reload without the engine: the members whose live configuration is stale are named.
    const auto lines = sink.messages();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& m) {
        return m.find("the live configuration of [IPv4(0.0.0.3), IPv4(0.0.0.2), IPv4(0.0.0.1)] "
                      "was not reloaded") != std::string::npos;
    }));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(error_message(r.error()).find("post_reload_f failed (leaving cluster invalid)"),
              std::string::npos)
        << error_message(r.error());
    // Host 2 took the new configuration but never heard validate: it keeps its old one saved.
    EXPECT_EQ(db(2)->record.cluster_config->config_version, 3);
    ASSERT_TRUE(db(2)->record.old_cluster_config);
    EXPECT_EQ(db(2)->record.old_cluster_config->config_version, 2);
    EXPECT_FALSE(run(lab->engine().is_running(db(3))));
}

TEST_F(Formation, AHeldReloadPointDoesNotHoldTheJoinUp) {
    make(2);
    const std::string token = create();
    // This point is armed and never released.
    auto held = arm(1, Fist::t::Distribute_state_before_reload);
    // Never released: the bound of the pre-reload section lets the join go on.
    ASSERT_TRUE(join(2, token, {1}).ok());
    // The join still finishes, both hosts reach version 2, and the point is marked as reached.
    EXPECT_TRUE(held->reached);
    expect_member_state(1, 2, {2, 1});
    expect_member_state(2, 2, {2, 1});
}

} // namespace

namespace {

using namespace Lab_test;

// Sends the host-to-host rejoin from host `from`'s store, always to host 1's address, so host 1
// decides.
class Rejoin : public Lab_fixture {
public:
    Idl::result<cluster_config_and_all_members, error> rejoin(int from, const std::string& token,
                                                              nodeid id, address at) {
        Rpc_async::Transport t = [this, from](Rpc::call call) {
            return lab->engine().rpcfn(db(from), addr(1), std::move(call));
        };
        Rpc_async::GenClient c;
        c.implement(Idl::Interface{});
        return run(
            c.call(t, Remote_interface::remote_api().rejoin, std::string("rejoin"), token, id, at));
    }
};

// Each case rebuilds a two-host cluster at version 2 with enabled ids {2, 1}. A known, enabled id
// gets the current pair without a version change; id 7 is refused; a disabled id 2 is enabled
// again at version 3.
TEST_F(Rejoin, DecidesOnTheIdAsTheCoordinatorKnowsIt) {
    struct Case {
        const char* what;
        bool disable_2; // host 1 no longer lists host 2 as enabled
        nodeid id;
        bool moved;        // host 2 asks from a new address
        const char* error; // nullptr: answered with the pair
        int64_t version;   // host 1's version afterwards
        std::vector<nodeid> enabled;
    };
    const std::vector<Case> cases{
        {"enabled id: the current pair, nothing else", false, 2, false, nullptr, 2, {2, 1}},
        {"unknown id", true, 7, false, "Node not known by cluster", 2, {1}},
        {"disabled id comes back", true, 2, false, nullptr, 3, {2, 1}},
        {"disabled id comes back at a new address", true, 2, true, nullptr, 3, {2, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // As in the routing test, teardown and a fresh loop and node list are needed because
        // make() builds on *io and appends to nodes.
        TearDown();
        io = std::make_unique<asio::io_context>();
        nodes.clear();
        make(2);
        const std::string token = create();
        ASSERT_TRUE(join(2, token, {1}).ok());
        if (c.disable_2) {
            auto config = *db(1)->record.cluster_config;
            // Enabled ids are stored newest first, so keeping only the last one leaves id 1 and
            // disables host 2 on host 1.
            config.enabled_members = {config.enabled_members.back()};
            Db::set(*db(1), Db::Fields::cluster_config, config);
            run(lab->poweroff("cluster2"));
        }
        address at = addr(2);
        if (c.moved) {
            // The host answers at its new address from now on.
            at = run(lab->change_ip("cluster2"));
            Db::set(*db(2), Db::Fields::local_member, at);
            run(lab->host("cluster2").core->server_control().stop_current());
            run(lab->host("cluster2").core->server_control().start(at));
        }
        auto r = rejoin(2, token, c.id, at);
        if (c.error) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(error_message(r.error()), c.error);
        } else {
            ASSERT_TRUE(r.ok()) << error_message(r.error());
            // The first element of the answer is host 1's configuration as it stands after the
            // rejoin.
            EXPECT_EQ(r.value().first, *db(1)->record.cluster_config);
        }
        EXPECT_EQ(db(1)->record.cluster_config->config_version, c.version);
        EXPECT_EQ(enabled_ids(1), c.enabled);
        if (c.moved) {
            // The moved node's entry is replaced, the new one first.
            const auto& members = *db(1)->record.all_members;
            EXPECT_EQ(members.front(), (node{at, 2}));
            EXPECT_EQ(members.size(), 2u);
            EXPECT_EQ(db(2)->record.cluster_config->enabled_members.front(), (node{at, 2}));
        }
    }
}

} // namespace
