// What a host-to-host request without the cluster's token costs the log, through the request
// processor and the core's remote server as the daemon serves them: bounded whatever the peer
// sends, while a real call's lines stay whole.
#include <gtest/gtest.h>

#include <string>

#include "cluster/tests/core_fixture.hpp"
#include "host/rpc_processor.hpp"
#include "host/utils.hpp"
#include "rpc/errors.hpp"
#include "rpc/jsonrpc.hpp"
#include "service/tests/sink_capture.hpp"

namespace {

using namespace Cluster_test;

constexpr std::size_t per_request_limit = 8 * 1024;

struct CoreLogBounds : testing::Test {
    asio::io_context io;
    Host a{io, "10.0.0.1"};
    Rpc_processor::Processor process;
    CoreLogBounds() {
        a.db->record.token = "the-token";
        a.db->record.local_member = address{"10.0.0.1"};
        Rpc_async::Dispatch remote = a.remote;
        Rpc_async::Dispatch wrapped = [remote](Rpc::call c) {
            return Impl_corosync::wrap_rpc([remote, c] { return remote(c); });
        };
        process = Rpc_processor::json(wrapped, "remote");
    }
    // The bytes handed to the system logger while the body is processed, and the answer.
    std::pair<std::size_t, std::string> logged(const std::string& body) {
        Sink_capture sink;
        std::string answer = run_on(io, process(body, nullptr));
        std::size_t bytes = 0;
        for (const auto& m : sink.messages())
            bytes += m.size();
        return {bytes, answer};
    }
};

std::string ping_body(const Rpc::Value& params) {
    return Jsonrpc::string_of_call(Rpc::make_call("ping", {params}));
}

Rpc::Value named(std::string dbg, std::string token) {
    return Rpc::Value::Dict({{"dbg", Rpc::Value::String(std::move(dbg))},
                             {"token", Rpc::Value::String(std::move(token))}});
}

Rpc::Value nested_list(int depth) {
    Rpc::Value v = Rpc::Value::String(std::string(1000, 'n'));
    for (int i = 0; i < depth; ++i)
        v = Rpc::Value::Enum({std::move(v)});
    return v;
}

TEST_F(CoreLogBounds, ARequestWithoutTheTokenCostsTheLogABoundedNumberOfBytes) {
    const std::size_t big = 200 * 1024;
    Rpc::Pairs many_members;
    for (int i = 0; i < 2000; ++i)
        many_members.emplace_back("m" + std::to_string(i),
                                  Rpc::Value::String(std::string(300, 'v')));
    many_members.emplace_back("dbg", Rpc::Value::String(std::string(big, 'd')));
    many_members.emplace_back("token", Rpc::Value::String("wrong"));
    Rpc::List members;
    for (int i = 0; i < 5000; ++i)
        members.push_back(Rpc::Value::Dict(
            {{"id", Rpc::Value::Int(i)},
             {"addr",
              Rpc::Value::Enum({Rpc::Value::String("IPv4"), Rpc::Value::String("10.0.0.9")})}}));
    struct Case {
        const char* name;
        std::string body;
    };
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
    for (const auto& c : cases) {
        auto [bytes, answer] = logged(c.body);
        EXPECT_LE(bytes, per_request_limit) << c.name;
        EXPECT_NE(answer.find("InternalError"), std::string::npos)
            << c.name << ": " << answer.substr(0, 300);
    }
}

// A body that is not a call fails the processor; the listener logs the failure's text ("HTTP
// connection ended: %s"), which quotes only a prefix of the body.
TEST_F(CoreLogBounds, ABodyThatIsNotACallFailsWithAShortText) {
    for (const std::string& body :
         {std::string(200 * 1024, 'x'), "[" + std::string(200 * 1024, '1') + "]",
          R"({"method":")" + std::string(200 * 1024, 'm') + R"(","params":7,"id":1})"}) {
        try {
            run_on(io, process(body, nullptr));
            ADD_FAILURE() << "processed";
        } catch (...) {
            EXPECT_LE(Rpc::error_text(std::current_exception()).size(), 2048u);
        }
    }
}

TEST_F(CoreLogBounds, ALongValueShowsItsPrefixAndItsSizeAndARealCallIsLoggedWhole) {
    {
        Sink_capture sink;
        run_on(io, process(ping_body(named(std::string(300 * 1024, 'd'), "wrong")), nullptr));
        const std::string shown = std::string(200, 'd') + "... (307200 bytes)";
        int lines_with_prefix = 0;
        for (const auto& m : sink.messages()) {
            EXPECT_EQ(m.find(std::string(201, 'd')), std::string::npos) << m.substr(0, 300);
            lines_with_prefix += m.find(shown) != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(lines_with_prefix, 2) << "the received call and the API call line";
    }
    // A real call: the line holds what the unbounded filter gives.
    const Rpc::call real = Rpc::make_call("ping", {named("a-dbg-tag", "the-token")});
    Sink_capture sink;
    run_on(io, process(Jsonrpc::string_of_call(real), nullptr));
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
