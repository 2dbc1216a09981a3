// The host-to-host side of the core: gatekeeping per method, the phase handlers' store
// transitions, "config", "ping", "self-test" and "stop" (answered through the listener it stops).
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "cluster/invalidate_refusals.hpp"
#include "cluster/self_test.hpp"
#include "cluster/tests/core_fixture.hpp"
#include "host/https_client.hpp"
#include "listener/https_server.hpp"
#include "listener/rpc_processor.hpp"

namespace {

using namespace Cluster_test;

const std::string remote_tok = "the-token";

struct CoreRemote : testing::Test {
    asio::io_context io;
    Host a{io, "10.0.0.1"};
    CoreRemote() {
        a.db->record.token = remote_tok;
        a.db->record.local_member = address{"10.0.0.1"};
    }
};

// Every method with a good and a bad token, and the lock flavour its handler runs under.
TEST_F(CoreRemote, GatekeepingChecksTheTokenThenTakesTheMethodsLock) {
    const cluster_config_and_all_members cm{config_of("c", {{{"10.0.0.1"}, 1}}, 2),
                                            {{{"10.0.0.1"}, 1}}};
    a.db->record.cluster_config = cm.first;
    a.db->record.all_members = cm.second;
    a.engine.running = true;
    a.engine.live = cm.first;
    // What an invalidate proposes: the next version.
    cluster_config_and_all_members next = cm;
    next.first.config_version = 3;
    enum class Lock { cluster, nested, none };
    struct Case {
        std::string method;
        std::function<Idl::result<unit, error>(const std::string&)> call_with; // by token
        Lock lock;
    };
    auto r = a.remote_transport();
    auto unitize = [](auto res) -> Idl::result<unit, error> {
        if (res.ok())
            return unit{};
        return Idl::return_err(res.error());
    };
    const std::string d = "dbg";
    const Case cases[] = {
        {"join",
         [&](const std::string& t) {
             return unitize(call(io, r, rapi().join, d, t, address{"10.0.0.2"}));
         },
         Lock::cluster},
        {"rejoin",
         [&](const std::string& t) {
             return unitize(call(io, r, rapi().rejoin, d, t, nodeid{2}, address{"10.0.0.2"}));
         },
         Lock::cluster},
        {"eject",
         [&](const std::string& t) { return call(io, r, rapi().eject, d, t, true, nodeid{2}); },
         Lock::cluster},
        {"config",
         [&](const std::string& t) { return call(io, r, rapi().config, d, t, cm, false); },
         Lock::nested},
        {"ping", [&](const std::string& t) { return call(io, r, rapi().ping, d, t); },
         Lock::nested},
        {"config-invalidate",
         [&](const std::string& t) { return call(io, r, rapi().config_invalidate, d, t, next); },
         Lock::none},
        {"config-validate",
         [&](const std::string& t) { return call(io, r, rapi().config_validate, d, t); },
         Lock::none},
        {"config-abort",
         [&](const std::string& t) { return call(io, r, rapi().config_abort, d, t); }, Lock::none},
    };
    for (const auto& c : cases) {
        a.engine.calls.clear();
        for (const std::string& bad :
             {std::string("THE-TOKEN"), remote_tok + " ", std::string(""), remote_tok.substr(1)}) {
            auto res = c.call_with(bad);
            ASSERT_FALSE(res.ok()) << c.method;
            EXPECT_EQ(res.error(), internal_error("Invalid token")) << c.method;
        }
        EXPECT_TRUE(a.engine.calls.empty()) << c.method << ": the handler or a lock ran";

        // With the other sections held, a good call goes through; with its own section held,
        // it waits for it.
        {
            std::optional<async::Mutex::Guard> inuse, nested;
            if (c.lock != Lock::cluster)
                inuse.emplace(*a.db->m_inuse.try_lock());
            if (c.lock != Lock::nested)
                nested.emplace(*a.db->m_nested_rpc.try_lock());
            std::optional<async::Mutex::Guard> own;
            if (c.lock == Lock::cluster)
                own.emplace(*a.db->m_inuse.try_lock());
            if (c.lock == Lock::nested)
                own.emplace(*a.db->m_nested_rpc.try_lock());
            bool done = false;
            Rpc::call probe =
                c.method == "ping" ? Idl::make_call(std::nullopt, rapi().ping, d, remote_tok)
                : c.method == "config-validate"
                    ? Idl::make_call(std::nullopt, rapi().config_validate, d, remote_tok)
                    : Idl::make_call(std::nullopt, rapi().eject, d, remote_tok, true, nodeid{2});
            if (c.method == "ping" || c.method == "config-validate" || c.method == "eject") {
                asio::co_spawn(io, r(probe),
                               [&](std::exception_ptr, Rpc::response) { done = true; });
                io.restart();
                io.poll();
                EXPECT_EQ(done, c.lock == Lock::none) << c.method;
                own.reset();
                io.restart();
                io.poll();
                EXPECT_TRUE(done) << c.method;
            }
        }
        a.engine.calls.clear();
        auto good = c.call_with(remote_tok);
        if (c.method == "join" || c.method == "rejoin" || c.method == "eject") {
            // The handlers run, and fail here: no peer answers join's ping; the id that rejoin
            // and eject name is unknown.
            const std::map<std::string, std::string> refusals = {
                {"join", "Failure(\"ping failed (leaving cluster consistent)\")"},
                {"rejoin", "Node not known by cluster"},
                {"eject", "Node with id 2 is not known"},
            };
            ASSERT_FALSE(good.ok());
            EXPECT_EQ(good.error(), internal_error(refusals.at(c.method)))
                << c.method << ": " << msg(good.error());
            EXPECT_GE(a.engine.count("with_cluster_lock"), 1) << c.method;
            EXPECT_EQ(a.engine.calls.front(), "check_fistpoint(6)") << c.method;
        } else {
            EXPECT_TRUE(good.ok()) << c.method << ": " << msg(good.error());
            EXPECT_EQ(a.engine.count("with_cluster_lock"), 0) << c.method;
        }
    }
}

TEST_F(CoreRemote, NoStoredTokenFailsEveryMethodWithTheStoresError) {
    a.db->record.token.reset();
    auto res = call(io, a.remote_transport(), rapi().ping, std::string("d"), remote_tok);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error(), internal_error("Tavo_cluster.Db.Not_found_in_db(\"token\")"));
}

TEST_F(CoreRemote, ClusterLockThatCannotOpenItsLockspaceAnswersCannotOpenLockspace) {
    a.db->record.cluster_config = config_of("c", {{{"10.0.0.1"}, 1}}, 2);
    a.db->record.all_members = std::vector<node>{{{"10.0.0.1"}, 1}};
    a.engine.failures["with_cluster_lock"] =
        std::make_exception_ptr(Unixext::Unix_error(ENOENT, "dlm_open_lockspace", "velkard"));
    auto res =
        call(io, a.remote_transport(), rapi().eject, std::string("d"), remote_tok, true, nodeid{2});
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error(), internal_error("Cannot open lockspace"));
    a.engine.failures["with_cluster_lock"] =
        std::make_exception_ptr(Unixext::Unix_error(ENOENT, "dlm_lock", "velkard"));
    res =
        call(io, a.remote_transport(), rapi().eject, std::string("d"), remote_tok, true, nodeid{2});
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error(),
              internal_error("Unixext.Unix_error(\"ENOENT\", \"dlm_lock\", \"velkard\")"));
    // ping still works.
    a.engine.running = true;
    EXPECT_TRUE(call(io, a.remote_transport(), rapi().ping, std::string("d"), remote_tok).ok());
}

// A host outside the cluster a membership change is meant for refuses it before the fault point
// and the lock: holding the token is not being a member. The handlers that bring a newcomer in
// or reach every host ("config", "ping") still serve it.
TEST_F(CoreRemote, AHostOutsideTheClusterRefusesMembershipChangesBeforeTheLock) {
    const node me{{"10.0.0.1"}, 1}, other{{"10.0.0.2"}, 2};
    struct Case {
        std::string what;
        std::optional<cluster_config> config;
        std::optional<std::vector<node>> members;
        bool member;
    };
    const Case cases[] = {
        {"only the token (a join that never completed)", {}, {}, false},
        {"a member list without a configuration", {}, std::vector<node>{me, other}, false},
        {"a configuration without a member list", config_of("c", {other}, 3), {}, false},
        {"dropped from the member list", config_of("c", {other}, 3), std::vector<node>{other},
         false},
        {"a disabled member", config_of("c", {other}, 3), std::vector<node>{me, other}, true},
    };
    auto r = a.remote_transport();
    const std::string d = "dbg";
    const cluster_config_and_all_members cm{config_of("c", {other, me}, 4), {other, me}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        a.db->record.cluster_config = c.config;
        a.db->record.all_members = c.members;
        a.engine.running = false;
        a.engine.failures["with_cluster_lock"] =
            std::make_exception_ptr(Unixext::Unix_error(ENOENT, "dlm_open_lockspace", "velkard"));
        const error expected =
            c.member ? internal_error("Cannot open lockspace") : Impl_corosync::not_a_member();
        a.engine.calls.clear();
        auto join = call(io, r, rapi().join, d, remote_tok, address{"10.0.0.3"});
        ASSERT_FALSE(join.ok());
        EXPECT_EQ(join.error(), expected) << msg(join.error());
        auto rejoin = call(io, r, rapi().rejoin, d, remote_tok, nodeid{2}, other.addr);
        ASSERT_FALSE(rejoin.ok());
        EXPECT_EQ(rejoin.error(), expected) << msg(rejoin.error());
        auto eject = call(io, r, rapi().eject, d, remote_tok, false, nodeid{2});
        ASSERT_FALSE(eject.ok());
        EXPECT_EQ(eject.error(), expected) << msg(eject.error());
        EXPECT_EQ(a.engine.count("with_cluster_lock"), c.member ? 3 : 0);
        EXPECT_EQ(a.engine.count("check_fistpoint"), c.member ? 3 : 0);
        // A newcomer gets its configuration and is asked whether it runs.
        EXPECT_EQ(call(io, r, rapi().ping, d, remote_tok).error(),
                  internal_error("corosync is not running"));
        EXPECT_TRUE(call(io, r, rapi().config, d, remote_tok, cm, false).ok());
    }
}

// A rejoin of an id that the answering member's configuration enables is answered with that
// configuration only when the member vouches for it: it enables the member itself, no change is
// pending there, and its engine, when it runs, runs it. Otherwise the member enables the id again
// under a new version, through a distribution (here to members nobody reaches, so it fails at its
// ping, the version taken).
TEST_F(CoreRemote, ARejoinOfAnEnabledIdIsAnsweredFromTheStoreOnlyWhenTheMemberVouchesForIt) {
    const node me{{"10.0.0.1"}, 1}, rejoining{{"10.0.0.2"}, 2}, third{{"10.0.0.3"}, 3};
    const cluster_config stored = config_of("c", {rejoining, me, third}, 5);
    struct Case {
        std::string what;
        cluster_config config;
        std::optional<cluster_config> pending_over; // old_cluster_config
        bool answered_from_store;
        std::optional<cluster_config> live = {}; // what its engine runs: absent, stopped
        address from = {"10.0.0.2"};             // the rejoining host's address
    };
    const Case cases[] = {
        {"it vouches for its configuration", stored, {}, true},
        {"its engine runs its configuration", stored, {}, true, stored},
        {"a change is pending on it", stored, config_of("c", {me, third}, 4), false},
        {"its configuration does not enable it (a recovery's repair)",
         config_of("c", {rejoining, third}, 5),
         {},
         false},
        // Saved after the distribution's reload, or a reload that never came: nothing runs it.
        {"its engine runs an older configuration",
         stored,
         {},
         false,
         config_of("c", {rejoining, me, third}, 4)},
        // The id may belong to another host by now (a host declared dead, its id given to one
        // that joined since): the member answers what it holds, and the rejoining host checks
        // that the answer gives it its node id at its address.
        {"it enables the id at another address", stored, {}, true, {}, {"10.0.0.9"}},
    };
    auto r = a.remote_transport();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        a.db->record.cluster_config = c.config;
        a.db->record.old_cluster_config = c.pending_over;
        a.db->record.all_members = std::vector<node>{me, rejoining, third};
        a.db->record.max_config_version = 5;
        a.engine.calls.clear();
        a.engine.running = c.live.has_value();
        a.engine.live = c.live;
        auto answer = call(io, r, rapi().rejoin, std::string("dbg"), remote_tok, nodeid{2}, c.from);
        if (c.answered_from_store) {
            ASSERT_TRUE(answer.ok()) << msg(answer.error());
            EXPECT_EQ(answer.value().first, c.config);
            EXPECT_EQ(a.engine.count("rpcfn"), 0);
        } else {
            ASSERT_FALSE(answer.ok());
            EXPECT_NE(msg(answer.error()).find("ping failed (leaving cluster consistent)"),
                      std::string::npos)
                << msg(answer.error());
            EXPECT_EQ(a.db->record.max_config_version, 6);
        }
    }
}

// A membership change takes its version before its distribution, and keeps it when the
// distribution fails, at its ping as anywhere later: the store is otherwise as it was.
TEST_F(CoreRemote, AChangeThatFailsAtItsPingKeepsTheVersionItTook) {
    const node me{{"10.0.0.1"}, 1}, second{{"10.0.0.2"}, 2}, third{{"10.0.0.3"}, 3};
    using Change = std::function<std::optional<error>(Host&)>;
    const auto remote = [this](auto method, auto... args) -> Change {
        return [this, method, args...](Host& h) -> std::optional<error> {
            auto answer =
                call(io, h.remote_transport(), method, std::string("dbg"), remote_tok, args...);
            if (answer.ok())
                return std::nullopt;
            return answer.error();
        };
    };
    struct Case {
        const char* what;
        Change change;
    };
    const Case cases[] = {
        {"join", remote(rapi().join, address{"10.0.0.9"})},
        {"rejoin", remote(rapi().rejoin, nodeid{3}, third.addr)},
        {"eject", remote(rapi().eject, false, nodeid{2})},
        {"declare-dead",
         [this, third](Host& h) -> std::optional<error> {
             auto answer = call(io, h.local_transport(), lapi().declare_dead, std::string("dbg"),
                                addresslist{third.addr});
             if (answer.ok())
                 return std::nullopt;
             return answer.error();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Host h{io, "10.0.0.1"};
        auto& r = h.db->record;
        r.token = remote_tok;
        r.local_member = me.addr;
        r.all_members = std::vector<node>{me, second, third};
        r.cluster_config = config_of("c", {me, second}, 5);
        r.max_config_version = 5;
        // 10.0.0.2 answers no call: every change's ping fails there.
        h.engine.running = true;
        const Db::db before = r;
        const std::optional<error> failed = c.change(h);
        ASSERT_TRUE(failed);
        EXPECT_NE(msg(*failed).find("ping failed (leaving cluster consistent)"), std::string::npos)
            << msg(*failed);
        EXPECT_EQ(r.max_config_version, 6);
        Db::db rest = r;
        rest.max_config_version = before.max_config_version;
        EXPECT_EQ(rest, before);
    }
}

// The store transitions of the phases from each starting state.
TEST_F(CoreRemote, PhaseTransitions) {
    const node n1{{"10.0.0.1"}, 1}, n2{{"10.0.0.2"}, 2};
    // C, then a first proposal P, then C2 (each invalidate proposes a version above the one held).
    const cluster_config C = config_of("c", {n1}, 2), P = config_of("c", {n2}, 3),
                         C2 = config_of("c", {n1, n2}, 4);
    const std::vector<node> M = {n1}, M2 = {n2, n1};
    struct State {
        std::optional<cluster_config> config, old_config;
        std::optional<std::vector<node>> members, old_members;
        bool operator==(const State&) const = default;
    };
    struct Case {
        std::string name;
        State before;
        std::string method;
        std::optional<std::string> refusal; // expected error text
        State after;
        std::string engine_written; // the set_cluster_config call, empty: none
        bool engine_runs = false;
        bool no_local_member = false;
        int write_fails = 0; // calls of the engine's set_cluster_config that fail
    };
    const Case cases[] = {
        {"invalidate from a valid state",
         {C, {}, M, {}},
         "config-invalidate",
         {},
         {C2, C, M2, M},
         "c v4 @10.0.0.1"},
        {"invalidate twice keeps the state of that moment",
         {P, C, M2, M},
         "config-invalidate",
         {},
         {C2, P, M2, M2},
         "c v4 @10.0.0.1",
         true},
        // Only a stopped host's hand-over reaches a stopped host (a distribution pings first):
        // the change pending there is one its proposer has not seen through.
        {"invalidate on a stopped host with a change pending",
         {P, C, M2, M},
         "config-invalidate",
         "config-invalidate: this host's engine is stopped and the version 3 this host holds (a "
         "change pending) is not yet validated",
         {P, C, M2, M},
         ""},
        {"invalidate with a version the host holds pending",
         {C2, C, M2, M},
         "config-invalidate",
         "config-invalidate: the proposed configuration's version 4 is not above the version 4 "
         "this host holds (a change pending)",
         {C2, C, M2, M},
         "",
         true},
        // A refusal changes nothing, so that the coordinator sends no abort to it.
        {"invalidate without local_member",
         {C, {}, M, {}},
         "config-invalidate",
         "Tavo_cluster.Db.Not_found_in_db(\"local_member\")",
         {C, {}, M, {}},
         "",
         false,
         true},
        {"invalidate whose write to the engine fails",
         {C, {}, M, {}},
         "config-invalidate",
         "config-invalidate: writing the proposed configuration to the engine failed: "
         "Failure(\"disk full\")",
         {C, {}, M, {}},
         "",
         false,
         false,
         1},
        // Its files may hold the proposal: the change stays pending, and the answer is no
        // refusal, so that the abort comes and writes the old configuration back.
        {"invalidate whose write to the engine fails, and its write-back too",
         {C, {}, M, {}},
         "config-invalidate",
         "writing the proposed configuration to the engine failed (Failure(\"disk full\")), and "
         "writing back the configuration this host held failed too (Failure(\"disk full\")): "
         "its engine's files may hold the proposal",
         {C2, C, M2, M},
         "",
         false,
         false,
         2},
        {"invalidate with a version the host already holds",
         {C2, {}, M2, {}},
         "config-invalidate",
         "config-invalidate: the proposed configuration's version 4 is not above the version 4 "
         "this host holds",
         {C2, {}, M2, {}},
         ""},
        {"invalidate without a config",
         {{}, {}, M, {}},
         "config-invalidate",
         "Tavo_cluster.Db.Not_found_in_db(\"cluster_config\")",
         {{}, {}, M, {}},
         ""},
        {"validate after invalidate", {C2, C, M2, M}, "config-validate", {}, {C2, {}, M2, {}}, ""},
        {"validate with nothing saved", {C, {}, M, {}}, "config-validate", {}, {C, {}, M, {}}, ""},
        {"abort after invalidate",
         {C2, C, M2, M},
         "config-abort",
         {},
         {C, {}, M, {}},
         "c v2 @10.0.0.1"},
        {"abort without saved members keeps the members",
         {C2, C, M2, {}},
         "config-abort",
         {},
         {C, {}, M2, {}},
         "c v2 @10.0.0.1"},
        {"abort with nothing saved", {C, {}, M, {}}, "config-abort", {}, {C, {}, M, {}}, ""},
        {"stop", {C2, C, M2, M}, "stop", {}, {config_of("c", {}, 4), {}, M2, {}}, "none"},
    };
    for (const auto& c : cases) {
        asio::io_context io2;
        Host h{io2, "10.0.0.1"};
        h.db->record.token = remote_tok;
        h.db->record.local_member = address{"10.0.0.1"};
        h.db->record.cluster_config = c.before.config;
        h.db->record.old_cluster_config = c.before.old_config;
        h.db->record.all_members = c.before.members;
        h.db->record.old_all_members = c.before.old_members;
        h.engine.running = c.engine_runs;
        if (c.no_local_member)
            h.db->record.local_member.reset();
        if (c.write_fails) {
            h.engine.failures["set_cluster_config"] =
                std::make_exception_ptr(Rpc::Failure("disk full"));
            h.engine.failing_calls["set_cluster_config"] = c.write_fails;
        }
        auto t = h.remote_transport();
        Idl::result<unit, error> res = unit{};
        const std::string d = "dbg";
        if (c.method == "config-invalidate")
            res = call(io2, t, rapi().config_invalidate, d, remote_tok,
                       cluster_config_and_all_members{C2, M2});
        else if (c.method == "config-validate")
            res = call(io2, t, rapi().config_validate, d, remote_tok);
        else if (c.method == "config-abort")
            res = call(io2, t, rapi().config_abort, d, remote_tok);
        else
            res = call(io2, t, rapi().stop, d, remote_tok);
        if (c.refusal) {
            ASSERT_FALSE(res.ok()) << c.name;
            EXPECT_EQ(res.error(), internal_error(*c.refusal)) << c.name;
            // An answer that spares the host the abort leaves it as it was.
            if (!(c.after == c.before))
                EXPECT_FALSE(Impl_corosync::Invalidate_refusals::changed_nothing(res.error()))
                    << c.name;
        } else {
            EXPECT_TRUE(res.ok()) << c.name << ": " << msg(res.error());
        }
        const auto& s = h.db->record;
        State after{s.cluster_config, s.old_cluster_config, s.all_members, s.old_all_members};
        EXPECT_EQ(after, c.after) << c.name;
        std::vector<std::string> written;
        for (const auto& call : h.engine.calls)
            if (call.rfind("set_cluster_config(", 0) == 0 && !c.write_fails)
                written.push_back(call.substr(19, call.size() - 20));
        EXPECT_EQ(written, c.engine_written.empty() ? std::vector<std::string>{}
                                                    : std::vector<std::string>{c.engine_written})
            << c.name;
        if (c.method == "config-invalidate" && !c.refusal)
            EXPECT_EQ(s.max_config_version, 4) << c.name;
    }
}

TEST_F(CoreRemote, AbortWithASavedConfigButNoLocalMemberFailsAndChangesNothing) {
    const cluster_config C = config_of("c", {{{"10.0.0.1"}, 1}}, 3), C2 = config_of("c", {}, 4);
    a.db->record.local_member.reset();
    a.db->record.cluster_config = C2;
    a.db->record.old_cluster_config = C;
    Db::db before = a.db->record;
    auto res = call(io, a.remote_transport(), rapi().config_abort, std::string("d"), remote_tok);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(a.db->record, before);
    EXPECT_EQ(a.engine.count("set_cluster_config"), 0);
}

TEST_F(CoreRemote, ConfigStoresAndStartsOrOnlyWrites) {
    const node n1{{"10.0.0.1"}, 1}, n2{{"10.0.0.2"}, 2};
    const cluster_config C = config_of("c", {n1, n2}, 5);
    for (bool start : {true, false}) {
        asio::io_context io2;
        Host h{io2, "10.0.0.1"};
        h.db->record.token = remote_tok;
        h.db->record.local_member = address{"10.0.0.1"};
        h.db->record.all_members = std::vector<node>{n1};
        auto res = call(io2, h.remote_transport(), rapi().config, std::string("d"), remote_tok,
                        cluster_config_and_all_members{C, {n1, n2, n1}}, start);
        ASSERT_TRUE(res.ok()) << msg(res.error());
        EXPECT_EQ(h.db->record.cluster_config, C);
        EXPECT_EQ(h.db->record.all_members, (std::vector<node>{n2, n1}));
        EXPECT_EQ(h.db->record.max_config_version, 5);
        std::vector<std::string> expected =
            start ? std::vector<std::string>{"is_running", "set_cluster_config(c v5 @10.0.0.1)",
                                             "start"}
                  : std::vector<std::string>{"set_cluster_config(c v5 @10.0.0.1)"};
        EXPECT_EQ(h.engine.calls, expected);
    }
    // A configuration that must not reach the engine file is refused before it is stored.
    cluster_config bad = C;
    bad.cluster_name = "c\n}";
    auto res = call(io, a.remote_transport(), rapi().config, std::string("d"), remote_tok,
                    cluster_config_and_all_members{bad, {n1}}, true);
    ASSERT_FALSE(res.ok());
    EXPECT_FALSE(a.db->record.cluster_config);
    cluster_config bad_addr = C;
    bad_addr.enabled_members[1].addr.ipv4 = "10.0.0.2; rm";
    res = call(io, a.remote_transport(), rapi().config_invalidate, std::string("d"), remote_tok,
               cluster_config_and_all_members{bad_addr, {n1}});
    ASSERT_FALSE(res.ok());
    // The invalidate's refusals name the phase (the coordinator tells them from its failures).
    EXPECT_EQ(res.error(),
              internal_error("config-invalidate: Invalid IPv4 address: \"10.0.0.2; rm\""));
    EXPECT_TRUE(a.engine.calls.empty());

    // Token timings: the coefficient may be 0 (a token that does not grow with the members),
    // never below; the timeout stays above 0.
    struct Timing {
        int64_t timeout_ms, coefficient_ms;
        std::optional<std::string> refusal;
    };
    const Timing timings[] = {
        {20000, 0, {}},
        {20000, -1, "Cluster token coefficient must be 0 ms or above: -1"},
        {0, 1000, "Cluster token timeout must be above 0 ms: 0"},
    };
    for (const auto& t : timings)
        for (bool invalidate : {false, true}) {
            SCOPED_TRACE(std::to_string(t.coefficient_ms) +
                         (invalidate ? " invalidate" : " config"));
            asio::io_context io2;
            Host h{io2, "10.0.0.1"};
            h.db->record.token = remote_tok;
            h.db->record.local_member = address{"10.0.0.1"};
            h.db->record.cluster_config = C;
            h.db->record.all_members = std::vector<node>{n1, n2};
            cluster_config timed = C;
            timed.config_version = C.config_version + 1;
            timed.cluster_token_timeout_ms = t.timeout_ms;
            timed.cluster_token_coefficient_ms = t.coefficient_ms;
            const cluster_config_and_all_members cm{timed, {n1, n2}};
            auto r = invalidate ? call(io2, h.remote_transport(), rapi().config_invalidate,
                                       std::string("d"), remote_tok, cm)
                                : call(io2, h.remote_transport(), rapi().config, std::string("d"),
                                       remote_tok, cm, false);
            if (t.refusal) {
                ASSERT_FALSE(r.ok());
                EXPECT_EQ(r.error(),
                          internal_error((invalidate ? "config-invalidate: " : "") + *t.refusal));
            } else {
                EXPECT_TRUE(r.ok()) << msg(r.error());
            }
        }
}

TEST_F(CoreRemote, PingAndSelfTestReportWhetherTheEngineRuns) {
    a.engine.routes["127.0.0.1"] = a.remote;
    for (bool running : {false, true}) {
        a.engine.running = running;
        auto ping = call(io, a.remote_transport(), rapi().ping, std::string("d"), remote_tok);
        auto self = call(io, a.remote_transport(), rapi().self_test, std::string("d"), remote_tok);
        if (running) {
            EXPECT_TRUE(ping.ok());
            EXPECT_TRUE(self.ok());
        } else {
            EXPECT_EQ(ping.error(), internal_error("corosync is not running"));
            EXPECT_EQ(self.error(), internal_error("corosync is not running"));
        }
    }
    a.engine.routes.clear();
    auto self = call(io, a.remote_transport(), rapi().self_test, std::string("d"), remote_tok);
    ASSERT_FALSE(self.ok());
    EXPECT_EQ(self.error(),
              internal_error("Unixext.Unix_error(\"ECONNREFUSED\", \"connect\", \"\")"));
}

// "stop" arrives over HTTP through the listener that it stops: the answer still comes back, and
// the listener is gone afterwards.
TEST_F(CoreRemote, StopIsAnsweredThroughTheListenerItStops) {
    a.db->record.cluster_config = config_of("c", {{{"10.0.0.1"}, 1}}, 3);
    a.db->record.all_members = std::vector<node>{{{"10.0.0.1"}, 1}};
    a.engine.running = true;
    auto port = std::make_shared<uint16_t>(0);
    Rpc_async::Dispatch remote = a.remote;
    Rpc_async::Dispatch wrapped = [remote](Rpc::call c) {
        return Impl_corosync::wrap_rpc([remote, c] { return remote(c); });
    };
    a.core.server_control().set_start(
        [port, wrapped](address, async::OneShot<void> stop) -> awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            // Loopback whatever address the core asks for: the test's own listener.
            Https_server::Server server(
                ex, "127.0.0.1", 0, nullptr,
                Https_server::post_root(Rpc_processor::json(wrapped, "remote")));
            *port = server.port();
            co_await server.run(std::move(stop));
        });
    run_on(io, a.core.server_control().start(address{"10.0.0.1"}));
    while (*port == 0 && io.run_one() > 0) {
    }
    ASSERT_NE(*port, 0);
    auto transport =
        Https_client::transport(nullptr, Https_client::Endpoint{"127.0.0.1", *port, "/", false});
    auto r = call(io, transport, rapi().stop, std::string("d"), remote_tok);
    EXPECT_TRUE(r.ok()) << msg(r.error());
    EXPECT_EQ(a.core.server_control().current_address(), std::nullopt);
    EXPECT_EQ(a.engine.calls,
              (std::vector<std::string>{"check_fistpoint(7)", "stop", "set_cluster_config(none)"}));
    // Nobody listens any more.
    auto again =
        Https_client::transport(nullptr, Https_client::Endpoint{"127.0.0.1", *port, "/", false});
    EXPECT_ANY_THROW(call(io, again, rapi().ping, std::string("d"), remote_tok));
}

} // namespace

namespace {

using namespace Cluster_test;

TEST(CoreSelfTest, RunsOverAMemoryOnlyStoreWithAFreshToken) {
    Db::handle a = Impl_corosync::self_test_store();
    Db::handle b = Impl_corosync::self_test_store();
    EXPECT_FALSE(a->path);
    ASSERT_TRUE(a->record.token && b->record.token);
    EXPECT_EQ(a->record.token->size(), 36u);
    EXPECT_NE(a->record.token, b->record.token);
    // A self-test store's remote server answers its own token and nobody else's.
    asio::io_context io;
    Scripted_engine engine;
    engine.running = true;
    Impl_corosync::Core core(engine, io.get_executor(),
                             Impl_corosync::Core::Limits{std::chrono::seconds(80)});
    Rpc_async::Dispatch remote = core.remote_server(a);
    engine.routes["127.0.0.1"] = remote;
    Rpc_async::Transport t = [remote](Rpc::call c) { return remote(c); };
    EXPECT_TRUE(call(io, t, rapi().self_test, std::string("self-test"), *a->record.token).ok());
    EXPECT_EQ(call(io, t, rapi().self_test, std::string("self-test"), *b->record.token).error(),
              internal_error("Invalid token"));
}

// The self-test over the core, with the listener's start recorded instead of served: which store
// each listener serves, how the self-test ends, and that the host's token stays as it was.
TEST(CoreSelfTest, AnswersPeersFromTheRealStoreAndEndsInBoundedTime) {
    using namespace std::chrono_literals;
    const address me{"10.0.0.1"};
    const address other{"10.0.0.2"};
    struct Case {
        std::string what;
        bool cluster;                       // the store holds a cluster (token "the-token")
        bool enabled;                       // this host among its enabled members
        std::optional<std::string> failure; // the start of the failure's text
    };
    const std::vector<Case> cases{
        {"fresh host: the self-test passes", false, false, {}},
        {"enabled host: recovery resumed the engine and started the listener, the self-test "
         "finds no listener on 127.0.0.1",
         true, true, "self-test failed: Unixext.Unix_error(\"ECONNREFUSED\""},
        {"host that must rejoin through a member that never answers: the recovery's bound ends "
         "it",
         true, false, "self-test failed: start-up recovery did not end within 0.500s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        asio::io_context io;
        Host h{io, me.ipv4, 100ms};
        if (c.cluster) {
            auto& r = h.db->record;
            r.token = "the-token";
            r.local_member = me;
            r.all_members = std::vector<node>{{me, 1}, {other, 2}};
            r.cluster_config = config_of("c",
                                         c.enabled ? std::vector<node>{{me, 1}, {other, 2}}
                                                   : std::vector<node>{{other, 2}},
                                         3);
            r.max_config_version = 3;
        }
        async::OneShot<void> never;
        h.engine.routes[other.ipv4] = [never](Rpc::call) -> awaitable<Rpc::response> {
            co_await never.wait();
            co_return Rpc::success(Rpc::Value());
        };
        Self_test::Run run(h.core, h.db);
        std::map<std::string, Rpc_async::Dispatch> listening;
        // As the entry's starter: the store is chosen when the listener starts.
        h.core.server_control().set_start(
            [&listening, &run](address a, async::OneShot<void> stop) -> awaitable<void> {
                listening[a.ipv4] = run.listener_dispatch();
                auto serve = [](async::OneShot<void> s) -> awaitable<void> { co_await s.wait(); };
                return serve(std::move(stop));
            });
        Rpc_async::Transport loopback = [&listening](Rpc::call call) -> awaitable<Rpc::response> {
            auto it = listening.find("127.0.0.1");
            if (it == listening.end())
                throw Unixext::Unix_error(ECONNREFUSED, "connect", "127.0.0.1:8896");
            auto pending = it->second(std::move(call));
            Rpc::response r = co_await std::move(pending);
            co_return r;
        };
        // The self-test handler pings 127.0.0.1 through the engine.
        h.engine.routes["127.0.0.1"] = loopback;
        std::string failure;
        try {
            run_on(io, run.run(loopback));
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (c.failure)
            EXPECT_EQ(failure.rfind(*c.failure, 0), 0u) << failure;
        else
            EXPECT_EQ(failure, "");
        // The host's store keeps its token, or still has none.
        EXPECT_EQ(h.db->record.token,
                  c.cluster ? std::optional<std::string>("the-token") : std::nullopt);
        if (c.cluster) {
            // A peer calling with the real token is answered from the real store.
            ASSERT_EQ(listening.count(me.ipv4), 1u);
            Rpc_async::Dispatch served = listening[me.ipv4];
            Rpc_async::Transport peer = [served](Rpc::call call) { return served(call); };
            auto r = call(io, peer, rapi().ping, std::string("peer"), std::string("the-token"));
            EXPECT_TRUE(r.ok() || r.error() == internal_error("corosync is not running"))
                << msg(r.error());
        }
    }
}

} // namespace
