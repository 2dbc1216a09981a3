// brask as a process: help pages and sub-command list, the exit-status table with a recording
// systemctl, every sub-command decoded by a server made from the same declarations (over a
// file: socket), the HTTP and quebus transports, and replies that are not JSON-RPC.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "brask_env.hpp"
#include "broker_thread.hpp"
#include "cli/text_tree.hpp"
#include "interfaces/local_api.hpp"
#include "interfaces/test_api.hpp"
#include "quebus/protocol_async.hpp"
#include "rpc/jsonrpc.hpp"

namespace {

using namespace brask_test;
using Cluster_interface::error;
using Cluster_interface::unit;
namespace asio = boost::asio;

const std::string fatal = "Fatal error: exception Failure(\"Exiting with error\")";

// The servers of both APIs, made from their declarations; every handler records its decoded
// arguments.
class Daemon {
public:
    Daemon() {
        const auto& l = Cluster_interface::local_api();
        const auto& d = Cluster_interface::defs();
        Idl::GenServer ls;
        ls.implement(l.interface);
        for (const auto& m : l.methods())
            ls.declare(m.name);
        ls.bind(l.create,
                [this, &d](std::string dbg,
                           Cluster_interface::init_config c) -> Idl::result<std::string, error> {
                    record("create " + dbg + " " + Jsonrpc::to_string(d.init_config.marshal(c)));
                    return std::string("the-token");
                });
        for (const auto* m : {&l.destroy, &l.leave, &l.disable})
            ls.bind(*m, [this, name = m->name](std::string dbg) -> Idl::result<unit, error> {
                record(name + " " + dbg);
                return unit{};
            });
        ls.bind(l.enable,
                [this, &d](std::string dbg,
                           Cluster_interface::init_config c) -> Idl::result<unit, error> {
                    record("enable " + dbg + " " + Jsonrpc::to_string(d.init_config.marshal(c)));
                    return unit{};
                });
        ls.bind(l.join,
                [this, &d](std::string dbg, std::string token, Cluster_interface::address a,
                           Cluster_interface::addresslist existing) -> Idl::result<unit, error> {
                    record("join " + dbg + " " + token + " " + a.ipv4 + " " +
                           Jsonrpc::to_string(d.addresslist.marshal(existing)));
                    if (token == "wrong-secret")
                        return Idl::return_err(Cluster_interface::internal_error("bad token"));
                    return unit{};
                });
        ls.bind(
            l.declare_changed_addrs,
            [this](std::string dbg, Cluster_interface::addresslist a) -> Idl::result<unit, error> {
                record("declare-changed-addrs " + dbg + " " + std::to_string(a.size()));
                return unit{};
            });
        ls.bind(
            l.declare_dead,
            [this](std::string dbg, Cluster_interface::addresslist a) -> Idl::result<unit, error> {
                record("declare-dead " + dbg + " " + std::to_string(a.size()));
                return Idl::return_err(Cluster_interface::internal_error("host 9\nis gone"));
            });
        ls.bind(l.diagnostics,
                [this](std::string dbg) -> Idl::result<Cluster_interface::diagnostics, error> {
                    record("diagnostics " + dbg);
                    Cluster_interface::diagnostics diag;
                    diag.node_id = 7;
                    return diag;
                });

        const auto& t = Test_interface::test_api();
        Idl::GenServer ts;
        ts.implement(t.interface);
        ts.declare(t.run);
        ts.declare(t.execute);
        ts.bind(t.run,
                [this, &t](Test_interface::run r) -> Idl::result<Test_interface::state, error> {
                    record("run " + Jsonrpc::to_string(t.defs.run.marshal(r)));
                    return Test_interface::state{};
                });
        ts.bind(t.execute,
                [this, &t](Test_interface::node_operation op)
                    -> Idl::result<Test_interface::state, error> {
                    record("execute " + Jsonrpc::to_string(t.defs.node_operation.marshal(op)));
                    return Test_interface::state{};
                });
        dispatch_ = Idl::server(Idl::combine<Idl::Handler>({ls.table(), ts.table()}));
    }

    // Answers one JSON-RPC request text.
    // Answers one JSON-RPC request text; a call that does not decode gets a failure answer.
    std::string answer(const std::string& body) {
        try {
            return Jsonrpc::string_of_response(dispatch_(Jsonrpc::call_of_string(body)));
        } catch (const std::exception& e) {
            return Jsonrpc::string_of_response(Rpc::failure(Rpc::Value::String(e.what())));
        }
    }
    Reply reply(const Request& r) { return Reply{"200 OK", answer(r.body)}; }

    std::vector<std::string> take_seen() {
        std::lock_guard<std::mutex> l(m_);
        return std::exchange(seen_, {});
    }

private:
    void record(std::string s) {
        std::lock_guard<std::mutex> l(m_);
        seen_.push_back(std::move(s));
    }
    Idl::Dispatch dispatch_;
    std::mutex m_;
    std::vector<std::string> seen_;
};

class Brask : public ::testing::Test {
protected:
    Env env;
    Daemon daemon;
    Http_server file_server{env.file("rpc.sock"),
                            [this](const Request& r) { return daemon.reply(r); }};
    std::string file_url() const { return "file:" + env.file("rpc.sock"); }
};

// ---------------------------------------------------------------------------------------------
// Help

TEST_F(Brask, HelpVersionAndTheSubcommandList) {
    Outcome r = env.run({});
    EXPECT_EQ(r.status, 0);
    const auto ls = lines_of(r.out);
    ASSERT_GE(ls.size(), 2u);
    EXPECT_EQ(ls[1], "       brask - A CLI for interacting with the tavo-project cluster daemon");
    std::vector<std::string> commands;
    bool in = false;
    for (const auto& l : ls) {
        if (l == "COMMANDS" || l == "COMMON OPTIONS")
            in = l == "COMMANDS";
        else if (in && l.starts_with("       ") && l[7] != ' ')
            commands.push_back(l.substr(7));
    }
    EXPECT_EQ(commands, (std::vector<std::string>{
                            "execute [OPTION]... node operation",
                            "run [OPTION]... batch_operation",
                            "diagnostics [OPTION]... dbg",
                            "declare-dead [OPTION]... dbg dead_members",
                            "declare-changed-addrs [OPTION]... dbg changed_members",
                            "join [OPTION]... dbg token new_member existing_members",
                            "enable [OPTION]... dbg init_config",
                            "disable [OPTION]... dbg",
                            "leave [OPTION]... dbg",
                            "destroy [OPTION]... dbg",
                            "create [OPTION]... dbg init_config",
                        }));
    EXPECT_EQ(env.run({"--help"}).out, r.out);

    r = env.run({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "1.0.0\n");

    r = env.run({"exec", "--help"});
    EXPECT_EQ(r.status, 0);
    const std::string page = r.out.substr(0, r.out.find("COMMON OPTIONS"));
    EXPECT_EQ(page, R"(NAME
       brask-execute - Execute one operation on the test cluster and return
       state.

SYNOPSIS
       brask execute [OPTION]... node operation

ARGUMENTS
       node operation (JSON array of 2 items)

OPTIONS
       --json
           Get response as raw json rather than formatted

       --switch-path=VAL (absent=/var/run/quebus/sock)
           Set the path to the unix-domain socket on which the quebus is
           listening

       --url=VAL
           Use the specified url to talk rather than the quebus

)");
    EXPECT_NE(r.out.find("EXIT STATUS"), std::string::npos);
    EXPECT_EQ(r.out.find("EXAMPLES"), std::string::npos);

    // The run page shows the batch forms, the fault-injection point's flat array among them.
    r = env.run({"run", "--help"});
    EXPECT_EQ(r.status, 0);
    const auto examples = r.out.find("\nEXAMPLES\n");
    ASSERT_NE(examples, std::string::npos) << r.out;
    EXPECT_LT(examples, r.out.find("EXIT STATUS"));
    for (const char* line : {
             "       brask run --url=http://127.0.0.1:8900/ \\\n"
             R"(       '["FistPoint",[2,"Before_stop",[[1,"Disable"],[3,"Poweroff"]]]]')"
             "\n",
             "       brask run --url=http://127.0.0.1:8900/ \\\n"
             R"(       '["FistPoint",[2,"Before_stop",[]]]')"
             "\n",
         })
        EXPECT_NE(r.out.find(line, examples), std::string::npos) << line << " in\n" << r.out;
    EXPECT_TRUE(env.take_systemctl_calls().empty());
}

// ---------------------------------------------------------------------------------------------
// Exit statuses

TEST_F(Brask, ExitStatusTable) {
    const std::vector<std::string> both{"is-active --quiet velkard", "is-enabled --quiet velkard"};
    struct Case {
        std::string name;
        bool active, enabled;
        std::vector<std::string> args;
        int status;
        std::string out;       // exact standard output
        std::string err_first; // first line of standard error ("" when it must be empty)
        bool checks_ran;
    };
    const std::string url = "--url=" + file_url();
    const std::vector<Case> cases{
        {"inactive through the quebus",
         false,
         true,
         {"diagnostics", "x"},
         3,
         "",
         "Clustering is not active: brask commands will not work",
         true},
        {"inactive, not enabled, destroy",
         false,
         false,
         {"destroy", "x"},
         0,
         "Clustering is not enabled: nothing to destroy\n",
         "",
         true},
        {"inactive, enabled, destroy",
         false,
         true,
         {"destroy", "x"},
         3,
         "",
         "Clustering is not active: brask commands will not work",
         true},
        {"inactive with --url goes on", false, false, {"destroy", "x", url}, 0, "\n", "", true},
        {"a prefix of a sub-command",
         true,
         true,
         {"dia", "why", url},
         0,
         "{\n    startup_finished:  false is_running:  false is_quorate:  false "
         "num_times_booted:  0 node_id:  7 is_enabled:  false config_valid:  false\n}\n",
         "",
         true},
        {"--json",
         true,
         true,
         {"diagnostics", "--js", "why", url},
         0,
         R"({"startup_finished":false,"is_running":false,"is_quorate":false,"num_times_booted":0,)"
         R"("node_id":7,"is_enabled":false,"config_valid":false})"
         "\n",
         "",
         true},
        {"a failure answer",
         true,
         true,
         {"declare-dead", "x", "[]", url, "--json"},
         2,
         "",
         "[",
         true},
        {"an ambiguous prefix",
         true,
         true,
         {"d", "x", url},
         2,
         "",
         "brask: command 'd' is ambiguous and could be 'declare-changed-addrs', 'declare-dead', "
         "'destroy', 'diagnostics' or 'disable'",
         false},
        {"a bad argument",
         true,
         true,
         {"join", "x", "tok", "not-json", "[]", url},
         2,
         "",
         "brask: argument new_member: invalid value 'not-json': not JSON: Line 1, byte 2: "
         "Unexpected character 'o'",
         false},
        {"run {}",
         true,
         true,
         {"run", "{}", url},
         2,
         "",
         "brask: argument batch_operation: invalid value '{}': Type error: expected a JSON "
         "string or array, got an object",
         false},
        {"a missing argument",
         true,
         true,
         {"join", "x", "tok", url},
         2,
         "",
         "brask: required argument new_member is missing",
         false},
        {"a surplus argument",
         true,
         true,
         {"leave", "x", "y", url},
         2,
         "",
         "brask: too many arguments, don't know what to do with 'y'",
         false},
        {"an unknown option",
         true,
         true,
         {"leave", "x", "--bogus"},
         2,
         "",
         "brask: unknown option '--bogus'",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env.set_unit(c.active, c.enabled);
        const Outcome r = env.run(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        const auto err = lines_of(r.err);
        if (c.err_first.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            ASSERT_FALSE(err.empty());
            EXPECT_EQ(err.front(), c.err_first);
        }
        if (c.name == "a failure answer")
            EXPECT_TRUE(r.last_err_line().starts_with("RPC call failed on: -> declare-dead("));
        else if (c.status == 2)
            EXPECT_EQ(r.last_err_line(), fatal);
        else
            EXPECT_NE(r.last_err_line(), fatal);
        EXPECT_EQ(env.take_systemctl_calls(), c.checks_ran ? both : std::vector<std::string>{});
    }
}

// A failure answer: the error's text tree and the call on standard error, the token filtered.
TEST_F(Brask, FailureAnswerOnStandardError) {
    Outcome r = env.run({"declare-dead", "x", R"([["IPv4","10.0.0.9"]])", "--url", file_url()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "[\n    InternalError host 9\\nis gone\n]\n"
                     "RPC call failed on: -> declare-dead({dead_members:[[S(IPv4);S(10.0.0.9)]];"
                     "dbg:S(x)})\n");

    r = env.run({"join", "x", "wrong-secret", R"(["IPv4","10.0.0.3"])", "[]", "--url", file_url()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.find("wrong-secret"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("token:S((Value filtered))"), std::string::npos) << r.err;
    EXPECT_EQ(daemon.take_seen().back(), "join x wrong-secret 10.0.0.3 []");
}

// ---------------------------------------------------------------------------------------------
// Every sub-command, decoded by the servers of the same declarations (file: socket).

TEST_F(Brask, EverySubcommandOverAFileSocket) {
    struct Case {
        std::vector<std::string> args;
        std::string seen; // what the server's handler got
        std::string out;
    };
    const std::string addr = R"(["IPv4","10.0.0.2"])";
    const std::string cfg = R"({"local_ip":["IPv4","10.0.0.1"],"name":"c1"})";
    const std::vector<Case> cases{
        {{"create", "c", cfg},
         R"(create c {"name":"c1","local_ip":["IPv4","10.0.0.1"]})",
         "the-token\n"},
        {{"destroy", "d"}, "destroy d", "\n"},
        {{"leave", "l"}, "leave l", "\n"},
        {{"disable", "-1"}, "disable -1", "\n"},
        {{"enable", "e", cfg}, R"(enable e {"name":"c1","local_ip":["IPv4","10.0.0.1"]})", "\n"},
        {{"join", "j", "tok", addr, "[" + addr + "]"},
         R"(join j tok 10.0.0.2 [["IPv4","10.0.0.2"]])",
         "\n"},
        {{"declare-changed-addrs", "c", "[" + addr + "," + addr + "]"},
         "declare-changed-addrs c 2",
         "\n"},
        {{"diagnostics", "g"}, "diagnostics g", ""},
        {{"run", R"("DestroyAll")"}, R"(run "DestroyAll")", ""},
        {{"run", R"(["ExpectFail",[2,"Disable"]])"}, R"(run ["ExpectFail",[2,"Disable"]])", ""},
        {{"execute", R"([3,["Join",0]])"}, R"(execute [3,["Join",0]])", ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back("--url=" + file_url());
        SCOPED_TRACE(args.front());
        const Outcome r = env.run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        if (!c.out.empty())
            EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(daemon.take_seen(), std::vector<std::string>{c.seen});
    }
    // The request: JSON-RPC version 1, one object of named arguments, the last declared first.
    const auto reqs = file_server.requests();
    const auto req = Jsonrpc::of_string(reqs.at(5).body);
    EXPECT_EQ(Jsonrpc::to_string(Jsonrpc::get("method", req)), R"("join")");
    EXPECT_EQ(Jsonrpc::to_string(Jsonrpc::get("params", req)),
              R"([{"existing_members":[["IPv4","10.0.0.2"]],"new_member":["IPv4","10.0.0.2"],)"
              R"("token":"tok","dbg":"j"}])");
    EXPECT_TRUE(Jsonrpc::get("id", req).is(Rpc::Value::Kind::Int));
    EXPECT_TRUE(reqs.at(5).head.starts_with("POST " + env.file("rpc.sock") + " HTTP/1.1\r\n"))
        << reqs.at(5).head;
}

// ---------------------------------------------------------------------------------------------
// HTTP on 127.0.0.1, and replies that are no JSON-RPC answer.

TEST_F(Brask, HttpWithBasicAuthFromTheUrl) {
    Http_server http([this](const Request& r) { return daemon.reply(r); });
    const std::string url = "http://op:s3cret@127.0.0.1:" + std::to_string(http.port()) + "/";
    const Outcome r = env.run({"run", R"(["Poweron_multi",[1,2]])", "--url", url});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\n    summary:  {\n        errors:  [] poweroff:  [] enabled:  []\n    } "
                     "nodes:  []\n}\n");
    EXPECT_EQ(daemon.take_seen(), std::vector<std::string>{R"(run ["Poweron_multi",[1,2]])"});
    const auto reqs = http.requests();
    ASSERT_EQ(reqs.size(), 1u);
    std::string head = reqs[0].head;
    std::transform(head.begin(), head.end(), head.begin(), ::tolower);
    EXPECT_NE(head.find("authorization: basic b3a6cznjcmv0"), std::string::npos)
        << head; // op:s3cret
    EXPECT_NE(head.find("user-agent: "), std::string::npos);
}

TEST_F(Brask, RepliesThatAreNotJsonRpcAnswers) {
    struct Case {
        std::string name;
        Reply reply;
    };
    const std::vector<Case> cases{
        {"JSON, not JSON-RPC", {"200 OK", R"({"hello":1})"}},
        {"not JSON", {"200 OK", "<html>"}},
        {"status 500", {"500 Internal Server Error", "oops"}},
        {"status 500 with an answer",
         {"500 Internal Server Error", R"({"result":1,"error":null,"id":0})"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Http_server http([&](const Request&) { return c.reply; });
        const std::string url = "http://op:s3cret@127.0.0.1:" + std::to_string(http.port()) + "/";
        const Outcome r = env.run({"leave", "x", "--url", url});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.last_err_line(), fatal);
        EXPECT_TRUE(r.err.starts_with("brask: ")) << r.err;
        EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
    }
    // Nobody listening.
    const Outcome r = env.run({"leave", "x", "--url", "file:" + env.file("nobody.sock")});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.last_err_line(), fatal);
}

// ---------------------------------------------------------------------------------------------
// The quebus: the stand-in broker at --switch-path, the local API's queue served by our server.

TEST_F(Brask, ThroughTheQuebus) {
    Quebus_broker::Broker_thread bt;
    const std::string path = env.file("quebus.sock");
    Quebus_broker::Options o;
    o.socket_path = path;
    bt.start_broker(o);
    namespace P = ::Protocol_async;
    P::Server::process_fn handler = [this](std::string payload) -> asio::awaitable<std::string> {
        co_return daemon.answer(payload);
    };
    auto listening = asio::co_spawn(
        bt.io,
        [&]() -> asio::awaitable<P::Server::handle> {
            auto r = co_await P::Server::listen(handler, path, Cluster_interface::queue_name());
            if (!r)
                throw std::runtime_error("listen failed");
            co_return r.value();
        },
        asio::use_future);
    P::Server::handle server = listening.get();

    const Outcome r = env.run({"diagnostics", "q", "--switch-path", path, "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(R"("node_id":7)"), std::string::npos) << r.out;
    EXPECT_EQ(daemon.take_seen(), std::vector<std::string>{"diagnostics q"});
    EXPECT_EQ(Cluster_interface::queue_name(), "org.mirn.tavo.cluster");

    asio::co_spawn(bt.io, P::Server::shutdown(server), asio::use_future).get();
}

} // namespace
