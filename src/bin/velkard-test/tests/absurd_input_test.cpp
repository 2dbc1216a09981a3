// Absurd values through the test API over HTTP: each is refused with a message that names its
// field, nothing happens to the lab, and velkard-test goes on serving.
#include <signal.h>

#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "test_process.hpp"

namespace {

namespace json = boost::json;
using vtest::http;
using vtest::run_call;
using vtest::Velkard_test;

// Init of cluster 0 on host 1 with the members `nodeidxs` (a JSON list).
std::string init_op(const std::string& timeout, const std::string& coefficient,
                    const std::string& nodeidxs = "[1,2]") {
    return R"([1,["Init",{"cluster_id":0,"nodeidxs":)" + nodeidxs + R"(,"token_timeout":)" +
           timeout + R"(,"token_coefficient":)" + coefficient + "}]]";
}

// "[x,x,...]" with n items.
std::string repeated(const std::string& x, size_t n) {
    std::string out = "[";
    for (size_t i = 0; i < n; ++i)
        out += (i ? "," : "") + x;
    return out + "]";
}

json::object answer(const vtest::Http_reply& r) {
    EXPECT_EQ(r.status, 200);
    return json::parse(r.body).as_object();
}

std::vector<long> poweroff_of(const json::object& result) {
    std::vector<long> out;
    for (const auto& x : result.at("summary").at("poweroff").as_array())
        out.push_back(static_cast<long>(x.as_int64()));
    return out;
}

TEST(VelkardTestAbsurdInput, RefusedNamingTheFieldAndServingGoesOn) {
    Velkard_test vt;
    vt.serve({"-n", "2"});

    struct Case {
        std::string what;
        std::string batch;
        std::string in_message;
    };
    const std::string timeout = "Init token_timeout must be a number of seconds from 0 to ";
    const std::string coefficient = "Init token_coefficient must be a number of seconds from 0 to ";
    const std::string wait = "WaitFor must be a number of seconds from 0 to 3600: ";
    // Each bad operation follows a power-on in one sequence: the refusal comes before it.
    auto after_poweron = [](const std::string& op) {
        return R"(["Sequence",[[1,"Poweron"],)" + op + "]]";
    };
    const std::vector<Case> cases{
        {"huge timeout", after_poweron(init_op("1e300", "1.0")), timeout},
        {"huge negative timeout", after_poweron(init_op("-1e300", "1.0")), timeout},
        {"timeout whose ms overflow", after_poweron(init_op("9.3e15", "1.0")), timeout},
        {"negative timeout", after_poweron(init_op("-1", "1.0")), timeout},
        {"huge coefficient", after_poweron(init_op("2.0", "1e300")), coefficient},
        {"negative coefficient", after_poweron(init_op("2.0", "-0.5")), coefficient},
        {"coefficient whose ms overflow", after_poweron(init_op("2.0", "9.3e15")), coefficient},
        {"huge wait", after_poweron(R"([1,["WaitFor",1e300]])"), wait + "1e+300"},
        {"negative wait", after_poweron(R"([1,["WaitFor",-1]])"), wait + "-1"},
        {"wait of 116 days", after_poweron(R"([1,["WaitFor",1e10]])"), wait + "10000000000"},
        {"wait just too long", after_poweron(R"([1,["WaitFor",3600.5]])"), wait + "3600.5"},
        // A list of a million is refused as quickly as one just over the bound; the other lists
        // are checked just over it.
        {"a million power-ons", R"(["Poweron_multi",)" + repeated("1", 1000000) + "]",
         "Poweron_multi lists 1000000 hosts; at most 1024 are accepted"},
        {"1025 members", R"(["Operation",)" + init_op("2.0", "1.0", repeated("1", 1025)) + "]",
         "Init nodeidxs lists 1025 hosts; at most 1024 are accepted"},
        {"1025 dead hosts", R"(["Operation",[1,["DeclareDead",[0,)" + repeated("2", 1025) + "]]]]",
         "DeclareDead lists 1025 hosts; at most 1024 are accepted"},
        {"1025 changed addresses",
         R"(["Operation",[1,["DeclareChangedIP",)" + repeated("2", 1025) + "]]]",
         "DeclareChangedIP lists 1025 hosts; at most 1024 are accepted"},
        {"1025 partitions",
         R"(["Operation",[1,["NetworkPartition",)" + repeated("[1]", 1025) + "]]]",
         "NetworkPartition lists 1025 groups; at most 1024 are accepted"},
        {"1025 hosts in one partition",
         R"(["Operation",[1,["NetworkPartition",[)" + repeated("1", 1025) + "]]]]",
         "NetworkPartition lists 1025 hosts; at most 1024 are accepted"},
        {"1025 operations in parallel",
         R"(["Parallel",)" + repeated(R"([1,"Poweron"])", 1025) + "]",
         "Parallel lists 1025 operations; at most 1024 are accepted"},
        {"1025 operations in sequence",
         R"(["Sequence",)" + repeated(R"([1,"Poweron"])", 1025) + "]",
         "Sequence lists 1025 operations; at most 1024 are accepted"},
        {"1025 operations at a fault point",
         R"(["FistPoint",[2,"Before_stop",)" + repeated(R"([1,"Poweron"])", 1025) + "]]",
         "FistPoint lists 1025 operations; at most 1024 are accepted"},
        {"fault point as a pair of pairs", R"(["FistPoint",[2,["Before_stop",[[1,"Disable"]]]]])",
         "Too many items in a tuple! Expecting an array of 3 items [int, string, (int * "
         "operation) list] (nested pairs travel flat, as one array), got 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto o = answer(http("POST", "/", run_call(c.batch)));
        ASSERT_TRUE(o.contains("error")) << json::serialize(o);
        const std::string message(o.at("error").at("message").as_string());
        EXPECT_NE(message.find(c.in_message), std::string::npos) << message;
        EXPECT_LT(message.size(), 400u) << message;
    }

    // Nothing was powered on by the refused sequences.
    auto st = answer(http("POST", "/", run_call(R"(["Sequence",[]])")));
    ASSERT_TRUE(st.contains("result")) << json::serialize(st);
    EXPECT_EQ(poweroff_of(st.at("result").as_object()), (std::vector<long>{1, 2}));

    // Served on: the documented fault-point form, a cluster whose token does not grow with the
    // members (coefficient 0), a wait at the limit, a fencing query naming one host 10^5 times
    // and a partition naming its hosts twice.
    const std::vector<std::string> fine{
        R"(["FistPoint",[2,"Before_stop",[]]])",
        R"(["Poweron_multi",[1,2]])",
        R"(["Operation",)" + init_op("2.0", "0") + "]",
        R"(["Operation",[1,["WaitFor",3600]]])",
        R"(["Operation",[1,["GetFencingInfo",)" + repeated("1", 100000) + "]]]",
        // Hosts named twice in one partition stay together.
        R"(["Operation",[1,["NetworkPartition",[[1,2,1,2]]]]])",
    };
    for (const auto& batch : fine) {
        SCOPED_TRACE(batch.substr(0, 60));
        auto o = answer(http("POST", "/", run_call(batch)));
        EXPECT_TRUE(o.contains("result")) << json::serialize(o).substr(0, 400);
    }
    auto formed = answer(http("POST", "/", run_call(R"(["Sequence",[]])")));
    const auto& nodes = formed.at("result").at("nodes").as_array();
    ASSERT_EQ(nodes.size(), 2u);
    for (const auto& n : nodes) {
        const auto& live = n.at("diagnostics").at("live_cluster_config");
        EXPECT_EQ(live.at("cluster_token_coefficient_ms"), 0);
        EXPECT_EQ(live.at("cluster_token_timeout_ms"), 2000);
    }

    vt.process->signal(SIGTERM);
    EXPECT_EQ(vt.process->wait(), 0);
}

} // namespace
