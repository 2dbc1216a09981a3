// The host-to-host request processor as the daemon builds it (Main::remote_processor) over an
// operation core: a call's token is compared before any other parameter is read, so a call with a
// wrong token is refused whatever its other parameters are, and never reaches the dispatcher
// (where every parameter is read into its type); a call with the token is served as before.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "cluster/impl_corosync_errors.hpp"
#include "cluster/tests/core_fixture.hpp"
#include "entry.hpp"
#include "listener/rpc_processor.hpp"
#include "rpc/jsonrpc.hpp"
#include "service/tests/sink_capture.hpp"

namespace {

using namespace Cluster_test;
using Rpc::Value;

std::string refusal_text() {
    return Jsonrpc::string_of_response(
        Rpc::failure(defs().err.def.marshal(internal_error("Invalid token"))), Value::Int(0),
        Jsonrpc::Version::V1);
}

Value zeros(int n) { return Value::Enum(Rpc::List(static_cast<std::size_t>(n), Value::Int(0))); }

// "config" with these token and configuration values in their places.
std::string config_body(Value token, Value cm) {
    return Jsonrpc::string_of_call(
        Rpc::make_call("config", {Value::Dict({{"dbg", Value::String("tag")},
                                               {"token", std::move(token)},
                                               {"cluster_config_and_all_members", std::move(cm)},
                                               {"start", Value::Bool(false)}})}));
}

// A configuration whose n enabled members are all 0: every one of them is read, and fails.
Value malformed_config(int n = 4096) {
    Value config = defs().cluster_config.marshal(config_of("c", {}, 3));
    Rpc::Pairs fields = config.as_dict();
    for (auto& [key, value] : fields)
        if (key == "enabled_members")
            value = zeros(n);
    return Value::Enum({Value::Dict(std::move(fields)), Value::Enum({})});
}

Value wellformed_config() {
    auto members = rapi().cluster_config_and_all_members.typedef_.marshal(
        {config_of("c", {{{"10.0.0.1"}, 1}}, 3), {{{"10.0.0.1"}, 1}}});
    return members;
}

// The dispatcher `inner`, counting in `dispatched` the calls that reach it.
Rpc_async::Dispatch counted(Rpc_async::Dispatch inner, int& dispatched) {
    return [&dispatched, inner = std::move(inner)](Rpc::call call) {
        ++dispatched;
        return inner(std::move(call));
    };
}

TEST(RemoteProcessor, AWrongTokenIsRefusedBeforeAnyOtherParameterIsRead) {
    struct Case {
        const char* name;
        Value token;
        Value cm;
        bool refused; // else the dispatcher reads the call
    };
    const Case cases[] = {
        {"wrong token, malformed configuration", Value::String("wrong"), malformed_config(), true},
        {"wrong token, well-formed configuration", Value::String("wrong"), wellformed_config(),
         true},
        {"token of another type, malformed configuration", zeros(32 * 1024), malformed_config(),
         true},
        {"no token, malformed configuration", Value::Null(), malformed_config(), true},
        {"wrong token, a malformed configuration of 100 KB", Value::String("wrong"),
         malformed_config(50 * 1000), true},
        {"the token, malformed configuration", Value::String("the-token"), malformed_config(),
         false},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        Host h{io, "10.0.0.1"};
        h.db->record.token = "the-token";
        int dispatched = 0;
        Rpc_async::Dispatch remote = counted(h.remote, dispatched);
        auto holders = std::make_shared<Token_holders::Holders>();
        Https_server::Processor process = Main::remote_processor(
            remote, h.db, holders, Main::strangers_log(io.get_executor(), h.db, holders));
        Sink_capture sink;
        std::string body = config_body(c.token, c.cm);
        if (c.token.is(Value::Kind::Null)) // the parameter left out
            body = Jsonrpc::string_of_call(
                Rpc::make_call("config", {Value::Dict({{"dbg", Value::String("tag")},
                                                       {"cluster_config_and_all_members", c.cm},
                                                       {"start", Value::Bool(false)}})}));
        std::string answer = run_on(io, process(body, nullptr, "10.9.9.9"));
        std::vector<std::string> lines = sink.messages();
        auto logged = [&](const std::string& part) {
            return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
                return l.find(part) != std::string::npos;
            });
        };
        if (c.refused) {
            EXPECT_EQ(answer, refusal_text()) << c.name;
            EXPECT_EQ(dispatched, 0) << c.name;
            EXPECT_TRUE(logged("[tag] in API call at")) << c.name;
            EXPECT_TRUE(logged("token check error")) << c.name;
            // A body over 64 KiB is refused from its outline, its values never built.
            EXPECT_EQ(logged("refused before its values were built"), body.size() > 64 * 1024)
                << c.name;
        } else {
            EXPECT_EQ(dispatched, 1) << c.name;
            EXPECT_EQ(answer.find("Invalid token"), std::string::npos) << c.name;
            EXPECT_NE(answer.find("Failed to unmarshal array"), std::string::npos)
                << c.name << ": " << answer.substr(0, 300);
        }
        // The address of a call that showed the token goes with the members from now on.
        EXPECT_EQ(holders->holds("10.9.9.9"), !c.refused) << c.name;
        // Only the length of a presented token is logged, never the token.
        if (c.token.is(Value::Kind::String) && c.refused)
            EXPECT_TRUE(logged("token check error (presented token of 5 bytes)")) << c.name;
    }
}

// A name the API does not declare: a caller without the token gets the core's answer from the
// worker, and no backtrace; one with the token reaches the core, which answers as before.
TEST(RemoteProcessor, AnUndeclaredMethodWithoutTheTokenIsAnsweredAsTheCoreAnswersIt) {
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        Rpc::call call;
        bool dispatched;
    };
    const Value tag = Value::String("tag");
    auto named = [](const char* method, Rpc::Pairs params) {
        return Rpc::make_call(method, {Value::Dict(std::move(params))});
    };
    const Case cases[] = {
        {"a wrong token", "the-token",
         named("pong", {{"dbg", tag}, {"token", Value::String("wrong")}, {"x", zeros(4096)}}),
         false},
        {"no token", "the-token", named("pong", {{"dbg", tag}, {"x", zeros(4096)}}), false},
        {"a wrong token, 100 KB of nested arrays", "the-token",
         named("pong",
               {{"dbg", tag},
                {"token", Value::String("wrong")},
                {"x", Value::Enum(Rpc::List(10000, Value::Enum({Value::Enum({zeros(1)})})))}}),
         false},
        {"the token, 100 KB of nested arrays", "the-token",
         named("pong",
               {{"dbg", tag},
                {"token", Value::String("the-token")},
                {"x", Value::Enum(Rpc::List(10000, Value::Enum({Value::Enum({zeros(1)})})))}}),
         true},
        {"a token of another type", "the-token", named("pong", {{"token", zeros(4096)}}), false},
        {"positional parameters", "the-token",
         Rpc::make_call("pong", {tag, Value::String("the-token")}), false},
        {"a method of the local API", "the-token",
         named("create", {{"dbg", tag}, {"token", Value::String("wrong")}}), false},
        {"no token stored", std::nullopt,
         named("pong", {{"dbg", tag}, {"token", Value::String("wrong")}}), false},
        {"the token", "the-token",
         named("pong", {{"dbg", tag}, {"token", Value::String("the-token")}}), true},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        Host h{io, "10.0.0.1"};
        h.db->record.token = c.stored;
        const std::string body = Jsonrpc::string_of_call(c.call);
        // The core's own answer: the processor without the screen, over the same dispatcher.
        Rpc_async::Dispatch wrapped = [inner = h.remote](Rpc::call call) {
            return Impl_corosync::wrap_rpc([inner, call] { return inner(call); });
        };
        const std::string core =
            run_on(io, Rpc_processor::json(wrapped, "remote")(body, nullptr, ""));
        ASSERT_EQ(core, Jsonrpc::string_of_response(
                            Rpc::failure(defs().err.def.marshal(internal_error(
                                std::string("Idl.UnknownMethod(\"") + c.call.name + "\")"))),
                            Value::Int(0), Jsonrpc::Version::V1))
            << c.name;

        int dispatched = 0;
        Rpc_async::Dispatch remote = counted(h.remote, dispatched);
        auto holders = std::make_shared<Token_holders::Holders>();
        Https_server::Processor process = Main::remote_processor(
            remote, h.db, holders, Main::strangers_log(io.get_executor(), h.db, holders));
        Sink_capture sink;
        std::string answer = run_on(io, process(body, nullptr, "10.9.9.9"));
        EXPECT_EQ(answer, core) << c.name;
        EXPECT_EQ(dispatched, c.dispatched ? 1 : 0) << c.name;
        EXPECT_EQ(holders->holds("10.9.9.9"), c.dispatched) << c.name;
        std::vector<std::string> lines = sink.messages();
        auto logged = [&](const std::string& part) {
            return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
                return l.find(part) != std::string::npos;
            });
        };
        EXPECT_EQ(logged("Raised Idl.UnknownMethod"), c.dispatched) << c.name;
        EXPECT_EQ(logged("Got RPC exception"), c.dispatched) << c.name;
        EXPECT_EQ(logged("called without the token"), !c.dispatched) << c.name;
    }
}

} // namespace
