// The membership flows end to end: velkard-test as a process, driven over HTTP through its test
// API, each scenario checked through the summary and every host's diagnostics.
#include <algorithm>

#include "lab_fixture.hpp"

namespace E2e {
namespace {

using Cluster_interface::address;

bool booted_times(const state& s, long idx, long times) {
    const auto& d = host(s, idx).diagnostics;
    return d.num_times_booted == times && d.is_running && d.startup_finished;
}

// The node ids of a configuration's enabled members, in their stored order.
std::vector<long> enabled_order(const node_state& n) {
    std::vector<long> out;
    for (const auto& m : n.diagnostics.saved_cluster_config.value().enabled_members)
        out.push_back(m.id);
    return out;
}

// A host that was taken out of the enabled members and stopped, keeping the configuration of
// `version` without enabled members, and the member list.
Expected disabled(int64_t version, std::vector<long> members) {
    return {true, false, false, false, version, {}, std::move(members)};
}

// A host that left: nothing of the cluster is stored any more.
Expected left() { return outsider(); }

class E2eFlows : public Lab_test {};

TEST_F(E2eFlows, CreateThreeOfFourHosts) {
    const state s = form_three();
    expect_summary(s, {1, 2, 3}, {});
    expect_host(s, 4, outsider());
    EXPECT_FALSE(host(s, 4).diagnostics.node_id);
    // Every member runs the same configuration, naming the three hosts at their addresses.
    const auto& c = host(s, 1).diagnostics.live_cluster_config.value();
    std::vector<address> addrs;
    for (const auto& m : c.enabled_members)
        addrs.push_back(m.addr);
    std::sort(addrs.begin(), addrs.end());
    EXPECT_EQ(addrs, (std::vector<address>{{"0.0.0.1"}, {"0.0.0.2"}, {"0.0.0.3"}}));
    EXPECT_EQ(c.cluster_token_timeout_ms, 2000);
    EXPECT_EQ(c.cluster_token_coefficient_ms, 1000);
    for (long i = 1; i <= 3; ++i) {
        EXPECT_EQ(host(s, i).diagnostics.live_cluster_config, c) << "host " << i;
        EXPECT_EQ(host(s, i).node_addr,
                  std::optional<address>(address{"0.0.0." + std::to_string(i)}));
        EXPECT_EQ(host(s, i).diagnostics.num_times_booted, 1);
    }
    // The daemon answers in version 2 with the id 0, and the simulated hosts report an empty
    // daemon digest.
    const Answer a = daemon->run(sequence({}));
    EXPECT_EQ(Jsonrpc::to_string(Jsonrpc::get("id", a.json)), "0");
    EXPECT_EQ(Jsonrpc::to_string(Jsonrpc::get("jsonrpc", a.json)), "\"2.0\"");
    EXPECT_EQ(host(a.state(), 2).velkard_digest, std::optional<std::string>(""));
}

TEST_F(E2eFlows, DisableAndEnable) {
    form_three();
    state s = daemon->execute(on(2, Op::Disable{})).state();
    expect_summary(s, {1, 3}, {});
    expect_host(s, 1, member(4, {1, 3}, {1, 2, 3}));
    expect_host(s, 3, member(4, {1, 3}, {1, 2, 3}));
    expect_host(s, 2, disabled(4, {1, 2, 3}));
    EXPECT_EQ(host(s, 2).diagnostics.node_id, std::optional<int32_t>(2));

    s = daemon->execute(on(2, Op::Enable{})).state();
    expect_summary(s, {1, 2, 3}, {});
    for (long i = 1; i <= 3; ++i)
        expect_host(s, i, member(5, {1, 2, 3}, {1, 2, 3}));
    expect_host(s, 4, outsider());
}

TEST_F(E2eFlows, PowerLossFencesTheLastSurvivorAndTheClusterRecovers) {
    form_three();
    // One host lost: the other two keep quorum.
    state s = daemon->execute(on(3, Op::Poweroff{})).state();
    expect_summary(s, {1, 2}, {3});
    expect_host(s, 4, outsider());
    expect_host(s, 1, member(3, {1, 2, 3}, {1, 2, 3}));
    expect_host(s, 2, member(3, {1, 2, 3}, {1, 2, 3}));
    expect_host(s, 3, powered_off());

    // A second one lost: host 1 had quorum and lost it, so it is fenced (boots again) and waits
    // for quorum with its configuration.
    daemon->execute(on(2, Op::Poweroff{})).state();
    s = settle(*daemon, [](const state& x) { return booted_times(x, 1, 2); });
    expect_summary(s, {1}, {2, 3});
    expect_host(s, 4, outsider());
    expect_host(s, 1, {true, true, false, true, 3, {1, 2, 3}, std::vector<long>{1, 2, 3}});
    EXPECT_EQ(host(s, 1).diagnostics.num_times_booted, 2);

    // Power back: the two resume where they were, and all three have quorum again.
    daemon->run(Run::Poweron_multi{{2, 3}}).state();
    s = settle(*daemon, [](const state& x) {
        return host(x, 1).diagnostics.is_quorate && host(x, 2).diagnostics.is_quorate &&
               host(x, 3).diagnostics.is_quorate;
    });
    expect_summary(s, {1, 2, 3}, {});
    expect_host(s, 4, outsider());
    for (long i = 1; i <= 3; ++i) {
        expect_host(s, i, member(3, {1, 2, 3}, {1, 2, 3}));
        EXPECT_EQ(host(s, i).diagnostics.num_times_booted, 2) << "host " << i;
    }
}

TEST_F(E2eFlows, TwoHostTieBreakerUnderAPartition) {
    daemon->run(Run::Poweron_multi{{1, 2}}).state();
    state s = daemon->execute(init({1, 2})).state();
    expect_host(s, 1, member(2, {1, 2}, {1, 2}));
    expect_host(s, 2, member(2, {1, 2}, {1, 2}));

    // An equal split: the side holding the lowest node id keeps quorum; the other lost it after
    // having it, so it is fenced and waits.
    daemon->execute(on(1, Op::NetworkPartition{{{1}, {2}}})).state();
    s = settle(*daemon, [](const state& x) { return booted_times(x, 2, 2); });
    expect_summary(s, {1, 2}, {3, 4});
    expect_host(s, 3, powered_off());
    expect_host(s, 4, powered_off());
    expect_host(s, 1, member(2, {1, 2}, {1, 2}));
    expect_host(s, 2, {true, true, false, true, 2, {1, 2}, std::vector<long>{1, 2}});
    EXPECT_EQ(host(s, 1).diagnostics.num_times_booted, 1);

    // The network whole again: both have quorum.
    s = daemon->execute(on(1, Op::NetworkPartition{{{1, 2}}})).state();
    expect_host(s, 1, member(2, {1, 2}, {1, 2}));
    expect_host(s, 2, member(2, {1, 2}, {1, 2}));
}

// Host 2 disables itself while another member's disable gets in between, held at a
// fault-injection point: on host 2 before it asks a member to eject it, or on the member it asks
// before that member takes the cluster lock.
struct Race {
    const char* point;
    bool held_at_coordinator;
};

void PrintTo(const Race& r, std::ostream* os) {
    *os << r.point << (r.held_at_coordinator ? " on the coordinator" : " on the leaving host");
}

class RacingDisables : public Lab_test, public ::testing::WithParamInterface<Race> {};

TEST_P(RacingDisables, BothDisablesGoThroughOneAfterTheOther) {
    const state formed = form_three();
    // Host 2 asks the other enabled members in stored order: the first one ejects it.
    long coordinator = 0;
    for (long id : enabled_order(host(formed, 2)))
        if (id != 2 && coordinator == 0)
            coordinator = id;
    const long racer = 6 - 2 - coordinator;
    const long held = GetParam().held_at_coordinator ? coordinator : 2;

    const Answer armed =
        daemon->run(Run::FistPoint{held, GetParam().point, {on(racer, Op::Disable{})}});
    ASSERT_TRUE(armed.success) << armed.error;
    const state s = daemon->execute(on(2, Op::Disable{})).state();

    expect_summary(s, {coordinator}, {});
    expect_host(s, 4, outsider());
    expect_host(s, coordinator, member(5, {coordinator}, {1, 2, 3}));
    expect_host(s, racer, disabled(4, {1, 2, 3}));
    expect_host(s, 2, disabled(5, {1, 2, 3}));
}

INSTANTIATE_TEST_SUITE_P(E2e, RacingDisables,
                         ::testing::Values(Race{"Nominated_remote_eject_member", false},
                                           Race{"Before_remote_cluster_lock", true}),
                         [](const ::testing::TestParamInfo<Race>& i) {
                             return std::string(i.param.point);
                         });

TEST_F(E2eFlows, AddressChangeOfADisabledHost) {
    form_three();
    daemon->execute(on(2, Op::Disable{})).state();
    state s = daemon->execute(on(2, Op::ChangeIP{})).state();
    EXPECT_EQ(host(s, 2).node_addr, std::optional<address>(address{"1.0.0.2"}));

    // An enabled member may not be told of changed addresses.
    const Answer refused = daemon->run(Run::ExpectFail{on(1, Op::DeclareChangedIP{{2}})});
    ASSERT_TRUE(refused.success) << refused.error;
    EXPECT_NE(daemon->err().find("Tried to declare address change while enabled"),
              std::string::npos);

    // Enabled again at its new address: every member knows it there, and only there.
    s = daemon->execute(on(2, Op::Enable{})).state();
    expect_summary(s, {1, 2, 3}, {});
    expect_host(s, 4, outsider());
    for (long i = 1; i <= 3; ++i) {
        expect_host(s, i, member(5, {1, 2, 3}, {1, 2, 3}));
        SCOPED_TRACE("host " + std::to_string(i));
        const auto& d = host(s, i).diagnostics;
        for (const auto& list : {d.saved_cluster_config->enabled_members, *d.all_members})
            for (const auto& m : list)
                if (m.id == 2)
                    EXPECT_EQ(m.addr.ipv4, "1.0.0.2");
    }
}

TEST_F(E2eFlows, ADisabledHostFindsAMemberThatMovedOnlyOnceToldOfIt) {
    form_three();
    // Hosts 3 and 1 disabled; host 2, the last member, stops, moves and comes back alone.
    daemon
        ->run(sequence({on(3, Op::Disable{}), on(1, Op::Disable{}), on(2, Op::Disable{}),
                        on(2, Op::ChangeIP{}), on(2, Op::Enable{})}))
        .state();
    state s = daemon->run(sequence({})).state();
    expect_summary(s, {2}, {});
    expect_host(s, 4, outsider());
    expect_host(s, 2, member(5, {2}, {1, 2, 3}));
    EXPECT_EQ(host(s, 2).diagnostics.saved_cluster_config->enabled_members,
              (std::vector<Cluster_interface::node>{{{"1.0.0.2"}, 2}}));

    // Host 3 knows host 2 only at its old address, and host 1 is disabled: no way back.
    const Answer lost = daemon->run(Run::ExpectFail{on(3, Op::Enable{})});
    ASSERT_TRUE(lost.success) << lost.error;
    expect_host(lost.state(), 3, disabled(4, {1, 2, 3}));

    // Told of the new address, host 3 rejoins through host 2.
    daemon->execute(on(3, Op::DeclareChangedIP{{2}})).state();
    s = daemon->execute(on(3, Op::Enable{})).state();
    expect_summary(s, {2, 3}, {});
    expect_host(s, 4, outsider());
    expect_host(s, 2, member(6, {2, 3}, {1, 2, 3}));
    expect_host(s, 3, member(6, {2, 3}, {1, 2, 3}));
}

TEST_F(E2eFlows, DeclaringTheMajorityDead) {
    form_three();
    daemon->run(sequence({on(2, Op::Poweroff{}), on(3, Op::Poweroff{})})).state();
    state s = settle(*daemon, [](const state& x) { return booted_times(x, 1, 2); });
    ASSERT_FALSE(host(s, 1).diagnostics.is_quorate);

    // The survivor goes on alone, with quorum.
    s = daemon->execute(on(1, Op::DeclareDead{0, {2, 3}})).state();
    expect_summary(s, {1}, {2, 3});
    expect_host(s, 4, outsider());
    expect_host(s, 1, member(4, {1}, {1}));

    // The dead come back with their older configuration: their engines see the newer one and
    // stop, so the survivor's cluster is not split.
    daemon->run(Run::Poweron_multi{{2, 3}}).state();
    s = daemon->run(sequence({})).state();
    expect_host(s, 1, member(4, {1}, {1}));
    for (long i : {2, 3}) {
        expect_host(s, i, {true, false, false, true, 3, {1, 2, 3}, std::vector<long>{1, 2, 3}});
    }
}

TEST_F(E2eFlows, LeavesDownToTheLastMemberWhichIsRefused) {
    form_three();
    state s = daemon->execute(on(3, Op::Remove{0})).state();
    expect_summary(s, {1, 2}, {});
    expect_host(s, 4, outsider());
    expect_host(s, 1, member(4, {1, 2}, {1, 2}));
    expect_host(s, 2, member(4, {1, 2}, {1, 2}));
    expect_host(s, 3, left());

    s = daemon->execute(on(2, Op::Remove{0})).state();
    expect_summary(s, {1}, {});
    expect_host(s, 4, outsider());
    expect_host(s, 1, member(5, {1}, {1}));
    expect_host(s, 2, left());

    const Answer refused = daemon->execute(on(1, Op::Remove{0}));
    ASSERT_FALSE(refused.success);
    EXPECT_NE(refused.error.find("RPC call failed: "), std::string::npos) << refused.error;
    EXPECT_NE(refused.error.find("The last node in the cluster cannot leave"), std::string::npos)
        << refused.error;
    s = daemon->run(sequence({})).state();
    expect_summary(s, {1}, {});
    expect_host(s, 4, outsider());
    expect_host(s, 1, member(5, {1}, {1}));
}

} // namespace
} // namespace E2e
