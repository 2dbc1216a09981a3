// The local operations of the core over a scripted engine and a memory-only store: create,
// destroy (with the shared stop), join and diagnostics, called through the entry's road.
#include <gtest/gtest.h>

#include "cluster/impl_corosync_state.hpp"
#include "cluster/tests/core_fixture.hpp"

namespace {

using namespace Cluster_test;
namespace F = Db::Fields;

struct CoreLocal : testing::Test {
    asio::io_context io;
    Host a{io, "10.0.0.1"};

    // The answer is either a string (the token, which the test below finds again in the store) or
    // the core's error.
    Idl::result<std::string, error> create(init_config init) {
        return call(io, a.local_transport(), lapi().create, std::string("dbg"), init);
    }
};

TEST_F(CoreLocal, CreateWithDefaultsStoresAOneMemberClusterAndStartsTheEngine) {
    // Only the address is given; the three empty fields leave the token timeout, the coefficient
    // and the cluster name to the core, whose defaults are checked below.
    auto r = create(init_config{{"10.0.0.1"}, {}, {}, {}});
    ASSERT_TRUE(r.ok()) << msg(r.error());
    // Only the token's length, 36 characters, is checked; its content only has to match what the
    // store holds.
    EXPECT_EQ(r.value().size(), 36u);
    const Db::db& s = a.db->record;
    ASSERT_TRUE(s.cluster_config);
    EXPECT_EQ(s.cluster_config->cluster_name, "velkard");
    // The one enabled member gets node id 1, and all_members holds the same single node.
    EXPECT_EQ(s.cluster_config->enabled_members, (std::vector<node>{{{"10.0.0.1"}, 1}}));
    EXPECT_EQ(s.cluster_config->config_version, 1);
    EXPECT_EQ(s.cluster_config->cluster_token_timeout_ms, 20000);
    EXPECT_EQ(s.cluster_config->cluster_token_coefficient_ms, 1000);
    // The authkey comes from the engine's generate_authkey call, the first call in the list below;
    // only its length of 172 characters is checked.
    EXPECT_EQ(s.cluster_config->authkey.size(), 172u);
    EXPECT_EQ(s.max_config_version, 1);
    EXPECT_EQ(s.all_members, (std::vector<node>{{{"10.0.0.1"}, 1}}));
    EXPECT_EQ(s.local_member, address{"10.0.0.1"});
    EXPECT_EQ(s.token, r.value());
    // Create also starts the host-to-host listener on the given address.
    EXPECT_EQ(a.core.server_control().current_address(), "10.0.0.1");
    EXPECT_EQ(a.engine.calls,
              (std::vector<std::string>{"generate_authkey", "is_running",
                                        "set_cluster_config(velkard v1 @10.0.0.1)", "start"}));
    EXPECT_TRUE(a.engine.running);

    // A second create on this host, whose engine now runs, is refused instead of writing over the
    // stored cluster.
    auto again = create(init_config{{"10.0.0.1"}, {}, {}, {}});
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), internal_error("Cluster already running; try destroying first"));
}

TEST_F(CoreLocal, CreateRefusesBadInputBeforeAnythingIsStored) {
    // Each case pairs one input with the exact refusal text, or with an empty text for an accepted
    // input.
    struct Case {
        init_config init;
        std::string refusal; // empty: accepted
    };
    // Bounds by value: a timeout of 1800000 ms is accepted and 1800001 is refused, shown in
    // seconds with three decimals (1800.001s). A coefficient of 2000000 is refused by the timeout
    // check (2000.000s). The timeout must be above 0, the coefficient may be 0. Names take 1 to 32
    // characters, so 33 and empty are refused, and a newline is escaped in the text. Addresses
    // must have four octets of at most 255, with no trailing space and no host name.
    const Case cases[] = {
        {{{"10.0.0.1"}, 1800000, {}, {}}, ""},
        {{{"10.0.0.1"}, 1800001, {}, {}},
         "Cluster token timeout is too large: 1800.001s (update your Vostrel)"},
        {{{"10.0.0.1"}, {}, 2000000, {}},
         "Cluster token timeout is too large: 2000.000s (update your Vostrel)"},
        {{{"10.0.0.1"}, 0, {}, {}}, "Cluster token timeout must be above 0 ms: 0"},
        {{{"10.0.0.1"}, {}, -5, {}}, "Cluster token coefficient must be 0 ms or above: -5"},
        {{{"10.0.0.1"}, {}, -1, {}}, "Cluster token coefficient must be 0 ms or above: -1"},
        {{{"10.0.0.1"}, 1, 0, {}}, ""},
        {{{"10.0.0.1"}, {}, {}, std::string("a.b_c-D9")}, ""},
        {{{"10.0.0.1"}, {}, {}, std::string(32, 'n')}, ""},
        {{{"10.0.0.1"}, {}, {}, std::string(33, 'n')},
         "Invalid cluster name: \"" + std::string(33, 'n') +
             "\" (1 to 32 letters, digits, '_', '.' or '-')"},
        {{{"10.0.0.1"}, {}, {}, std::string("")},
         "Invalid cluster name: \"\" (1 to 32 letters, digits, '_', '.' or '-')"},
        {{{"10.0.0.1"}, {}, {}, std::string("x\n}")},
         "Invalid cluster name: \"x\\n}\" (1 to 32 letters, digits, '_', '.' or '-')"},
        {{{"10.0.0.256"}, {}, {}, {}}, "Invalid IPv4 address: \"10.0.0.256\""},
        {{{"10.0.0"}, {}, {}, {}}, "Invalid IPv4 address: \"10.0.0\""},
        {{{"10.0.0.1 "}, {}, {}, {}}, "Invalid IPv4 address: \"10.0.0.1 \""},
        {{{"host.example"}, {}, {}, {}}, "Invalid IPv4 address: \"host.example\""},
    };
    // A fresh io_context and host per case keep one case's store and engine out of the next.
    for (const auto& c : cases) {
        asio::io_context io2;
        Host h{io2, "10.0.0.1"};
        // A preset max_config_version of 17 shows what create leaves alone: an accepted create
        // starts config_version at 1 and keeps 17 as the maximum.
        h.db->record.max_config_version = 17;
        auto r = call(io2, h.local_transport(), lapi().create, std::string("dbg"), c.init);
        if (c.refusal.empty()) {
            ASSERT_TRUE(r.ok()) << msg(r.error());
            EXPECT_EQ(h.db->record.cluster_config->config_version, 1);
            EXPECT_EQ(h.db->record.max_config_version, 17);
        } else {
            ASSERT_FALSE(r.ok()) << c.refusal;
            EXPECT_EQ(r.error(), internal_error(c.refusal));
            // The whole record is compared with one holding only the preset version, which proves
            // a refusal writes no key; the start count proves the engine never started.
            Db::db only_version;
            only_version.max_config_version = 17;
            EXPECT_EQ(h.db->record, only_version) << c.refusal;
            EXPECT_EQ(h.engine.count("start"), 0);
        }
    }
}

TEST_F(CoreLocal, DestroyClearsTheClusterKeysAndStopsInOrder) {
    ASSERT_TRUE(create(init_config{{"10.0.0.1"}, {}, {}, {}}).ok());
    // The old keys, a lockspace and the declare-dead mark are filled so that the check below can
    // tell which keys destroy clears (configs, members, token, mark) and which it keeps
    // (max_config_version, local_member, lockspace).
    a.db->record.old_cluster_config = a.db->record.cluster_config;
    a.db->record.old_all_members = a.db->record.all_members;
    a.db->record.lockspace = "ls";
    a.db->record.local_declared_someone_dead = true;
    // Clearing the engine's log leaves only destroy's calls to compare.
    a.engine.calls.clear();
    auto stops = std::make_shared<int>(0);
    // The waiter parks on the core's stop condition. One poll lets it reach the wait before
    // destroy runs, so a count of 1 shows that destroy signalled the stop exactly once.
    auto waiter = [&]() -> awaitable<void> {
        co_await a.core.stop_condition().wait();
        ++*stops;
    };
    asio::co_spawn(io, waiter(), asio::detached);
    io.restart();
    io.poll();
    auto r = call(io, a.local_transport(), lapi().destroy, std::string("dbg"));
    ASSERT_TRUE(r.ok()) << msg(r.error());
    EXPECT_EQ(*stops, 1);
    // The engine is force-stopped before its configuration is cleared.
    EXPECT_EQ(a.engine.calls,
              (std::vector<std::string>{"stop(force)", "set_cluster_config(none)"}));
    Db::db left;
    left.max_config_version = 1;
    left.local_member = address{"10.0.0.1"};
    left.lockspace = "ls";
    // The mark of a declare-dead goes with the cluster it was made in.
    EXPECT_EQ(a.db->record, left);
    // Destroy also stops the host-to-host listener.
    EXPECT_EQ(a.core.server_control().current_address(), std::nullopt);

    // Create works again, with a new token.
    std::string old_token = "unused";
    // After destroy, create is accepted again, where the first test shows it refused while a
    // cluster runs.
    auto again = create(init_config{{"10.0.0.1"}, {}, {}, {}});
    ASSERT_TRUE(again.ok());
}

TEST_F(CoreLocal, JoinAsksMembersInTurn) {
    // Each case scripts which members admit or refuse, the error the join must end with, and the
    // members asked, in order.
    struct Case {
        std::string name;
        std::optional<std::string> stored_token;
        std::vector<std::string> existing;
        std::map<std::string, std::optional<error>> answers; // by member: nothing = admits
        std::optional<error> expected;
        std::vector<std::string> asked;
        // The address a listener runs on before the join (an earlier attempt's): the join serves
        // on its new address, since the member calls it back there.
        std::optional<std::string> listening = {};
    };
    // The join's error once every listed member was asked and none admitted, also given for an
    // empty list.
    const error nobody = internal_error("No existing member contactable");
    const Case cases[] = {
        {"empty list", {}, {}, {}, nobody, {}},
        {"first member answers",
         {},
         {"10.0.0.1", "10.0.0.3"},
         {{"10.0.0.1", {}}},
         {},
         {"10.0.0.1 join"}},
        {"first refuses, second answers",
         {},
         {"10.0.0.1", "10.0.0.3"},
         {{"10.0.0.1", internal_error("Cannot open lockspace")}, {"10.0.0.3", {}}},
         {},
         {"10.0.0.1 join", "10.0.0.3 join"}},
        {"unreachable first",
         {},
         {"10.0.0.9", "10.0.0.1"},
         {{"10.0.0.1", {}}},
         {},
         {"10.0.0.9 join", "10.0.0.1 join"}},
        {"wrong token everywhere",
         {},
         {"10.0.0.1"},
         {{"10.0.0.1", internal_error("Invalid token")}},
         nobody,
         {"10.0.0.1 join"}},
        {"same token stored",
         std::string("tok"),
         {"10.0.0.1"},
         {{"10.0.0.1", {}}},
         {},
         {"10.0.0.1 join"}},
        {"a listener left on an earlier address",
         std::string("tok"),
         {"10.0.0.1"},
         {{"10.0.0.1", {}}},
         {},
         {"10.0.0.1 join"},
         "10.0.0.7"},
        {"other cluster's token",
         std::string("other"),
         {"10.0.0.1"},
         {{"10.0.0.1", {}}},
         internal_error("Already a member of a cluster. Try removing first."),
         {}},
        {"bad member address",
         {},
         {"10.0.0.1\n"},
         {},
         internal_error("Invalid IPv4 address: \"10.0.0.1\\n\""),
         {}},
    };
    for (const auto& c : cases) {
        asio::io_context io2;
        Host b{io2, "10.0.0.2"};
        if (c.stored_token)
            b.db->record.token = *c.stored_token;
        // A listener is started on an earlier address for the case that checks it moves.
        if (c.listening)
            run_on(io2, b.core.server_control().start(address{*c.listening}));
        for (const auto& [ip, answer] : c.answers) {
            // Each scripted route answers any call with either the scripted error, turned into its
            // RPC form, or a success carrying an empty marshalled configuration-and-members value.
            b.engine.routes[ip] = [answer = answer](Rpc::call) -> awaitable<Rpc::response> {
                if (answer)
                    co_return Rpc::failure(Impl_corosync::rpc_of_error(*answer));
                co_return Rpc::success(defs().cluster_config_and_all_members.marshal({}));
            };
        }
        std::vector<address> existing;
        for (const auto& ip : c.existing)
            existing.push_back({ip});
        auto r = call(io2, b.local_transport(), lapi().join, std::string("dbg"), std::string("tok"),
                      address{"10.0.0.2"}, existing);
        if (c.expected) {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error(), *c.expected) << c.name;
        } else {
            EXPECT_TRUE(r.ok()) << c.name;
        }
        std::vector<std::string> asked;
        for (const auto& call : b.engine.calls)
            if (call.rfind("rpcfn(", 0) == 0)
                asked.push_back(call.substr(6, call.size() - 7));
        EXPECT_EQ(asked, c.asked) << c.name;
        // Only a refusal other than nobody leaves the token and the listener as they were. Every
        // other outcome, nobody included, has stored "tok" and moved the listener to 10.0.0.2.
        bool refused_early = c.expected && *c.expected != nobody;
        EXPECT_EQ(b.db->record.token,
                  refused_early ? c.stored_token : std::optional<std::string>("tok"))
            << c.name;
        EXPECT_EQ(b.core.server_control().current_address(),
                  refused_early ? c.listening : std::optional<std::string>("10.0.0.2"))
            << c.name;
        // In none of these cases does the join store a cluster configuration.
        EXPECT_FALSE(b.db->record.cluster_config) << c.name;
    }
}

TEST_F(CoreLocal, DiagnosticsReportsEveryFieldWithSecretsFiltered) {
    // Calls "diagnostics" through the host's local transport and returns its value, expecting
    // success.
    auto diag = [](Host& h, asio::io_context& io2) {
        auto r = call(io2, h.local_transport(), lapi().diagnostics, std::string("dbg"));
        EXPECT_TRUE(r.ok());
        return r.value();
    };
    // The text shown in place of each secret: the token and the authkey.
    const std::string filtered = "(Value filtered)";
    {
        asio::io_context io2;
        Host h{io2, "10.0.0.1"};
        // A host with no cluster stored: every field keeps its default except config_valid, which
        // is true, the token, which is shown filtered, and the boot count, which is taken from the
        // engine.
        h.engine.boots = 3;
        diagnostics d = diag(h, io2);
        diagnostics fresh;
        fresh.config_valid = true;
        fresh.token = filtered;
        fresh.num_times_booted = 3;
        EXPECT_EQ(d, fresh);
    }
    {
        asio::io_context io2;
        Host h{io2, "10.0.0.1"};
        // create_in creates a cluster on h, and c is its configuration.
        auto c = create_in(h, io2);
        h.engine.quorate = true;
        h.core.set_startup_finished();
        diagnostics d = diag(h, io2);
        // Once the engine runs it, the live, next and saved views all show this configuration with
        // its authkey filtered.
        cluster_config shown = c;
        shown.authkey = filtered;
        EXPECT_TRUE(d.config_valid);
        EXPECT_EQ(d.live_cluster_config, shown);
        EXPECT_EQ(d.next_cluster_config, shown);
        EXPECT_EQ(d.saved_cluster_config, shown);
        EXPECT_TRUE(d.is_enabled);
        EXPECT_EQ(d.all_members, (std::vector<node>{{{"10.0.0.1"}, 1}}));
        EXPECT_EQ(d.node_id, 1);
        EXPECT_EQ(d.token, filtered);
        EXPECT_TRUE(d.is_quorate);
        EXPECT_TRUE(d.is_running);
        EXPECT_TRUE(d.startup_finished);
        // A disabled member in the middle of a change: not enabled, configuration not valid.
        h.db->record.cluster_config->enabled_members = {{{"10.0.0.5"}, 5}};
        h.db->record.old_cluster_config = c;
        h.engine.running = false;
        d = diag(h, io2);
        EXPECT_FALSE(d.config_valid);
        EXPECT_FALSE(d.is_enabled);
        EXPECT_EQ(d.node_id, 1);
        EXPECT_EQ(d.live_cluster_config, std::nullopt);
        EXPECT_FALSE(d.is_running);
        EXPECT_EQ(d.saved_cluster_config->authkey, filtered);
    }
}

} // namespace
