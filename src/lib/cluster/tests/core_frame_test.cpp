// The frame of the core: failures answered as InternalError with their printed forms, the
// local-API mutex, the store sections around the engine, the local time limit, and the calls to
// other members (find_first_success, the eject retry).
#include <gtest/gtest.h>

#include <stdexcept>

#include "cluster/impl_corosync_state.hpp"
#include "cluster/tests/core_fixture.hpp"
#include "host/systemio.hpp"
#include "service/tests/sink_capture.hpp"

namespace {

using namespace Cluster_test;

// Each case makes the scripted engine throw one kind of exception from is_quorate, which the
// diagnostics call reaches, and checks that the caller gets internal_error carrying that
// exception's printed form rather than a broken call. A second diagnostics call after the failure
// is cleared shows that the failure left the core able to serve. The last three checks cover
// error_of_exn, which turns an exception from a call to another member into an error: Unix_error
// becomes unix_error, and anything else becomes internal_error.
TEST(CoreFrame, FailuresReachTheCallerAsInternalErrorWithTheirPrintedForm) {
    struct Case {
        std::exception_ptr failure;
        std::string text;
    };
    // The printed forms differ by kind. Systemio::Run prints its process status as "_".
    // Rpc::Failure has no namespace prefix. Unix_error names the errno symbol.
    const Case cases[] = {
        {std::make_exception_ptr(Db::Not_found_in_db("token")),
         "Tavo_cluster.Db.Not_found_in_db(\"token\")"},
        {std::make_exception_ptr(
             Systemio::Run(Systemio::Process_status{Systemio::Status_kind::Exited, 3},
                           "/usr/bin/systemctl start corosync", "exited with code 3")),
         "Tavo_cluster.Systemio.Run(_, \"/usr/bin/systemctl start corosync\", \"exited with code "
         "3\")"},
        {std::make_exception_ptr(
             Rpc::Failure("Corosync already running, but unable to get live configuration!")),
         "Failure(\"Corosync already running, but unable to get live configuration!\")"},
        {std::make_exception_ptr(Unixext::Unix_error(ECONNREFUSED, "connect", "")),
         "Unixext.Unix_error(\"ECONNREFUSED\", \"connect\", \"\")"},
        {std::make_exception_ptr(
             Impl_corosync::FailureUnclean("abort failed (leaving cluster invalid)")),
         "Tavo_cluster.Impl_corosync.FailureUnclean(\"abort failed (leaving cluster invalid)\")"},
    };
    for (const auto& c : cases) {
        // A fresh loop and host per case, so a failure scripted in one case cannot leak into the
        // next.
        asio::io_context io;
        Host h{io, "10.0.0.1"};
        // The failures map is keyed by engine operation name; the stored exception is thrown when
        // that operation is reached.
        h.engine.failures["is_quorate"] = c.failure;
        auto r = call(io, h.local_transport(), lapi().diagnostics, std::string("d"));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), internal_error(c.text));
        // And the core goes on serving.
        h.engine.failures.clear();
        EXPECT_TRUE(call(io, h.local_transport(), lapi().diagnostics, std::string("d")).ok());
    }
    // What a failed call to another member counts as.
    EXPECT_EQ(Impl_corosync::error_of_exn(
                  std::make_exception_ptr(Unixext::Unix_error(ECONNREFUSED, "connect", ""))),
              unix_error("connect(): Connection refused"));
    // A plain Rpc::Failure yields only its message, with no "Failure(...)" wrapper, unlike the
    // answer of a local call in the cases above.
    EXPECT_EQ(Impl_corosync::error_of_exn(std::make_exception_ptr(Rpc::Failure("plain"))),
              internal_error("plain"));
    EXPECT_EQ(Impl_corosync::error_of_exn(std::make_exception_ptr(Db::Not_found_in_db("x"))),
              internal_error("Tavo_cluster.Db.Not_found_in_db(\"x\")"));
}

// A restart over a running engine: its live read-back never carries the key, so only another
// value of some other field is worth a warning, and the warning names the field.
TEST(CoreFrame, StartOverARunningEngineWarnsOnlyOfARealDifference) {
    // The given configuration lists the other member first, at version 4, so the reordering case
    // below is a real change of order.
    const node me{address{"10.0.0.1"}, 1};
    const node other{address{"10.0.0.2"}, 2};
    const cluster_config given = config_of("c", {other, me}, 4);
    struct Case {
        std::string what;
        std::function<void(cluster_config&)> change; // of the live read-back
        std::optional<std::string> field;
    };
    const std::vector<Case> cases{
        {"equal but for the key", [](cluster_config&) {}, {}},
        {"members in another order",
         [&](cluster_config& c) {
             // Reversed order produces no warning, so members are compared as a set, not as a
             // sequence.
             c.enabled_members = {me, other};
         },
         {}},
        {"another version", [](cluster_config& c) { c.config_version = 5; }, "config_version"},
        {"another member list", [&](cluster_config& c) { c.enabled_members = {me}; },
         "enabled_members"},
        {"another token timeout", [](cluster_config& c) { c.cluster_token_timeout_ms = 1; },
         "cluster_token_timeout_ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        asio::io_context io;
        Host h{io, "10.0.0.1"};
        // The store names this host as `me` among both members, and the running engine makes start
        // a restart over a live engine whose read-back is `live`.
        h.db->record.local_member = me.addr;
        h.db->record.all_members = std::vector<node>{other, me};
        h.engine.running = true;
        cluster_config live = given;
        live.authkey = ""; // corosync does not report the key
        c.change(live);
        h.engine.live = live;
        Sink_capture sink;
        run_on(io, h.core.start(h.db, given));
        std::vector<std::string> warnings;
        // LOG_PRIMASK strips the facility bits, so only warning-priority entries are kept.
        for (const auto& sent : sink.sent())
            if ((sent.priority & LOG_PRIMASK) == LOG_WARNING)
                warnings.push_back(sent.message);
        if (!c.field) {
            // The streamed message is evaluated only when the check fails, so front() is only
            // reached when warnings is non-empty.
            EXPECT_TRUE(warnings.empty()) << warnings.front();
        } else {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_NE(warnings[0].find("(" + *c.field + " differs)"), std::string::npos)
                << warnings[0];
        }
        // Every case starts the engine exactly once; a differing read-back is warned about but
        // does not prevent the start.
        EXPECT_EQ(h.engine.count("start"), 1);
    }
}

// Engine operations fall into two store sections. set_cluster_config, start and reload take the
// config section; stop, stop_cluster_lock and with_cluster_lock take the in-use section. The first
// operation is parked inside the engine on a gate while holding its section. Then one new caller
// from each section is started: only the caller from the other section may finish. For "reload",
// for example, config_done stays false and inuse_done becomes true.
TEST(CoreFrame, EngineWritesTakeTheConfigSectionAndStopsTheInUseSection) {
    struct Case {
        std::string op;
        std::function<awaitable<void>(Impl_corosync::Core&, Db::handle)> run;
        bool config; // else in-use
    };
    const Case cases[] = {
        {"set_cluster_config",
         [](auto& c, auto db) { return c.engine_set_cluster_config(db, std::nullopt); }, true},
        {"start", [](auto& c, auto db) { return c.engine_start(db); }, true},
        {"reload", [](auto& c, auto db) { return c.engine_reload(db); }, true},
        {"stop", [](auto& c, auto db) { return c.engine_stop(false, db); }, false},
        {"stop_cluster_lock", [](auto& c, auto db) { return c.engine_stop_cluster_lock(db); },
         false},
        {"with_cluster_lock",
         [](auto& c, auto db) {
             // ready() gives an action that completes at once, so the only hold is the gate on
             // with_cluster_lock.
             return c.engine_with_cluster_lock(db, [] { return Impl_corosync::ready(); });
         },
         false},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        Host h{io, "10.0.0.1"};
        async::OneShot<void> gate;
        h.engine.gates[c.op] = gate;
        bool first_done = false, config_done = false, inuse_done = false;
        asio::co_spawn(io, c.run(h.core, h.db), [&](std::exception_ptr) { first_done = true; });
        io.restart();
        // poll runs only ready handlers and never blocks, so the first operation runs up to its
        // gate and stops there.
        io.poll();
        ASSERT_EQ(h.engine.count(c.op), 1) << c.op;
        // A second caller of each section: only the other section's goes through.
        asio::co_spawn(io, h.core.engine_reload(h.db),
                       [&](std::exception_ptr) { config_done = true; });
        asio::co_spawn(io, h.core.engine_stop_cluster_lock(h.db),
                       [&](std::exception_ptr) { inuse_done = true; });
        io.restart();
        io.poll();
        EXPECT_EQ(config_done, !c.config) << c.op;
        EXPECT_EQ(inuse_done, c.config) << c.op;
        // Opening the gate lets the first operation finish and release its section, after which
        // run drains the waiting caller too.
        gate.resolver().resolve();
        io.restart();
        io.run();
        EXPECT_TRUE(first_done && config_done && inuse_done) << c.op;
    }
}

// A gate on generate_authkey parks the first create partway through. The second create, and a
// diagnostics call, are issued meanwhile.
TEST(CoreFrame, DiagnosticsIsNotHeldUpByAGatedCreateAndCreatesRunInOrder) {
    asio::io_context io;
    Host h{io, "10.0.0.1"};
    async::OneShot<void> gate;
    h.engine.gates["generate_authkey"] = gate;
    std::vector<std::string> answers;
    auto creator = [&](std::string who, std::string ip) -> awaitable<void> {
        auto r = co_await client_of(Idl::Interface{})
                     .call(h.local_transport(), lapi().create, who, init_config{{ip}, {}, {}, {}});
        answers.push_back(who + (r.ok() ? " ok" : " " + msg(r.error())));
    };
    asio::co_spawn(io, creator("first", "10.0.0.1"), asio::detached);
    asio::co_spawn(io, creator("second", "10.0.0.1"), asio::detached);
    io.restart();
    io.poll();
    // Only one authkey was generated, so the second create is still waiting behind the first.
    EXPECT_EQ(h.engine.count("generate_authkey"), 1);
    // Diagnostics completes while both creates are held.
    auto d = call(io, h.local_transport(), lapi().diagnostics, std::string("d"));
    EXPECT_TRUE(d.ok());
    EXPECT_TRUE(answers.empty());
    gate.resolver().resolve();
    io.restart();
    io.run();
    // Once released, the creates finish in the order issued; the second finds the cluster the
    // first made.
    EXPECT_EQ(answers, (std::vector<std::string>{
                           "first ok", "second Cluster already running; try destroying first"}));
}

TEST(CoreFrame, ALocalCallPastItsLimitAnswersATimeOutAndReleasesTheMutex) {
    asio::io_context io;
    // A 2 ms limit, with a gate that is never resolved, guarantees the create runs past its limit.
    Host h{io, "10.0.0.1", std::chrono::milliseconds(2)};
    async::OneShot<void> never;
    h.engine.gates["generate_authkey"] = never;
    auto r = call(io, h.local_transport(), lapi().create, std::string("d"),
                  init_config{{"10.0.0.1"}, {}, {}, {}});
    ASSERT_FALSE(r.ok());
    // rfind(..., 0) == 0 is a prefix test; the elapsed time after the prefix varies.
    EXPECT_EQ(msg(r.error()).rfind("Failure(\"Timed out after ", 0), 0u) << msg(r.error());
    // Clearing the gates keeps the second create from being held at generate_authkey.
    h.engine.gates.clear();
    io.restart();
    io.poll(); // the cancelled call unwinds
    EXPECT_FALSE(h.core.local_mutex().locked());
    auto again = call(io, h.local_transport(), lapi().create, std::string("d"),
                      init_config{{"10.0.0.1"}, {}, {}, {}});
    // The second create succeeds, so the cut call left neither the mutex held nor a stored cluster
    // behind.
    EXPECT_TRUE(again.ok()) << msg(again.error());
}

// The answers in each case are given per member, in the order tried. A failed search gives the
// marker error followed by each member's error from last tried to first: "all fail" yields marker,
// e3, e2, e1. With no members, only the marker is returned.
TEST(CoreMembers, FindFirstSuccessTriesMembersInTurn) {
    const error e1 = internal_error("e1"), e2 = unix_error("e2"), e3 = internal_error("e3");
    const error marker = internal_error("No existing member contactable");
    struct Case {
        std::string name;
        std::vector<std::optional<error>> answers; // nothing: success; per member in order
        bool throw_second = false;
        std::optional<std::vector<error>> errors; // nothing: success
        int tried;
    };
    const Case cases[] = {
        {"no members", {}, false, std::vector<error>{marker}, 0},
        {"first succeeds", {{}, e1}, false, {}, 1},
        {"third succeeds", {e1, e2, {}}, false, {}, 3},
        {"all fail", {e1, e2, e3}, false, std::vector<error>{marker, e3, e2, e1}, 3},
        {"a member throws",
         {e1, e2},
         true,
         std::vector<error>{marker, unix_error("connect(): Connection refused"), e1},
         2},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        Host h{io, "10.0.0.1"};
        int tried = 0;
        std::vector<address> members;
        for (size_t i = 0; i < c.answers.size(); ++i)
            members.push_back({"10.0.1." + std::to_string(i + 1)});
        Impl_corosync::Core::attempt<int> f =
            [&](const address& a) -> awaitable<Idl::result<int, error>> {
            size_t i = static_cast<size_t>(std::stoi(a.ipv4.substr(7))) - 1;
            ++tried;
            // The thrown Unix_error shows up in the error list as unix_error("connect():
            // Connection refused"), converted as error_of_exn does.
            if (c.throw_second && i == 1)
                throw Unixext::Unix_error(ECONNREFUSED, "connect", "");
            if (c.answers[i])
                co_return Idl::return_err(*c.answers[i]);
            co_return static_cast<int>(i);
        };
        auto r = run_on(io, h.core.find_first_success<int>(f, members));
        EXPECT_EQ(tried, c.tried) << c.name;
        if (c.errors) {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error(), *c.errors) << c.name;
        } else {
            EXPECT_TRUE(r.ok()) << c.name;
        }
    }
}

// A candidate that answers "Cannot open lockspace" is passed over for the next. "Invalid token"
// ends the retry after one ask. An unreachable candidate has no route; its refused connection is
// listed in the failure without counting as asked.
TEST(CoreMembers, EjectRetryPassesOverMembersThatCannotLock) {
    const error lockspace = internal_error("Cannot open lockspace");
    struct Case {
        std::string name;
        std::vector<std::optional<error>> answers; // per candidate; nothing: success
        std::vector<bool> unreachable;
        std::optional<std::string> failure;
        int asked;
    };
    const Case cases[] = {
        {"lockspace then success", {lockspace, {}}, {false, false}, {}, 2},
        {"invalid token stops at once",
         {internal_error("Invalid token"), {}},
         {false, false},
         "leave: Remote.eject failed: [[\"InternalError\",\"Invalid token\"]]",
         1},
        {"every candidate refuses the connection",
         {{}, {}},
         {true, true},
         "leave: Remote.eject failed: [[\"Unix_error\",\"connect(): Connection refused\"],"
         "[\"Unix_error\",\"connect(): Connection refused\"]]",
         0},
        {"no candidates", {}, {}, "leave: Remote.eject failed: []", 0},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        Host h{io, "10.0.0.1"};
        std::vector<node> candidates;
        int asked = 0;
        for (size_t i = 0; i < c.answers.size(); ++i) {
            std::string ip = "10.0.1." + std::to_string(i + 1);
            candidates.push_back({{ip}, static_cast<nodeid>(i + 2)});
            if (c.unreachable[i])
                continue;
            // Each route counts asks in the shared counter and carries its own candidate's answer
            // by value.
            h.engine.routes[ip] = [&asked,
                                   answer = c.answers[i]](Rpc::call) -> awaitable<Rpc::response> {
                ++asked;
                // rpc_of_error encodes the error as a failure response, which the core decodes
                // back into the listed error.
                if (answer)
                    co_return Rpc::failure(Impl_corosync::rpc_of_error(*answer));
                co_return Rpc::success(Rpc::Value::Null());
            };
        }
        try {
            run_on(io, h.core.retry_eject(h.db, "d", "tok", true, 1, candidates));
            EXPECT_FALSE(c.failure) << c.name;
        } catch (const Rpc::Failure& f) {
            EXPECT_EQ(c.failure, std::string(f.what())) << c.name;
        }
        EXPECT_EQ(asked, c.asked) << c.name;
        // The fistpoint is checked once per candidate, even for unreachable ones, except when the
        // first ask ends the retry, in which case it is checked only once.
        EXPECT_EQ(h.engine.count("check_fistpoint"),
                  c.failure && c.asked == 1 ? 1 : static_cast<int>(candidates.size()))
            << c.name;
    }
}

} // namespace
