// The cluster API types on the wire: golden JSON, tolerant reading, the failures, and every
// type's example values through JSON text and back.
#include <gtest/gtest.h>

#include "interfaces/cluster_interface.hpp"
#include "rpc/jsonrpc.hpp"
#include "print.hpp"
#include "rpc/rpc_genfake.hpp"

namespace {

using namespace Cluster_interface;
using Rpc::Types::Def;

const address a1{"10.0.0.1"};
const address a2{"10.0.0.2"};
const cluster_config config{"c1", {{a1, 1}, {a2, 2}}, "key", 7, 3000, 650};

// The value marshals to exactly the golden text, and reads back from it and from each variant.
template <class T>
void check_wire(const Def<T>& def, const T& value, const std::string& golden, const std::vector<std::string>& variants) {
  // The trace names the type and its golden text, so a failure inside the loop below shows which
  // check it came from.
  SCOPED_TRACE(def.name + ": " + golden);
  // Only the golden text is checked as output; the variants are only ever read, never produced.
  EXPECT_EQ(Jsonrpc::to_string(def.marshal(value)), golden);
  // The golden text is read back first, then each variant, and every one must yield the same
  // value.
  std::vector<std::string> texts{golden};
  texts.insert(texts.end(), variants.begin(), variants.end());
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto back = def.unmarshal(Jsonrpc::of_string(text));
    // A failed read returns from this helper only, so it never compares a missing value; the
    // remaining check_wire calls in the test still run.
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_TRUE(back.value() == value);
  }
}

TEST(ClusterTypes, GoldenJsonAndTolerantReading) {
  const auto& d = defs();
  // Record fields come out in reverse of their declaration order: node{a1, 1} is written id first,
  // then addr.
  const std::string node1 = R"({"id":1,"addr":["IPv4","10.0.0.1"]})";
  const std::string node2 = R"({"id":2,"addr":["IPv4","10.0.0.2"]})";
  // The golden config is written in reverse field order: coefficient 650, timeout 3000, version 7,
  // authkey, members, and the name last.
  const std::string config_json = R"({"cluster_token_coefficient_ms":650,"cluster_token_timeout_ms":3000,"config_version":7,)"
                                  R"("authkey":"key","enabled_members":[)" + node1 + "," + node2 + R"(],"cluster_name":"c1"})";
  // This variant mixes key case, tag case and field order, and adds an "unknown" key. Reading it
  // must still give the same config, so unknown keys are ignored.
  const std::string config_shuffled = R"({"Cluster_Name":"c1","AUTHKEY":"key","enabled_members":[{"ADDR":["ipv4","10.0.0.1"],"Id":1},)"
                                      R"({"addr":["IPV4","10.0.0.2"],"id":2}],"config_version":7,)"
                                      R"("Cluster_Token_Timeout_MS":3000,"cluster_token_coefficient_ms":650,"unknown":true})";

  check_wire(d.debug_info, std::string("op 1"), R"("op 1")", {});
  check_wire(d.cluster_name, std::string("c1"), R"("c1")", {});
  // Variant tags are matched without regard to case, but they are always written as "IPv4".
  check_wire(d.address, a1, R"(["IPv4","10.0.0.1"])", {R"(["ipv4","10.0.0.1"])", R"(["IPV4","10.0.0.1"])"});
  check_wire(d.addresslist, addresslist{a1, a2}, R"([["IPv4","10.0.0.1"],["IPv4","10.0.0.2"]])",
             {R"([["iPv4","10.0.0.1"],["IPV4","10.0.0.2"]])"});
  // A quoted number is accepted on input, but the bare number is what gets written.
  check_wire(d.nodeid, nodeid{-3}, "-3", {R"("-3")"});
  check_wire(d.start, true, "true", {});
  // In the second variant "id" appears twice, first as 1 and then as 9. It still reads as node{a1,
  // 1}, so the first occurrence wins.
  check_wire(d.node, node{a1, 1}, node1, {R"({"Addr":["ipv4","10.0.0.1"],"ID":1})", R"({"addr":["IPv4","10.0.0.1"],"id":1,"id":9})"});
  check_wire(d.all_members, all_members{{a1, 1}, {a2, 2}}, "[" + node1 + "," + node2 + "]", {});
  // Optional fields left as nullopt are dropped from the text rather than written as null; the
  // failure table shows that an explicit null name is refused.
  check_wire(d.init_config, init_config{a1, std::nullopt, std::nullopt, std::nullopt}, R"({"local_ip":["IPv4","10.0.0.1"]})",
             {R"({"LOCAL_IP":["ipv4","10.0.0.1"]})"});
  check_wire(d.init_config, init_config{a1, 5000, 1000, "c1"},
             R"({"name":"c1","token_coefficient_ms":1000,"token_timeout_ms":5000,"local_ip":["IPv4","10.0.0.1"]})",
             {R"({"Local_Ip":["IPv4","10.0.0.1"],"Token_Timeout_Ms":5000,"NAME":"c1","token_coefficient_ms":1000})"});
  check_wire(d.cluster_config, config, config_json, {config_shuffled});
  // The pair is written as a two-element JSON array: the config first, then the member list.
  check_wire(d.cluster_config_and_all_members, cluster_config_and_all_members{config, {{a1, 1}}}, "[" + config_json + ",[" + node1 + "]]",
             {"[" + config_shuffled + ",[" + node1 + "]]"});
  // Only some fields are set. The golden text shows the defaults written as false and the unset
  // optional configs left out.
  diagnostics diag;
  diag.config_valid = true;
  diag.saved_cluster_config = config;
  diag.all_members = all_members{{a1, 1}};
  diag.node_id = 1;
  diag.num_times_booted = 4;
  diag.is_running = true;
  check_wire(d.diagnostics, diag,
             R"({"startup_finished":false,"is_running":true,"is_quorate":false,"num_times_booted":4,"node_id":1,"all_members":[)" + node1 +
                 R"(],"is_enabled":false,"saved_cluster_config":)" + config_json + R"(,"config_valid":true})",
             {R"({"CONFIG_VALID":true,"Saved_Cluster_Config":)" + config_shuffled + R"(,"All_Members":[)" + node1 +
              R"(],"Node_Id":1,"num_times_booted":4,"IS_RUNNING":true,"is_quorate":false,"is_enabled":false,"startup_finished":false})"});
  check_wire(d.token, std::string("s3cret"), R"("s3cret")", {});
  // The error variant is written as [tag, message]; the two cases have different tags even though
  // both carry a message.
  check_wire(d.error, internal_error("boom"), R"(["InternalError","boom"])", {R"(["internalerror","boom"])", R"(["INTERNALERROR","boom"])"});
  check_wire(d.error, unix_error("ENOENT: no file"), R"(["Unix_error","ENOENT: no file"])",
             {R"(["unix_error","ENOENT: no file"])", R"(["UNIX_ERROR","ENOENT: no file"])"});
  // The unit value is written as JSON null.
  check_wire(d.named_unit, unit{}, "null", {});
  check_wire(d.remove, false, "false", {});
}

TEST(ClusterTypes, ReadingFailures) {
  const auto& d = defs();
  struct Case {
    std::function<Rpc::Result<bool>(const Rpc::Value&)> read;
    std::string json;
    std::string error;
  };
  // Each type's unmarshal is wrapped into one Result<bool> signature so that different types can
  // share a single table; only the error text is compared.
  auto reader = [](const auto& def) {
    return [def](const Rpc::Value& v) -> Rpc::Result<bool> {
      auto r = def.unmarshal(v);
      if (!r.ok()) return Rpc::error_msg(r.error());
      return true;
    };
  };
  // Unknown tags are reported in lower case whatever case they were written in. 4294967296 is
  // 2^32, which is outside int32, so nodeid rejects it.
  const std::vector<Case> cases{
      // Fields are read from the last declared: the missing one reported is the last.
      {reader(d.node), "{}", "No value found for key: 'id' when unmarshalling 'node'"},
      {reader(d.node), R"({"id":1})", "No value found for key: 'addr' when unmarshalling 'node'"},
      {reader(d.address), R"(["IPv6","::1"])", "Unknown tag 'ipv6'"},
      {reader(d.address), R"(["IPv4"])", "Expecting String or Enum when unmarshalling a variant"},
      {reader(d.error), R"(["Fatal","x"])", "Unknown tag 'fatal'"},
      {reader(d.node), "[]", "Expecting Rpc.Dict when unmarshalling a 'node'"},
      {reader(d.init_config), R"({"local_ip":["IPv4","1.2.3.4"],"name":null})", "Expected string, got 'N'"},
      {reader(d.cluster_config), R"({"cluster_name":"c","enabled_members":[],"authkey":"k","cluster_token_timeout_ms":1,"cluster_token_coefficient_ms":1})",
       "No value found for key: 'config_version' when unmarshalling 'cluster_config'"},
      {reader(d.nodeid), "4294967296", "Expected int32, got 'I(4294967296)'"},
  };
  // The trace carries the input text, so a wrong message points at its case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = c.read(Jsonrpc::of_string(c.json));
    // A case that wrongly succeeds ends the test here, before error() would be read on a
    // successful result.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(ClusterTypes, AddressesAndNames) {
  // printaddr includes the tag, while str_of_address gives only the dotted address.
  EXPECT_EQ(printaddr(address{"10.1.2.3"}), "IPv4(10.1.2.3)");
  EXPECT_EQ(str_of_address(address{"10.1.2.3"}), "10.1.2.3");
  EXPECT_EQ(service_name, "cluster");
  EXPECT_EQ(queue_name(), "org.mirn.tavo.cluster");
  EXPECT_EQ(json_path, "/var/tavo/cluster.json");
  EXPECT_EQ(error_message(unix_error("m")), "m");
  // Two errors with the same message but different cases compare unequal, so equality covers the
  // tag as well.
  EXPECT_NE(internal_error("m"), unix_error("m"));
}

TEST(ClusterTypes, Descriptions) {
  std::vector<std::string> names;
  // all() lists the definitions in declaration order, the same order the other tests here go
  // through them.
  for (const auto& def : defs().all()) names.push_back(def.name);
  EXPECT_EQ(names, (std::vector<std::string>{"debug_info", "cluster_name", "address", "addresslist", "nodeid", "start", "node",
                                             "all_members", "init_config", "cluster_config", "cluster_config_and_all_members",
                                             "diagnostics", "token", "error", "named_unit", "remove"}));
  // desc->struct_ is dereferenced directly: this relies on diagnostics being described as a
  // record.
  const auto& diag = *defs().diagnostics.desc->struct_;
  ASSERT_EQ(diag.fields.size(), 12u);
  std::vector<std::string> described;
  // Only the first description line of each field is compared, and fields with no description are
  // skipped, which leaves three.
  for (const auto& f : diag.fields)
    if (!f.description.empty()) described.push_back(f.name + ": " + f.description[0]);
  EXPECT_EQ(described, (std::vector<std::string>{"live_cluster_config: live corosync config",
                                                 "next_cluster_config: next corosync config", "saved_cluster_config: velkard DB"}));
  // The shared dbg parameter has its own line, not the debug_info type's.
  EXPECT_EQ(params().dbg.description, (Rpc::Types::lines{"An uninterpreted string to associate with the operation."}));
  EXPECT_EQ(defs().debug_info.description, (Rpc::Types::lines{"An uninterpreted string associated with the operation."}));
  EXPECT_EQ(params().address.description, (Rpc::Types::lines{"IPv4 address of a cluster member"}));
}

TEST(ClusterTypes, ApiError) {
  // err pairs the error type's Def with a raiser and a matcher that convert between error values
  // and exceptions.
  const auto& err = defs().err;
  EXPECT_EQ(err.def.name, "t");
  EXPECT_TRUE(err.def.description.empty());
  auto raised = err.raiser(internal_error("boom"));
  // The exception text shows the error's marshalled tag and message as two strings.
  EXPECT_EQ(Rpc::error_text(raised), "IDL Error: [S(InternalError);S(boom)]");
  // The matcher recovers exactly the value that was raised.
  EXPECT_EQ(err.matcher(raised), internal_error("boom"));
  // No other failure becomes an API error.
  EXPECT_EQ(err.matcher(std::make_exception_ptr(std::runtime_error("x"))), std::nullopt);
}

// Every API type's example values survive marshal, JSON text and unmarshal unchanged.
template <class T>
void examples_survive(const Def<T>& def) {
  SCOPED_TRACE(def.name);
  // The sample set starts with genall's values, made with size 1 and the given string.
  std::vector<T> xs = Rpc_genfake::genall(1, "test_string", def);
  // gentest's values are added three times over.
  for (int i = 0; i < 3; ++i)
    for (auto&& x : Rpc_genfake::gentest(def)) xs.push_back(x);
  xs.push_back(Rpc_genfake::gen_nice(def, def.name));
  // An empty sample set would make the loop below pass without checking anything, so it is
  // refused.
  ASSERT_FALSE(xs.empty());
  for (const auto& x : xs) {
    // The value goes all the way to text and back, so the JSON printer and parser are tested too,
    // not just the value form.
    std::string text = Jsonrpc::to_string(def.marshal(x));
    auto back = def.unmarshal(Jsonrpc::of_string(text));
    ASSERT_TRUE(back.ok()) << text << ": " << back.error();
    ASSERT_TRUE(back.value() == x) << text;
  }
}

TEST(ClusterTypes, ExampleValuesSurviveJsonText) {
  const auto& d = defs();
  examples_survive(d.debug_info);
  examples_survive(d.cluster_name);
  examples_survive(d.address);
  examples_survive(d.addresslist);
  examples_survive(d.nodeid);
  examples_survive(d.start);
  examples_survive(d.node);
  examples_survive(d.all_members);
  examples_survive(d.init_config);
  examples_survive(d.cluster_config);
  examples_survive(d.cluster_config_and_all_members);
  examples_survive(d.diagnostics);
  examples_survive(d.token);
  examples_survive(d.error);
  examples_survive(d.named_unit);
  examples_survive(d.remove);
  // The record examples of genall carry the fields' own names as their strings.
  auto configs = Rpc_genfake::genall(1, "test_string", d.cluster_config);
  ASSERT_FALSE(configs.empty());
  EXPECT_EQ(configs[0].cluster_name, "cluster_name");
  EXPECT_EQ(configs[0].authkey, "authkey");
}

}  // namespace
