// The test API on the wire: every operation and batch case with its exact JSON text, both ways;
// the records the calls answer; the readers' refusals; the two methods as a server sees them.
#include <gtest/gtest.h>

#include "interfaces/test_api.hpp"
#include "print.hpp"
#include "rpc/jsonrpc.hpp"

namespace {

using namespace Test_interface;
using Cluster_interface::address;

// Every test here reads from this one shared declaration, returned by reference.
const TestAPI& api() { return test_api(); }

// The value is written as exactly the text, and the text reads back as the value.
template <class T>
void check_round_trip(const Rpc::Types::Def<T>& def, const T& value, const std::string& text) {
    // Unlike check_wire, this takes a single text and no variants: writing must give exactly that
    // text, and reading it must give the value back.
    SCOPED_TRACE(def.name + ": " + text);
    EXPECT_EQ(Jsonrpc::to_string(def.marshal(value)), text);
    auto back = def.unmarshal(Jsonrpc::of_string(text));
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_TRUE(back.value() == value);
}

// The fields are, in order, cluster_id 0, hosts 1 to 3, token_timeout 2.0 and token_coefficient
// 1.0; the JSON lists them in reverse, with floats always carrying ".0".
const Test_interface::init_config three_hosts{0, {1, 2, 3}, 2.0, 1.0};
const std::string three_hosts_json =
    R"({"token_coefficient":1.0,"token_timeout":2.0,"nodeidxs":[1,2,3],"cluster_id":0})";

TEST(TestApiWire, EveryOperation) {
    struct Case {
        node_operation value;
        std::string json;
    };
    // Each node operation is a [host index, operation] pair. Operations with no payload are a bare
    // tag, and those with a payload are [tag, payload]. DeclareDead's two values travel as one
    // nested array, and WaitFor{3} is written as 3.0.
    const std::vector<Case> cases{
        {{1, Op::Destroy{}}, R"([1,"Destroy"])"},
        {{1, Op::Init{three_hosts}}, R"([1,["Init",)" + three_hosts_json + "]]"},
        {{2, Op::Join{0}}, R"([2,["Join",0]])"},
        {{3, Op::Remove{4}}, R"([3,["Remove",4]])"},
        {{2, Op::Disable{}}, R"([2,"Disable"])"},
        {{2, Op::Enable{}}, R"([2,"Enable"])"},
        {{4, Op::ChangeIP{}}, R"([4,"ChangeIP"])"},
        {{3, Op::Poweroff{}}, R"([3,"Poweroff"])"},
        {{3, Op::Poweron{}}, R"([3,"Poweron"])"},
        {{1, Op::DeclareDead{0, {2, 3}}}, R"([1,["DeclareDead",[0,[2,3]]]])"},
        {{1, Op::DeclareDead{1, {}}}, R"([1,["DeclareDead",[1,[]]]])"},
        {{1, Op::DeclareChangedIP{{2, 4}}}, R"([1,["DeclareChangedIP",[2,4]]])"},
        {{1, Op::NetworkPartition{{{1, 2}, {3}}}}, R"([1,["NetworkPartition",[[1,2],[3]]]])"},
        {{1, Op::NetworkPartition{}}, R"([1,["NetworkPartition",[]]])"},
        {{1, Op::WaitFor{2.5}}, R"([1,["WaitFor",2.5]])"},
        {{1, Op::WaitFor{3}}, R"([1,["WaitFor",3.0]])"},
        {{1, Op::GetFencingInfo{{1, 2, 3}}}, R"([1,["GetFencingInfo",[1,2,3]]])"},
    };
    // Both directions are checked for every row.
    for (const auto& c : cases)
        check_round_trip(api().defs.node_operation, c.value, c.json);
    // Every case of the declaration is in the table.
    std::vector<bool> seen(std::variant_size_v<operation>, false);
    // Each row marks its variant alternative as seen. Comparing the count to variant_size_v makes
    // an operation added without a row fail here.
    for (const auto& c : cases)
        seen[c.value.second.index()] = true;
    // std::ssize gives a signed size, which matches the signed count that std::count returns.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), std::ssize(seen));
}

TEST(TestApiWire, EveryBatch) {
    struct Case {
        run value;
        std::string json;
    };
    const std::vector<Case> cases{
        {Run::DestroyAll{}, R"("DestroyAll")"},
        {Run::Poweron_multi{{1, 2, 3}}, R"(["Poweron_multi",[1,2,3]])"},
        {Run::Parallel{{{1, Op::Disable{}}, {2, Op::Join{0}}}},
         R"(["Parallel",[[1,"Disable"],[2,["Join",0]]]])"},
        {Run::Sequence{{{1, Op::Poweron{}}, {2, Op::Poweron{}}}},
         R"(["Sequence",[[1,"Poweron"],[2,"Poweron"]]])"},
        {Run::Sequence{}, R"(["Sequence",[]])"},
        {Run::ExpectFail{{3, Op::Remove{0}}}, R"(["ExpectFail",[3,["Remove",0]]])"},
        {Run::Nowait{{2, Op::Disable{}}}, R"(["Nowait",[2,"Disable"]])"},
        {Run::Operation{{1, Op::Init{three_hosts}}},
         R"(["Operation",[1,["Init",)" + three_hosts_json + "]]]"},
        {Run::Dump{}, R"("Dump")"},
        // The point's pair nests inside the index's pair, so the three travel side by side.
        {Run::FistPoint{2, "Before_stop", {{1, Op::Disable{}}, {3, Op::Poweroff{}}}},
         R"(["FistPoint",[2,"Before_stop",[[1,"Disable"],[3,"Poweroff"]]]])"},
        {Run::FistPoint{1, "Distribute_state_before_reload", {}},
         R"(["FistPoint",[1,"Distribute_state_before_reload",[]]])"},
    };
    // Batch cases follow the same rules: payload-free cases such as DestroyAll and Dump are bare
    // tags.
    for (const auto& c : cases)
        check_round_trip(api().defs.run, c.value, c.json);
    // The same coverage check is applied to the run variant's alternatives.
    std::vector<bool> seen(std::variant_size_v<run>, false);
    for (const auto& c : cases)
        seen[c.value.index()] = true;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), std::ssize(seen));
}

TEST(TestApiWire, StateRecords) {
    const auto& d = api().defs;
    // The fields are written in reverse: end, start, then idx.
    check_round_trip(d.fence_seen, fence_seen{2, "t0", "t1"},
                     R"({"fence_end":"t1","fence_start":"t0","idx":2})");
    // No fences and no fenced time: only the empty list.
    check_round_trip(d.fencing_info, fencing_info{}, R"({"fences_seen":[]})");
    // Once fenced_time is set, it is written ahead of the list.
    check_round_trip(
        d.fencing_info, fencing_info{{{1, "a", "b"}}, "c"},
        R"({"fenced_time":"c","fences_seen":[{"fence_end":"b","fence_start":"a","idx":1}]})");

    // Default diagnostics show only the non-optional fields. node_id, the member list and the
    // configs are absent because they are unset.
    const std::string diag_json =
        R"({"startup_finished":false,"is_running":false,"is_quorate":false,"num_times_booted":0,)"
        R"("is_enabled":false,"config_valid":false})";
    // Only idx is set; everything else keeps its default.
    node_state bare;
    bare.idx = 3;
    // No address and no digest: neither member is written.
    check_round_trip(
        d.node_state, bare,
        R"({"is_booted":false,"fencing_info":{"fences_seen":[]},"idx":3,"diagnostics":)" +
            diag_json + "}");
    node_state full = bare;
    full.node_addr = address{"0.0.0.3"};
    full.is_booted = true;
    // An empty digest is still a present value, so it is written as "", unlike the absent digest
    // in bare.
    full.velkard_digest = "";
    const std::string full_json =
        R"({"velkard_digest":"","is_booted":true,"node_addr":["IPv4","0.0.0.3"],)"
        R"("fencing_info":{"fences_seen":[]},"idx":3,"diagnostics":)" +
        diag_json + "}";
    check_round_trip(d.node_state, full, full_json);

    // The summary lists come out in reverse order: errors, poweroff, then enabled.
    check_round_trip(d.summary, summary{{3, 2, 1}, {4}, {"host 4: boom"}},
                     R"({"errors":["host 4: boom"],"poweroff":[4],"enabled":[3,2,1]})");
    // A default summary is written as three empty lists rather than being left out.
    check_round_trip(d.state, state{{full}, summary{}},
                     R"({"summary":{"errors":[],"poweroff":[],"enabled":[]},"nodes":[)" +
                         full_json + "]}");
}

TEST(TestApiWire, ReadingIsTolerantOfCaseAndOrder) {
    const auto& d = api().defs;
    // Operation tags are matched without regard to case.
    for (const std::string text : {R"([3,"poweron"])", R"([3,"POWERON"])", R"([3,"PowerOn"])"}) {
        auto r = d.node_operation.unmarshal(Jsonrpc::of_string(text));
        ASSERT_TRUE(r.ok()) << text << ": " << r.error();
        EXPECT_TRUE(r.value() == node_operation(3, Op::Poweron{})) << text;
    }
    // Both tags and record keys are read in any case and order, and the integers 1 and 2 are
    // accepted for the float fields.
    auto batch = d.run.unmarshal(Jsonrpc::of_string(
        R"(["operation",[1,["INIT",{"NodeIdxs":[1,2,3],"cluster_id":0,"token_coefficient":1,"TOKEN_TIMEOUT":2}]]])"));
    ASSERT_TRUE(batch.ok()) << batch.error();
    EXPECT_TRUE(batch.value() == run(Run::Operation{{1, Op::Init{three_hosts}}}));
}

TEST(TestApiWire, ReadingFailures) {
    const auto& d = api().defs;
    struct Case {
        std::string json;
        std::string error;
    };
    // Each case fails at a different layer: the tag, the payload type, a missing record key, and
    // the tuple length.
    const std::vector<Case> op_cases{
        {R"([1,"Reboot"])", "Unknown tag 'reboot'"},
        {R"([1,["Join","zero"]])", "Expected int, got string 'zero'"},
        {R"([1,["Init",{"cluster_id":0,"nodeidxs":[1],"token_timeout":2.0}]])",
         "No value found for key: 'token_coefficient' when unmarshalling 'init_config'"},
        {R"([1,"Poweron",2])",
         "Too many items in a tuple! Expecting an array of 2 items [int, operation], got 3"},
    };
    for (const auto& c : op_cases) {
        auto r = d.node_operation.unmarshal(Jsonrpc::of_string(c.json));
        ASSERT_FALSE(r.ok()) << c.json;
        EXPECT_EQ(r.error(), c.error) << c.json;
    }
    // Batch tags report unknown names in lower case just as operation tags do.
    auto r = d.run.unmarshal(Jsonrpc::of_string(R"("Everything")"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Unknown tag 'everything'");

    // A fault-injection point's pair travels flat: the error shows that form.
    const std::string fist_form =
        "Too many items in a tuple! Expecting an array of 3 items [int, string, (int * "
        "operation) list] (nested pairs travel flat, as one array), got ";
    // Nesting the point as its own pair gives 2 items, and adding a trailing value gives 4; both
    // are reported against the 3-item flat form. In the third case the inner pair's error is
    // wrapped with the array failure and the offending value.
    const Case run_cases[] = {
        {R"(["FistPoint",[2,["Before_stop",[[1,"Disable"]]]]])", fist_form + "2"},
        {R"(["FistPoint",[2,"Before_stop",[[1,"Disable"]],3]])", fist_form + "4"},
        {R"(["FistPoint",[2,"Before_stop",[[1]]]])",
         "Failed to unmarshal array: Too many items in a tuple! Expecting an array of 2 items "
         "[int, operation], got 1 (when unmarshalling: [I(1)])"},
    };
    for (const auto& c : run_cases) {
        auto rr = d.run.unmarshal(Jsonrpc::of_string(c.json));
        ASSERT_FALSE(rr.ok()) << c.json;
        EXPECT_EQ(rr.error(), c.error) << c.json;
    }
}

TEST(TestApiDeclaration, InterfaceAndMethods) {
    const auto& a = api();
    // The interface has no namespace, version 1.0.0 and two description lines.
    EXPECT_EQ(a.interface.name, "Fake Test Cluster");
    EXPECT_FALSE(a.interface.namespace_.has_value());
    EXPECT_EQ(Rpc::Version::compare(a.interface.version, {1, 0, 0}), 0);
    ASSERT_EQ(a.interface.description.size(), 2u);

    // The methods come in declaration order: run, then execute.
    const auto methods = a.methods();
    ASSERT_EQ(methods.size(), 2u);
    EXPECT_EQ(methods[0].name, "run");
    EXPECT_EQ(
        methods[0].description,
        Rpc::Types::lines{"Execute sequence of operations on test cluster and return state."});
    ASSERT_EQ(methods[0].params.size(), 1u);
    EXPECT_EQ(methods[0].params[0].name, "batch_operation");
    // The parameter description is pinned character for character, spacing included.
    EXPECT_EQ(methods[0].params[0].description,
              Rpc::Types::lines{"Sequence of operations to execute on the test  cluster"});
    EXPECT_EQ(methods[1].name, "execute");
    ASSERT_EQ(methods[1].params.size(), 1u);
    // This parameter name contains a space; the misnamed call at the end depends on it.
    EXPECT_EQ(methods[1].params[0].name, "node operation");
    EXPECT_TRUE(methods[1].params[0].description.empty());
    // Both methods answer with the same "state" result and the same error type "t".
    for (const auto& m : methods) {
        EXPECT_EQ(m.result_param.name, "state");
        EXPECT_EQ(m.result_param.description, Rpc::Types::lines{"State of the test cluster"});
        EXPECT_EQ(m.result_param.typedef_.name, "state");
        EXPECT_EQ(m.error.name, "t");
    }

    std::vector<std::string> names;
    for (const auto& def : a.defs.all())
        names.push_back(def.name);
    EXPECT_EQ(names, (std::vector<std::string>{"nodeidx", "timestamp", "cluster_id", "fence_seen",
                                               "fencing_info", "init_config", "operation",
                                               "node_operation", "run", "node_state", "summary",
                                               "state"}));
    // Case order and description lines as brask shows them.
    const auto& ops = a.defs.operation.desc->variant_->tags;
    // There are 14 operation cases and 9 batch cases. Index 11 is the network partition case,
    // whose description is pinned below.
    ASSERT_EQ(ops.size(), 14u);
    EXPECT_EQ(ops.front().name, "Destroy");
    EXPECT_EQ(ops.back().name, "GetFencingInfo");
    EXPECT_EQ(
        ops[11].description,
        Rpc::Types::lines{"Partition the network into groups of nodes. Nodes can only talk to "
                          "nodes in the same partition, to the storage and outside ssh."});
    const auto& runs = a.defs.run.desc->variant_->tags;
    ASSERT_EQ(runs.size(), 9u);
    EXPECT_EQ(runs[8].name, "FistPoint");
}

// Calls through JSON-RPC text to a server made from the declaration, and the replies back.
TEST(TestApiDeclaration, ServedThroughJsonText) {
    const auto& a = api();
    // The server learns the interface, then both method declarations, and only then are handlers
    // bound to them.
    Idl::GenServer gen;
    gen.implement(a.interface);
    gen.declare(a.run);
    gen.declare(a.execute);
    std::vector<std::string> seen;
    // The run handler records the batch it received as text and answers with an empty state.
    gen.bind(a.run, [&](run batch) -> Idl::result<state, error> {
        seen.push_back(Jsonrpc::to_string(a.defs.run.marshal(batch)));
        return state{};
    });
    // The execute handler records its operation and always answers with an error.
    gen.bind(a.execute, [&](node_operation op) -> Idl::result<state, error> {
        seen.push_back(Jsonrpc::to_string(a.defs.node_operation.marshal(op)));
        return Idl::return_err(Cluster_interface::internal_error("host 9 does not exist"));
    });
    // The dispatcher is built from the table after both bindings, so it routes both methods.
    const Idl::Dispatch dispatch = Idl::server(gen.table());
    // Each call and each response is turned into JSON-RPC text and parsed back, so both directions
    // go through the same text a real connection would carry.
    const Idl::Transport through_text = [&](const Rpc::call& c) {
        const Rpc::call parsed = Jsonrpc::call_of_string(Jsonrpc::string_of_call(c));
        return Jsonrpc::response_of_string(Jsonrpc::string_of_response(dispatch(parsed)));
    };

    // make_call packs the argument as one dict keyed by the parameter's declared name.
    const Rpc::call exec =
        Idl::make_call(a.interface, a.execute, node_operation{9, Op::Poweroff{}});
    EXPECT_EQ(exec.name, "execute");
    EXPECT_EQ(Jsonrpc::to_string(Rpc::Value::Enum(exec.params)),
              R"([{"node operation":[9,"Poweroff"]}])");
    const Rpc::call batch = Idl::make_call(a.interface, a.run, run{Run::DestroyAll{}});
    EXPECT_EQ(Jsonrpc::to_string(Rpc::Value::Enum(batch.params)),
              R"([{"batch_operation":"DestroyAll"}])");

    Idl::GenClient client;
    client.implement(a.interface);
    // The client goes through the text transport, and the run handler's empty state comes back
    // equal to state{}.
    auto ran = client.call(through_text, a.run, run{Run::Poweron_multi{{1, 2}}});
    ASSERT_TRUE(ran.ok());
    EXPECT_TRUE(ran.value() == state{});
    auto executed = client.call(through_text, a.execute, node_operation{9, Op::Poweroff{}});
    ASSERT_FALSE(executed.ok());
    // The handler's error crosses the wire and keeps its message.
    EXPECT_EQ(Cluster_interface::error_message(executed.error()), "host 9 does not exist");
    // One entry per handler, in call order, shows each ran exactly once with the argument it was
    // sent.
    EXPECT_EQ(seen, (std::vector<std::string>{R"(["Poweron_multi",[1,2]])", R"([9,"Poweroff"])"}));

    // The parameter name is matched exactly: "node_operation" is not "node operation".
    const Rpc::call misnamed{"execute",
                             {Jsonrpc::of_string(R"({"node_operation":[9,"Poweroff"]})")}};
    // A wrong parameter name makes dispatch throw MarshalError rather than return an error reply.
    EXPECT_THROW(dispatch(misnamed), Idl::MarshalError);
    // The handler was never reached, so nothing new was recorded.
    EXPECT_EQ(seen.size(), 2u);
}

} // namespace
