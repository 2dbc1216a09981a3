// What a host-to-host request without the cluster's token costs the log, through the request
// processor and the core's remote server as the daemon serves them: bounded whatever the peer
// sends, while a real call's lines stay whole; with the token screen before the core as the
// daemon has it, and without (the core's own refusal).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "cluster/remote_screen.hpp"
#include "cluster/tests/core_fixture.hpp"
#include "host/utils.hpp"
#include "listener/rpc_processor.hpp"
#include "rpc/errors.hpp"
#include "rpc/jsonrpc.hpp"
#include "service/debug.hpp"
#include "service/tests/sink_capture.hpp"

namespace {

using namespace Cluster_test;

// The cap on the bytes summed over every message handed to the system logger for one request: 8 ×
// 1024 = 8192.
constexpr std::size_t per_request_limit = 8 * 1024;

struct CoreLogBounds : testing::Test {
    asio::io_context io;
    Host a{io, "10.0.0.1"};
    Rpc_processor::Processor process;
    Rpc_processor::Processor screened;
    // The host stores the token "the-token" and its local member, so a request is refused only for
    // its own token.
    CoreLogBounds() {
        a.db->record.token = "the-token";
        a.db->record.local_member = address{"10.0.0.1"};
        // The dispatch is copied and each call is wrapped in Impl_corosync::wrap_rpc, so a
        // handler's failure goes through the same conversion and logging as in the daemon.
        Rpc_async::Dispatch remote = a.remote;
        Rpc_async::Dispatch wrapped = [remote](Rpc::call c) {
            return Impl_corosync::wrap_rpc([remote, c] { return remote(c); });
        };
        // process has no token screen, so the core refuses a wrong token itself. screened puts
        // Remote_screen::over(a.db) in front, which checks the token against the same store first.
        process = Rpc_processor::json(wrapped, "remote");
        screened = Rpc_processor::json(wrapped, "remote", "ringd", {}, Remote_screen::over(a.db));
    }
    // The bytes handed to the system logger while the body is processed, and the answer.
    std::pair<std::size_t, std::string> logged(const std::string& body,
                                               const Rpc_processor::Processor& through) {
        // The capture is live only during this one request, so the byte count covers exactly the
        // lines that request caused.
        Sink_capture sink;
        std::string answer = run_on(io, through(body, nullptr, ""));
        std::size_t bytes = 0;
        for (const auto& m : sink.messages())
            bytes += m.size();
        return {bytes, answer};
    }
};

// The JSON text of a "ping" call with one positional parameter.
std::string ping_body(const Rpc::Value& params) {
    return Jsonrpc::string_of_call(Rpc::make_call("ping", {params}));
}

// The named-argument dict of a remote call, dbg before token.
Rpc::Value named(std::string dbg, std::string token) {
    return Rpc::Value::Dict({{"dbg", Rpc::Value::String(std::move(dbg))},
                             {"token", Rpc::Value::String(std::move(token))}});
}

// A 1000-byte string wrapped in `depth` single-element lists. At depth 400 it sits in the dbg's
// place, where it cannot unmarshal as a string.
Rpc::Value nested_list(int depth) {
    Rpc::Value v = Rpc::Value::String(std::string(1000, 'n'));
    for (int i = 0; i < depth; ++i)
        v = Rpc::Value::Enum({std::move(v)});
    return v;
}

TEST_F(CoreLogBounds, ARequestWithoutTheTokenCostsTheLogABoundedNumberOfBytes) {
    // 200 × 1024 = 204800 bytes, 25 times the bound, so any value copied whole into a line fails
    // the check.
    const std::size_t big = 200 * 1024;
    Rpc::Pairs many_members;
    // 2000 extra members of 300 bytes each add about 600 KB besides the long dbg and the wrong
    // token.
    for (int i = 0; i < 2000; ++i)
        many_members.emplace_back("m" + std::to_string(i),
                                  Rpc::Value::String(std::string(300, 'v')));
    many_members.emplace_back("dbg", Rpc::Value::String(std::string(big, 'd')));
    many_members.emplace_back("token", Rpc::Value::String("wrong"));
    Rpc::List members;
    // 5000 members, each with an id and an IPv4 address, give the config case a configuration as
    // large as a real one could be.
    for (int i = 0; i < 5000; ++i)
        members.push_back(Rpc::Value::Dict(
            {{"id", Rpc::Value::Int(i)},
             {"addr",
              Rpc::Value::Enum({Rpc::Value::String("IPv4"), Rpc::Value::String("10.0.0.9")})}}));
    struct Case {
        const char* name;
        std::string body;
    };
    // Every case carries a wrong or unusable token, so the answer must be an InternalError. The
    // cases vary which field is large and what bytes fill it (control bytes, bytes past ASCII,
    // backslashes), since each kind takes more bytes in the log than in the body.
    const Case cases[] = {
        {"a long dbg", ping_body(named(std::string(big, 'd'), "wrong"))},
        {"a long dbg of control bytes", ping_body(named(std::string(big, '\x01'), "wrong"))},
        {"a long dbg of bytes past ASCII", ping_body(named(std::string(big, '\xE9'), "wrong"))},
        {"a long dbg of backslashes", ping_body(named(std::string(big, '\\'), "wrong"))},
        {"a long token", ping_body(named("d", std::string(big, 't')))},
        {"a long key", ping_body(Rpc::Value::Dict({{std::string(big, 'k'), Rpc::Value::Null()},
                                                   {"dbg", Rpc::Value::String("d")},
                                                   {"token", Rpc::Value::String("wrong")}}))},
        {"many long members", ping_body(Rpc::Value::Dict(many_members))},
        {"a long method name",
         Jsonrpc::string_of_call(Rpc::make_call(std::string(big, 'p'), {named("d", "wrong")}))},
        {"a deep list in the dbg's place (an unmarshalling failure)",
         ping_body(Rpc::Value::Dict(
             {{"dbg", nested_list(400)}, {"token", Rpc::Value::String("wrong")}}))},
        {"a configuration of 5000 members",
         Jsonrpc::string_of_call(Rpc::make_call(
             "config",
             {Rpc::Value::Dict({{"dbg", Rpc::Value::String("d")},
                                {"token", Rpc::Value::String("wrong")},
                                {"start", Rpc::Value::Bool(false)},
                                {"cluster_config_and_all_members",
                                 Rpc::Value::Enum({Rpc::Value::Dict({{"enabled_members",
                                                                      Rpc::Value::Enum(members)}}),
                                                   Rpc::Value::Enum(members)})}})}))},
    };
    // Each case goes through both processors, so the bound holds whether the screen or the core
    // refuses.
    for (const auto* through : {&process, &screened})
        for (const auto& c : cases) {
            auto [bytes, answer] = logged(c.body, *through);
            EXPECT_LE(bytes, per_request_limit) << c.name;
            EXPECT_NE(answer.find("InternalError"), std::string::npos)
                << c.name << ": " << answer.substr(0, 300);
        }
}

// Requests of hostile shapes, built from strings of a peer's choosing.
struct CoreLogBoundsHostile : CoreLogBounds {
    // Strings whose logged form is as large as it gets: a control byte is written as a 6-byte
    // escape in JSON text, then its backslash doubled for the system logger.
    static std::string controls(std::size_t n) { return std::string(n, '\x01'); }
    // Two-byte characters: each byte is written as \xHH for the system logger.
    static std::string accented(std::size_t characters) {
        // accented(5000) is 10000 bytes in the body and about 40000 once each byte becomes four in
        // the log.
        std::string s;
        for (std::size_t i = 0; i < characters; ++i)
            s += "\xC3\xA9";
        return s;
    }

    // With 12 members of 5000 control bytes, the dict holds 60000 bytes, about 420000 if logged
    // whole at 7 bytes per control byte.
    static Rpc::Value dict_of_controls(std::size_t members, std::size_t bytes) {
        Rpc::Pairs p;
        for (std::size_t i = 0; i < members; ++i)
            p.emplace_back("m" + std::to_string(i), Rpc::Value::String(controls(bytes)));
        return Rpc::Value::Dict(std::move(p));
    }

    // `depth` dicts are nested under the same key around a 1000-byte control string. At depth 300
    // with a 250-byte key, the keys alone hold 75000 bytes.
    static Rpc::Value deep_dicts(int depth, const std::string& key) {
        Rpc::Value v = Rpc::Value::String(controls(1000));
        for (int i = 0; i < depth; ++i)
            v = Rpc::Value::Dict({{key, std::move(v)}});
        return v;
    }

    // A call of a real method with the named members (dbg and token first, as a peer sends them).
    static std::string call_body(const std::string& method, Rpc::Pairs members) {
        // The token is inserted first and the dbg in front of it, so the dbg comes first. Both are
        // 5000 control bytes: not the stored token, and costly to log.
        members.insert(members.begin(), {"token", Rpc::Value::String(controls(5000))});
        members.insert(members.begin(), {"dbg", Rpc::Value::String(controls(5000))});
        return Jsonrpc::string_of_call(
            Rpc::make_call(method, {Rpc::Value::Dict(std::move(members))}));
    }
};

// Every line one request causes, the error path's included (the failure a handler raises, its
// backtrace, the answer), counted as the system logger is handed them.
TEST_F(CoreLogBoundsHostile, EveryRequestShapeCostsTheLogAtMostItsBound) {
    // One shared filler of 12 × 5000 control bytes fills many of the arguments below.
    const Rpc::Value filler12 = dict_of_controls(12, 5000);
    Rpc::List wide;
    // 20000 strings of 64 control bytes: 1280000 bytes spread over many small items rather than a
    // few large ones.
    for (int i = 0; i < 20000; ++i)
        wide.push_back(Rpc::Value::String(controls(64)));
    Rpc::Pairs long_keys;
    // The index appended to each 5000-byte key keeps the 12 keys distinct.
    for (int i = 0; i < 12; ++i)
        long_keys.emplace_back(controls(5000) + std::to_string(i), Rpc::Value::Null());
    const std::string backslashes(5000, '\\'), quotes(5000, '"');
    // JSON escapes each backslash and each quote to two bytes, doubling these keys and values in
    // the JSON text alone.
    const Rpc::Value escapes = Rpc::Value::Dict(
        {{backslashes, Rpc::Value::String(quotes)}, {quotes, Rpc::Value::String(backslashes)}});
    Rpc::Pairs tiny_members;
    // 5000 members all named "a": a large count of tiny, repeated members.
    for (int i = 0; i < 5000; ++i)
        tiny_members.emplace_back("a", Rpc::Value::Int(0));
    Rpc::List many_params;
    // Twelve positional strings in place of the single named dict.
    for (int i = 0; i < 12; ++i)
        many_params.push_back(Rpc::Value::String(controls(5000)));
    struct Case {
        const char* name;
        std::string body;
    };
    // Unknown methods, and the real methods eject, rejoin, join, config and ping with wrongly
    // typed or oversized arguments, so the error path (raised failure, backtrace, answer) is
    // measured as well as the refusal.
    const Case cases[] = {
        {"an unknown method of control bytes with a dict of such strings",
         Jsonrpc::string_of_call(Rpc::make_call(controls(5000), {filler12}))},
        {"an unknown method of control bytes with a dict of 5000 \"a\":0",
         Jsonrpc::string_of_call(Rpc::make_call(controls(5000), {Rpc::Value::Dict(tiny_members)}))},
        {"an unknown method of 200 KB",
         Jsonrpc::string_of_call(Rpc::make_call(std::string(200 * 1024, 'u'), {filler12}))},
        {"an unknown method of two-byte characters",
         Jsonrpc::string_of_call(Rpc::make_call(accented(50000), {filler12}))},
        {"an unknown method with twelve positional strings",
         Jsonrpc::string_of_call(Rpc::make_call(controls(5000), many_params))},
        {"an unknown method with keys of control bytes",
         Jsonrpc::string_of_call(Rpc::make_call(controls(300), {Rpc::Value::Dict(long_keys)}))},
        {"eject with a string for remove",
         call_body("eject", {{"remove", Rpc::Value::String(controls(5000))},
                             {"nodeid", Rpc::Value::String(controls(5000))}})},
        {"eject with a dict for remove",
         call_body("eject", {{"remove", filler12}, {"nodeid", filler12}})},
        {"eject with a deep dict for remove",
         call_body("eject", {{"remove", deep_dicts(300, controls(250))}})},
        {"eject with a wide list for remove",
         call_body("eject", {{"remove", Rpc::Value::Enum(wide)}})},
        {"eject with keys of control bytes for remove",
         call_body("eject", {{"remove", Rpc::Value::Dict(long_keys)}})},
        {"rejoin with a string for nodeid",
         call_body("rejoin", {{"nodeid", Rpc::Value::String(accented(5000))},
                              {"address", Rpc::Value::String(controls(5000))}})},
        {"join with an address of control bytes",
         call_body("join", {{"address", Rpc::Value::Enum({Rpc::Value::String("IPv4"),
                                                          Rpc::Value::String(controls(5000))})}})},
        {"join with an unknown address kind",
         call_body("join", {{"address", Rpc::Value::Enum({Rpc::Value::String(controls(5000)),
                                                          Rpc::Value::String("10.0.0.9")})}})},
        {"config with a string for its configuration",
         call_body("config",
                   {{"cluster_config_and_all_members", Rpc::Value::String(controls(5000))},
                    {"start", filler12}})},
        {"config with a configuration of wrong members",
         call_body("config", {{"cluster_config_and_all_members",
                               Rpc::Value::Enum({filler12, Rpc::Value::Enum(wide)})},
                              {"start", Rpc::Value::Bool(false)}})},
        {"ping with twelve positional strings",
         Jsonrpc::string_of_call(Rpc::make_call("ping", many_params))},
        {"ping without a token, with keys of control bytes",
         Jsonrpc::string_of_call(Rpc::make_call("ping", {Rpc::Value::Dict(long_keys)}))},
        {"an unknown method of backslashes with backslash keys and values",
         Jsonrpc::string_of_call(Rpc::make_call(std::string(5000, '\\'), {escapes}))},
        {"config with wrong items deep in its configuration",
         call_body("config",
                   {{"cluster_config_and_all_members",
                     Rpc::Value::Enum(
                         {Rpc::Value::Dict(
                              {{"enabled_members", Rpc::Value::Enum({Rpc::Value::Dict(
                                                       {{"id", filler12}, {"addr", filler12}})})}}),
                          Rpc::Value::Enum(
                              {Rpc::Value::Enum({Rpc::Value::Enum({filler12, filler12})})})})},
                    {"start", Rpc::Value::Bool(true)}})},
        {"ping with a dict for its token",
         call_body("ping", {{"token", filler12}, {"dbg", deep_dicts(300, controls(250))}})},
    };
    // The worst request over both processors is kept and recorded as test properties, so the
    // report shows the margin under the bound.
    std::size_t largest = 0;
    std::string largest_shape;
    for (const auto* through : {&process, &screened})
        for (const auto& c : cases) {
            Sink_capture sink;
            const std::string answer = run_on(io, (*through)(c.body, nullptr, ""));
            std::size_t bytes = 0;
            std::string lines;
            for (const auto& m : sink.messages()) {
                bytes += m.size();
                // Each line's size and its first 120 bytes are listed for the failure message.
                lines += std::to_string(m.size()) + ": " + m.substr(0, 120) + "\n";
            }
            if (bytes > largest) {
                largest = bytes;
                largest_shape = c.name;
            }
            EXPECT_LE(bytes, per_request_limit) << c.name << "\n" << lines;
            EXPECT_NE(answer.find("InternalError"), std::string::npos)
                << c.name << ": " << answer.substr(0, 300);
        }
    RecordProperty("largest_log_bytes", std::to_string(largest));
    RecordProperty("largest_log_shape", largest_shape);
}

// A call whose token is a costly value of the wrong type, a 64 KiB body dense with values, gets
// the short type error it always got: its text quotes a prefix of the value.
TEST_F(CoreLogBounds, ACallWithACostlyTokenOfTheWrongTypeGetsItsShortAnswer) {
    struct Case {
        const char* item;  // the token is an array of these
        std::string shown; // what the answer quotes of the array: 255 bytes and "..."
    };
    // Repeats `unit` n times.
    auto times = [](const std::string& unit, int n) {
        std::string s;
        for (int i = 0; i < n; ++i)
            s += unit;
        return s;
    };
    // The quoted prefix is 255 bytes in each case: "I(0);" is 5 bytes × 51, "{};" and "[];" are 3
    // bytes × 85, and "S();" is 4 bytes × 63 = 252, plus "S()".
    const Case cases[] = {
        {"0", times("I(0);", 51)},
        {"{}", times("{};", 85)},
        {"[]", times("[];", 85)},
        {"\"\"", times("S();", 63) + "S()"},
    };
    for (const auto& c : cases) {
        std::string token = "[";
        token += c.item;
        // Items are appended until the token's text is within 100 bytes of 64 KiB, so the body is
        // about 64 KiB.
        while (token.size() < 64 * 1024 - 100)
            (token += ",") += c.item;
        token += "]";
        const std::string body =
            R"({"method":"ping","params":[{"dbg":"t","token":)" + token + R"(}],"id":1})";
        // Only the unscreened processor is used, so the answer is the core's own type error.
        const std::string answer = run_on(io, process(body, nullptr, ""));
        const std::string expected =
            R"j({"result":null,"error":["InternalError","Idl.MarshalError(\"Expected string, got '[)j" +
            c.shown + R"j(...'\")"],"id":0})j";
        // The whole answer is compared, so the quote must be exactly the 255-byte prefix followed
        // by "...".
        EXPECT_EQ(answer, expected) << c.item;
    }
}

// A failure whose text quotes much of a request: its lines show a prefix and the text's size, and
// the caller's answer carries the whole text.
TEST_F(CoreLogBoundsHostile, AFailingCallsLinesShowAPrefixAndTheSizeOfItsFailure) {
    Sink_capture sink;
    // The eject's remove argument is 12 members of 5000 control bytes, which fails to unmarshal
    // with a text quoting much of it.
    const std::string answer = run_on(
        io, process(call_body("eject", {{"remove", dict_of_controls(12, 5000)}}), nullptr, ""));
    std::size_t whole_size = 0;
    {
        // The failure's full text, the error's second element, gives the size the log lines must
        // state.
        const Rpc::Value reply = Jsonrpc::of_string(answer);
        const Rpc::Value& error = Jsonrpc::get("error", reply);
        ASSERT_TRUE(error.is(Rpc::Value::Kind::Enum)) << answer.substr(0, 300);
        whole_size = error.as_enum().at(1).as_string().size();
    }
    // The text must exceed Debug::failure_text_limit, or nothing would be cut and the count below
    // would prove nothing.
    ASSERT_GT(whole_size, Debug::failure_text_limit) << answer.substr(0, 300);
    const std::string size_shown = "... (" + std::to_string(whole_size) + " bytes)";
    int cut_lines = 0;
    // Counts the "Raised" line and the "Got RPC exception" line for this failure that carry the
    // size suffix. Both must be cut, which gives 2.
    for (const auto& m : sink.messages())
        if ((m.find("Raised Idl.MarshalError") != std::string::npos ||
             m.find("Got RPC exception Idl.MarshalError") != std::string::npos) &&
            m.find(size_shown) != std::string::npos)
            ++cut_lines;
    EXPECT_EQ(cut_lines, 2) << size_shown;
}

// A body that is not a call fails the processor; the listener logs the failure's text ("HTTP
// connection ended: %s"), which quotes only a prefix of the body.
TEST_F(CoreLogBounds, ABodyThatIsNotACallFailsWithAShortText) {
    // Three bodies of 200 KiB: not JSON at all, a JSON array that is not a call, and a call whose
    // params is a number.
    for (const std::string& body :
         {std::string(200 * 1024, 'x'), "[" + std::string(200 * 1024, '1') + "]",
          R"({"method":")" + std::string(200 * 1024, 'm') + R"(","params":7,"id":1})"}) {
        try {
            run_on(io, process(body, nullptr, ""));
            ADD_FAILURE() << "processed";
        } catch (...) {
            // Whatever is thrown, its error text stays within 2048 bytes.
            EXPECT_LE(Rpc::error_text(std::current_exception()).size(), 2048u);
        }
    }
}

TEST_F(CoreLogBounds, ALongValueShowsItsPrefixAndItsSizeAndARealCallIsLoggedWhole) {
    {
        Sink_capture sink;
        // A dbg of 300 × 1024 = 307200 bytes with a wrong token.
        run_on(io, process(ping_body(named(std::string(300 * 1024, 'd'), "wrong")), nullptr, ""));
        const std::string shown = std::string(200, 'd') + "... (307200 bytes)";
        int lines_with_prefix = 0;
        for (const auto& m : sink.messages()) {
            // No line holds more than 200 of the dbg's bytes in a row.
            EXPECT_EQ(m.find(std::string(201, 'd')), std::string::npos) << m.substr(0, 300);
            lines_with_prefix += m.find(shown) != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(lines_with_prefix, 2) << "the received call and the API call line";
    }
    // A real call: the line holds what the unbounded filter gives.
    const Rpc::call real = Rpc::make_call("ping", {named("a-dbg-tag", "the-token")});
    Sink_capture sink;
    run_on(io, process(Jsonrpc::string_of_call(real), nullptr, ""));
    // Utils::filter gives the call as it is logged without a bound. The slice from "params" up to
    // "id" must appear whole in the received-call line.
    const std::string whole = Utils::filter(real);
    const std::string params =
        whole.substr(whole.find("\"params\""), whole.find("\"id\"") - whole.find("\"params\""));
    bool found = false;
    for (const auto& m : sink.messages())
        found = found || (m.find("Received remote RPC call: ") != std::string::npos &&
                          m.find(params) != std::string::npos);
    EXPECT_TRUE(found) << params;
}

} // namespace
