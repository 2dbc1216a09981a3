// The membership flows end to end on the lab, driven as velkard-test drives it: leave, disable,
// enable, address changes, declare-dead and the start-up recovery. Each row starts from a
// destroyed lab, powers on the hosts it uses, creates its cluster, and after every step checks
// the store, the engine and the diagnostics of every host it names.
#include <algorithm>
#include <functional>

#include "interfaces/remote_api.hpp"
#include "lab/tests/flows_fixture.hpp"
#include "service/tests/sink_capture.hpp"

namespace {

using namespace Lab_test;
namespace Op = Test_interface::Op;
namespace Run = Test_interface::Run;

// How one host must look after a step.
struct Host_end {
    // 1-based lab index: check_host reads the fixture's nodes at host - 1 and names the host with
    // f.name(host).
    int host;
    std::optional<int64_t> version; // absent: the host holds no cluster configuration at all
    std::vector<nodeid> enabled;    // of its saved configuration
    // Compared with f.running(host); quorate is compared with f.quorate only when this is true,
    // and the diagnostics' is_quorate must equal running && quorate.
    bool running = false;
    bool quorate = false;
    // check_host expects old_cluster_config and old_all_members present exactly when this is
    // false, and the diagnostics' config_valid to equal it.
    bool valid = true; // no saved old configuration
};

// Scenario runs act, then checks every entry of expect with check_host, then runs more if it is
// set; an empty expect checks no host.
struct Step {
    std::string what;
    std::function<void(Flows&)> act;
    std::vector<Host_end> expect;
    // Defaults to empty so rows can leave it out; the test calls it only when it is set.
    std::function<void(Flows&)> more = {};
};

struct Row {
    std::string name;
    // The lab is always made with four hosts; only hosts 1 to this count are powered on before the
    // cluster is created.
    int hosts; // powered on: 1..hosts
    TI::nodeidx creator;
    // Passed to the creator's Init, so these hosts join in this order.
    std::vector<TI::nodeidx> joiners; // in joining order
    std::vector<Step> steps;
};

// Captures the run by value, so the step can still run after rows() has returned.
std::function<void(Flows&)> batch(TI::run b) {
    return [b](Flows& f) { f.batch(b); };
}
std::function<void(Flows&)> one(TI::node_operation o) { return batch(Run::Operation{o}); }

// Compares the host's store record with the expected end. Diagnostics are compared only for a
// booted host; a powered-off host must report exactly the lab's dummy diagnostics.
void check_host(Flows& f, const Host_end& e) {
    SCOPED_TRACE(f.name(e.host));
    const Db::db& r = f.record(e.host);
    const bool booted = f.state.nodes.at(e.host - 1)->is_booted;
    const diagnostics& d = f.diag(e.host);
    EXPECT_EQ(f.running(e.host), e.running);
    if (e.running)
        EXPECT_EQ(f.quorate(e.host), e.quorate);
    // No version expected: every cluster field in the store must be absent, and a booted host must
    // report no configuration, id or enabled state.
    if (!e.version) {
        EXPECT_FALSE(r.cluster_config);
        EXPECT_FALSE(r.all_members);
        EXPECT_FALSE(r.token);
        EXPECT_FALSE(r.old_cluster_config);
        EXPECT_FALSE(r.old_all_members);
        if (booted) {
            EXPECT_FALSE(d.saved_cluster_config);
            EXPECT_FALSE(d.all_members);
            EXPECT_FALSE(d.node_id);
            EXPECT_FALSE(d.is_enabled);
        }
    } else {
        // ASSERT rather than EXPECT, so the dereferences below never run on an absent
        // configuration.
        ASSERT_TRUE(r.cluster_config);
        EXPECT_EQ(r.cluster_config->config_version, *e.version);
        EXPECT_EQ(f.enabled_ids(e.host), e.enabled);
        EXPECT_TRUE(r.token);
        EXPECT_EQ(r.old_cluster_config.has_value(), !e.valid);
        EXPECT_EQ(r.old_all_members.has_value(), !e.valid);
        if (booted) {
            ASSERT_TRUE(d.saved_cluster_config);
            EXPECT_EQ(d.saved_cluster_config->config_version, *e.version);
            // Diagnostics carry the filtered marker in place of the real authentication key.
            EXPECT_EQ(d.saved_cluster_config->authkey, "(Value filtered)");
            // The host's own node id, looked up in its own store from its local address. It counts
            // as enabled exactly when that id appears once in the expected enabled list.
            const nodeid id = Db::get_nodeid_now(*f.db(e.host), *r.local_member);
            EXPECT_EQ(d.node_id, id);
            EXPECT_EQ(d.is_enabled, std::count(e.enabled.begin(), e.enabled.end(), id) == 1);
            EXPECT_EQ(d.all_members, r.all_members);
        }
    }
    if (booted) {
        EXPECT_EQ(d.config_valid, e.valid);
        EXPECT_EQ(d.is_running, e.running);
        EXPECT_EQ(d.is_quorate, e.running && e.quorate);
        EXPECT_TRUE(d.startup_finished);
    } else {
        EXPECT_EQ(d, ::Lab::dummy_diagnostics());
    }
}

// The hosts hold one configuration (key included) and one member list.
void same_everywhere(Flows& f, std::vector<int> hosts) {
    // Every host is compared with hosts.front(); the first one compares with itself and passes.
    for (int i : hosts) {
        SCOPED_TRACE(f.name(i));
        EXPECT_EQ(f.record(i).cluster_config, f.record(hosts.front()).cluster_config);
        EXPECT_EQ(f.record(i).all_members, f.record(hosts.front()).all_members);
    }
}

// Host i's node id as host on's store sees it, so two calls with different on check that both
// stores agree.
nodeid id_of(Flows& f, int i, int on) { return Db::get_nodeid_now(*f.db(on), f.addr(i)); }

// The low three bits of a syslog priority are its severity, so only messages at exactly level
// match; higher facility bits are masked off.
bool logged(Sink_capture& sink, int level, const std::string& part) {
    for (const auto& s : sink.sent())
        if ((s.priority & 7) == level && s.message.find(part) != std::string::npos)
            return true;
    return false;
}

std::vector<Row> rows() {
    // A host that runs quorate on version v with enabled list e, its saved configuration valid.
    const auto up = [](int i, int64_t v, std::vector<nodeid> e) {
        return Host_end{i, v, std::move(e), true, true};
    };
    // A host holding no configuration at all, its engine stopped.
    const auto gone = [](int i) { return Host_end{i, std::nullopt, {}, false, false}; };
    std::vector<Row> out;

    // Creating and two joins leave version 3; each later leave or join adds one. Host 2's leave
    // frees id 2, which joiner 4 takes, so host 2 comes back as id 4.
    out.push_back({"LeaveThenJoinsTakeTheFreedIdsAndNewVersions",
                   4,
                   1,
                   {2, 3},
                   {{"host 2 leaves",
                     one(op(2, Op::Remove{0})),
                     {gone(2), up(1, 4, {3, 1}), up(3, 4, {3, 1})},
                     [](Flows& f) {
                         // The left host keeps its own address only.
                         EXPECT_TRUE(f.record(2).local_member);
                     }},
                    {"host 4 joins",
                     one(op(4, Op::Join{0})),
                     {up(4, 5, {2, 3, 1}), up(1, 5, {2, 3, 1}), up(3, 5, {2, 3, 1}), gone(2)},
                     [](Flows& f) { EXPECT_EQ(id_of(f, 4, 4), 2); }},
                    {"host 2 joins again",
                     one(op(2, Op::Join{0})),
                     {up(1, 6, {4, 2, 3, 1}), up(2, 6, {4, 2, 3, 1}), up(3, 6, {4, 2, 3, 1}),
                      up(4, 6, {4, 2, 3, 1})},
                     [](Flows& f) {
                         // Ids checked both from host 2's store; same_everywhere then shows all
                         // four stores hold one configuration and member list.
                         EXPECT_EQ(id_of(f, 2, 2), 4);
                         EXPECT_EQ(id_of(f, 4, 2), 2);
                         same_everywhere(f, {1, 2, 3, 4});
                     }}}});

    // A member named again joins again: it is already in, so nothing is distributed.
    out.push_back({"MembersNamedTwiceJoinOnce",
                   3,
                   1,
                   {2, 3, 2, 1, 3},
                   {{"formed",
                     [](Flows&) {},
                     {up(1, 3, {3, 2, 1}), up(2, 3, {3, 2, 1}), up(3, 3, {3, 2, 1})},
                     [](Flows& f) { same_everywhere(f, {1, 2, 3}); }}}});
    // A disabled host keeps the new version in its store but is dropped from the enabled list and
    // stops.
    out.push_back({"DisableThenEnable",
                   3,
                   1,
                   {2, 3},
                   {{"host 2 disables",
                     one(op(2, Op::Disable{})),
                     {up(1, 4, {3, 1}), up(3, 4, {3, 1}), Host_end{2, 4, {}, false, false}},
                     [](Flows& f) {
                         // Disabled, host 2 still holds host 1's token and member list: it stays a
                         // member, only not enabled.
                         EXPECT_EQ(f.record(2).token, f.record(1).token);
                         EXPECT_EQ(f.record(2).all_members, f.record(1).all_members);
                     }},
                    {"host 2 enables",
                     one(op(2, Op::Enable{})),
                     {up(1, 5, {2, 3, 1}), up(2, 5, {2, 3, 1}), up(3, 5, {2, 3, 1})},
                     [](Flows& f) {
                         same_everywhere(f, {1, 2, 3});
                     }}}});

    // A single-host cluster: the leave is refused and changes nothing, while disable keeps version
    // 1 with host 1 still in the enabled list but stops its engine.
    out.push_back(
        {"TheLastNodeCannotLeaveButDisablesAndResumes",
         1,
         1,
         {},
         {{"host 1 leaves",
           [](Flows& f) {
               // refused returns the refusal text, checked for the reason.
               const std::string why = f.refused(op(1, Op::Remove{0}));
               EXPECT_NE(why.find("The last node in the cluster cannot leave"), std::string::npos)
                   << why;
           },
           {up(1, 1, {1})}},
          {"host 1 disables", one(op(1, Op::Disable{})), {Host_end{1, 1, {1}, false, false}}},
          {"host 1 enables", one(op(1, Op::Enable{})), {up(1, 1, {1})}, [](Flows& f) {
               // Neither disable nor enable of the last node produced a version past 1.
               EXPECT_EQ(f.record(1).max_config_version, 1);
           }}}});

    // The two leaves run in parallel; host 1 ends at version 5, two versions past the formed
    // cluster's 3.
    out.push_back({"TwoMembersLeaveAtTheSameTime",
                   3,
                   1,
                   {2, 3},
                   {{"hosts 2 and 3 leave",
                     batch(Run::Parallel{{op(2, Op::Remove{0}), op(3, Op::Remove{0})}}),
                     {up(1, 5, {1}), gone(2), gone(3)}}}});

    out.push_back(
        {"AnAddressChangeWhileDisabledReachesEveryHost",
         3,
         1,
         {2, 3},
         {{"host 3 disables, changes address, enables",
           batch(Run::Sequence{{op(3, Op::Disable{}), op(3, Op::ChangeIP{}), op(3, Op::Enable{})}}),
           {up(1, 5, {3, 2, 1}), up(2, 5, {3, 2, 1}), up(3, 5, {3, 2, 1})},
           [](Flows& f) {
               // The test takes this as host 3's former address; the ASSERT confirms the change
               // moved away from it.
               const address old_addr{"0.0.0.3"};
               ASSERT_NE(f.addr(3), old_addr);
               same_everywhere(f, {1, 2, 3});
               for (int i = 1; i <= 3; ++i) {
                   SCOPED_TRACE(f.name(i));
                   const auto& r = f.record(i);
                   // True when any node in the list has address a.
                   const auto has = [](const std::vector<node>& ns, const address& a) {
                       return std::any_of(ns.begin(), ns.end(),
                                          [&a](const node& n) { return n.addr == a; });
                   };
                   EXPECT_TRUE(has(r.cluster_config->enabled_members, f.addr(3)));
                   EXPECT_TRUE(has(*r.all_members, f.addr(3)));
                   EXPECT_FALSE(has(r.cluster_config->enabled_members, old_addr));
                   EXPECT_FALSE(has(*r.all_members, old_addr));
                   // The engine's live configuration must carry the new address too, not only the
                   // stores.
                   const auto& live = f.diag(i).live_cluster_config;
                   ASSERT_TRUE(live);
                   EXPECT_TRUE(has(live->enabled_members, f.addr(3)));
                   EXPECT_FALSE(has(live->enabled_members, old_addr));
               }
               // Host 3 also records its new address as its own.
               EXPECT_EQ(*f.record(3).local_member, f.addr(3));
           }}}});

    // Powered-off hosts keep their version 3 stores and report dummy diagnostics; the declaration
    // reaches only host 1.
    out.push_back(
        {"DeclaringPoweredOffMembersDead",
         3,
         1,
         {2, 3},
         {{"hosts 2 and 3 power off",
           batch(Run::Sequence{{op(2, Op::Poweroff{}), op(3, Op::Poweroff{})}}),
           {Host_end{2, 3, {3, 2, 1}, false, false}, Host_end{3, 3, {3, 2, 1}, false, false}}},
          {"host 1 declares them dead",
           one(op(1, Op::DeclareDead{0, {2, 3}})),
           {up(1, 4, {1}), Host_end{2, 3, {3, 2, 1}, false, false},
            Host_end{3, 3, {3, 2, 1}, false, false}},
           [](Flows& f) {
               // Host 1's member list shrinks to itself alone, still with id 1.
               EXPECT_EQ(*f.record(1).all_members, (std::vector<node>{{f.addr(1), 1}}));
               // Its own engine ran: no fallback for it later.
               EXPECT_FALSE(f.record(1).local_declared_someone_dead.value_or(false));
           }}}});

    // Host 1 joined last, so host 4 asks it first and it coordinates the join.
    auto sink = std::make_shared<std::unique_ptr<Sink_capture>>();
    // Host 3 creates and host 1 joins last. The first step only arms the fault point, so it checks
    // no host.
    out.push_back(
        {"ADistributionInterruptedByPowerLossIsRecoveredAtStartUp",
         4,
         3,
         {2, 1},
         {{"a fault point on host 1 powers it off before validate",
           batch(Run::FistPoint{1, "Distribute_state_before_validate", {op(1, Op::Poweroff{})}}),
           {}},
          {"host 4 joins",
           [sink](Flows& f) {
               sink->reset(); // one capture at a time: a capture ends by unsetting the sink
               *sink = std::make_unique<Sink_capture>();
               // The fault point fires on host 1 during this join, powering it off before
               // validate.
               f.batch(Run::Operation{op(4, Op::Join{0})});
           },
           // Hosts 2 and 3 took the new configuration but never heard validate, and their
           // engines, never reloaded, left the cluster when host 4 came up with a newer
           // version; host 4 alone has no quorum.
           {Host_end{1, 4, {4, 3, 2, 1}, false, false, false},
            Host_end{2, 4, {4, 3, 2, 1}, false, false, false},
            Host_end{3, 4, {4, 3, 2, 1}, false, false, false},
            Host_end{4, 4, {4, 3, 2, 1}, true, false}},
           [sink](Flows& f) {
               // nodes[0] is host 1, powered off by the fault point.
               EXPECT_FALSE(f.state.nodes[0]->is_booted);
               EXPECT_TRUE(logged(**sink, LOG_WARNING,
                                  "distribute_state: validate failed on at least one host!"));
           }},
          {"host 1 powers on",
           [sink](Flows& f) {
               sink->reset(); // one capture at a time: a capture ends by unsetting the sink
               *sink = std::make_unique<Sink_capture>();
               f.batch(Run::Operation{op(1, Op::Poweron{})});
           },
           // Host 1 runs the configuration the others hold; with two of four hosts up and the
           // tie-breaker (lowest id) on a stopped host, there is no quorum yet.
           {Host_end{1, 4, {4, 3, 2, 1}, true, false},
            Host_end{2, 4, {4, 3, 2, 1}, false, false, false},
            Host_end{3, 4, {4, 3, 2, 1}, false, false, false},
            Host_end{4, 4, {4, 3, 2, 1}, true, false}},
           [sink](Flows& f) {
               // Host 1's start-up found its saved state invalid, disabled itself and then tried
               // to rejoin through another node.
               EXPECT_TRUE(logged(**sink, LOG_WARNING,
                                  "on_startup: cluster state is invalid, disabling this node"));
               EXPECT_TRUE(logged(**sink, LOG_DEBUG, "attempting Remote.rejoin on node"));
               // No host stored a version past 4, so recovery did not distribute another change.
               for (int i = 1; i <= 4; ++i)
                   EXPECT_EQ(f.record(i).max_config_version, 4) << f.name(i);
               // Host 1 came back with the same configuration host 4 stores.
               EXPECT_EQ(f.record(1).cluster_config, f.record(4).cluster_config);
               // Ends the capture here, so the sink is not left set after the row.
               sink->reset();
           }}}});
    return out;
}

class Scenario : public Flows, public testing::WithParamInterface<Row> {};

// Each row starts from a fresh fixture, since the parameterised test builds its own lab.
TEST_P(Scenario, EndsAsExpectedOnEveryHost) {
    const Row& row = GetParam();
    std::vector<TI::nodeidx> on;
    for (int i = 1; i <= row.hosts; ++i)
        on.push_back(i);
    // Four hosts made, only the row's hosts powered on.
    make(4, on);
    // The creator's Init names the row's joiners, so the cluster forms before any step runs.
    batch(Run::Operation{op(row.creator, Op::Init{{0, row.joiners, 20.0, 1.0}})});
    for (const auto& step : row.steps) {
        SCOPED_TRACE(step.what);
        step.act(*this);
        for (const auto& e : step.expect)
            check_host(*this, e);
        if (step.more)
            step.more(*this);
        // An ASSERT failure returns only from check_host or the step's extra check, so the loop
        // stops here to keep later steps off a broken state.
        if (HasFatalFailure())
            return;
    }
}

// Rows are named by their name field, so each must be unique and a valid test name.
INSTANTIATE_TEST_SUITE_P(Flows, Scenario, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row>& p) { return p.param.name; });

} // namespace
