// The declare-dead fallback: a host that declared members dead while its engine was down starts
// the cluster again on its own when no member can take the cluster lock. It may do so only when
// no member it knows runs, on a mark that still speaks for its store; otherwise it says why and
// the cluster that runs goes on. And a host whose configuration is too old to run beside the
// cluster's says so instead of staying stopped with a success.
#include <algorithm>
#include <functional>

#include "lab/tests/flows_fixture.hpp"
#include "service/tests/sink_capture.hpp"

namespace {

using namespace Lab_test;
namespace Op = Test_interface::Op;
namespace Run = Test_interface::Run;

class Fallback : public Flows {
public:
    // A lab of `n` hosts, all powered on, and the cluster of `members` created on the first.
    void cluster(int n, std::vector<TI::nodeidx> members) {
        std::vector<TI::nodeidx> on;
        for (int i = 1; i <= n; ++i)
            on.push_back(i);
        make(n, on);
        const TI::nodeidx creator = members.front();
        members.erase(members.begin());
        batch(Run::Operation{op(creator, Op::Init{{0, members, 30.0, 1.0}})});
    }
    bool marked(int i) { return record(i).local_declared_someone_dead.value_or(false); }
    void expect_one_running_configuration(const std::vector<int>& hosts) {
        for (int i : hosts) {
            SCOPED_TRACE(name(i));
            EXPECT_TRUE(running(i)) << hosts_line();
            EXPECT_TRUE(diag(i).is_enabled) << hosts_line();
            EXPECT_EQ(diag(i).live_cluster_config, diag(hosts.front()).live_cluster_config);
        }
    }
};

// The shape every case shares: a schedule that ends with host `host` taking part again (`act`);
// what `act` answers; whether `host` runs afterwards; the hosts that ran before it and run after
// it; then what follows, with its own checks.
struct Case {
    const char* what;
    std::function<void(Fallback&)> before;
    int host;
    TI::run act;
    const char* answer; // a part of the failure's text; nullptr: success
    bool runs;
    std::vector<int> still_running;
    std::function<void(Fallback&)> after = {};
    size_t looping = 0; // start-ups that retry without end after `act`
};

TEST_F(Fallback, StartsAloneOnlyWhenNoMemberItKnowsRuns) {
    const auto enable = [](TI::nodeidx i) { return Fallback::one(i, Op::Enable{}); };
    const std::vector<Case> cases{
        // A (1) leaves: out of the lockspace, and its eject through X (3), powered off, fails.
        // A runs on, and answers H (2) "Cannot open lockspace".
        {"a member whose leave failed runs out of the lockspace",
         [](Fallback& f) {
             f.cluster(4, {1, 2, 3});
             f.step("H disables", f.one(2, Op::Disable{}));
             f.step("X powered off", f.one(3, Op::Poweroff{}));
             f.step("H, stopped, declares X dead", f.one(2, Op::DeclareDead{0, {3}}));
             EXPECT_TRUE(f.marked(2));
             EXPECT_NE(f.step("A leaves", f.one(1, Op::Remove{0})), "ok");
         },
         2,
         enable(2),
         "no member could take the cluster lock, but the engine of IPv4(0.0.0.1) runs",
         false,
         {1},
         [](Fallback& f) {
             f.step("X powered on", f.one(3, Op::Poweron{}));
             f.expect_one_running_configuration({1, 3});
         }},
        // A (1) is the only member H (2) knows; it runs in a minority while B (3) and C (4),
        // which joined after H's declaration, hold the lockspace.
        {"the only member it knows runs in a minority",
         [](Fallback& f) {
             f.cluster(5, {1, 2, 5});
             f.step("H disables", f.one(2, Op::Disable{}));
             f.step("D powered off", f.one(5, Op::Poweroff{}));
             for (int n = 0; n < 3; ++n)
                 f.step("H, stopped, declares D dead", f.one(2, Op::DeclareDead{0, {5}}));
             f.step("A declares D dead", f.one(1, Op::DeclareDead{0, {5}}));
             f.step("B joins", f.one(3, Op::Join{0}));
             f.step("C joins", f.one(4, Op::Join{0}));
             f.step("{A, H} | {B, C, D}", f.one(1, Op::NetworkPartition{{{1, 2}, {3, 4, 5}}}));
         },
         2,
         enable(2),
         "no member could take the cluster lock, but the engine of IPv4(0.0.0.1) runs",
         false,
         {1, 3, 4},
         [](Fallback& f) {
             f.step("one network", f.mend({}));
             f.expect_one_running_configuration({1, 3, 4});
         }},
        // H (2) declares X (3) dead while it runs, and loses power during that declare-dead: the
        // mark is set. H resumes without a rejoin: back with its cluster, the mark is spent.
        {"a mark made while the host ran does not outlive its resume",
         [](Fallback& f) {
             f.cluster(4, {1, 2, 3});
             f.step("X powered off", f.one(3, Op::Poweroff{}));
             f.fault("H declares X dead and loses power after validate",
                     f.one(2, Op::DeclareDead{0, {3}}), 2, "Distribute_state_before_pre_reload",
                     {op(2, Op::Poweroff{})});
             EXPECT_TRUE(f.marked(2));
             f.step("H powered on: it resumes", f.one(2, Op::Poweron{}));
             EXPECT_FALSE(f.marked(2));
             f.step("A enabled", f.one(1, Op::Enable{}));
             f.step("H disables", f.one(2, Op::Disable{}));
             f.step("Y joins", f.one(4, Op::Join{0}));
             f.step("Y powered off", f.one(4, Op::Poweroff{}));
             EXPECT_NE(f.step("A leaves", f.one(1, Op::Remove{0})), "ok");
         },
         2,
         enable(2),
         "error: didn't dsd",
         false,
         {1}},
        // Host 1, disabled, declares an address that names no member; host 3 joins through host 2
        // and host 1 is not told; host 2 is disabled through host 3, and restarts cut off from
        // host 3 with its start-up retrying its rejoin. Host 2, the only member host 1 knows,
        // answers "Cannot open lockspace"; a declaration of nobody is no mark.
        {"a stale member list, and a declaration of nobody",
         [](Fallback& f) {
             f.cluster(4, {1, 2});
             f.step("host 1 disables", f.one(1, Op::Disable{}));
             f.step("host 1, stopped, declares host 4 (no member) dead",
                    f.one(1, Op::DeclareDead{0, {4}}));
             EXPECT_FALSE(f.marked(1));
             f.step("host 3 joins through host 2", f.one(3, Op::Join{0}));
             f.step("host 2 disables through host 3", f.one(2, Op::Disable{}));
             f.step("{1, 2, 4} | {3}", f.one(1, Op::NetworkPartition{{{1, 2, 4}, {3}}}));
             f.step("host 2 restarts", Run::Sequence{{op(2, Op::Poweroff{}), op(2, Op::Poweron{})}},
                    1);
         },
         1,
         enable(1),
         "error: didn't dsd",
         false,
         {3},
         [](Fallback& f) {
             f.step("one network: host 2 rejoins through host 3", f.mend({}));
             f.expect_one_running_configuration({2, 3});
         },
         1},
        // The same with a member declared dead, so the mark is made as it should be: host 1,
        // disabled, declares host 3 dead; the cluster goes on without telling it (host 2 declares
        // host 3 dead too, host 4 joins and takes host 3's id, host 2 disables through host 4).
        // Host 2, the only member host 1 knows, is stopped, but holds a newer configuration than
        // host 1 would start with.
        {"a member it knows has seen the cluster go on",
         [](Fallback& f) {
             f.cluster(4, {1, 2, 3});
             f.step("host 1 disables", f.one(1, Op::Disable{}));
             f.step("host 3 powered off", f.one(3, Op::Poweroff{}));
             f.step("host 1, stopped, declares host 3 dead", f.one(1, Op::DeclareDead{0, {3}}));
             EXPECT_TRUE(f.marked(1));
             f.step("host 2 declares host 3 dead", f.one(2, Op::DeclareDead{0, {3}}));
             f.step("host 4 joins", f.one(4, Op::Join{0}));
             f.step("host 2 disables through host 4", f.one(2, Op::Disable{}));
             f.step("{1, 2} | {3, 4}", f.one(1, Op::NetworkPartition{{{1, 2}, {3, 4}}}));
             f.step("host 2 restarts", Run::Sequence{{op(2, Op::Poweroff{}), op(2, Op::Poweron{})}},
                    1);
         },
         1,
         enable(1),
         "error: no member could take the cluster lock and none runs, but not every member took "
         "this host's configuration",
         false,
         {4},
         [](Fallback& f) {
             f.step("one network: host 2 rejoins through host 4", f.mend({}));
             f.expect_one_running_configuration({2, 4});
         },
         1},
        // H (1) declares X (3) dead while it runs and loses power during it; Z (4) disables, A (2)
        // coordinating, and H takes the invalidate and loses power before validate; A commits.
        // A's own disable then fails (its candidate is off). H's start-up recovery goes back to
        // the configuration before Z's disable: it must not start the cluster on that.
        {"a start-up recovery after a committed change",
         [](Fallback& f) {
             f.cluster(5, {1, 2, 3, 4});
             f.step("X powered off", f.one(3, Op::Poweroff{}));
             f.fault("H declares X dead and loses power after validate",
                     f.one(1, Op::DeclareDead{0, {3}}), 1, "Distribute_state_before_pre_reload",
                     {op(1, Op::Poweroff{})});
             f.step("H powered on: it resumes", f.one(1, Op::Poweron{}));
             f.step("A enabled", f.one(2, Op::Enable{}));
             f.step("Z enabled", f.one(4, Op::Enable{}));
             f.fault("Z disables; H loses power before validate", f.one(4, Op::Disable{}), 2,
                     "Distribute_state_before_validate", {op(1, Op::Poweroff{})});
             EXPECT_NE(f.step("A disables", f.one(2, Op::Disable{})), "ok");
             f.step("one network: A is fenced and restarts", f.mend({}));
             EXPECT_NE(f.step("A disables again", f.one(2, Op::Disable{})), "ok");
             f.step("Z power-cycled", Run::Sequence{{op(4, Op::Poweroff{}), op(4, Op::Poweron{})}},
                    1);
         },
         1,
         Fallback::one(1, Op::Poweron{}),
         nullptr,
         false,
         {2},
         {},
         1},
        // H (1) declares X (3) dead and loses power before validate: A (2) and H hold the change
        // pending (validate reached no one), and H set its mark. A restarts: its recovery fails
        // (H is off), and it stays stopped. H's start-up recovery rebuilds its store from the
        // configuration before the declaration: no member runs and A would take H's
        // configuration, but the mark speaks for the store before the rebuild. H must not start
        // on its own with X back among the members.
        {"a start-up recovery, every member stopped",
         [](Fallback& f) {
             f.cluster(4, {1, 2, 3});
             f.step("X powered off", f.one(3, Op::Poweroff{}));
             f.fault("H declares X dead and loses power before validate",
                     f.one(1, Op::DeclareDead{0, {3}}), 1, "Distribute_state_before_validate",
                     {op(1, Op::Poweroff{})}, 1);
             EXPECT_TRUE(f.marked(1));
             EXPECT_TRUE(f.record(1).old_cluster_config);
             // Alone, A lost quorum and was fenced: that start-up retries its rejoin.
             f.step("A restarts: its recovery fails",
                    Run::Sequence{{op(2, Op::Poweroff{}), op(2, Op::Poweron{})}}, 1);
             EXPECT_FALSE(f.running(2)) << f.hosts_line();
         },
         1,
         Fallback::one(1, Op::Poweron{}),
         nullptr,
         false,
         {},
         [](Fallback& f) {
             EXPECT_FALSE(f.diag(1).is_enabled) << f.hosts_line();
             EXPECT_FALSE(f.diag(2).is_enabled) << f.hosts_line();
         },
         1},
        // Every other member is disabled and stopped, and does not retry anything: H (2) hands
        // them its configuration, and they take it through to the end (no change left pending).
        {"no member runs: the members take the host's configuration",
         [](Fallback& f) {
             f.cluster(5, {1, 2, 3, 4});
             f.step("host 4 disables", f.one(4, Op::Disable{}));
             f.step("host 1 disables", f.one(1, Op::Disable{}));
             f.step("H disables", f.one(2, Op::Disable{}));
             f.step("host 3 powered off", f.one(3, Op::Poweroff{}));
             f.step("H, stopped, declares host 3 dead", f.one(2, Op::DeclareDead{0, {3}}));
             for (int i : {1, 4})
                 EXPECT_NE(f.step("enabled, which fails", f.one(i, Op::Enable{})), "ok");
         },
         2,
         enable(2),
         nullptr,
         true,
         {},
         [](Fallback& f) {
             for (int i : {1, 4}) {
                 SCOPED_TRACE(f.name(i));
                 EXPECT_TRUE(f.diag(i).config_valid) << f.hosts_line();
                 EXPECT_EQ(f.record(i).cluster_config, f.record(2).cluster_config);
             }
         }},
        // What the fallback is for: every other member is disabled and stopped, the last one that
        // ran is gone for good, and H (2), stopped, declared it dead. Host 1, restarted, keeps
        // asking to rejoin. H starts the cluster again, and host 1 comes back through it.
        {"no member runs: the cluster comes back through the host",
         [](Fallback& f) {
             f.cluster(4, {1, 2, 3});
             f.step("H disables", f.one(2, Op::Disable{}));
             f.step("host 1 disables", f.one(1, Op::Disable{}));
             f.step("host 3 powered off", f.one(3, Op::Poweroff{}));
             f.step("H, stopped, declares host 3 dead", f.one(2, Op::DeclareDead{0, {3}}));
             EXPECT_TRUE(f.marked(2));
             f.step("host 1 restarts", Run::Sequence{{op(1, Op::Poweroff{}), op(1, Op::Poweron{})}},
                    1);
         },
         2,
         enable(2),
         nullptr,
         true,
         {},
         [](Fallback& f) {
             EXPECT_FALSE(f.marked(2));
             f.expect_one_running_configuration({1, 2});
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        c.before(*this);
        if (HasFatalFailure())
            return;
        for (int i : c.still_running)
            ASSERT_TRUE(running(i)) << name(i) << " before: " << hosts_line();
        const std::string answer = step("the host takes part again", c.act, c.looping);
        if (c.answer)
            EXPECT_NE(answer.find(c.answer), std::string::npos) << answer;
        else
            EXPECT_EQ(answer, "ok");
        EXPECT_EQ(running(c.host), c.runs) << hosts_line();
        for (int i : c.still_running)
            EXPECT_TRUE(running(i)) << name(i) << " after: " << hosts_line();
        if (c.after)
            c.after(*this);
    }
}

// The fallback's hand-over refused by the only member the host knows, a member that has seen the
// cluster go on: its refusal ends the fallback for good, whether the host retries by "enable" or
// by its start-up's retries, and no abort undoes what that member holds. The cluster that ran all
// along runs on after the network heals.
TEST_F(Fallback, ARefusedFallbackNeverStartsHoweverOftenItIsRetried) {
    // H (1) disables and declares host 3 dead `declarations` times; A (2) declares it dead, Y (4)
    // joins through A, and A disables through Y (with `z`, Z (5) joins through Y next), then A
    // restarts cut off from the others.
    const auto stale = [](int declarations, bool z) {
        return [declarations, z](Fallback& f) {
            f.cluster(5, {1, 2, 3});
            f.step("H disables", f.one(1, Op::Disable{}));
            f.step("host 3 powered off", f.one(3, Op::Poweroff{}));
            for (int k = 0; k < declarations; ++k)
                f.step("H, stopped, declares host 3 dead", f.one(1, Op::DeclareDead{0, {3}}));
            f.step("A declares host 3 dead", f.one(2, Op::DeclareDead{0, {3}}));
            f.step("Y joins", f.one(4, Op::Join{0}));
            f.step("A disables through Y", f.one(2, Op::Disable{}));
            if (z)
                f.step("Z joins through Y", f.one(5, Op::Join{0}));
            f.step("{H, A} | {3, Y, Z}", f.one(1, Op::NetworkPartition{{{1, 2}, {3, 4, 5}}}));
            f.step("A restarts", Run::Sequence{{op(2, Op::Poweroff{}), op(2, Op::Poweron{})}}, 1);
            EXPECT_TRUE(f.marked(1));
            return z ? std::vector<int>{4, 5} : std::vector<int>{4};
        };
    };
    struct Refusal {
        const char* what;
        // Returns the hosts that run all along.
        std::function<std::vector<int>(Fallback&)> before;
        // What the member that refuses holds, in the first refusal's text.
        const char* held;
        // The member that refuses: it keeps what it holds.
        int member;
    };
    const std::vector<Refusal> refusals{
        // Host 1 (H) disables; host 2 (N) joins; host 4 (C) disables and comes back; host 3 (L)
        // disables, and its eject's coordinator loses power after validate: L took the change's
        // invalidate only, and holds it pending. N declares the coordinator dead and runs alone;
        // H, stopped, declares it dead too. H knows only L, which refuses H's configuration: the
        // abort must not undo the leave L took, nor may a retry one version higher pass it.
        {"a member holds a committed leave pending",
         [](Fallback& f) {
             f.cluster(5, {1, 3, 4});
             f.step("H disables", f.one(1, Op::Disable{}));
             f.step("N joins", f.one(2, Op::Join{0}));
             f.step("C disables", f.one(4, Op::Disable{}));
             f.step("C enabled", f.one(4, Op::Enable{}));
             const std::string point = "Distribute_state_before_pre_reload";
             for (int h : {2, 4})
                 f.batch(Run::FistPoint{h, point, {op(h, Op::Poweroff{})}});
             f.step("L disables; its eject's coordinator loses power after validate",
                    f.one(3, Op::Disable{}));
             for (int h : {2, 4})
                 f.batch(Run::FistPoint{h, point, {}});
             const int coordinator = f.collected.nodes.at(1).is_booted ? 4 : 2;
             const int other = 6 - coordinator;
             EXPECT_TRUE(f.record(3).old_cluster_config) << f.hosts_line();
             f.step("the other declares the coordinator dead",
                    f.one(other, Op::DeclareDead{0, {coordinator}}));
             f.step("H, stopped, declares the coordinator dead",
                    f.one(1, Op::DeclareDead{0, {coordinator}}));
             EXPECT_TRUE(f.marked(1));
             return std::vector<int>{other};
         },
         "(a change pending)", 3},
        // Host 1 (H) declared host 3 dead; the cluster went on without telling it. H knows only
        // A, which holds a newer configuration.
        {"a member holds a newer configuration", stale(1, true), "is not above the version", 2},
        // The same, H having declared host 3 dead twice: the version it proposes is the very one
        // A holds.
        {"a member holds the version proposed", stale(2, false), "is not above the version", 2},
    };
    for (const auto& r : refusals)
        for (const bool by_startup : {false, true}) {
            SCOPED_TRACE(std::string(r.what) + (by_startup ? ", start-up retries" : ", enable"));
            reset();
            const std::vector<int> runs = r.before(*this);
            if (HasFatalFailure())
                return;
            for (int i : runs)
                ASSERT_TRUE(running(i)) << hosts_line();
            // The start-ups that retry without end by now (a member's own rejoin, say).
            const size_t looping = lab().tasks().size();
            const auto held =
                std::pair{record(r.member).cluster_config, record(r.member).old_cluster_config};
            const std::string first = step("H enabled", one(1, Op::Enable{}), looping);
            // No abort reached the member that refused: what it held, it holds.
            EXPECT_EQ(
                std::pair(record(r.member).cluster_config, record(r.member).old_cluster_config),
                held)
                << hosts_line();
            EXPECT_NE(first.find("not every member took this host's configuration"),
                      std::string::npos)
                << first;
            EXPECT_NE(first.find(r.held), std::string::npos) << first;
            EXPECT_FALSE(marked(1));
            if (by_startup) {
                step("H restarts: its start-up retries every 2 s",
                     Run::Sequence{{op(1, Op::Poweroff{}), op(1, Op::Poweron{})}}, looping + 1);
                for (int k = 0; k < 3; ++k)
                    step("a while: ten retries or so", one(2, Op::WaitFor{20.0}), looping + 1);
            } else {
                for (int k = 0; k < 3; ++k)
                    EXPECT_NE(step("H enabled again", one(1, Op::Enable{}), looping), "ok");
            }
            EXPECT_FALSE(running(1)) << hosts_line();
            // Hosts powered on again may retry their start-ups (a host declared dead does so
            // without end): the lab is left to them for a while.
            step("one network, every host powered on", mend({1, 2, 3, 4, 5}), looping + 3);
            step("a while", one(2, Op::WaitFor{200.0}), looping + 3);
            for (int i : runs)
                EXPECT_TRUE(running(i)) << name(i) << ": " << hosts_line();
            // The way back the refusal names: the member that refused comes back first (it
            // rejoins the hosts it ran with), then H, which rejoins through it.
            EXPECT_NE(first.find("Bring back the member that refused first"), std::string::npos)
                << first;
            step("the member that refused enabled", one(r.member, Op::Enable{}), looping + 3);
            EXPECT_EQ(step("H enabled", one(1, Op::Enable{}), looping + 3), "ok");
            expect_one_running_configuration({runs.front(), r.member, 1});
        }
}

// A member declared dead while powered off comes back: its stored configuration still enables
// it, but the running cluster has a newer one, so its engine stops at once ("config_version too
// low"), for good. Its start-up does not finish as if it had come back, and an "enable" says why
// it cannot: the cluster no longer knows it.
TEST_F(Fallback, AHostWhoseConfigurationIsTooOldSaysWhyItCannotComeBack) {
    cluster(3, {1, 2, 3});
    step("host 3 powered off", one(3, Op::Poweroff{}));
    step("host 1 declares host 3 dead", one(1, Op::DeclareDead{0, {3}}));
    {
        Sink_capture sink;
        step("host 3 powered on", one(3, Op::Poweron{}), 1);
        EXPECT_FALSE(running(3)) << hosts_line();
        // The start-up keeps trying, saying why each time.
        const auto lines = sink.messages();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& m) {
            return m.find("enable_inner: got an error 'Failure(\"the engine stopped right after "
                          "its start with config_version 3, too low") != std::string::npos;
        }));
    }
    const std::string answer = step("host 3 enabled", one(3, Op::Enable{}), 1);
    EXPECT_NE(answer.find("the engine stopped right after its start with config_version 3, too "
                          "low beside a member that runs a newer configuration, and rejoining "
                          "through a member failed: "),
              std::string::npos)
        << answer;
    EXPECT_NE(answer.find("Node not known by cluster"), std::string::npos) << answer;
    EXPECT_FALSE(running(3));
    expect_one_running_configuration({1, 2});
}

} // namespace
