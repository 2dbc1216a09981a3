// The host-to-host token screen: which calls it answers, with what answer and lines, and that
// its answer is the core's for a wrong token and for a name the API does not declare.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "cluster/remote_screen.hpp"
#include "cluster/tests/core_fixture.hpp"
#include "listener/rpc_processor.hpp"
#include "rpc/jsonrpc.hpp"
#include "service/tests/sink_capture.hpp"

namespace {

using namespace Cluster_test;
using Rpc::Value;

// The core's failure for a wrong token. Every invalid_token case compares the refusal's response
// with this value exactly.
const Rpc::response refused = Rpc::failure(defs().err.def.marshal(internal_error("Invalid token")));

// The core's answer to a name its dispatcher has no handler for.
Rpc::response unknown_method(const std::string& name) {
    // The name is quoted inside the message, so "pong" gives Idl.UnknownMethod("pong").
    return Rpc::failure(
        defs().err.def.marshal(internal_error("Idl.UnknownMethod(\"" + name + "\")")));
}

// `vouched`: passed on for showing the stored token; `passed`: passed on without.
enum Answer { vouched, passed, invalid_token, unknown };

// Puts all pairs into one Dict parameter, which is the named-parameter shape. Rpc::make_call with
// bare values instead gives positional parameters, and the screen reads those as presenting no
// token.
Rpc::call named_call(const std::string& method, Rpc::Pairs params) {
    return Rpc::make_call(method, {Value::Dict(std::move(params))});
}

// A list of n integer zeros, used wherever a string or a structured parameter is expected, so that
// value has the wrong type.
Value zeros(int n) { return Value::Enum(Rpc::List(static_cast<std::size_t>(n), Value::Int(0))); }

TEST(RemoteScreen, RefusesEveryCallOfARemoteMethodWithoutTheStoredToken) {
    const Value s = Value::String("t");
    const Value good = Value::String("the-token");
    const Value bad = Value::String("not-the-token");
    struct Case {
        const char* name;
        std::optional<std::string> stored;
        Rpc::call call;
        Answer answer;
        // "[t]" when dbg is the string "t"; "[]" when dbg is not a string or the parameters are
        // positional or absent.
        const char* tag;        // a token refusal's first line shows it so
        const char* token_line; // a token refusal's second line ends so
    };
    // With the stored token, a call is vouched even when its other parameters are malformed or dbg
    // is missing, and so is an undeclared name. Without it, an undeclared name, including a method
    // of the local API such as "create", gets the unknown-method answer. A misspelled key such as
    // "Token" counts as no token, because the name match is case-sensitive. With no stored token,
    // a declared method is passed on and not vouched.
    const Case cases[] = {
        {"the token", "the-token", named_call("ping", {{"dbg", s}, {"token", good}}), vouched, "",
         ""},
        {"the token, other parameters malformed", "the-token",
         named_call("config", {{"dbg", s}, {"token", good}, {"start", zeros(3)}}), vouched, "", ""},
        {"the token, the debug tag missing", "the-token", named_call("ping", {{"token", good}}),
         vouched, "", ""},
        {"a wrong token", "the-token", named_call("ping", {{"dbg", s}, {"token", bad}}),
         invalid_token, "[t]", "(presented token of 13 bytes)"},
        {"a prefix of the token", "the-token",
         named_call("stop", {{"dbg", s}, {"token", Value::String("the-toke")}}), invalid_token,
         "[t]", "(presented token of 8 bytes)"},
        {"an empty token", "the-token",
         named_call("ping", {{"dbg", s}, {"token", Value::String("")}}), invalid_token, "[t]",
         "(presented token of 0 bytes)"},
        {"a token of another type", "the-token",
         named_call("ping", {{"dbg", s}, {"token", zeros(100)}}), invalid_token, "[t]",
         "(no token presented as a string)"},
        {"no token", "the-token", named_call("ping", {{"dbg", s}}), invalid_token, "[t]",
         "(no token presented as a string)"},
        {"positional parameters", "the-token", Rpc::make_call("ping", {s, good}), invalid_token,
         "[]", "(no token presented as a string)"},
        {"no parameters", "the-token", Rpc::make_call("ping", {}), invalid_token, "[]",
         "(no token presented as a string)"},
        {"a wrong token, the other parameters missing", "the-token",
         named_call("config", {{"dbg", s}, {"token", bad}}), invalid_token, "[t]",
         "(presented token of 13 bytes)"},
        {"a wrong token, the other parameters malformed", "the-token",
         named_call("config-invalidate",
                    {{"dbg", s},
                     {"token", bad},
                     {"cluster_config_and_all_members", Value::Enum({zeros(5), zeros(5)})}}),
         invalid_token, "[t]", "(presented token of 13 bytes)"},
        {"a wrong token, the debug tag not a string", "the-token",
         named_call("ping", {{"dbg", zeros(3)}, {"token", bad}}), invalid_token, "[]",
         "(presented token of 13 bytes)"},
        {"a wrong token, the token's name in another case", "the-token",
         named_call("ping", {{"dbg", s}, {"Token", good}}), invalid_token, "[t]",
         "(no token presented as a string)"},
        {"an unknown method", "the-token", named_call("pong", {{"dbg", s}, {"token", bad}}),
         unknown, "", ""},
        {"an unknown method, no token", "the-token", named_call("pong", {{"dbg", s}}), unknown, "",
         ""},
        {"an unknown method, positional parameters", "the-token", Rpc::make_call("pong", {s, good}),
         unknown, "", ""},
        {"an unknown method, no stored token", std::nullopt,
         named_call("pong", {{"dbg", s}, {"token", bad}}), unknown, "", ""},
        {"an unknown method, the token", "the-token",
         named_call("pong", {{"dbg", s}, {"token", good}}), vouched, "", ""},
        {"a method of the local API", "the-token",
         named_call("create", {{"dbg", s}, {"token", bad}}), unknown, "", ""},
        {"no stored token", std::nullopt, named_call("ping", {{"dbg", s}, {"token", bad}}), passed,
         "", ""},
    };
    for (const auto& c : cases) {
        // A Check is built for one stored token. The ASSERT makes sure it holds a callable before
        // the test calls it.
        Rpc_processor::Check check = Remote_screen::check(c.stored);
        ASSERT_TRUE(check);
        Rpc_processor::Verdict v = check(c.call);
        std::optional<Rpc_processor::Refusal>& r = v.refusal;
        // A refusal exists only for invalid_token and unknown. Vouched and passed both let the
        // call through and differ only in the vouched flag.
        ASSERT_EQ(r.has_value(), c.answer != passed && c.answer != vouched) << c.name;
        EXPECT_EQ(v.vouched, c.answer == vouched) << c.name;
        if (!r)
            continue;
        // Set up before log() so that the lines compared are the ones this refusal writes.
        Sink_capture sink;
        r->log();
        auto lines = sink.messages();
        if (c.answer == unknown) {
            EXPECT_EQ(r->response, unknown_method(c.call.name)) << c.name;
            ASSERT_EQ(lines.size(), 1u) << c.name;
            // One line naming the method and its length: "pong" gives "Unknown method pong (4
            // bytes) called without the token".
            EXPECT_NE(lines[0].find("Unknown method " + c.call.name + " (" +
                                    std::to_string(c.call.name.size()) +
                                    " bytes) called without the token"),
                      std::string::npos)
                << c.name << ": " << lines[0];
            continue;
        }
        EXPECT_EQ(r->response, refused) << c.name;
        ASSERT_EQ(lines.size(), 2u) << c.name;
        // First line: the tag, followed by the screen's source location.
        EXPECT_NE(lines[0].find(std::string(c.tag) + " in API call at remote_screen.cpp:"),
                  std::string::npos)
            << c.name << ": " << lines[0];
        // "not-the-token" gives 13 bytes and "the-toke" gives 8. A token that is absent, not a
        // string, misnamed or positional gives "(no token presented as a string)".
        EXPECT_NE(lines[1].find(std::string("token check error ") + c.token_line),
                  std::string::npos)
            << c.name << ": " << lines[1];
    }
}

// The screen answers as the core does, to the byte: a wrong token, and a name the API does not
// declare.
TEST(RemoteScreen, ItsAnswerIsTheCores) {
    struct Case {
        const char* method;
        const char* says;
    };
    // One declared method with a wrong token, and one name the API does not declare.
    for (const Case& c : {Case{"ping", "Invalid token"}, Case{"pong", "Idl.UnknownMethod"}}) {
        asio::io_context io;
        Host h{io, "10.0.0.1"};
        // The token is written straight into the host's store record, where the screen's read
        // finds it.
        h.db->record.token = "the-token";
        std::string body = Jsonrpc::string_of_call(
            named_call(c.method, {{"dbg", Value::String("t")}, {"token", Value::String("wrong")}}));
        Rpc_async::Dispatch remote = h.remote;
        // Both processors get the same wrap_rpc-wrapped dispatcher, so the screen argument is the
        // only difference between the two runs.
        Rpc_async::Dispatch wrapped = [remote](Rpc::call call) {
            return Impl_corosync::wrap_rpc([remote, call] { return remote(call); });
        };
        // No screen is given here, so the core itself produces the answer.
        std::string core = run_on(io, Rpc_processor::json(wrapped, "remote")(body, nullptr, ""));
        std::string screened =
            run_on(io, Rpc_processor::json(wrapped, "remote", "ringd", {},
                                           Remote_screen::over(h.db))(body, nullptr, ""));
        // The whole response strings are compared, so a match means the answers are the same byte
        // for byte.
        EXPECT_EQ(screened, core) << c.method;
        EXPECT_NE(core.find(c.says), std::string::npos) << core;
    }
}

// The screen reads the store as each body's turn finds it: a token stored later is the one
// compared, and a store without a token passes calls on to the core, but a stranger's.
TEST(RemoteScreen, ReadsTheStoreForEachCall) {
    Db::handle db = Db::init_fake();
    // Each screen(flag) call reads the store at that moment and returns a Check bound to the token
    // it found.
    Rpc_processor::Screen screen = Remote_screen::over(db);
    auto call =
        named_call("ping", {{"dbg", Value::String("t")}, {"token", Value::String("the-token")}});
    // An empty store with the flag false: the call is passed on but not vouched.
    EXPECT_FALSE(screen(false)(call).refusal.has_value());
    EXPECT_FALSE(screen(false)(call).vouched);
    // An empty store with the flag true: the same call is refused.
    EXPECT_TRUE(screen(true)(call).refusal.has_value());
    db->record.token = "the-token";
    // This check is built while the store holds "the-token". The change to "another" afterwards
    // does not reach it, so it still vouches.
    Rpc_processor::Check check = screen(false);
    db->record.token = "another";
    EXPECT_FALSE(check(call).refusal.has_value());
    EXPECT_TRUE(check(call).vouched);
    // A fresh screen reads "another", so the same call is now refused.
    EXPECT_TRUE(screen(false)(call).refusal.has_value());
    db->record.token = "the-token";
    // With the right token stored, the flag no longer matters: the call is vouched.
    EXPECT_TRUE(screen(true)(call).vouched);
}

// While the store holds no token, a stranger's call of a declared method gets the core's answer
// to a well-formed one from the screen, to the byte, and the screen's two lines; a member's is
// passed on to the core.
TEST(RemoteScreen, AStrangersCallWithNoTokenStoredGetsTheCoresAnswer) {
    asio::io_context io;
    Host h{io, "10.0.0.1"};
    const Rpc::call call =
        named_call("config-abort", {{"dbg", Value::String("t")}, {"token", Value::String("x")}});
    Rpc_async::Dispatch remote = h.remote;
    Rpc_async::Dispatch wrapped = [remote](Rpc::call c) {
        return Impl_corosync::wrap_rpc([remote, c] { return remote(c); });
    };
    const std::string core = run_on(
        io, Rpc_processor::json(wrapped, "remote")(Jsonrpc::string_of_call(call), nullptr, ""));
    // The core's answer to this well-formed config-abort call on a fresh host reports
    // Not_found_in_db.
    EXPECT_NE(core.find("Not_found_in_db"), std::string::npos) << core;
    // Flag false: the call is passed on to the core.
    EXPECT_FALSE(Remote_screen::check(std::nullopt, false)(call).refusal.has_value());
    Rpc_processor::Verdict v = Remote_screen::check(std::nullopt, true)(call);
    ASSERT_TRUE(v.refusal.has_value());
    // The refusal is rendered as a version 1 JSON-RPC response with id 0 and must equal the core's
    // string.
    EXPECT_EQ(Jsonrpc::string_of_response(v.refusal->response, Value::Int(0), Jsonrpc::Version::V1),
              core);
    Sink_capture sink;
    v.refusal->log();
    const auto lines = sink.messages();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("[t] in API call at remote_screen.cpp:"), std::string::npos)
        << lines[0];
    // The second line gives the reason: no token is stored at all.
    EXPECT_NE(lines[1].find("token check error (no token stored)"), std::string::npos) << lines[1];
}

} // namespace
