// A change interrupted after its invalidate phase, recovered by the start-up of the hosts it
// reached: what a recovered host's engine takes up at a later reload, and what a recovered host
// hands out to a host that rejoins through it. After every step no two hosts may run or hold
// different members under one version.
#include "lab/tests/flows_fixture.hpp"

namespace {

using namespace Lab_test;
namespace Op = Test_interface::Op;
namespace Run = Test_interface::Run;

class Recovery : public Flows {
public:
    std::optional<cluster_config> live(int i) {
        const auto& s = record(i).fake_state;
        return s ? s->live_config : std::nullopt;
    }
};

// A coordinator invalidates two hosts with a join and loses power before validate. The other host
// loses quorum and is fenced: restarted with its engine left running. Its start-up recovery goes
// back to the configuration before the join, without itself; the join's proposal, written to its
// engine by the invalidate, must go too: a later reload by a coordinator that never saw that
// proposal, under the same version, would make it run there beside another configuration.
TEST_F(Recovery, ARecoveredHostsEngineNeverTakesUpTheProposalItDropped) {
    make(5, {1, 3, 4});
    batch(Run::Operation{op(1, Op::WaitFor{300.0})});
    batch(Run::Operation{op(4, Op::Init{{0, {1, 3}, 49.0, 1.0}})});
    step("hosts 2 and 5 powered on", mend({2, 5}));
    fault("hosts 1 and 4 leave at once",
          Run::Parallel{{op(1, Op::Remove{0}), op(4, Op::Remove{0})}}, 1, "Before_stop",
          {op(1, Op::WaitFor{100.0})});
    step("one network", mend({}));
    step("host 5 powered off", one(5, Op::Poweroff{}));
    step("host 1 joins", one(1, Op::Join{0}));
    step("host 5 powered on", mend({5}));
    ASSERT_EQ(enabled_ids(3), (std::vector<nodeid>{1, 3}));
    const int64_t before = record(3).cluster_config->config_version;

    batch(Run::FistPoint{3, "Distribute_state_before_validate", {op(3, Op::Poweroff{})}});
    fault("host 5 joins; host 1, coordinating, loses power before validate", one(5, Op::Join{0}), 1,
          "Distribute_state_before_validate", {op(1, Op::Poweroff{})});
    batch(Run::FistPoint{3, "Distribute_state_before_validate", {}});
    // Host 3 recovered: back to the configuration before the join, without itself; its engine
    // runs on that configuration and holds nothing newer for a reload to take up.
    ASSERT_TRUE(record(3).cluster_config);
    EXPECT_EQ(record(3).cluster_config->config_version, before);
    EXPECT_FALSE(record(3).old_cluster_config);
    ASSERT_TRUE(record(3).fake_state);
    const auto next3 = record(3).fake_state->next_config;
    ASSERT_TRUE(next3);
    EXPECT_EQ(next3->config_version, before);

    step("host 1 powered on", mend({1}));
    step("host 1 enabled", one(1, Op::Enable{}));
    step("one network", mend({}));
    fault("host 4 joins; host 1 loses power before the cluster lock", one(4, Op::Join{0}), 1,
          "Before_remote_cluster_lock", {op(1, Op::Poweroff{})});
    batch(Run::Operation{op(2, Op::WaitFor{500.0})});
    EXPECT_EQ(splits(), std::vector<std::string>{});
    // Whatever host 3 ran since, it was never a configuration above the one it went back to.
    const auto live3 = live(3);
    ASSERT_TRUE(live3);
    EXPECT_EQ(live3->config_version, before);
}

// Three members take the invalidate of a disable, and every one of them restarts before validate:
// each start-up recovery goes back to the configuration before the change without its own host,
// under its version. A host that rejoins through another is handed that host's repair; a second
// host rejoining through a third gets another one. No configuration handed out that way may stand
// beside another under the same version: a member whose configuration does not enable itself
// enables the rejoining host under a new version instead.
TEST_F(Recovery, RecoveredHostsNeverHandOutTheirRepairsAsTheCluster) {
    make(4, {1, 2, 3, 4});
    batch(Run::Operation{op(1, Op::Init{{0, {2, 3, 4}, 20.0, 1.0}})});
    ASSERT_EQ(enabled_ids(1), (std::vector<nodeid>{4, 3, 2, 1}));
    // Host 4 disables: host 3 coordinates, invalidates every member and is held before validate.
    // There every host is cut off alone, so each loses quorum and is fenced (restarted, engine
    // running), then host 3 loses power.
    fault("host 4 disables; every member restarts before validate", one(4, Op::Disable{}), 3,
          "Distribute_state_before_validate",
          {op(1, Op::NetworkPartition{{{1}, {2}, {3}, {4}}}), op(3, Op::Poweroff{})});
    for (int i : {1, 2, 4}) {
        SCOPED_TRACE(name(i));
        EXPECT_FALSE(record(i).old_cluster_config);
        EXPECT_TRUE(running(i));
    }
    step("one network", mend({}));
    // Host 3 comes back and rejoins: host 4 has left the lockspace (its disable), so host 2
    // answers, with a configuration that does not enable host 2 itself.
    step("host 3 powered on", one(3, Op::Poweron{}));
    // Host 2 restarts and rejoins the same way: host 3 does not run yet, so host 1 answers.
    step("host 2 powered off", one(2, Op::Poweroff{}));
    step("host 2 powered on", one(2, Op::Poweron{}));
    batch(Run::Operation{op(1, Op::WaitFor{500.0})});
    EXPECT_EQ(splits(), std::vector<std::string>{});
    // Each rejoin enabled its host under a new version: every host ends on one configuration.
    for (int i = 1; i <= 4; ++i) {
        SCOPED_TRACE(name(i));
        EXPECT_TRUE(running(i));
        EXPECT_EQ(record(i).cluster_config, record(1).cluster_config);
    }
    EXPECT_EQ(record(1).cluster_config->enabled_members.size(), 4u);
}

// A participant of a join is cut off alone while the coordinator is held before validate: it
// loses quorum and is fenced (restarted, its engine left running), and its start-up recovery
// fails, since no member answers it. The join goes on without it. Later "enable" on that host
// finds a member that still lists it as enabled, which answers without starting its engine: the
// host starts it itself, so that an answer of success leaves it running the cluster's
// configuration.
TEST_F(Recovery, AnEnableAfterAFailedRecoveryEndsWithTheEngineRunning) {
    make(5, {1, 2, 3, 4, 5});
    batch(Run::Operation{op(1, Op::Init{{0, {2, 3, 4}, 30.0, 1.0}})});
    const std::string point = "Distribute_state_before_validate";
    for (int h = 1; h <= 4; ++h)
        batch(Run::FistPoint{h, point, {op(1, Op::NetworkPartition{{{1, 3, 4, 5}, {2}}})}});
    step("host 5 joins; host 2 is cut off before validate", one(5, Op::Join{0}));
    for (int h = 1; h <= 4; ++h)
        batch(Run::FistPoint{h, point, {}});
    // Its recovery stored the configuration before the join without itself.
    EXPECT_FALSE(diag(2).is_enabled) << hosts_line();
    step("one network", mend({}));
    step("a while", one(1, Op::WaitFor{200.0}));
    EXPECT_EQ(step("host 2 enabled", one(2, Op::Enable{})), "ok");
    EXPECT_TRUE(running(2)) << hosts_line();
    for (int i = 1; i <= 5; ++i) {
        SCOPED_TRACE(name(i));
        EXPECT_TRUE(running(i)) << hosts_line();
        EXPECT_EQ(diag(i).live_cluster_config, diag(1).live_cluster_config);
    }
}

// A host leaves, removing itself from the known members: its eject's coordinator invalidates it
// (a member list without it), fails to invalidate the third member, and cannot reach it with the
// abort, since it lost power. Its start-up recovery goes back to the configuration before the
// change, and keeps its own entry in the member list: with the proposal's list alone it would know
// no node id of its own, and could not rejoin.
TEST_F(Recovery, ARecoveredHostKnowsItsNodeIdAfterItsOwnRemovalWasCutShort) {
    make(3, {1, 2, 3});
    batch(Run::Operation{op(1, Op::Init{{0, {2, 3}, 30.0, 1.0}})});
    // Whichever of hosts 1 and 2 coordinates cuts the other off before the invalidate, and
    // powers host 3 off before the abort.
    for (int h : {1, 2}) {
        batch(Run::FistPoint{h,
                             "Distribute_state_before_new_config",
                             {op(h, Op::NetworkPartition{{{h, 3}, {3 - h}}})}});
        batch(Run::FistPoint{h, "Distribute_state_before_abort", {op(3, Op::Poweroff{})}});
    }
    EXPECT_NE(step("host 3 leaves; its eject fails after the invalidate", one(3, Op::Remove{0})),
              "ok");
    for (int h : {1, 2}) {
        batch(Run::FistPoint{h, "Distribute_state_before_new_config", {}});
        batch(Run::FistPoint{h, "Distribute_state_before_abort", {}});
    }
    ASSERT_TRUE(record(3).old_cluster_config) << hosts_line();
    step("one network; host 3 powered on", mend({3}), 1);
    // The removal never took: host 3 knows its node id, and comes back through host 1.
    EXPECT_FALSE(record(3).old_cluster_config);
    EXPECT_TRUE(diag(3).node_id) << hosts_line();
    EXPECT_TRUE(running(3)) << hosts_line();
    EXPECT_EQ(diag(3).live_cluster_config, diag(1).live_cluster_config);
}

} // namespace
