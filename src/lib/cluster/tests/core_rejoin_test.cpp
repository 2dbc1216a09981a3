// Rejoin and start-up recovery over a scripted engine and scripted members: what rejoin stores or
// fails with for each mix of member answers, the local fallback after a declare-dead, which road
// the start-up takes for each store, and which hosts a failed distribution's abort reaches.
#include <gtest/gtest.h>

#include "cluster/impl_corosync_state.hpp"
#include "cluster/invalidate_refusals.hpp"
#include "cluster/remote_screen.hpp"
#include "cluster/tests/core_fixture.hpp"
#include "service/tests/sink_capture.hpp"

namespace {

using namespace Cluster_test;
using namespace std::chrono_literals;
using cm_t = cluster_config_and_all_members;
using Rejoin_answer = Idl::result<cm_t, error>;

const std::string rejoin_tok = "the-token";
const address me{"10.0.0.1"};

// A member that answers "rejoin" as scripted, "ping" as its engine runs or not, and the phases as
// a host holding a configuration at version `holds`; it records the calls it got.
struct Member {
    std::optional<Rejoin_answer> answer; // absent: never answers
    bool running = false;                // what "ping" says of its engine
    int64_t holds = 0;                   // "config-invalidate" refuses a version not above it
    std::optional<error> refusal;        // "config-invalidate" refuses every proposal with it
    enum class Silent { no, ping, invalidate } silent = Silent::no; // a call it never answers
    bool abort_fails = false;            // "config-abort" answers an error
    std::vector<std::string> calls;      // "dbg id address", "ping", "invalidate vN", ...
    std::function<void()> on_invalidate; // runs as "config-invalidate" is taken
    async::OneShot<void> never;

    Rpc_async::Dispatch dispatch() {
        const auto& api = Remote_interface::remote_api();
        Rpc_async::GenServer gen;
        gen.implement(api.interface);
        gen.bind(
            api.rejoin,
            [this](std::string dbg, std::string, nodeid id, address a) -> awaitable<Rejoin_answer> {
                calls.push_back(dbg + " " + std::to_string(id) + " " + a.ipv4);
                if (!answer) {
                    co_await never.wait();
                    co_return Idl::return_err(internal_error("too late"));
                }
                co_return *answer;
            });
        gen.bind(api.ping, [this](std::string, std::string) -> awaitable<Idl::result<unit, error>> {
            calls.push_back("ping");
            if (silent == Silent::ping)
                co_await never.wait();
            if (running)
                co_return unit{};
            co_return Idl::return_err(internal_error("corosync is not running"));
        });
        gen.bind(api.config_invalidate,
                 [this](std::string, std::string, cm_t cm) -> awaitable<Idl::result<unit, error>> {
                     calls.push_back("invalidate v" + std::to_string(cm.first.config_version));
                     if (silent == Silent::invalidate)
                         co_await never.wait();
                     if (refusal)
                         co_return Idl::return_err(*refusal);
                     if (cm.first.config_version <= holds)
                         co_return Idl::return_err(Impl_corosync::Invalidate_refusals::not_newer(
                             cm.first.config_version, holds, false));
                     if (on_invalidate)
                         on_invalidate();
                     co_return unit{};
                 });
        gen.bind(api.config_validate,
                 [this](std::string, std::string) -> awaitable<Idl::result<unit, error>> {
                     calls.push_back("validate");
                     co_return unit{};
                 });
        gen.bind(api.config_abort,
                 [this](std::string, std::string) -> awaitable<Idl::result<unit, error>> {
                     calls.push_back("abort");
                     if (abort_fails)
                         co_return Idl::return_err(internal_error("no abort here"));
                     co_return unit{};
                 });
        return Rpc_async::server(gen.table());
    }
};

struct Rejoin : testing::Test {
    asio::io_context io;
    std::unique_ptr<Host> h = std::make_unique<Host>(io, me.ipv4, 20ms);
    std::map<std::string, std::unique_ptr<Member>> members;

    // This host, id 1, with members 10.0.0.2 (id 2) and 10.0.0.3 (id 3) known; enabled: 3, 2.
    void store(bool with_others = true) {
        auto& r = h->db->record;
        r.token = rejoin_tok;
        r.local_member = me;
        r.all_members = std::vector<node>{{me, 1}};
        if (with_others)
            r.all_members->insert(r.all_members->end(), {{{"10.0.0.2"}, 2}, {{"10.0.0.3"}, 3}});
        r.cluster_config = config_of("c", {{{"10.0.0.3"}, 3}, {{"10.0.0.2"}, 2}}, 7);
        r.max_config_version = 7;
    }
    Member& member(const std::string& ip, std::optional<Rejoin_answer> answer) {
        auto m = std::make_unique<Member>();
        m->answer = std::move(answer);
        h->engine.routes[ip] = m->dispatch();
        return *(members[ip] = std::move(m));
    }
    std::optional<std::string> rejoin() {
        try {
            run_on(io, h->core.rejoin_inner(h->db, "dbg"));
        } catch (...) {
            return Impl_corosync::string_of_exn(std::current_exception());
        }
        return std::nullopt;
    }
    // Lets every member that never answered end, then forgets the members.
    void forget_members() {
        for (auto& [ip, m] : members)
            m->never.resolver().resolve();
        io.restart();
        io.poll();
        members.clear();
    }
    // A fresh host with an empty store, for the next case of a table.
    void renew() {
        forget_members();
        h = std::make_unique<Host>(io, me.ipv4, 20ms);
    }
    ~Rejoin() override { forget_members(); }
};

const error lockspace = internal_error("Cannot open lockspace");

TEST_F(Rejoin, FirstMemberUnreachableSecondAnswers) {
    store();
    h->db->record.local_declared_someone_dead = true;
    const cm_t given{config_of("c", {{me, 1}, {{"10.0.0.3"}, 3}}, 9),
                     {{me, 1}, {{"10.0.0.3"}, 3}, {{"10.0.0.2"}, 2}}};
    member("10.0.0.2", Rejoin_answer(given)); // 10.0.0.3 has no route: refused
    EXPECT_EQ(rejoin(), std::nullopt);
    // Tried in the member list's order (address text, highest first), this host's id and address.
    EXPECT_EQ(members["10.0.0.2"]->calls, (std::vector<std::string>{"dbg 1 10.0.0.1"}));
    EXPECT_EQ(h->db->record.cluster_config, given.first);
    EXPECT_EQ(h->db->record.all_members, Impl_corosync::ensure_unique(given.second));
    EXPECT_EQ(h->db->record.max_config_version, 9);
    // The member answered without starting this host's engine (as one that finds it still
    // enabled does): the rejoin ends only once the engine runs what was answered.
    EXPECT_TRUE(h->engine.running);
    EXPECT_EQ(h->engine.live, given.first);
    // Back in a cluster whose lock works: the mark of an earlier declare-dead has served.
    EXPECT_FALSE(h->db->record.local_declared_someone_dead);
}

// A rejoin whose host's engine still runs (a fencing restart leaves it running): a start leaves
// it on what it runs, so the rejoin restarts it when that is not the configuration answered.
TEST_F(Rejoin, ARunningEngineEndsOnTheConfigurationAnswered) {
    const cm_t given{config_of("c", {{me, 1}, {{"10.0.0.3"}, 3}}, 9),
                     {{me, 1}, {{"10.0.0.3"}, 3}, {{"10.0.0.2"}, 2}}};
    struct Case {
        const char* what;
        std::optional<cluster_config> live; // what the running engine reports
        int stops;                          // restarts
    };
    const std::vector<Case> cases{
        {"it runs an older configuration", config_of("c", {{me, 1}, {{"10.0.0.3"}, 3}}, 7), 1},
        {"it runs the configuration answered", given.first, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        renew();
        store();
        h->engine.running = true;
        h->engine.live = c.live;
        member("10.0.0.2", Rejoin_answer(given));
        EXPECT_EQ(rejoin(), std::nullopt);
        EXPECT_EQ(h->engine.count("stop"), c.stops);
        EXPECT_TRUE(h->engine.running);
        EXPECT_EQ(h->engine.live, given.first);
        // Its files hold the configuration answered, for the next reload.
        EXPECT_EQ(h->engine.next, given.first);
    }
}

// The engine stops right after its start (a member it sees runs a newer configuration), after a
// rejoin answered by a member or after the fallback: the rejoin fails, saying so, instead of
// leaving the host stopped with a success.
TEST_F(Rejoin, AnEngineThatStopsAtOnceFailsTheRejoin) {
    for (const bool fallback : {false, true}) {
        SCOPED_TRACE(fallback ? "the fallback" : "a member's answer");
        renew();
        store();
        h->engine.stops_at_start = true;
        if (fallback) {
            h->db->record.local_declared_someone_dead = true;
            member("10.0.0.3", Rejoin_answer(Idl::return_err(lockspace)));
            member("10.0.0.2", Rejoin_answer(Idl::return_err(lockspace)));
        } else {
            member("10.0.0.2",
                   Rejoin_answer(cm_t{config_of("c", {{me, 1}, {{"10.0.0.3"}, 3}}, 9),
                                      {{me, 1}, {{"10.0.0.3"}, 3}, {{"10.0.0.2"}, 2}}}));
        }
        const auto failed = rejoin();
        ASSERT_TRUE(failed);
        EXPECT_NE(failed->find("the engine stopped right after its start with config_version"),
                  std::string::npos)
            << *failed;
        EXPECT_FALSE(h->engine.running);
    }
}

TEST_F(Rejoin, FailuresByWhatTheMembersAnswered) {
    using Silent = Member::Silent;
    struct Case {
        const char* what;
        std::optional<bool> declared_dead; // local_declared_someone_dead
        bool second_times_out;             // 10.0.0.2 never answers, else it answers lockspace
        std::string failure;               // empty: the local fallback starts the engine
        bool second_no_member = false;     // 10.0.0.2 answers that it is no member
        bool second_runs = false;          // 10.0.0.2's engine runs, without the lock
        int64_t second_holds = 0;          // the version of the configuration 10.0.0.2 holds
        std::optional<error> second_refusal = {}; // 10.0.0.2 refuses the hand-over with it
        Silent second_silent = Silent::no;        // a call 10.0.0.2 never answers
        bool mark_kept = true;                    // after a failed hand-over
        bool second_aborted = false;              // 10.0.0.2 gets the abort of the hand-over
        bool third_abort_fails = false;           // 10.0.0.3 answers the abort with an error
    };
    const std::string not_every =
        "Failure(\"error: no member could take the cluster lock and none runs, but not every "
        "member took this host's configuration (v8 [1, 3, 2]): ";
    const std::vector<Case> cases{
        {"no lock anywhere, this host declared members dead: it starts alone", true, false, ""},
        {"no lock anywhere, nothing declared dead", std::nullopt, false,
         "Failure(\"error: didn't dsd\")"},
        {"no lock anywhere, declared dead is false", false, false,
         "Failure(\"error: didn't dsd\")"},
        {"one member without the lock, one timing out", true, true,
         "Failure(\"error: not all dlm error: "},
        // A host named in the configuration whose join never completed is no member whose lock
        // is down: the cluster may run without this host knowing.
        {"one member without the lock, one that is no member", true, false,
         "Failure(\"error: not all dlm error: "
         "[[\\\"InternalError\\\",\\\"Not a member of this cluster\\\"],",
         true},
        // A member that runs without the lock (out of the lockspace after a failed leave, or in
        // a minority while the others hold it): the cluster may run on, so no start alone.
        {"no lock anywhere, this host declared members dead, but a member runs", true, false,
         "Failure(\"error: no member could take the cluster lock, but the engine of "
         "IPv4(10.0.0.2) runs: not starting this host on its own beside it\")",
         false, true},
        // Nor when a member does not say whether its engine runs.
        {"no lock anywhere, but a member does not answer whether its engine runs",
         true,
         false,
         "Failure(\"error: no member could take the cluster lock, but whether the engine of "
         "IPv4(10.0.0.2) (Failure(\\\"Timed out after 0.020s\\\")) runs is not known: not "
         "starting this host on its own beside it\")",
         false,
         false,
         0,
         {},
         Silent::ping},
        // None runs, but one has seen a configuration as new as the one this host would start
        // with (the cluster moved on after this host's declaration): no start alone, and the
        // mark is spent, so that no retry passes that member by one version more.
        {"no lock anywhere and none runs, but a member holds a configuration as new",
         true,
         false,
         not_every +
             "refused by IPv4(10.0.0.2): [\\\"InternalError\\\",\\\"config-invalidate: the "
             "proposed configuration's version 8 is not above the version 8 this host "
             "holds\\\"]: not starting this host on its own, and its declare-dead no longer "
             "allows it to",
         false,
         false,
         8,
         {},
         Silent::no,
         false},
        // The same when the abort of the member that took it fails: the refusal still counts.
        {"a member holds a configuration as new, and the abort fails on another",
         true,
         false,
         not_every + "refused by IPv4(10.0.0.2): [\\\"InternalError\\\",\\\"config-invalidate: the "
                     "proposed configuration's version 8 is not above the version 8 this host "
                     "holds\\\"]; the abort of it failed on IPv4(10.0.0.3): "
                     "[\\\"InternalError\\\",\\\"no abort here\\\"]: not starting this host on "
                     "its own, and its declare-dead no longer allows it to",
         false,
         false,
         8,
         {},
         Silent::no,
         false,
         false,
         true},
        // A refusal that says nothing of the cluster going on (another token), or no answer at
        // all: the mark stays, for the next attempt.
        {"none runs, but a member refuses the hand-over with another token", true, false,
         not_every + "refused by IPv4(10.0.0.2): [\\\"InternalError\\\",\\\"Invalid "
                     "token\\\"]: not starting this host on its own\")",
         false, false, 0, Remote_screen::invalid_token()},
        // One that fails otherwise may have taken it before it failed: the abort goes there.
        {"none runs, but a member does not answer the hand-over",
         true,
         false,
         not_every + "not answered by IPv4(10.0.0.2): ",
         false,
         false,
         0,
         {},
         Silent::invalidate,
         true,
         true},
        {"none runs, but a member's invalidate fails after its store changed", true, false,
         not_every + "refused by IPv4(10.0.0.2): ", false, false, 0,
         internal_error("Failure(\"saving the store failed\")"), Silent::no, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        renew();
        store();
        if (c.declared_dead)
            h->db->record.local_declared_someone_dead = *c.declared_dead;
        member("10.0.0.3", Rejoin_answer(Idl::return_err(lockspace))).abort_fails =
            c.third_abort_fails;
        const error second = c.second_no_member ? Impl_corosync::not_a_member() : lockspace;
        Member& m = member("10.0.0.2", c.second_times_out
                                           ? std::nullopt
                                           : std::optional<Rejoin_answer>(Idl::return_err(second)));
        m.running = c.second_runs;
        m.holds = c.second_holds;
        m.refusal = c.second_refusal;
        m.silent = c.second_silent;
        const auto before = h->db->record;
        const auto failed = rejoin();
        if (c.failure.empty()) {
            ASSERT_EQ(failed, std::nullopt);
            const auto& r = h->db->record;
            EXPECT_EQ(r.cluster_config->enabled_members,
                      (std::vector<node>{{me, 1}, {{"10.0.0.3"}, 3}, {{"10.0.0.2"}, 2}}));
            EXPECT_EQ(r.cluster_config->config_version, 8);
            EXPECT_EQ(r.max_config_version, 8);
            EXPECT_EQ(r.local_declared_someone_dead, false);
            EXPECT_TRUE(h->engine.running);
            EXPECT_EQ(h->engine.live, r.cluster_config);
            // Each member was asked whether its engine runs, then handed the configuration this
            // host started alone with.
            for (const auto& [ip, m] : members) {
                const std::vector<std::string> last(m->calls.end() - 3, m->calls.end());
                EXPECT_EQ(last, (std::vector<std::string>{"ping", "invalidate v8", "validate"}))
                    << ip;
            }
            continue;
        }
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->rfind(c.failure, 0), 0u) << *failed;
        if (c.second_times_out) {
            // Both errors after the prefix, the later-tried member's first.
            const auto timed_out = failed->find("Timed out");
            const auto no_lock = failed->find("Cannot open lockspace");
            EXPECT_NE(timed_out, std::string::npos) << *failed;
            EXPECT_LT(timed_out, no_lock) << *failed;
        }
        const bool handed =
            std::find(m.calls.begin(), m.calls.end(), "invalidate v8") != m.calls.end();
        if (handed) {
            // Both were handed the configuration; the one that took it rolled it back. One that
            // refused it before changing anything gets no abort (it keeps what it holds); one
            // that did not answer does.
            EXPECT_EQ(members["10.0.0.3"]->calls.back(), "abort");
            EXPECT_EQ(m.calls.back(), c.second_aborted ? "abort" : "invalidate v8");
            // The version taken for it stays; the mark goes only with a refusal that says the
            // cluster went on.
            auto r = h->db->record;
            EXPECT_EQ(r.max_config_version, 8);
            EXPECT_EQ(r.local_declared_someone_dead.value_or(false), c.mark_kept);
            r.max_config_version = before.max_config_version;
            r.local_declared_someone_dead = before.local_declared_someone_dead;
            EXPECT_EQ(r, before);
            // A retry without the mark fails at the first gate.
            if (!c.mark_kept)
                EXPECT_EQ(rejoin(), "Failure(\"error: didn't dsd\")");
        } else {
            EXPECT_EQ(h->db->record, before);
        }
        EXPECT_FALSE(h->engine.running);
    }
}

// A store whose configuration enables this host while a change is pending on it (another host's
// hand-over, or a change interrupted later than the start-up looked): the proposal is never run.
// "enable" and each attempt of the start-up recover from it as a start-up would, and end with the
// engine running what the cluster answered.
TEST_F(Rejoin, APendingProposalIsRecoveredFromNeverResumed) {
    const cm_t answered{config_of("c", {{me, 1}, {{"10.0.0.3"}, 3}, {{"10.0.0.2"}, 2}}, 9),
                        {{me, 1}, {{"10.0.0.2"}, 2}, {{"10.0.0.3"}, 3}}};
    for (const bool retry : {false, true}) {
        SCOPED_TRACE(retry ? "start-up attempt" : "enable");
        renew();
        store();
        auto& r = h->db->record;
        r.old_cluster_config = r.cluster_config;
        r.old_all_members = r.all_members;
        r.cluster_config = config_of("c", {{me, 1}, {{"10.0.0.3"}, 3}, {{"10.0.0.2"}, 2}}, 8);
        r.max_config_version = 8;
        member("10.0.0.3", Rejoin_answer(answered));
        Sink_capture sink;
        run_on(io, h->core.enable_inner(retry, retry, h->db, "dbg"));
        const auto lines = sink.messages();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& m) {
            return m.find("enable_inner: a change is pending on this host and its engine is "
                          "stopped, so recover from it rather than resume") != std::string::npos;
        }));
        // The proposal (v8) never reached the engine; what it runs is the answer.
        EXPECT_EQ(h->engine.count("set_cluster_config(c v8 @10.0.0.1)"), 0);
        for (const auto& c : h->engine.calls)
            EXPECT_EQ(c.find("v8"), std::string::npos) << c;
        EXPECT_TRUE(h->engine.running);
        EXPECT_EQ(h->engine.live, answered.first);
        EXPECT_FALSE(h->db->record.old_cluster_config);
        EXPECT_EQ(h->db->record.cluster_config, answered.first);
    }
}

// A running engine with a change pending is in someone's distribution, which ends it (validate or
// abort): an "enable" or a start-up attempt leaves the change and the engine as they are, and asks
// no member to take it back (the recovery would stop this host in the middle of the change).
TEST_F(Rejoin, APendingProposalOfARunningEngineIsLeftToItsDistribution) {
    for (const bool retry : {false, true}) {
        SCOPED_TRACE(retry ? "start-up attempt" : "enable");
        renew();
        store();
        auto& r = h->db->record;
        const cluster_config before = *r.cluster_config;
        r.old_cluster_config = r.cluster_config;
        r.old_all_members = r.all_members;
        r.cluster_config = config_of("c", {{me, 1}, {{"10.0.0.3"}, 3}, {{"10.0.0.2"}, 2}}, 8);
        r.max_config_version = 8;
        h->engine.running = true;
        h->engine.live = config_of("c", {{me, 1}, {{"10.0.0.3"}, 3}, {{"10.0.0.2"}, 2}}, 7);
        h->engine.next = r.cluster_config;
        const Db::db held = r;
        member("10.0.0.3", std::nullopt);
        member("10.0.0.2", std::nullopt);
        run_on(io, h->core.enable_inner(retry, retry, h->db, "dbg"));
        EXPECT_EQ(h->db->record, held);
        EXPECT_EQ(h->db->record.old_cluster_config, before);
        EXPECT_TRUE(h->engine.running);
        EXPECT_EQ(h->engine.count("stop"), 0);
        EXPECT_EQ(h->engine.count("reload"), 0);
        EXPECT_EQ(h->engine.live->config_version, 7);
        for (const auto& [ip, m] : members)
            EXPECT_EQ(m->calls, std::vector<std::string>{}) << ip;
    }
}

// A member's answer that does not give this host its node id at its own address (a member answers
// a rejoin of an id it enables at another address with its stored pair: this host's address
// changed, or its id went to another host after it was declared dead) is not stored: the host
// would know no node id of its own, and its engine would never run. The rejoin fails, naming the
// way back; the store stays as it was but for this host's own configuration, which no longer
// enables it (same version), as the cluster's does not at its address.
TEST_F(Rejoin, AnAnswerWithoutThisHostAtItsAddressIsNotStored) {
    const address old_addr{"10.0.0.7"};
    struct Case {
        const char* what;
        cm_t answer;
        const char* says;
    };
    const Case cases[] = {
        {"it enables this host's id at its former address",
         {config_of("c", {{old_addr, 1}, {{"10.0.0.3"}, 3}}, 9),
          {{me, 1}, {{"10.0.0.3"}, 3}, {{"10.0.0.2"}, 2}}},
         "enables node id 1 at IPv4(10.0.0.7), not at this host's address IPv4(10.0.0.1): not "
         "stored, this host would know no node id of its own. The way back: when IPv4(10.0.0.7) "
         "was this host's own address and no host has it now, declare it dead on a running "
         "member (declare-dead)"},
        {"its member list has this host's id at its former address",
         {config_of("c", {{old_addr, 1}, {{"10.0.0.3"}, 3}}, 9),
          {{old_addr, 1}, {{"10.0.0.3"}, 3}, {{"10.0.0.2"}, 2}}},
         "enables node id 1 at IPv4(10.0.0.7)"},
        {"its member list lacks this host",
         {config_of("c", {{{"10.0.0.3"}, 3}}, 9), {{{"10.0.0.3"}, 3}, {{"10.0.0.2"}, 2}}},
         "does not list this host's address IPv4(10.0.0.1) under its node id 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        renew();
        store();
        // A host its own configuration still enables (it went down uncleanly).
        h->db->record.cluster_config =
            config_of("c", {{{"10.0.0.3"}, 3}, {me, 1}, {{"10.0.0.2"}, 2}}, 7);
        Db::db before = h->db->record;
        member("10.0.0.3", Rejoin_answer(c.answer));
        const auto failed = rejoin();
        ASSERT_TRUE(failed);
        EXPECT_NE(failed->find(c.says), std::string::npos) << *failed;
        EXPECT_NE(failed->find("join this host to the cluster again with its address (join)"),
                  std::string::npos)
            << *failed;
        before.cluster_config = config_of("c", {{{"10.0.0.3"}, 3}, {{"10.0.0.2"}, 2}}, 7);
        EXPECT_EQ(h->db->record, before);
        EXPECT_FALSE(h->engine.running);
        EXPECT_EQ(h->engine.count("set_cluster_config"), 0);
    }
}

// An "enable" with a new address serves the host-to-host API on that address from then on: a
// listener still on the former one is moved, since members call this host back at the address the
// cluster gets from it.
TEST_F(Rejoin, AnEnableWithANewAddressMovesTheListenerThere) {
    store();
    auto& r = h->db->record;
    r.cluster_config = config_of("c", {{me, 1}, {{"10.0.0.3"}, 3}}, 7);
    run_on(io, h->core.server_control().start(me));
    const auto answer =
        run_on(io, h->core.enable(h->db, "dbg", init_config{{"10.0.0.9"}, {}, {}, {}}));
    EXPECT_TRUE(answer.ok()) << Cluster_interface::error_message(answer.error());
    EXPECT_EQ(h->core.server_control().current_address(), "10.0.0.9");
    EXPECT_EQ(r.local_member, address{"10.0.0.9"});
}

// A key found missing once an attempt is under way fails an "enable" (without retries), naming
// the key: answered as a success, it would say ok for a host whose engine does not run.
TEST_F(Rejoin, AnEnableThatFindsAKeyMissingOnItsWayFails) {
    store();
    h->db->record.token.reset();
    member("10.0.0.3", std::nullopt);
    std::string failure;
    try {
        run_on(io, h->core.enable_inner(false, false, h->db, "dbg"));
    } catch (...) {
        failure = Impl_corosync::string_of_exn(std::current_exception());
    }
    EXPECT_EQ(failure, "Tavo_cluster.Db.Not_found_in_db(\"token\")");
    EXPECT_FALSE(h->engine.running);
}

// Two hosts fall back at once: while this host hands its configuration over, the other's
// hand-over reaches this host's store. This host never writes its own over it: it runs the other's
// when that enables it, and otherwise (or while that one is not yet validated) fails, keeping it.
TEST_F(Rejoin, AFallbackOvertakenByAnotherHostsConfigurationFollowsIt) {
    const cluster_config theirs_with_me =
        config_of("c", {{{"10.0.0.3"}, 3}, {me, 1}, {{"10.0.0.2"}, 2}}, 9);
    const cluster_config theirs_alone = config_of("c", {{{"10.0.0.3"}, 3}}, 9);
    struct Case {
        const char* what;
        cluster_config taken;
        bool pending;        // not yet validated when this host's hand-over ends
        const char* failure; // nullptr: this host runs `taken`
    };
    const std::vector<Case> cases{
        {"theirs enables this host", theirs_with_me, false, nullptr},
        {"theirs does not enable this host", theirs_alone, false,
         "which does not enable this host"},
        {"theirs is not yet validated", theirs_with_me, true, "which is not yet validated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        renew();
        store();
        h->db->record.local_declared_someone_dead = true;
        member("10.0.0.3", Rejoin_answer(Idl::return_err(lockspace)));
        member("10.0.0.2", Rejoin_answer(Idl::return_err(lockspace)));
        members["10.0.0.2"]->on_invalidate = [this, &c] {
            auto& r = h->db->record;
            if (c.pending)
                r.old_cluster_config = r.cluster_config;
            r.cluster_config = c.taken;
            r.max_config_version = std::max<int64_t>(r.max_config_version.value_or(0), 9);
        };
        const auto failed = rejoin();
        EXPECT_EQ(h->db->record.cluster_config, c.taken);
        if (!c.failure) {
            EXPECT_EQ(failed, std::nullopt);
            EXPECT_TRUE(h->engine.running);
            EXPECT_EQ(h->engine.live, c.taken);
            EXPECT_FALSE(h->db->record.local_declared_someone_dead.value_or(false));
            continue;
        }
        ASSERT_TRUE(failed);
        EXPECT_NE(failed->find(c.failure), std::string::npos) << *failed;
        EXPECT_FALSE(h->engine.running);
        EXPECT_TRUE(h->db->record.local_declared_someone_dead.value_or(false));
    }
}

// The abort of a distribution whose invalidate failed somewhere goes to every host but those that
// refused the invalidate before changing anything (such a host may hold a saved copy that belongs
// to another change, which an abort would restore). A host that failed otherwise may have taken
// the proposal before it failed: the abort reaches it.
using Distribution = Rejoin;
TEST_F(Distribution, ItsAbortSkipsOnlyTheHostsThatRefusedBeforeChangingAnything) {
    struct Case {
        const char* what;
        std::optional<error> refusal; // 10.0.0.2's answer to the invalidate
        bool aborted;                 // 10.0.0.2 gets the abort
    };
    const Case cases[] = {
        {"it holds a configuration as new",
         Impl_corosync::Invalidate_refusals::not_newer(8, 9, false), false},
        {"its engine is stopped with a change pending",
         Impl_corosync::Invalidate_refusals::pending_while_stopped(7), false},
        {"another token", Remote_screen::invalid_token(), false},
        {"its handler failed after its store changed",
         internal_error("Failure(\"saving the store failed\")"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        renew();
        store();
        for (const char* ip : {"10.0.0.2", "10.0.0.3"})
            member(ip, std::nullopt).running = true;
        members["10.0.0.2"]->refusal = c.refusal;
        const cm_t next{config_of("c", {{me, 1}, {{"10.0.0.3"}, 3}, {{"10.0.0.2"}, 2}}, 8),
                        *h->db->record.all_members};
        std::optional<std::string> failed;
        try {
            run_on(io, h->core.distribute_state(h->db, "dbg", rejoin_tok, next, {}, {},
                                                {{"10.0.0.2"}, {"10.0.0.3"}}));
        } catch (...) {
            failed = Impl_corosync::string_of_exn(std::current_exception());
        }
        EXPECT_EQ(failed, "Failure(\"invalidate failed (leaving cluster consistent)\")");
        EXPECT_EQ(members["10.0.0.3"]->calls,
                  (std::vector<std::string>{"ping", "invalidate v8", "abort"}));
        EXPECT_EQ(members["10.0.0.2"]->calls.back(), c.aborted ? "abort" : "invalidate v8");
    }
}

TEST_F(Rejoin, WithNoOtherKnownMemberFailsWithoutACall) {
    store(false);
    const auto failed = rejoin();
    ASSERT_TRUE(failed);
    EXPECT_EQ(h->engine.count("rpcfn"), 0);
}

// The start-up's road for each store, and what it leaves.
TEST_F(Rejoin, StartUpTakesTheRoadItsStoreCallsFor) {
    struct Case {
        const char* what;
        std::function<void(Rejoin&)> prepare;
        bool finished;      // startup_finished afterwards
        const char* line;   // logged on the way
        int rejoins;        // "rejoin" calls received by 10.0.0.3
        const char* rejoin; // what the first one carried
        bool listening;     // the host-to-host listener runs on this host's address
    };
    const cm_t answered{config_of("c", {{me, 1}, {{"10.0.0.3"}, 3}, {{"10.0.0.2"}, 2}}, 8),
                        {{me, 1}, {{"10.0.0.2"}, 2}, {{"10.0.0.3"}, 3}}};
    const std::vector<Case> cases{
        {"empty store: nothing to take part in", [](Rejoin&) {}, true,
         "Couldn't load DB: Tavo_cluster.Db.Not_found_in_db(\"local_member\"); starting with "
         "empty config",
         0, "", false},
        {"an interrupted distribution: back to the old configuration without this host, then "
         "rejoin",
         [answered](Rejoin& t) {
             t.store();
             auto& r = t.h->db->record;
             r.old_cluster_config = config_of("c", {{me, 1}, {{"10.0.0.3"}, 3}}, 6);
             r.old_all_members = std::vector<node>{{me, 1}, {{"10.0.0.3"}, 3}};
             t.member("10.0.0.3", Rejoin_answer(answered));
         },
         true, "on_startup: cluster state is invalid, disabling this node", 1,
         "on_startup 1 10.0.0.1", true},
        {"an interrupted distribution without local_member takes the enable road",
         [](Rejoin& t) {
             t.store();
             auto& r = t.h->db->record;
             r.old_cluster_config = config_of("c", {{me, 1}}, 6);
             r.local_member.reset();
             t.member("10.0.0.3", std::nullopt);
         },
         true, "on_startup: attempting to enable", 0, "", false},
        {"a failed recovery ends the start-up, without retry",
         [](Rejoin& t) {
             t.store();
             t.h->db->record.old_cluster_config = config_of("c", {{me, 1}}, 6);
             t.member("10.0.0.3", Rejoin_answer(Idl::return_err(internal_error("no"))));
         },
         false, "on_startup: unexpected exception Failure(\"error: not all dlm error: ", 1,
         "on_startup 1 10.0.0.1", true},
        // A declare-dead made before the interrupted change speaks for a store the recovery has
        // just rebuilt: no member can take the lock and none runs, but the host does not start
        // alone on the rebuilt one.
        {"a recovery drops a mark made before the interrupted change",
         [](Rejoin& t) {
             t.store();
             t.h->db->record.old_cluster_config = config_of("c", {{me, 1}}, 6);
             t.h->db->record.local_declared_someone_dead = true;
             t.member("10.0.0.3", Rejoin_answer(Idl::return_err(lockspace)));
             t.member("10.0.0.2", Rejoin_answer(Idl::return_err(lockspace)));
         },
         false, "rejoin_inner: didn't declare someone dead, so fail", 1, "on_startup 1 10.0.0.1",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        renew();
        c.prepare(*this);
        Sink_capture sink;
        std::exception_ptr failure;
        try {
            run_on(io, h->core.on_startup(h->db));
        } catch (...) {
            failure = std::current_exception();
        }
        EXPECT_EQ(h->core.startup_finished(), c.finished);
        EXPECT_EQ(failure == nullptr, c.finished);
        EXPECT_EQ(h->engine.boots, 1);
        const auto lines = sink.messages();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& m) {
            return m.find(c.line) != std::string::npos;
        })) << c.line;
        const auto it = members.find("10.0.0.3");
        const int got = it == members.end() ? 0 : static_cast<int>(it->second->calls.size());
        EXPECT_EQ(got, c.rejoins);
        if (got > 0)
            EXPECT_EQ(it->second->calls.front(), c.rejoin);
        // The member that enables this host again calls it back ("config" with start): the
        // recovery listens before it asks.
        EXPECT_EQ(h->core.server_control().current_address(),
                  c.listening ? std::optional<std::string>(me.ipv4) : std::nullopt);
        const auto& r = h->db->record;
        if (r.cluster_config && c.rejoins > 0) {
            // The interrupted change's proposal left the engine's files before the rejoin: the
            // configuration before it was written back.
            const auto write = std::find(h->engine.calls.begin(), h->engine.calls.end(),
                                         "set_cluster_config(c v6 @10.0.0.1)");
            const auto ask =
                std::find(h->engine.calls.begin(), h->engine.calls.end(), "rpcfn(10.0.0.3 rejoin)");
            EXPECT_LT(write, ask);
            EXPECT_FALSE(r.local_declared_someone_dead.value_or(false));
        }
        if (c.rejoins > 0 && c.finished) {
            // Recovered: the member's answer, both saved old values gone, the engine running it.
            EXPECT_EQ(r.cluster_config, answered.first);
            EXPECT_FALSE(r.old_cluster_config);
            EXPECT_FALSE(r.old_all_members);
            EXPECT_TRUE(h->engine.running);
            EXPECT_EQ(h->engine.live, answered.first);
        }
        if (!c.finished) {
            // The repair was saved before the rejoin failed: this host is out of the old
            // configuration, and nothing of the interrupted distribution remains.
            ASSERT_TRUE(r.cluster_config);
            EXPECT_TRUE(r.cluster_config->enabled_members.empty());
            EXPECT_EQ(r.cluster_config->config_version, 6);
            EXPECT_FALSE(r.old_cluster_config);
            EXPECT_FALSE(r.old_all_members);
            EXPECT_FALSE(h->engine.running);
        }
    }
}

} // namespace
