// The text tree of results: scalars, escapes, empty and nested containers, options inside
// records, and two whole answers (a diagnostics record and a test state) as golden texts.
#include <gtest/gtest.h>

#include "cli/text_tree.hpp"
#include "interfaces/cluster_interface.hpp"
#include "interfaces/test_api.hpp"
#include "rpc/jsonrpc.hpp"

namespace {

using Rpc::Value;

// An Int beyond the 32-bit range prints in full. A date-time keeps its quote unescaped, a string's
// control and high bytes become three-digit decimal escapes, and null and the empty string both
// print as nothing.
TEST(TextTree, ValuesTable) {
    struct Case {
        std::string name;
        Value value;
        std::string text;
    };
    // In "nested lists", each list opens a block one level deeper; the empty list stays "[]" on
    // its neighbours' line, and "s" joins the closing bracket of the list before it.
    const std::vector<Case> cases{
        {"int", Value::Int(-5000000000), "-5000000000"},
        {"int32", Value::Int32(7), "7"},
        {"bool", Value::Bool(false), "false"},
        {"float", Value::Float(0.5), "0.5"},
        {"float %g", Value::Float(1e20), "1e+20"},
        {"datetime unchanged", Value::DateTime("20261213T18:00:00Z\""), "20261213T18:00:00Z\""},
        {"string escapes", Value::String("a\"b\\c\nd\te\rf\bg\x01h\xc3\xa9"),
         "a\\\"b\\\\c\\nd\\te\\rf\\bg\\001h\\195\\169"},
        {"empty string", Value::String(""), ""},
        {"null", Value::Null(), ""},
        {"empty list", Value::Enum({}), "[]"},
        {"empty dict", Value::Dict({}), "{}"},
        // The example of the printer: scalars share a line, a block ends it.
        {"dict", Jsonrpc::of_string(R"({"a":1,"b":{"c":true},"d":"x\"y"})"),
         "{\n    a:  1 b:  {\n        c:  true\n    } d:  x\\\"y\n}"},
        {"nested lists", Jsonrpc::of_string(R"([[1,2],[],[[3]],"s"])"),
         "[\n    [\n        1 2\n    ] [] [\n        [\n            3\n        ]\n    ] s\n]"},
        {"null inside a list and a dict", Jsonrpc::of_string(R"([null,{"k":null,"l":[]}])"),
         "[\n    {\n        k:  l:  []\n    }\n]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Text_tree::to_string(c.value), c.text) << c.name;
}

// to_t gives the "key: " text and the value as separate lines; flatten joins neighbouring lines
// with a blank and keeps every block. pp of an empty tree is the empty string.
TEST(TextTree, FlattenAndRenderSteps) {
    using Text_tree::Item;
    const Text_tree::t items{
        Item::Line("{"),
        Item::Block({Item::Line("a: "), Item::Line("1"), Item::Line("b: "), Item::Line("{"),
                     Item::Block({Item::Line("c: "), Item::Line("true")}), Item::Line("}")}),
        Item::Line("}")};
    EXPECT_EQ(Text_tree::to_t(Jsonrpc::of_string(R"({"a":1,"b":{"c":true}})")), items);
    const Text_tree::t flat{Item::Line("{"),
                            Item::Block({Item::Line("a:  1 b:  {"),
                                         Item::Block({Item::Line("c:  true")}), Item::Line("}")}),
                            Item::Line("}")};
    EXPECT_EQ(Text_tree::flatten(items), flat);
    EXPECT_EQ(Text_tree::pp(flat), "{\n    a:  1 b:  {\n        c:  true\n    }\n}");
    EXPECT_EQ(Text_tree::pp({}), "");
}

// Options inside a record: an absent optional field is no entry, a present one its value.
TEST(TextTree, OptionsInARecord) {
    const auto& d = Cluster_interface::defs();
    // The third field is absent and gives no entry. An address prints as a list holding "IPv4" and
    // its text, and fields appear in the order of the marshalled dictionary, which the expected
    // text fixes.
    Cluster_interface::init_config some{{"10.0.0.1"}, 4000, std::nullopt, "c1"};
    EXPECT_EQ(
        Text_tree::to_string(d.init_config.marshal(some)),
        "{\n    name:  c1 token_timeout_ms:  4000 local_ip:  [\n        IPv4 10.0.0.1\n    ]\n}");
    // With every optional field absent, only local_ip is left.
    Cluster_interface::init_config none{{"10.0.0.2"}, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(Text_tree::to_string(d.init_config.marshal(none)),
              "{\n    local_ip:  [\n        IPv4 10.0.0.2\n    ]\n}");
}

// Sets every field of a diagnostics record, so the golden text shows each one; the nodes are
// listed in one order in both member lists.
Cluster_interface::diagnostics sample_diagnostics() {
    using namespace Cluster_interface;
    cluster_config cfg{"lab", {{{"10.0.0.1"}, 1}, {{"10.0.0.2"}, 2}}, "(Value filtered)", 3, 2000,
                       1000};
    diagnostics d;
    d.config_valid = true;
    d.live_cluster_config = cfg;
    d.is_enabled = true;
    d.all_members = std::vector<node>{{{"10.0.0.1"}, 1}, {{"10.0.0.2"}, 2}};
    d.node_id = 1;
    d.token = "(Value filtered)";
    d.num_times_booted = 4;
    d.is_quorate = true;
    d.is_running = true;
    d.startup_finished = true;
    return d;
}

// The expected text shows one long line of scalars per dictionary up to its first block, and the
// filtered token text printed as an ordinary string.
TEST(TextTree, GoldenDiagnostics) {
    const Value v = Cluster_interface::defs().diagnostics.marshal(sample_diagnostics());
    EXPECT_EQ(Text_tree::to_string(v), R"({
    startup_finished:  true is_running:  true is_quorate:  true num_times_booted:  4 token:  (Value filtered) node_id:  1 all_members:  [
        {
            id:  1 addr:  [
                IPv4 10.0.0.1
            ]
        } {
            id:  2 addr:  [
                IPv4 10.0.0.2
            ]
        }
    ] is_enabled:  true live_cluster_config:  {
        cluster_token_coefficient_ms:  1000 cluster_token_timeout_ms:  2000 config_version:  3 authkey:  (Value filtered) enabled_members:  [
            {
                id:  1 addr:  [
                    IPv4 10.0.0.1
                ]
            } {
                id:  2 addr:  [
                    IPv4 10.0.0.2
                ]
            }
        ] cluster_name:  lab
    } config_valid:  true
})");
}

// A default diagnostics record prints only its booleans and the boot count, so its optional fields
// are absent there. The error string's quotes come back escaped.
TEST(TextTree, GoldenTestState) {
    using namespace Test_interface;
    node_state n;
    n.diagnostics = Cluster_interface::diagnostics{};
    n.idx = 2;
    n.fencing_info.fences_seen = {{1, "t1", "t2"}};
    n.node_addr = Cluster_interface::address{"10.0.0.2"};
    n.is_booted = true;
    // The summary's three lists print as enabled [2], poweroff [1 3] and errors, in the reverse of
    // their order in the initialiser.
    state s{{n}, summary{{2}, {1, 3}, {"host 1: \"down\""}}};
    EXPECT_EQ(Text_tree::to_string(test_api().defs.state.marshal(s)), R"({
    summary:  {
        errors:  [
            host 1: \"down\"
        ] poweroff:  [
            1 3
        ] enabled:  [
            2
        ]
    } nodes:  [
        {
            is_booted:  true node_addr:  [
                IPv4 10.0.0.2
            ] fencing_info:  {
                fences_seen:  [
                    {
                        fence_end:  t2 fence_start:  t1 idx:  1
                    }
                ]
            } idx:  2 diagnostics:  {
                startup_finished:  false is_running:  false is_quorate:  false num_times_booted:  0 is_enabled:  false config_valid:  false
            }
        }
    ]
})");
}

} // namespace
