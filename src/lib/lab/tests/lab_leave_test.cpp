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
