// The host-to-host token screen: which calls it refuses, with what answer and lines, and that a
// refusal is the one the core gives for a wrong token.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cluster/remote_screen.hpp"
#include "cluster/tests/core_fixture.hpp"
#include "host/rpc_processor.hpp"
#include "rpc/jsonrpc.hpp"
#include "service/tests/sink_capture.hpp"

namespace {

using namespace Cluster_test;
using Rpc::Value;

const Rpc::response refused = Rpc::failure(defs().err.def.marshal(internal_error("Invalid token")));

Rpc::call named_call(const std::string& method, Rpc::Pairs params) {
    return Rpc::make_call(method, {Value::Dict(std::move(params))});
}

Value zeros(int n) { return Value::Enum(Rpc::List(static_cast<std::size_t>(n), Value::Int(0))); }

TEST(RemoteScreen, RefusesEveryCallOfARemoteMethodWithoutTheStoredToken) {
    const Value s = Value::String("t");
    const Value good = Value::String("the-token");
    const Value bad = Value::String("not-the-token");
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        Rpc::call call;
        bool refused;
        const char* tag;        // the refusal's first line shows it so
        const char* token_line; // the refusal's second line ends so
    };
    const Case cases[] = {
        {"the token", "the-token", named_call("ping", {{"dbg", s}, {"token", good}}), false, "",
         ""},
        {"the token, other parameters malformed", "the-token",
         named_call("config", {{"dbg", s}, {"token", good}, {"start", zeros(3)}}), false, "", ""},
        {"the token, the debug tag missing", "the-token", named_call("ping", {{"token", good}}),
         false, "", ""},
        {"a wrong token", "the-token", named_call("ping", {{"dbg", s}, {"token", bad}}), true,
         "[t]", "(presented token of 13 bytes)"},
        {"a prefix of the token", "the-token",
         named_call("stop", {{"dbg", s}, {"token", Value::String("the-toke")}}), true, "[t]",
         "(presented token of 8 bytes)"},
        {"an empty token", "the-token",
         named_call("ping", {{"dbg", s}, {"token", Value::String("")}}), true, "[t]",
         "(presented token of 0 bytes)"},
        {"a token of another type", "the-token",
         named_call("ping", {{"dbg", s}, {"token", zeros(100)}}), true, "[t]",
         "(no token presented as a string)"},
        {"no token", "the-token", named_call("ping", {{"dbg", s}}), true, "[t]",
         "(no token presented as a string)"},
        {"positional parameters", "the-token", Rpc::make_call("ping", {s, good}), true, "[]",
         "(no token presented as a string)"},
        {"no parameters", "the-token", Rpc::make_call("ping", {}), true, "[]",
         "(no token presented as a string)"},
        {"a wrong token, the other parameters missing", "the-token",
         named_call("config", {{"dbg", s}, {"token", bad}}), true, "[t]",
         "(presented token of 13 bytes)"},
        {"a wrong token, the other parameters malformed", "the-token",
         named_call("config-invalidate",
                    {{"dbg", s},
                     {"token", bad},
                     {"cluster_config_and_all_members", Value::Enum({zeros(5), zeros(5)})}}),
         true, "[t]", "(presented token of 13 bytes)"},
        {"a wrong token, the debug tag not a string", "the-token",
         named_call("ping", {{"dbg", zeros(3)}, {"token", bad}}), true, "[]",
         "(presented token of 13 bytes)"},
        {"a wrong token, the token's name in another case", "the-token",
         named_call("ping", {{"dbg", s}, {"Token", good}}), true, "[t]",
         "(no token presented as a string)"},
        {"an unknown method", "the-token", named_call("pong", {{"dbg", s}, {"token", bad}}), false,
         "", ""},
        {"a method of the local API", "the-token",
         named_call("create", {{"dbg", s}, {"token", bad}}), false, "", ""},
        {"no stored token", std::nullopt, named_call("ping", {{"dbg", s}, {"token", bad}}), false,
         "", ""},
    };
    for (const auto& c : cases) {
        Rpc_processor::Check check = Remote_screen::check(c.stored);
        std::optional<Rpc_processor::Refusal> r;
        if (check)
            r = check(c.call);
        ASSERT_EQ(r.has_value(), c.refused) << c.name;
        if (!r)
            continue;
        EXPECT_EQ(r->response, refused) << c.name;
        Sink_capture sink;
        r->log();
        auto lines = sink.messages();
        ASSERT_EQ(lines.size(), 2u) << c.name;
        EXPECT_NE(lines[0].find(std::string(c.tag) + " in API call at remote_screen.cpp:"),
                  std::string::npos)
            << c.name << ": " << lines[0];
        EXPECT_NE(lines[1].find(std::string("token check error ") + c.token_line),
                  std::string::npos)
            << c.name << ": " << lines[1];
    }
}

// The screen answers as the core's own token check does, to the byte.
TEST(RemoteScreen, ItsAnswerIsTheCoresForAWrongToken) {
    asio::io_context io;
    Host h{io, "10.0.0.1"};
    h.db->record.token = "the-token";
    std::string body = Jsonrpc::string_of_call(
        named_call("ping", {{"dbg", Value::String("t")}, {"token", Value::String("wrong")}}));
    Rpc_async::Dispatch remote = h.remote;
    Rpc_async::Dispatch wrapped = [remote](Rpc::call c) {
        return Impl_corosync::wrap_rpc([remote, c] { return remote(c); });
    };
    std::string core = run_on(io, Rpc_processor::json(wrapped, "remote")(body, nullptr, ""));
    std::string screened =
        run_on(io, Rpc_processor::json(wrapped, "remote", "ringd", {},
                                       Remote_screen::over(h.db))(body, nullptr, ""));
    EXPECT_EQ(screened, core);
    EXPECT_NE(core.find("Invalid token"), std::string::npos) << core;
}

// The screen reads the store as each body's turn finds it: a token stored later is the one
// compared, and a store without a token passes calls on to the core.
TEST(RemoteScreen, ReadsTheStoreForEachCall) {
    Db::handle db = Db::init_fake();
    Rpc_processor::Screen screen = Remote_screen::over(db);
    EXPECT_FALSE(screen());
    db->record.token = "the-token";
    Rpc_processor::Check check = screen();
    ASSERT_TRUE(check);
    db->record.token = "another";
    auto call =
        named_call("ping", {{"dbg", Value::String("t")}, {"token", Value::String("the-token")}});
    EXPECT_FALSE(check(call).has_value());
    EXPECT_TRUE(screen()(call).has_value());
}

} // namespace
