// Configurations that a store holds but no engine runs: a change saved after its distribution's
// reload, a reload its coordinator never made, a start-up recovery's member list. No Enable and no
// start-up may stop the quorate cluster that runs by starting (or restarting onto) one of them, and
// an Enable that answers ok leaves its host running the cluster's configuration. After every step
// no two hosts may run or hold different members under one version.
// A change that fails at its ping (a member down), retried, takes no version.
#include <algorithm>
#include <map>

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
    // The highest version host `i` has taken or seen.
    int64_t taken_version(int i) { return record(i).max_config_version.value_or(0); }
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
// the new configuration, every engine runs the old one. An Enable of a running member finishes the
// reload, so that every running member takes the new one up together; so does the start-up of a
// member that was power-cycled first (or fenced: its start-up finds its engine running the old one,
// and reloads as an Enable does). Either way no host's start stops the others.
TEST_F(Unrun, ALostReloadIsFinishedByTheNextEnableOrStartUp) {
    struct Case {
        int enabled; // 0: no enable before the power cycle
        int cycled;
    };
    for (const Case c : {Case{4, 2}, Case{3, 5}, Case{0, 2}}) {
        SCOPED_TRACE("enable " + std::to_string(c.enabled) + ", power-cycle " + name(c.cycled));
        reset();
        const std::vector<int> members =
            lose_the_reload("host 1 removes itself", one(1, Op::Remove{0}), {2, 3, 4, 5});
        step("a while", one(1, Op::WaitFor{300.0}));
        const int64_t stored = saved_version(members.front());
        for (int i : members) {
            SCOPED_TRACE(name(i));
            ASSERT_TRUE(diag(i).live_cluster_config) << hosts_line();
            ASSERT_LT(diag(i).live_cluster_config->config_version, stored) << hosts_line();
        }
        int cycled = c.cycled;
        if (std::find(members.begin(), members.end(), cycled) == members.end())
            cycled = c.enabled == 2 ? 3 : 2;
        if (c.enabled) {
            EXPECT_EQ(enable(c.enabled), "ok");
            // Every running member runs the configuration every store holds.
            expect_running(members, stored);
        }
        step(name(cycled) + " powered off", one(cycled, Op::Poweroff{}));
        step(name(cycled) + " powered on", one(cycled, Op::Poweron{}));
        wait(2);
        expect_running(members, stored);
    }
}

// The same after host 5's disable, when the host that is power-cycled leaves the others quorate:
// its start-up starts the new configuration from a stopped engine, and the reload that follows
// makes the others take it up with it. Without it they would stop at the sight of it (the version
// rule) and, having lost quorum, be fenced: every member restarted for one host's power cycle.
TEST_F(Unrun, AStartUpAfterALostReloadTakesTheRunningMembersWithIt) {
    const std::vector<int> members =
        lose_the_reload("host 5 disables", one(5, Op::Disable{}), {1, 2, 3, 4});
    ASSERT_EQ(members.size(), 3u) << hosts_line();
    const int64_t stored = saved_version(members.front());
    for (int i : members)
        ASSERT_LT(diag(i).live_cluster_config->config_version, stored) << hosts_line();
    // The host with the lowest id stays.
    const int cycled = members.back();
    std::map<int, long> boots;
    for (int i : members)
        boots[i] = diag(i).num_times_booted;
    step(name(cycled) + " powered off", one(cycled, Op::Poweroff{}));
    step(name(cycled) + " powered on", one(cycled, Op::Poweron{}));
    wait(2);
    expect_running(members, stored);
    // Booted once more: the power cycle for the host cycled, nothing for the others.
    for (int i : members)
        EXPECT_EQ(diag(i).num_times_booted, boots[i] + (i == cycled ? 1 : 0)) << name(i);
}

// A join validated everywhere whose coordinator loses power before its reload: the joining host
// asks the next member, which finds it known and hands it the stored configuration to start. Its
// running engine still runs the one before: it takes the new one up with the running members
// first, so that the newcomer's start stops nobody.
TEST_F(Unrun, AJoinRetriedAfterALostReloadStopsNoMember) {
    lose_the_reload("host 5 joins", one(5, Op::Join{0}), {1, 2, 3, 4}, {2, 3, 4});
    EXPECT_EQ(last_answer, "ok");
    wait(1);
    for (int i : {1, 2, 3, 4, 5}) {
        SCOPED_TRACE(name(i));
        if (collected.nodes.at(i - 1).is_booted)
            EXPECT_TRUE(running(i)) << hosts_line();
    }
}

// A declare-dead of host 3 by host 5 interrupted before its validate (host 5 loses power there);
// host 1, which took the invalidate, is fenced and recovers; so does host 5 when it comes back.
// Their recovered stores go back to the configuration before the change, which enables host 3: the
// member list must list host 3 too, or host 3, handed such a configuration, knows no node id of
// its own. Host 5's start-up retries its rejoin through host 1 every 2 s while host 3 is off: no
// attempt may take a version of its own.
TEST_F(Unrun, ARecoveryKeepsEveryEnabledHostInItsMemberListAndARetriedRejoinTakesNoVersion) {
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
        const int64_t before = taken_version(1);
        wait(1, 1);
        EXPECT_EQ(taken_version(1), before) << "a version an attempt";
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
        EXPECT_LE(taken_version(1) - before, 10) << hosts_line();
        for (int i : {1, 3, 5}) {
            SCOPED_TRACE(name(i));
            if (collected.nodes.at(i - 1).is_booted && diag(i).is_enabled)
                EXPECT_TRUE(diag(i).node_id) << "enabled, yet no node id: " << hosts_line();
        }
    }
}

// A join and a disable tried three times while a member is powered off: each fails at the ping
// that comes first, and none takes a version (before, each attempt took one and left it unused).
TEST_F(Unrun, AChangeTriedWhileAMemberIsDownTakesNoVersion) {
    struct Case {
        const char* what;
        TI::nodeidx host;
        TI::operation change;
    };
    const Case cases[] = {{"host 4 joins", 4, Op::Join{0}}, {"host 2 disables", 2, Op::Disable{}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        make(5, {1, 2, 3, 4, 5});
        batch(Run::Operation{op(1, Op::WaitFor{300.0})});
        batch(Run::Operation{op(1, Op::Init{{0, {2, 3}, 30.0, 1.0}})});
        step("host 3 powered off", one(3, Op::Poweroff{}));
        const int64_t before[] = {taken_version(1), taken_version(2)};
        for (int k = 0; k < 3; ++k)
            EXPECT_NE(step(c.what, one(c.host, c.change)), "ok") << hosts_line();
        EXPECT_EQ(taken_version(1), before[0]) << hosts_line();
        EXPECT_EQ(taken_version(2), before[1]) << hosts_line();
    }
}

} // namespace
