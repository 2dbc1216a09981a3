// Configurations that a store holds but no engine runs: a change saved after its distribution's
// reload, a reload its coordinator never made, a start-up recovery's member list, a proposal that a
// failed change's abort takes back. No Enable and no start-up may stop the quorate cluster that
// runs by starting (or restarting onto) one of them, and an Enable that answers ok leaves its host
// running. After every step no two hosts may run or hold different members under one version.
#include <algorithm>

#include "lab/tests/flows_fixture.hpp"

namespace {

using namespace Lab_test;
namespace Op = Test_interface::Op;
namespace Run = Test_interface::Run;

class Unrun : public Flows {
public:
    // Every booted host of `hosts` that its own store enables runs its engine.
    void expect_enabled_run(const std::vector<int>& hosts, const std::string& when) {
        for (int i : hosts) {
            SCOPED_TRACE(name(i) + " " + when);
            if (collected.nodes.at(i - 1).is_booted && diag(i).is_enabled)
                EXPECT_TRUE(running(i)) << hosts_line();
        }
    }
    int64_t saved_version(int i) {
        const auto& c = record(i).cluster_config;
        return c ? c->config_version : 0;
    }
    // An Enable tried up to `tries` times; the last answer.
    std::string enable(int i, int tries = 1) {
        std::string answer;
        for (int k = 0; k < tries; ++k) {
            answer = step(name(i) + " enabled", one(i, Op::Enable{}));
            if (answer == "ok")
                break;
        }
        return answer;
    }
    void wait(int times, size_t looping = 0) {
        for (int k = 0; k < times; ++k)
            step("a while", one(1, Op::WaitFor{1000.0}), looping);
    }
    // Hosts 1 to 5 powered on, the cluster of host 1 and `others` created on host 1; `change`
    // made with the point before the pre-reload hook armed on `coordinators`, where the host that
    // reaches it powers off. Returns the members of `coordinators` still booted.
    std::vector<int> lose_the_reload(const std::string& what, TI::run change,
                                     const std::vector<int>& coordinators,
                                     std::vector<TI::nodeidx> others = {2, 3, 4, 5}) {
        make(5, {1, 2, 3, 4, 5});
        batch(Run::Operation{op(1, Op::WaitFor{300.0})});
        batch(Run::Operation{op(1, Op::Init{{0, std::move(others), 30.0, 1.0}})});
        const std::string point = "Distribute_state_before_pre_reload";
        for (int h : coordinators)
            batch(Run::FistPoint{h, point, {op(h, Op::Poweroff{})}});
        last_answer = step(what + "; its coordinator loses power before the reload", change);
        for (int h : coordinators)
            batch(Run::FistPoint{h, point, {}});
        std::vector<int> members;
        for (int i : coordinators)
            if (collected.nodes.at(i - 1).is_booted)
                members.push_back(i);
        return members;
    }
    // Each of `hosts` runs and runs `version`.
    void expect_running(const std::vector<int>& hosts, int64_t version) {
        for (int i : hosts) {
            SCOPED_TRACE(name(i));
            EXPECT_TRUE(running(i)) << hosts_line();
            ASSERT_TRUE(diag(i).live_cluster_config) << hosts_line();
            EXPECT_EQ(diag(i).live_cluster_config->config_version, version) << hosts_line();
        }
    }
    // Host `i` runs the version and the enabled members its store holds.
    void expect_runs_its_store(int i) {
        SCOPED_TRACE(name(i));
        EXPECT_TRUE(running(i)) << hosts_line();
        const auto& live = diag(i).live_cluster_config;
        const auto& stored = record(i).cluster_config;
        ASSERT_TRUE(live && stored) << hosts_line();
        EXPECT_EQ(live->config_version, stored->config_version) << hosts_line();
        EXPECT_EQ(live->enabled_members, stored->enabled_members) << hosts_line();
    }
    std::string last_answer;
};

// A declare-dead of host 5 by host 4 is held before its validate; meanwhile hosts 2 and 3 are cut
// off alone (each loses quorum and is fenced, its engine left running), and every participant's
// start-up recovery goes back to the configuration before the change. Released, host 4 saves the
// declaration's configuration, which no engine runs (its own recovery wrote the old one back to
// its engine). Host 3, whose rejoin goes to host 4 first, must not be handed it as the cluster's:
// started there, it would stop every engine that runs the old one.
TEST_F(Unrun, AMemberNeverHandsOutAConfigurationItsEngineDoesNotRun) {
    struct Case {
        const char* what;
        bool p_enabled_at_the_point; // host 2 enabled while the change is held
    };
    const Case cases[] = {{"host 2 enabled at the point", true},
                          {"host 2 left as its recovery left it", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        make(5, {1, 2, 3, 4, 5});
        batch(Run::Operation{op(1, Op::WaitFor{300.0})});
        batch(Run::Operation{op(1, Op::Init{{0, {2, 3, 4, 5}, 30.0, 1.0}})});
        step("host 5 powered off", one(5, Op::Poweroff{}));
        std::vector<TI::node_operation> there{op(1, Op::NetworkPartition{{{1, 4, 5}, {2}, {3}}}),
                                              op(1, Op::WaitFor{50.0}),
                                              op(1, Op::NetworkPartition{{{1, 2, 3, 4, 5}}})};
        if (c.p_enabled_at_the_point)
            there.push_back(op(2, Op::Enable{}));
        fault("host 4 declares host 5 dead; held before validate", one(4, Op::DeclareDead{0, {5}}),
              4, "Distribute_state_before_validate", there);
        // Host 2's Enable at the point fails (nothing could take it back yet): not a fault.
        async_failures.clear();
        step("a while", one(1, Op::WaitFor{500.0}));
        const std::string answer = enable(3, 3);
        wait(2);
        if (answer == "ok")
            EXPECT_TRUE(running(3)) << hosts_line();
        // The hosts that ran before run on.
        expect_enabled_run({1, 2, 4}, "after host 3's enable");
        for (int i : {4, 1, 2})
            enable(i);
        wait(1);
        expect_enabled_run({1, 2, 3, 4}, "after the enables");
        step("hosts 1 and 2 powered off",
             Run::Sequence{{op(1, Op::Poweroff{}), op(2, Op::Poweroff{})}});
        step("hosts 1 and 2 powered on", Run::Poweron_multi{{1, 2}});
        wait(3);
        expect_enabled_run({1, 2, 3, 4}, "after the power cycles");
        for (int i : {1, 2, 3, 4})
            EXPECT_TRUE(running(i)) << name(i) << ": " << hosts_line();
    }
}

// A change validated everywhere whose coordinator loses power before its reload: every store holds
// the new configuration, every engine runs the one before. An Enable of a running member answers ok
// and leaves its engine as it runs; a host that starts the new configuration (a member's power
// cycle, or a join retried through the next member, which hands the newcomer what it stores) stops
// the others by the version rule. The way back: Enable the stopped members, which start the
// configuration their stores hold, and every host runs it, quorate.
TEST_F(Unrun, AfterALostReloadEnablingTheStoppedMembersBringsThemBack) {
    struct Case {
        const char* what;
        TI::run change;
        std::vector<int> coordinators;
        std::vector<TI::nodeidx> others; // the cluster of host 1 and these
        int enabled;                     // 0: no Enable before the power cycle
        int cycled;                      // 0: no power cycle
        int newcomer = 0;                // the host that joins, a member once its join answered
    };
    const Case cases[] = {
        {"host 1 removes itself; Enable 4; host 2 power-cycled",
         one(1, Op::Remove{0}),
         {2, 3, 4, 5},
         {2, 3, 4, 5},
         4,
         2},
        {"host 1 removes itself; Enable 3; host 5 power-cycled",
         one(1, Op::Remove{0}),
         {2, 3, 4, 5},
         {2, 3, 4, 5},
         3,
         5},
        {"host 5 disables; a member power-cycled",
         one(5, Op::Disable{}),
         {1, 2, 3, 4},
         {2, 3, 4, 5},
         0,
         3},
        {"host 5 joins; the join goes on through the next member",
         one(5, Op::Join{0}),
         {1, 2, 3, 4},
         {2, 3, 4},
         0,
         0,
         5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        std::vector<int> members = lose_the_reload(c.what, c.change, c.coordinators, c.others);
        step("a while", one(1, Op::WaitFor{300.0}));
        const int64_t stored = saved_version(members.front());
        if (c.enabled) {
            EXPECT_EQ(enable(c.enabled), "ok");
            EXPECT_TRUE(running(c.enabled)) << hosts_line();
        }
        if (c.cycled) {
            const int cycled = std::find(members.begin(), members.end(), c.cycled) != members.end()
                                   ? c.cycled
                                   : members.back();
            step(name(cycled) + " powered off", one(cycled, Op::Poweroff{}));
            step(name(cycled) + " powered on", one(cycled, Op::Poweron{}));
        }
        wait(2);
        if (c.newcomer && last_answer == "ok")
            members.push_back(c.newcomer);
        for (int round = 0; round < 2; ++round) {
            for (int i : members)
                if (collected.nodes.at(i - 1).is_booted && diag(i).is_enabled && !running(i))
                    enable(i);
            wait(1);
        }
        expect_running(members, stored);
        for (int i : members)
            EXPECT_TRUE(diag(i).is_quorate) << name(i) << ": " << hosts_line();
    }
}

// A member powered on while a failed change's abort is on its way (the change's invalidate failed
// at that member, which was off): its start-up starts what its store holds and takes nothing up
// from the others' files, which hold the proposal until the abort writes the old configuration
// back. Every engine then runs what every store holds, and later power cycles stop nobody.
TEST_F(Unrun, AStartUpDuringAFailedChangesAbortTakesNothingUpFromTheOthersFiles) {
    make(5, {1, 2, 3, 4, 5});
    batch(Run::Operation{op(1, Op::WaitFor{300.0})});
    batch(Run::Operation{op(1, Op::Init{{0, {2, 3, 4, 5}, 30.0, 1.0}})});
    for (int c : {2, 4, 5}) {
        batch(Run::FistPoint{c, "Distribute_state_before_new_config", {op(3, Op::Poweroff{})}});
        batch(Run::FistPoint{
            c, "Distribute_state_before_abort", {op(3, Op::Poweron{}), op(1, Op::WaitFor{300.0})}});
    }
    const std::string answer =
        step("host 1 removes itself; the invalidate fails at host 3, powered on before the abort",
             one(1, Op::Remove{0}));
    EXPECT_NE(answer.find("invalidate failed (leaving cluster consistent)"), std::string::npos)
        << answer;
    for (int c : {2, 4, 5}) {
        batch(Run::FistPoint{c, "Distribute_state_before_new_config", {}});
        batch(Run::FistPoint{c, "Distribute_state_before_abort", {}});
    }
    wait(2);
    for (int i = 1; i <= 5; ++i)
        expect_runs_its_store(i);
    for (int i : {4, 5}) {
        step(name(i) + " powered off", one(i, Op::Poweroff{}));
        step(name(i) + " powered on", one(i, Op::Poweron{}));
        wait(1);
        enable(i);
        wait(1);
        for (int k = 1; k <= 5; ++k)
            EXPECT_TRUE(running(k))
                << name(k) << " after " << name(i) << "'s power cycle: " << hosts_line();
    }
}

// Enables of the running members while another host's rejoin is held between its invalidate and
// its validate: a running engine with a change pending is in that distribution, which ends it.
// The Enables answer ok and leave their hosts running; the rejoin ends with the host running.
TEST_F(Unrun, EnablesOfRunningMembersDuringARejoinLeaveThemRunning) {
    make(5, {1, 2, 3});
    batch(Run::Operation{op(1, Op::WaitFor{300.0})});
    batch(Run::Operation{op(1, Op::Init{{0, {2, 3}, 30.0, 1.0}})});
    step("host 3 disabled", one(3, Op::Disable{}));
    const std::string point = "Distribute_state_before_validate";
    for (int c : {1, 2})
        batch(Run::FistPoint{c, point, {op(1, Op::Enable{}), op(2, Op::Enable{})}});
    EXPECT_EQ(step("host 3 enabled; hosts 1 and 2 enabled while its rejoin is held",
                   one(3, Op::Enable{})),
              "ok");
    for (int c : {1, 2})
        batch(Run::FistPoint{c, point, {}});
    wait(1);
    for (int i : {1, 2, 3}) {
        expect_runs_its_store(i);
        EXPECT_TRUE(diag(i).is_quorate) << name(i) << ": " << hosts_line();
    }
}

// A member whose own store no longer enables it (its start-up recovery's repair), while the
// cluster's configuration still does, changes its address and is Enabled: the member it rejoins
// through answers the configuration it holds, which enables the host's id at its former address.
// The host does not store it (it would know no node id of its own) and the Enable says so, with
// the way back, which works: the former address declared dead on the running member, then the
// host joined again with its address.
TEST_F(Unrun, AnEnableAfterAnAddressChangeSaysWhyAndTheWayBackWorks) {
    make(5, {1, 2, 3, 4, 5});
    batch(Run::Operation{op(5, Op::WaitFor{300.0})});
    batch(Run::Operation{op(5, Op::Init{{0, {2, 1}, 30.0, 1.0}})});
    fault("host 1 disables; host 5 is cut off before the validate", one(1, Op::Disable{}), 2,
          "Distribute_state_before_validate", {op(1, Op::NetworkPartition{{{1, 2, 4}, {3, 5}}})});
    step("one network", mend({}));
    step("a while", one(1, Op::WaitFor{300.0}));
    ASSERT_FALSE(diag(5).is_enabled) << hosts_line();
    const address former = addr(5);
    const Db::db before = record(5);
    step("host 5's address changes", one(5, Op::ChangeIP{}));
    const std::string answer = enable(5);
    EXPECT_NE(answer.find("at " + Cluster_interface::printaddr(former) +
                          ", not at this host's "
                          "address " +
                          Cluster_interface::printaddr(addr(5))),
              std::string::npos)
        << answer;
    EXPECT_NE(answer.find("declare it dead on a running member (declare-dead); then join this "
                          "host to the cluster again with its address (join)"),
              std::string::npos)
        << answer;
    // Nothing stored but the address the Enable recorded.
    EXPECT_EQ(record(5).cluster_config, before.cluster_config);
    EXPECT_FALSE(running(5)) << hosts_line();
    // The way back.
    auto& member = lab().host(name(2));
    const auto declared =
        run(member.core->declare_dead(member.db, "the way back", addresslist{former}));
    EXPECT_TRUE(declared.ok()) << hosts_line();
    settle();
    EXPECT_EQ(step("host 5 joins again", one(5, Op::Join{0})), "ok");
    wait(1);
    EXPECT_TRUE(running(5)) << hosts_line();
    EXPECT_TRUE(diag(5).node_id) << hosts_line();
    for (int i : {2, 5})
        EXPECT_TRUE(diag(i).is_quorate) << name(i) << ": " << hosts_line();
}

// A declare-dead of host 3 by host 5 interrupted before its validate (host 5 loses power there);
// host 1, which took the invalidate, is fenced and recovers; so does host 5 when it comes back.
// Their recovered stores go back to the configuration before the change, which enables host 3: the
// member list must list host 3 too, or host 3, handed such a configuration, knows no node id of
// its own. Host 5's start-up retries its rejoin through host 1 every 2 s while host 3 is off.
TEST_F(Unrun, ARecoveryKeepsEveryEnabledHostInItsMemberList) {
    for (const bool after : {false, true}) {
        SCOPED_TRACE(after ? "every host enabled after" : "host 3 back");
        reset();
        make(5, {1, 2, 3, 4, 5});
        batch(Run::Operation{op(1, Op::WaitFor{300.0})});
        batch(Run::Operation{op(5, Op::Init{{0, {1, 3}, 30.0, 1.0}})});
        step("host 3 powered off", one(3, Op::Poweroff{}));
        fault("host 5 declares host 3 dead; it loses power before validate",
              one(5, Op::DeclareDead{0, {3}}), 5, "Distribute_state_before_validate",
              {op(5, Op::Poweroff{}), op(5, Op::WaitFor{300.0})});
        step("host 5 powered on: its recovery", one(5, Op::Poweron{}));
        step("host 5 powered off", one(5, Op::Poweroff{}));
        step("host 5 powered on: its start-up retries its rejoin", one(5, Op::Poweron{}), 1);
        wait(1, 1);
        for (int i : {1, 5}) {
            SCOPED_TRACE(name(i));
            const auto& members = *record(i).all_members;
            for (const auto& n : record(i).cluster_config->enabled_members)
                EXPECT_TRUE(std::any_of(members.begin(), members.end(),
                                        [&n](const node& m) { return m.id == n.id; }))
                    << "node " << n.id << " enabled but not a member: " << hosts_line();
        }
        step("host 3 powered on", one(3, Op::Poweron{}), 1);
        wait(2, 1);
        if (after) {
            step("host 3 powered off", one(3, Op::Poweroff{}));
            step("host 3 powered on", one(3, Op::Poweron{}), 1);
            wait(1, 1);
            for (int i : {3, 5, 1})
                enable(i);
            wait(1, 1);
            expect_enabled_run({1, 3, 5}, "at the end");
        }
        for (int i : {1, 3, 5}) {
            SCOPED_TRACE(name(i));
            if (collected.nodes.at(i - 1).is_booted && diag(i).is_enabled)
                EXPECT_TRUE(diag(i).node_id) << "enabled, yet no node id: " << hosts_line();
        }
    }
}

} // namespace
