// The local "enable", "declare-changed-addrs" and "declare-dead" on the lab: what enable decides
// from the store (resume alone, rejoin through a member, a member that finds the host still
// enabled, not a member at all); how declare-changed-addrs changes the member list and nothing
// else; what declare-dead distributes, saves and marks, and what a failed one leaves.
#include <algorithm>

#include "interfaces/remote_api.hpp"
#include "lab/lab.hpp"
#include "lab/tests/flows_fixture.hpp"
#include "service/tests/sink_capture.hpp"

namespace {

using namespace Lab_test;
namespace Op = Test_interface::Op;
namespace Run = Test_interface::Run;
using R = Idl::result<unit, error>;

class Local_flows : public Flows {
public:
    // A cluster of hosts 1..n, created on host 1, all powered on.
    void cluster(int n) {
        std::vector<TI::nodeidx> on, joiners;
        for (int i = 1; i <= n; ++i)
            on.push_back(i);
        for (int i = 2; i <= n; ++i)
            joiners.push_back(i);
        make(4, on);
        batch(Run::Operation{op(1, Op::Init{{0, joiners, 20.0, 1.0}})});
    }
    template <class... A, class... B>
    R local(int i, const Idl::Method<unit, error, A...>& m, const B&... args) {
        Rpc_async::GenClient c;
        c.implement(Idl::Interface{});
        R r = run(c.call(state.nodes.at(i - 1)->rpc, m, args...));
        settle();
        return r;
    }
    R enable(int i) {
        return local(i, local_api().enable, std::string("enable"),
                     Cluster_interface::init_config{addr(i), {}, {}, {}});
    }
    // What an ejecting member does to the host it ejects: "stop", which empties the host's
    // enabled members and stops its engine; the other members still list it as enabled.
    void stop_remotely(int i, int from) {
        Rpc_async::Transport t = [this, i, from](Rpc::call call) {
            return lab().engine().rpcfn(db(from), addr(i), std::move(call));
        };
        Rpc_async::GenClient c;
        c.implement(Idl::Interface{});
        auto r = run(c.call(t, Remote_interface::remote_api().stop, std::string("stop"),
                            *record(from).token));
        ASSERT_TRUE(r.ok());
        settle();
    }
    std::vector<int64_t> versions() {
        std::vector<int64_t> out;
        for (int i = 1; i <= 4; ++i)
            out.push_back(record(i).cluster_config ? record(i).cluster_config->config_version : 0);
        return out;
    }
};

std::string message(const R& r) { return r.ok() ? "success" : error_message(r.error()); }

TEST_F(Local_flows, EnableDecidesFromTheStore) {
    struct Case {
        const char* what;
        int hosts;
        std::function<void(Local_flows&)> before; // brings host `who` out of the cluster
        int who;
        const char* answer;            // nullptr: success
        std::vector<int64_t> versions; // hosts 1..4 afterwards (0: none)
        std::vector<nodeid> enabled;   // host `who`'s saved enabled members
        bool running;                  // host `who`'s engine afterwards
        const char* line;              // a debug line host `who` logs
    };
    const std::vector<Case> cases{
        {"an engine that stopped on the only member resumes with the stored configuration",
         1,
         [](Local_flows& f) { f.run(f.lab().poweroff("cluster1")); },
         1,
         nullptr,
         std::vector<int64_t>{1, 0, 0, 0},
         {1},
         true,
         "enable_inner: Looks like we suffered from an unclean shutdown"},
        // The member does not start the host's engine; the host starts it with the answer, so
        // that an "enable" answered with success leaves it running.
        {"a member that still lists the host as enabled answers its configuration unchanged",
         3,
         [](Local_flows& f) { f.stop_remotely(2, 1); },
         2,
         nullptr,
         std::vector<int64_t>{3, 3, 3, 0},
         {3, 2, 1},
         true,
         "remote_rejoin: node 2 is already enabled; returning old config"},
        {"a host that never joined is no member",
         1,
         [](Local_flows&) {},
         4,
         "Not a member of a cluster. Try create or join.",
         std::vector<int64_t>{1, 0, 0, 0},
         {},
         false,
         "enable: we have no node id; failing..."},
        {"a disabled member rejoins through another member",
         3,
         [](Local_flows& f) { f.batch(Run::Operation{op(2, Op::Disable{})}); },
         2,
         nullptr,
         std::vector<int64_t>{5, 5, 5, 0},
         {2, 3, 1},
         true,
         "enable_inner: Looks like we were cleanly shutdown, so try cleanly rejoining"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        if (c.who == 4) {
            make(4, {1, 4});
            batch(Run::Operation{op(1, Op::Init{{0, {}, 20.0, 1.0}})});
        } else {
            cluster(c.hosts);
        }
        c.before(*this);
        if (HasFatalFailure())
            return;
        const Db::db before = record(c.who);
        Sink_capture sink;
        const R r = enable(c.who);
        EXPECT_EQ(message(r), c.answer ? c.answer : "success");
        EXPECT_EQ(versions(), c.versions);
        EXPECT_EQ(running(c.who), c.running);
        if (c.answer) {
            EXPECT_EQ(record(c.who), before);
        } else {
            EXPECT_EQ(enabled_ids(c.who), c.enabled);
            EXPECT_TRUE(diag(c.who).startup_finished);
            EXPECT_EQ(diag(c.who).is_running, c.running);
        }
        const auto lines = sink.messages();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& m) {
            return m.find(c.line) != std::string::npos;
        })) << c.line;
    }
}

TEST_F(Local_flows, EnableOnAStillEnabledHostRecordsItsNewAddress) {
    cluster(3);
    const address old_addr = addr(3);
    const address fresh = run(lab().change_ip("cluster3"));
    ::Lab::set_addr(*state.nodes[2], fresh);
    Sink_capture sink;
    ASSERT_EQ(message(enable(3)), "success");
    // The address, the enabled entry and the member-list entry of id 3 move together; the
    // engine, still running, keeps running.
    const auto& r = record(3);
    EXPECT_EQ(*r.local_member, fresh);
    EXPECT_EQ(Db::get_nodeid_now(*db(3), fresh), 3);
    EXPECT_EQ(r.cluster_config->enabled_members,
              (std::vector<node>{{fresh, 3}, {addr(2), 2}, {addr(1), 1}}));
    for (const auto& n : *r.all_members)
        EXPECT_NE(n.addr, old_addr);
    EXPECT_EQ(r.cluster_config->config_version, 3);
    EXPECT_TRUE(running(3));
    const auto lines = sink.messages();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& m) {
        return m.find("Corosync is already running (daemon restart?)") != std::string::npos;
    }));
}

TEST_F(Local_flows, DeclareChangedAddrsAddsUnknownAddressesWithIdZero) {
    cluster(3);
    stop_remotely(3, 1); // host 3 is no longer enabled in its own store
    const Db::db before3 = record(3), before1 = record(1), before2 = record(2);
    const address fresh{"9.0.0.9"};
    auto declare = [this](int i, addresslist a) {
        return local(i, local_api().declare_changed_addrs, std::string("dca"), a);
    };

    // On an enabled host: refused, nothing changes.
    EXPECT_EQ(message(declare(1, {fresh})), "Tried to declare address change while enabled");
    EXPECT_EQ(record(1), before1);
    // An address that is no dotted quad never reaches the member list.
    EXPECT_EQ(message(declare(3, {address{"9.0.0.300"}})).find("9.0.0.300") != std::string::npos,
              true);
    EXPECT_EQ(record(3), before3);
    // An empty list rewrites the list unchanged.
    EXPECT_EQ(message(declare(3, {})), "success");
    EXPECT_EQ(record(3), before3);

    // A known address keeps its entry and id; a new one, given twice, enters once with id 0.
    EXPECT_EQ(message(declare(3, {addr(1), fresh, fresh})), "success");
    std::vector<node> expected{{fresh, 0}, {addr(3), 3}, {addr(2), 2}, {addr(1), 1}};
    EXPECT_EQ(*record(3).all_members, expected);
    EXPECT_EQ(record(3).cluster_config, before3.cluster_config);
    EXPECT_EQ(record(3).max_config_version, before3.max_config_version);
    // No other host was told.
    EXPECT_EQ(record(1), before1);
    EXPECT_EQ(record(2), before2);

    // The rejoin of an enable now tries the added address too: it is tried first (the list is
    // ordered by address text, highest first), fails, and the next member answers.
    Sink_capture sink;
    EXPECT_EQ(message(enable(3)), "success");
    const auto lines = sink.messages();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& m) {
        return m.find("attempting Remote.rejoin on node 0 (specifying our id = 3") !=
               std::string::npos;
    }));
}

TEST_F(Local_flows, DeclareDeadDistributesWithoutTheDeadOrFailsLeavingOnlyTheVersion) {
    struct Case {
        const char* what;
        std::function<void(Local_flows&)> before;
        addresslist dead;
        const char* answer;                // nullptr: success; else the start of the failure
        std::vector<int64_t> versions;     // hosts 1..3 afterwards
        std::vector<nodeid> enabled;       // host 1's saved enabled members afterwards
        int64_t max_version;               // host 1's max_config_version afterwards
        std::optional<bool> declared_dead; // host 1's local_declared_someone_dead afterwards
    };
    const std::vector<Case> cases{
        {"one member of three, from a running host: the other two take the next version",
         [](Local_flows&) {},
         {address{"0.0.0.3"}},
         nullptr,
         {4, 4, 3},
         {2, 1},
         4,
         std::nullopt},
        {"an address that is no member: only the version changes",
         [](Local_flows&) {},
         {address{"9.9.9.9"}},
         nullptr,
         {4, 4, 4},
         {3, 2, 1},
         4,
         std::nullopt},
        {"a remaining member does not answer the ping: nothing saved, the version stays taken",
         [](Local_flows& f) { f.batch(Run::Operation{op(2, Op::Poweroff{})}); },
         {address{"0.0.0.3"}},
         "Failure(\"ping failed (leaving cluster consistent)\")",
         {3, 3, 3},
         {3, 2, 1},
         4,
         std::nullopt},
        // Its saved configuration enables nobody since the disable: the change reaches no one.
        {"from a disabled host whose engine is stopped: the mark for a later lone start",
         [](Local_flows& f) { f.batch(Run::Operation{op(1, Op::Disable{})}); },
         {address{"0.0.0.3"}},
         nullptr,
         {5, 4, 4},
         {},
         5,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        cluster(3);
        c.before(*this);
        const auto members_before = *record(1).all_members;
        const R r = local(1, local_api().declare_dead, std::string("dd"), c.dead);
        if (c.answer)
            EXPECT_EQ(message(r).rfind(c.answer, 0), 0u) << message(r);
        else
            EXPECT_EQ(message(r), "success");
        std::vector<int64_t> v = versions();
        v.resize(3);
        EXPECT_EQ(v, c.versions);
        EXPECT_EQ(enabled_ids(1), c.enabled);
        EXPECT_EQ(record(1).max_config_version, c.max_version);
        EXPECT_EQ(record(1).local_declared_someone_dead, c.declared_dead);
        // The member list loses exactly the declared addresses, and only on success.
        std::vector<node> expected = members_before;
        if (!c.answer)
            std::erase_if(expected, [&](const node& n) {
                return std::find(c.dead.begin(), c.dead.end(), n.addr) != c.dead.end();
            });
        EXPECT_EQ(*record(1).all_members, expected);
    }
}

// A start-up that keeps retrying its rejoin belongs to the cluster its store held: once that
// cluster is destroyed here, it ends, and no later attempt starts the engine with the destroyed
// cluster's configuration, whatever cluster the host takes part in by then.
TEST_F(Local_flows, AStartUpRetryingItsRejoinEndsWithItsCluster) {
    cluster(2);
    step("host 2 disables", one(2, Op::Disable{}));
    const cluster_config first = *record(1).cluster_config;
    step("host 1 powered off", one(1, Op::Poweroff{}));
    // Host 2's start-up asks host 1, which is off, to rejoin it: it retries without end.
    step("host 2 restarts", Run::Sequence{{op(2, Op::Poweroff{}), op(2, Op::Poweron{})}}, 1);
    ASSERT_EQ(lab().tasks().size(), 1u);
    // Destroyed here, the start-up has nothing left to take part in: it ends at its next attempt.
    step("host 2 destroys its cluster", Run::Operation{op(2, Op::Destroy{})}, 0);
    EXPECT_EQ(lab().tasks().size(), 0u);
    // Host 2 founds another cluster and stops its engine there (the last node's disable keeps
    // its configuration): nothing starts it again with the first cluster's configuration.
    step("host 2 powered on", one(2, Op::Poweron{}));
    step("host 2 creates another cluster", one(2, Op::Init{{1, {}, 20.0, 1.0}}));
    step("host 2 disables", one(2, Op::Disable{}), 1);
    batch(Run::Operation{op(3, Op::WaitFor{100.0})});
    ASSERT_TRUE(record(2).fake_state);
    const auto& engine = *record(2).fake_state;
    EXPECT_FALSE(running(2));
    for (const auto& c : {engine.next_config, engine.live_config})
        EXPECT_FALSE(c && c->authkey == first.authkey);
}

} // namespace
