// Taking hosts out of a lab cluster: leave (and joining again), disable, the clean shutdown of a
// host's shutdown path, and the host-to-host "eject" that carries them out. Every case checks
// the stores, the engines and the diagnostics of every host, not only the caller's answer.
#include <boost/asio/co_spawn.hpp>

#include "interfaces/remote_api.hpp"
#include "lab/tests/lab_fixture.hpp"
#include "service/tests/sink_capture.hpp"

namespace {

using namespace Lab_test;

class Leave : public Lab_fixture {
protected:
    template <class R>
    using Answer = std::shared_ptr<std::optional<Idl::result<R, error>>>;

    // A local call on host i started in the background.
    template <class R, class... A, class... B>
    Answer<R> later(int i, const Idl::Method<R, error, A...>& m, const B&... args) {
        auto out = std::make_shared<std::optional<Idl::result<R, error>>>();
        Rpc_async::GenClient c;
        c.implement(Idl::Interface{});
        asio::co_spawn(*io, c.call(rpcs.at(i - 1), m, args...),
                       [out](std::exception_ptr e, Idl::result<R, error> r) {
                           if (!e)
                               out->emplace(std::move(r));
                       });
        return out;
    }
    // Runs the loop until `done` holds, for at most `limit` of real time.
    bool run_until(const std::function<bool()>& done,
                   std::chrono::steady_clock::duration limit = std::chrono::seconds(20)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        io->restart();
        while (!done() && std::chrono::steady_clock::now() < end)
            io->run_one_for(std::chrono::milliseconds(50));
        return done();
    }
    template <class R>
    Idl::result<R, error> finish(const Answer<R>& a) {
        if (!run_until([&] { return a->has_value(); }))
            throw std::logic_error("the operation never answered");
        return **a;
    }
    // Lets the work the answer left behind (a coordinator's reload) end.
    void settle() { run(lab->sleep(0.2)); }

    void power_off(int i) {
        nodes.at(i - 1)->is_booted = false;
        run(lab->poweroff(name(i)));
    }
    void power_on(int i) {
        nodes.at(i - 1)->is_booted = true;
        lab->poweron({name(i)});
    }
    diagnostics diag(int i) {
        auto r = local(i, local_api().diagnostics, std::string("diagnostics"));
        EXPECT_TRUE(r.ok());
        return r.value();
    }

    // A running member at `version` enabling `enabled`, with nothing saved from a change.
    void expect_member(int i, int64_t version, std::vector<nodeid> enabled) {
        SCOPED_TRACE(name(i));
        const auto& r = db(i)->record;
        ASSERT_TRUE(r.cluster_config);
        EXPECT_EQ(r.cluster_config->config_version, version);
        EXPECT_EQ(enabled_ids(i), enabled);
        EXPECT_FALSE(r.old_cluster_config);
        EXPECT_FALSE(r.old_all_members);
        const diagnostics d = diag(i);
        EXPECT_TRUE(d.is_running);
        EXPECT_TRUE(d.is_quorate);
        EXPECT_TRUE(d.is_enabled);
        EXPECT_TRUE(d.config_valid);
        ASSERT_TRUE(d.live_cluster_config);
        EXPECT_EQ(d.live_cluster_config->config_version, version);
    }
    // A host that left: no cluster keys, its own address kept, not running.
    void expect_gone(int i) {
        SCOPED_TRACE(name(i));
        const auto& r = db(i)->record;
        EXPECT_FALSE(r.cluster_config);
        EXPECT_FALSE(r.all_members);
        EXPECT_FALSE(r.token);
        EXPECT_FALSE(r.old_cluster_config);
        EXPECT_FALSE(r.old_all_members);
        EXPECT_EQ(r.local_member, addr(i));
        const diagnostics d = diag(i);
        EXPECT_FALSE(d.saved_cluster_config);
        EXPECT_FALSE(d.all_members);
        EXPECT_FALSE(d.node_id);
        EXPECT_FALSE(d.is_running);
        EXPECT_FALSE(d.is_enabled);
    }
    // A disabled host: still a known member with its token, no longer enabled, not running.
    void expect_disabled(int i, size_t known) {
        SCOPED_TRACE(name(i));
        const auto& r = db(i)->record;
        ASSERT_TRUE(r.cluster_config);
        EXPECT_TRUE(r.cluster_config->enabled_members.empty());
        ASSERT_TRUE(r.all_members);
        EXPECT_EQ(r.all_members->size(), known);
        EXPECT_TRUE(r.token);
        EXPECT_FALSE(r.old_cluster_config);
        const diagnostics d = diag(i);
        EXPECT_FALSE(d.is_running);
        EXPECT_FALSE(d.is_enabled);
        EXPECT_TRUE(d.node_id);
    }
    std::string form_three() {
        make(3);
        const std::string token = create();
        EXPECT_TRUE(join(2, token, {1}).ok());
        EXPECT_TRUE(join(3, token, {1, 2}).ok());
        return token;
    }
    static int count(Sink_capture& sink, const std::string& text) {
        int n = 0;
        for (const auto& m : sink.messages())
            n += m.find(text) != std::string::npos;
        return n;
    }
};

TEST_F(Leave, ALeftHostCanJoinAgainUnderANewId) {
    make(4);
    const std::string token = create();
    ASSERT_TRUE(join(2, token, {1}).ok());
    ASSERT_TRUE(join(3, token, {1, 2}).ok());

    auto r = local(2, local_api().leave, std::string("leave"));
    ASSERT_TRUE(r.ok()) << error_message(r.error());
    settle();
    expect_gone(2);
    for (int i : {1, 3}) {
        expect_member(i, 4, {3, 1});
        EXPECT_EQ(db(i)->record.all_members->size(), 2u);
    }

    // The freed id 2 goes to the next newcomer; the host that left comes back as a newcomer.
    ASSERT_TRUE(join(4, token, {1}).ok());
    EXPECT_EQ(Db::get_nodeid_now(*db(1), addr(4)), 2);
    EXPECT_EQ(db(1)->record.cluster_config->config_version, 5);
    ASSERT_TRUE(join(2, token, {1}).ok());
    EXPECT_EQ(Db::get_nodeid_now(*db(1), addr(2)), 4);
    settle();
    for (int i = 1; i <= 4; ++i) {
        expect_member(i, 6, {4, 2, 3, 1});
        EXPECT_EQ(*db(i)->record.cluster_config, *db(1)->record.cluster_config);
        EXPECT_EQ(*db(i)->record.all_members, *db(1)->record.all_members);
    }
}

TEST_F(Leave, TheLastHostCannotLeaveAndAHostWithoutAClusterHasNothingToLeave) {
    make(2);
    create();
    const Db::db before = db(1)->record;
    auto r = local(1, local_api().leave, std::string("leave"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(error_message(r.error()), "The last node in the cluster cannot leave");
    EXPECT_EQ(db(1)->record, before);
    // Still in the lockspace: it can take the cluster lock for a newcomer.
    expect_member(1, 1, {1});

    Sink_capture sink;
    auto none = local(2, local_api().leave, std::string("leave"));
    EXPECT_TRUE(none.ok());
    EXPECT_EQ(count(sink, "rpc: cluster2 -> cluster"), 0)
        << "a host without a cluster called another host";
    EXPECT_EQ(count(sink, "leave: could not get cluster_config; assuming we're not in a cluster"),
              1);
    EXPECT_FALSE(db(2)->record.cluster_config);
}

TEST_F(Leave, TwoHostsLeavingAtOnceLeaveTheThirdAlone) {
    form_three();
    auto a = later(2, local_api().leave, std::string("leave"));
    auto b = later(3, local_api().leave, std::string("leave"));
    auto ra = finish(a);
    auto rb = finish(b);
    ASSERT_TRUE(ra.ok()) << error_message(ra.error());
    ASSERT_TRUE(rb.ok()) << error_message(rb.error());
    settle();
    expect_member(1, 5, {1});
    EXPECT_EQ(*db(1)->record.all_members, (std::vector<node>{{addr(1), 1}}));
    expect_gone(2);
    expect_gone(3);
}

TEST_F(Leave, ADisabledHostStaysKnownWithItsToken) {
    const std::string token = form_three();
    auto r = local(2, local_api().disable, std::string("disable"));
    ASSERT_TRUE(r.ok()) << error_message(r.error());
    settle();
    for (int i : {1, 3}) {
        expect_member(i, 4, {3, 1});
        EXPECT_EQ(db(i)->record.all_members->size(), 3u);
    }
    expect_disabled(2, 3);
    EXPECT_EQ(*db(2)->record.token, token);
    EXPECT_EQ(db(2)->record.cluster_config->config_version, 4);
}

TEST_F(Leave, CleanShutdownReturnsOnceTheStopReachesTheHost) {
    form_three();
    Sink_capture sink;
    auto r = local(2, local_api().disable, std::string("clean-shutdown"));
    ASSERT_TRUE(r.ok()) << error_message(r.error());
    // The answer came once the ejecting member's "stop" had reached this host.
    EXPECT_EQ(count(sink, "remote_stop: token good, stopping..."), 1);
    EXPECT_EQ(count(sink, "Failed to disable"), 0);
    settle();
    for (int i : {1, 3})
        expect_member(i, 4, {3, 1});
    expect_disabled(2, 3);
}

TEST_F(Leave, CleanShutdownRetriesUntilTheOtherMembersAreBack) {
    form_three();
    power_off(1);
    power_off(3);
    Sink_capture sink;
    auto p = later(2, local_api().disable, std::string("clean-shutdown"));
    // One attempt a second, each failing on both members.
    ASSERT_TRUE(run_until([&] { return count(sink, "Failed to disable (") >= 2; }));
    EXPECT_FALSE(p->has_value());
    EXPECT_EQ(db(1)->record.cluster_config->config_version, 3);
    power_on(1);
    power_on(3);
    auto r = finish(p);
    ASSERT_TRUE(r.ok()) << error_message(r.error());
    settle();
    for (int i : {1, 3})
        expect_member(i, 4, {3, 1});
    expect_disabled(2, 3);
}

TEST_F(Leave, CleanShutdownCutByItsTimeLimitNeverDisablesTheHostLater) {
    // The cluster forms under the ordinary limit; only host 2's clean shutdown runs under a short
    // one.
    form_three();
    power_off(1);
    power_off(3);
    Impl_corosync::Core& core = *lab->host(name(2)).core;
    const Impl_corosync::Core::Limits ordinary = core.limits();
    Impl_corosync::Core::Limits cut = ordinary;
    // A local call may take 1.5 s: the first attempt and one retry.
    cut.operation = std::chrono::milliseconds(300);
    core.set_limits(cut);
    Sink_capture sink;
    auto r = local(2, local_api().disable, std::string("clean-shutdown"));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(error_message(r.error()).find("Timed out after"), std::string::npos)
        << error_message(r.error());
    EXPECT_TRUE(run_until([&] { return count(sink, "stopped retrying the disable") == 1; },
                          std::chrono::seconds(3)));
    const int attempts = count(sink, "Failed to disable (");
    EXPECT_GE(attempts, 1);
    core.set_limits(ordinary);
    // The members come back; past the next retry time nothing asks them to eject host 2.
    power_on(1);
    power_on(3);
    run(lab->sleep(1200.0));
    EXPECT_EQ(count(sink, "Failed to disable ("), attempts);
    EXPECT_EQ(count(sink, "remote_eject: nodeid"), 0);
    for (int i = 1; i <= 3; ++i)
        expect_member(i, 3, {3, 2, 1});
}

// A member whose leave fails has left the lockspace: every cluster-locked call it gets answers
// "Cannot open lockspace". A disabled host retrying its rejoin meanwhile sees no member able to
// take it back; its mark of a declare-dead made with its engine stopped must not let it start a
// cluster of its own beside the one that still runs. The mark counts only in the cluster it was
// made in, until the host is back in a running cluster.
TEST_F(Leave, AFailedLeaveNeverStartsADisabledHostOnItsOwn) {
    struct Case {
        const char* what;
        bool earlier_cluster; // the mark was made in a cluster destroyed since
    };
    const std::vector<Case> cases{
        {"a mark made in an earlier cluster", true},
        {"a mark made in this cluster before the host rejoined it", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        io = std::make_unique<asio::io_context>();
        nodes.clear();
        make(3);
        const address nobody{"9.9.9.9"};
        auto declare_dead_on_1 = [&](const address& dead) {
            auto r = local(1, local_api().declare_dead, std::string("dd"), addresslist{dead});
            ASSERT_TRUE(r.ok()) << error_message(r.error());
            ASSERT_EQ(db(1)->record.local_declared_someone_dead, true);
        };
        if (c.earlier_cluster) {
            // Host 1, disabled and stopped, declares host 3 dead; then both forget that cluster.
            const std::string earlier = create();
            ASSERT_TRUE(join(3, earlier, {1}).ok());
            ASSERT_TRUE(local(1, local_api().disable, std::string("disable")).ok());
            settle();
            declare_dead_on_1(addr(3));
            for (int i : {1, 3})
                ASSERT_TRUE(local(i, local_api().destroy, std::string("destroy")).ok());
            EXPECT_FALSE(db(1)->record.local_declared_someone_dead.value_or(false));
        }
        // Host 2 has moved before the cluster that matters is founded, on host 3.
        const address moved = run(lab->change_ip(name(2)));
        auto created = local(3, local_api().create, std::string("create"),
                             Cluster_interface::init_config{addr(3), {}, {}, {}});
        ASSERT_TRUE(created.ok());
        const std::string token = created.value();
        ASSERT_TRUE(join(1, token, {3}).ok());
        ASSERT_TRUE(local(1, local_api().disable, std::string("disable")).ok());
        settle();
        if (!c.earlier_cluster) {
            // Marked while disabled and stopped (declaring a member it knows of, which only it
            // knows), then back through host 3, then disabled again.
            auto known = local(1, local_api().declare_changed_addrs, std::string("dca"),
                               addresslist{nobody});
            ASSERT_TRUE(known.ok()) << error_message(known.error());
            declare_dead_on_1(nobody);
            auto back = local(1, local_api().enable, std::string("enable"),
                              Cluster_interface::init_config{addr(1), {}, {}, {}});
            ASSERT_TRUE(back.ok()) << error_message(back.error());
            settle();
            EXPECT_FALSE(db(1)->record.local_declared_someone_dead.value_or(false));
            ASSERT_TRUE(local(1, local_api().disable, std::string("disable")).ok());
            settle();
        }
        expect_disabled(1, 2);

        // Host 2 joins at its new address through host 3, which cannot tell it to start: host 3
        // names host 2 at that address, host 2 holds the token and nothing else.
        const Db::db disabled_1 = db(1)->record;
        auto held = Fake_signaller::init(Fist::t::Distribute_state_before_pre_reload, name(3));
        lab->fistpoints().arm_fistpoint(held);
        auto joining =
            later(2, local_api().join, std::string("join"), token, moved, addresslist{addr(3)});
        run(Fake_signaller::wait_fistpoint_reached(held));
        nodes[1]->is_booted = false;
        Fake_signaller::signal_fistpoint_completed(held);
        ASSERT_FALSE(finish(joining).ok());
        nodes[1]->is_booted = true;
        settle();
        const cluster_config running_3 = *db(3)->record.cluster_config;
        ASSERT_EQ(enabled_ids(3), (std::vector<nodeid>{3, 1}));
        EXPECT_EQ(running_3.enabled_members.front().addr, moved);
        EXPECT_FALSE(db(2)->record.cluster_config);
        EXPECT_EQ(db(2)->record.token, token);

        // Host 1 starts up again and keeps asking host 3, whose changes fail on host 2.
        power_on(1);
        run(lab->sleep(20.0));
        EXPECT_FALSE(run(lab->engine().is_running(db(1))));

        // Host 3's leave fails: its only candidate cannot eject it. Host 3 runs on, out of the
        // lockspace; host 1 goes on asking it.
        auto left = local(3, local_api().leave, std::string("leave"));
        ASSERT_FALSE(left.ok());
        EXPECT_EQ(error_message(left.error()).rfind("Failure(\"leave: Remote.eject failed: ", 0),
                  0u)
            << error_message(left.error());
        run(lab->sleep(100.0));

        EXPECT_FALSE(run(lab->engine().is_running(db(1))));
        EXPECT_EQ(db(1)->record.cluster_config, disabled_1.cluster_config);
        EXPECT_EQ(db(1)->record.all_members, disabled_1.all_members);
        EXPECT_TRUE(run(lab->engine().is_running(db(3))));
        EXPECT_EQ(*db(3)->record.cluster_config, running_3);
    }
}

TEST_F(Leave, EjectRefusesWhatItCannotDo) {
    const std::string token = form_three();
    // Host 3 is disabled first: version 4, enabled [2,1], still known.
    ASSERT_TRUE(local(3, local_api().disable, std::string("disable")).ok());
    settle();
    struct Case {
        const char* what;
        bool remove;
        nodeid id;
        const char* refusal; // nullptr: done
        int64_t version;     // host 1's afterwards
        std::vector<nodeid> enabled;
        size_t known;
    };
    const std::vector<Case> cases{
        {"an unknown id", false, 7, "Node with id 7 is not known", 4, {2, 1}, 3},
        {"removing a node while another is disabled",
         true,
         2,
         "Node with id 2 cannot be removed because other nodes are disabled",
         4,
         {2, 1},
         3},
        // The node being removed does not count as disabled.
        {"removing the disabled node itself", true, 3, nullptr, 5, {2, 1}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sink_capture sink;
        Rpc_async::Transport t = [this](Rpc::call call) {
            return lab->engine().rpcfn(db(2), addr(1), std::move(call));
        };
        Rpc_async::GenClient client;
        client.implement(Idl::Interface{});
        auto r = run(client.call(t, Remote_interface::remote_api().eject, std::string("eject"),
                                 token, c.remove, c.id));
        if (c.refusal) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(error_message(r.error()), c.refusal);
            // Refused before anything: no version raised, nothing distributed.
            EXPECT_EQ(count(sink, "distribute_state: attempting"), 0);
        } else {
            ASSERT_TRUE(r.ok()) << error_message(r.error());
        }
        settle();
        EXPECT_EQ(db(1)->record.max_config_version, c.version);
        for (int i : {1, 2}) {
            expect_member(i, c.version, c.enabled);
            EXPECT_EQ(db(i)->record.all_members->size(), c.known);
        }
    }
}

} // namespace
