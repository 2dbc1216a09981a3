// Wire shapes of typed values and the messages of every unmarshalling failure.
#include <gtest/gtest.h>

#include "rpc/rpcmarshal.hpp"
#include "rpc/types.hpp"
#include "values.hpp"

// Its own namespace: the model types below share names with other tests of the folder.
namespace types_test {
namespace {

using namespace Rpc::Types;
using Rpc::Types::Kind;  // not the value kind of the value tests
using V = Rpc::Value;

using namespace test_values;

// A small model of the cluster types: a one-tag address, a node, a record with optional fields,
// an error union and an enumeration.
struct address {
  std::string ipv4;
  bool operator==(const address&) const = default;
};
// A variant with one tag. Its extractor always yields the text, so every address marshals as
// ["IPv4", text], and the constructor rebuilds an address from that payload.
const Def<address> address_def = variant_of<address>(
    "address", {"An IPv4 address (a.b.c.d)"},
    tag_of<address>("IPv4", string_typ(), [](const address& a) { return std::optional<std::string>(a.ipv4); },
                    [](std::string s) { return address{std::move(s)}; }));

struct node {
  address addr;
  int32_t id = 0;
  bool operator==(const node&) const = default;
};
// Fields go out as a Dict keyed by field name. When several required keys are missing, the error
// names the last declared field: an empty Dict reports 'id', not 'addr'.
const Def<node> node_def = record<node>("node", {"A member"}, field_of(&node::addr, "addr", address_def.ty()),
                                        field_of(&node::id, "id", int32_typ()));

// Shows how optional fields behave: an empty optional is left out of the marshalled Dict, and a
// missing key reads back as empty.
struct init_config {
  address local_ip;
  std::optional<int64_t> token_timeout_ms;
  std::optional<int64_t> token_coefficient_ms;
  std::optional<std::string> name;
  bool operator==(const init_config&) const = default;
};
// Inside a record, an option(...) field is written as the bare value or left out. A standalone
// option instead marshals as an Enum of zero or one item.
const Def<init_config> init_config_def =
    record<init_config>("init_config", {}, field_of(&init_config::local_ip, "local_ip", address_def.ty()),
                        field_of(&init_config::token_timeout_ms, "token_timeout_ms", option(int64_typ())),
                        field_of(&init_config::token_coefficient_ms, "token_coefficient_ms", option(int64_typ())),
                        field_of(&init_config::name, "name", option(string_typ())));

struct cluster_config {
  std::string cluster_name;
  std::vector<node> enabled_members;
  std::string authkey;
  int64_t config_version = 0;
  bool operator==(const cluster_config&) const = default;
};
// Nests a list of records that each hold a variant, so a round trip passes through every layer of
// the model.
const Def<cluster_config> cluster_config_def = record<cluster_config>(
    "cluster_config", {}, field_of(&cluster_config::cluster_name, "cluster_name", string_typ()),
    field_of(&cluster_config::enabled_members, "enabled_members", list(node_def.ty())),
    field_of(&cluster_config::authkey, "authkey", string_typ()),
    field_of(&cluster_config::config_version, "config_version", int64_typ()));

using error = std::variant<std::string, std::string>;  // InternalError, Unix_error
// Tags are matched without regard to case on read. The tag, not the payload, decides the index,
// since both alternatives hold strings.
const Def<error> error_def =
    variant_of<error>("error", {}, alt<0>("InternalError", string_typ()), alt<1>("Unix_error", string_typ()));

enum class state { Not_running, Has_quorum };
// Cases without a payload marshal as the bare tag string. When given as [tag, payload], the
// payload must be unit, so ["Has_quorum", I(1)] fails with Expected unit.
const Def<state> state_def =
    variant_of<state>("state", {}, enum_case("Not_running", state::Not_running), enum_case("Has_quorum", state::Has_quorum));

// Returns the failure text from unmarshalling v. On an unexpected success it records a failure
// naming v and returns <ok>, so the caller's comparison also fails instead of reading an error
// from an ok result.
template <class T>
std::string unmarshal_error(const Typ<T>& t, const V& v) {
  auto r = t.unmarshal(v);
  EXPECT_FALSE(r.ok()) << Rpc::to_string(v);
  return r.ok() ? std::string("<ok>") : r.error();
}

TEST(TypesMarshal, GoldenShapes) {
  node n{address{"10.1.2.3"}, 7};
  // A record becomes a Dict keyed by field name; the address inside it becomes a two-item Enum of
  // tag and payload.
  EXPECT_EQ(node_def.marshal(n), D({{"id", I(7)}, {"addr", E({S("IPv4"), S("10.1.2.3")})}}));

  init_config bare{address{"1.2.3.4"}, {}, {}, {}};
  // All three optionals are empty, so only local_ip is written.
  EXPECT_EQ(init_config_def.marshal(bare), D({{"local_ip", E({S("IPv4"), S("1.2.3.4")})}}));
  init_config full{address{"1.2.3.4"}, 10, 20, "c"};
  EXPECT_EQ(init_config_def.marshal(full), D({{"name", S("c")},
                                              {"token_coefficient_ms", I(20)},
                                              {"token_timeout_ms", I(10)},
                                              {"local_ip", E({S("IPv4"), S("1.2.3.4")})}}));

  EXPECT_EQ(error_def.marshal(error(std::in_place_index<0>, "m")), E({S("InternalError"), S("m")}));
  EXPECT_EQ(error_def.marshal(error(std::in_place_index<1>, "u")), E({S("Unix_error"), S("u")}));
  EXPECT_EQ(state_def.marshal(state::Has_quorum), S("Has_quorum"));
  // The last tag that extracts decides; a value no tag extracts travels as Null.
  auto overlapping = variant_of<long>(
      "v", {}, tag_of<long>("Any", int_typ(), [](const long& n) { return n > 0 ? std::optional<long>(n) : std::nullopt; },
                            [](long n) { return n; }),
      tag_of<long>("Big", int_typ(), [](const long& n) { return n > 9 ? std::optional<long>(n) : std::nullopt; },
                   [](long n) { return n; }));
  EXPECT_EQ(overlapping.marshal(5), E({S("Any"), I(5)}));
  // 50 passes both extractors (50 > 0 and 50 > 9), and Big wins because it is declared later. 5
  // fails Big's test and stays Any; -1 fails both.
  EXPECT_EQ(overlapping.marshal(50), E({S("Big"), I(50)}));
  EXPECT_EQ(overlapping.marshal(-1), V::Null());

  // Reading is strict as well: int32_typ refuses an Int32 value, as the error cases show.
  EXPECT_EQ(int32_typ().marshal(-1), I(-1));  // never Int32
  // The char is written as its unsigned byte, so '\xff' becomes 255. Reading accepts values up to
  // 255 and reports 256 as out of range.
  EXPECT_EQ(char_typ().marshal('\xff'), I(255));
  EXPECT_EQ(unit_typ().marshal(unit{}), V::Null());
  EXPECT_EQ(datetime_typ().marshal({"19700101T00:00:00Z"}), V::DateTime("19700101T00:00:00Z"));
  // A standalone option is an Enum of zero items when empty and of one item when it holds a value.
  EXPECT_EQ(option(string_typ()).marshal(std::nullopt), E({}));
  EXPECT_EQ(option(string_typ()).marshal("x"), E({S("x")}));
  EXPECT_EQ(array(bool_typ()).marshal({true, false}), E({V::Bool(true), V::Bool(false)}));

  // Nested pairs flatten: (1, ("x", true)) travels as one three-item Enum, and unmarshal reads
  // that flat form back into the nested pair.
  auto nested = pair(int_typ(), pair(string_typ(), bool_typ()));
  std::pair<long, std::pair<std::string, bool>> p{1, {"x", true}};
  EXPECT_EQ(nested.marshal(p), E({I(1), S("x"), V::Bool(true)}));
  EXPECT_EQ(nested.unmarshal(E({I(1), S("x"), V::Bool(true)})).value(), p);

  auto string_pairs = list(pair(string_typ(), int_typ()));
  // A list of string-keyed pairs travels as a Dict.
  EXPECT_EQ(string_pairs.marshal({{"a", 1}, {"b", 2}}), D({{"a", I(1)}, {"b", I(2)}}));
  // Reading keeps the received key order and case, so B stays upper-case and first.
  auto back = string_pairs.unmarshal(D({{"B", I(2)}, {"a", I(1)}}));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), (std::vector<std::pair<std::string, long>>{{"B", 2}, {"a", 1}}));  // keys as received

  auto sdict = dict(bool_typ());
  EXPECT_EQ(sdict.marshal({{"k", true}}), D({{"k", V::Bool(true)}}));
  auto idict = dict(int_typ(), bool_typ());
  // With int keys the dict cannot be a Dict, so each entry becomes a two-item Enum of key and
  // value.
  EXPECT_EQ(idict.marshal({{3, true}}), E({E({I(3), V::Bool(true)})}));

  auto t3 = tuple3(int_typ(), string_typ(), bool_typ());
  EXPECT_EQ(t3.marshal({1, "a", false}), E({I(1), S("a"), V::Bool(false)}));
  // Unlike nested pairs, tuple3 and tuple4 use fixed-length Enums; the items read back as longs,
  // compared against 1L to 4L.
  auto t4 = tuple4(int_typ(), int_typ(), int_typ(), int_typ());
  EXPECT_EQ(t4.unmarshal(E({I(1), I(2), I(3), I(4)})).value(), std::make_tuple(1L, 2L, 3L, 4L));
}

// Marshalling then unmarshalling must give back an equal value. This covers nested records, empty
// and mixed optionals, both enum cases, and the second error alternative, whose index survives
// only through its tag.
TEST(TypesMarshal, RoundTrips) {
  cluster_config c{"cl", {node{address{"1.1.1.1"}, 1}, node{address{"2.2.2.2"}, 2}}, "key", 9};
  EXPECT_EQ(cluster_config_def.unmarshal(cluster_config_def.marshal(c)).value(), c);
  init_config bare{address{"1.2.3.4"}, {}, {}, {}};
  EXPECT_EQ(init_config_def.unmarshal(init_config_def.marshal(bare)).value(), bare);
  init_config full{address{"1.2.3.4"}, 10, std::nullopt, "c"};
  EXPECT_EQ(init_config_def.unmarshal(init_config_def.marshal(full)).value(), full);
  // Both enum cases, each sent through marshal and back.
  for (auto s : {state::Not_running, state::Has_quorum}) EXPECT_EQ(state_def.unmarshal(state_def.marshal(s)).value(), s);
  error u(std::in_place_index<1>, "boom");
  EXPECT_EQ(error_def.unmarshal(error_def.marshal(u)).value(), u);
}

// Record keys and tag names are compared without regard to case on read, so Addr, ID and ipv4 all
// match.
TEST(TypesUnmarshal, KeysAndTagsIgnoreCase) {
  auto n = node_def.unmarshal(D({{"Addr", E({S("ipv4"), S("9.9.9.9")})}, {"ID", I(3)}}));
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(n.value(), (node{address{"9.9.9.9"}, 3}));
  for (auto tagname : {"ipv4", "IPv4", "IPV4"})
    EXPECT_TRUE(address_def.unmarshal(E({S(tagname), S("x")})).ok()) << tagname;
  // internalerror still selects index 0 and UNIX_ERROR selects index 1, even though both payloads
  // are strings.
  auto e = error_def.unmarshal(E({S("internalerror"), S("m")}));
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e.value().index(), 0u);
  EXPECT_EQ(error_def.unmarshal(E({S("UNIX_ERROR"), S("m")})).value().index(), 1u);
  // The first occurrence of a key wins, whatever its case.
  EXPECT_EQ(node_def.unmarshal(D({{"id", I(1)}, {"ID", I(2)}, {"addr", E({S("IPv4"), S("a")})}})).value().id, 1);
  // Keys no field asks for are ignored.
  EXPECT_TRUE(node_def.unmarshal(D({{"x", I(1)}, {"id", I(2)}, {"addr", E({S("IPv4"), S("a")})}})).ok());
}

// Each message is computed while the cases array is built, so the failure check inside
// unmarshal_error runs before the loop. The what text labels each case in the loop's output.
TEST(TypesUnmarshal, ErrorMessages) {
  const V addr = E({S("IPv4"), S("a")});
  struct Case {
    const char* what;
    std::string got;
    std::string want;
  };
  // In [a, I(1), I(2)] both numbers fail, and the message names I(2), the last one. pair(int,
  // pair(int, int)) expects three flat items, so [I(1), I(2)] fails with got 2. The unknown tag
  // Foo is quoted lower-cased, as case-insensitive matching reports it.
  const Case cases[] = {
      {"record not a dict", unmarshal_error(node_def.ty(), E({})), "Expecting Rpc.Dict when unmarshalling a 'node'"},
      {"both fields missing: last declared named", unmarshal_error(node_def.ty(), D({})),
       "No value found for key: 'id' when unmarshalling 'node'"},
      {"missing required field", unmarshal_error(cluster_config_def.ty(), D({{"cluster_name", S("c")},
                                                                             {"enabled_members", E({})},
                                                                             {"authkey", S("k")}})),
       "No value found for key: 'config_version' when unmarshalling 'cluster_config'"},
      {"field error unchanged", unmarshal_error(node_def.ty(), D({{"id", S("x")}, {"addr", addr}})),
       "Expected int32, got string 'x'"},
      {"Null in an optional field", unmarshal_error(init_config_def.ty(), D({{"local_ip", addr}, {"name", V::Null()}})),
       "Expected string, got 'N'"},
      {"unknown tag lower-cased", unmarshal_error(address_def.ty(), E({S("Foo"), S("x")})), "Unknown tag 'foo'"},
      {"IPv6", unmarshal_error(address_def.ty(), E({S("IPv6"), S("x")})), "Unknown tag 'ipv6'"},
      {"variant one-item enum", unmarshal_error(error_def.ty(), E({S("InternalError")})),
       "Expecting String or Enum when unmarshalling a variant"},
      {"variant three-item enum", unmarshal_error(error_def.ty(), E({S("InternalError"), S("a"), S("b")})),
       "Expecting String or Enum when unmarshalling a variant"},
      {"variant datetime", unmarshal_error(error_def.ty(), V::DateTime("x")),
       "Expecting String or Enum when unmarshalling a variant"},
      {"payload-less case asked for unit", unmarshal_error(state_def.ty(), E({S("Has_quorum"), I(1)})),
       "Expected unit, got 'I(1)'"},
      {"case with payload given bare", unmarshal_error(error_def.ty(), S("InternalError")), "Expected string, got 'N'"},
      {"list: last failing item wins", unmarshal_error(list(string_typ()), E({S("a"), I(1), I(2)})),
       "Failed to unmarshal array: Expected string, got 'I(2)' (when unmarshalling: I(2))"},
      {"list: a failure stays when later items read", unmarshal_error(list(string_typ()), E({I(1), S("a")})),
       "Failed to unmarshal array: Expected string, got 'I(1)' (when unmarshalling: I(1))"},
      {"list not enum", unmarshal_error(list(string_typ()), S("a")), "Expecting array"},
      {"array not enum", unmarshal_error(array(string_typ()), S("a")), "Expecting Array"},
      {"nested lists nest the text", unmarshal_error(list(list(int_typ())), E({E({I(1), S("x")})})),
       "Failed to unmarshal array: Failed to unmarshal array: Expected int, got string 'x' (when unmarshalling: "
       "S(x)) (when unmarshalling: [I(1);S(x)])"},
      {"string-keyed list needs a dict", unmarshal_error(list(pair(string_typ(), int_typ())), E({})), "Unhandled"},
      {"string-keyed list item", unmarshal_error(list(pair(string_typ(), int_typ())), D({{"a", S("z")}})),
       "Failed to unmarshal array: Expected int, got string 'z' (when unmarshalling: S(z))"},
      {"dict not a dict", unmarshal_error(dict(bool_typ()), E({})), "Unhandled"},
      {"dict value", unmarshal_error(dict(bool_typ()), D({{"a", I(1)}, {"b", V::Bool(true)}})),
       "Failed to unmarshal array: Expected bool, got 'I(1)' (when unmarshalling: I(1))"},
      {"int-keyed dict marshalled form", unmarshal_error(dict(int_typ(), bool_typ()), E({E({I(3), V::Bool(true)})})),
       "Unhandled"},
      {"int-keyed dict from a dict", unmarshal_error(dict(int_typ(), bool_typ()), D({})),
       "Expecting something other than a Dict type"},
      {"option of two items", unmarshal_error(option(int_typ()), E({I(1), I(2)})),
       "Expecting an Enum value, got '[I(1);I(2)]'"},
      {"option not enum", unmarshal_error(option(int_typ()), I(1)), "Expecting an Enum value, got 'I(1)'"},
      {"pair not enum", unmarshal_error(pair(string_typ(), string_typ()), S("a")),
       "Expecting Rpc.Enum when unmarshalling a tuple"},
      {"pair of one item", unmarshal_error(pair(string_typ(), string_typ()), E({S("a")})),
       "Too many items in a tuple! Expecting an array of 2 items [string, string], got 1"},
      {"pair of three items", unmarshal_error(pair(string_typ(), string_typ()), E({S("a"), S("b"), S("c")})),
       "Too many items in a tuple! Expecting an array of 2 items [string, string], got 3"},
      {"pair: first error", unmarshal_error(pair(int_typ(), int_typ()), E({S("a"), S("b")})),
       "Expected int, got string 'a'"},
      {"nested pair: missing inner items", unmarshal_error(pair(int_typ(), pair(int_typ(), int_typ())), E({I(1), I(2)})),
       "Too many items in a tuple! Expecting an array of 3 items [int, int, int] (nested pairs travel flat, as one "
       "array), got 2"},
      {"nested pair given as a pair of pairs",
       unmarshal_error(pair(int_typ(), pair(string_typ(), list(bool_typ()))), E({I(1), E({S("a"), E({})})})),
       "Too many items in a tuple! Expecting an array of 3 items [int, string, bool list] (nested pairs travel "
       "flat, as one array), got 2"},
      {"three deep, one item short",
       unmarshal_error(pair(int_typ(), pair(int_typ(), pair(string_typ(), float_typ()))), E({I(1), I(2), S("a")})),
       "Too many items in a tuple! Expecting an array of 4 items [int, int, string, float] (nested pairs travel "
       "flat, as one array), got 3"},
      {"nested pair: an item's own count error stays its own",
       unmarshal_error(pair(int_typ(), pair(string_typ(), list(pair(int_typ(), bool_typ())))),
                       E({I(1), S("a"), E({E({I(1)})})})),
       "Failed to unmarshal array: Too many items in a tuple! Expecting an array of 2 items [int, bool], got 1 (when "
       "unmarshalling: [I(1)])"},
      {"nested pair: empty", unmarshal_error(pair(int_typ(), pair(int_typ(), int_typ())), E({})),
       "Expecting at least one item when unmarshalling a tuple"},
      {"tuple3 not enum", unmarshal_error(tuple3(int_typ(), int_typ(), int_typ()), I(1)),
       "Expecting Rpc.Enum when unmarshalling a tuple3"},
      {"tuple3 count", unmarshal_error(tuple3(int_typ(), int_typ(), int_typ()), E({I(1)})),
       "Expecting precisely 3 items when unmarshalling a Tuple3"},
      {"tuple3 first error", unmarshal_error(tuple3(int_typ(), int_typ(), int_typ()), E({I(1), S("b"), S("c")})),
       "Expected int, got string 'b'"},
      {"tuple4 not enum", unmarshal_error(tuple4(int_typ(), int_typ(), int_typ(), int_typ()), I(1)),
       "Expecting Rpc.Enum when unmarshalling a tuple4"},
      {"tuple4 count", unmarshal_error(tuple4(int_typ(), int_typ(), int_typ(), int_typ()), E({})),
       "Expecting precisely 4 items in an Enum when unmarshalling a Tuple4"},
      {"int32 refuses Int32", unmarshal_error(int32_typ(), V::Int32(5)), "Expected int32, got 'I32(5)'"},
      {"datetime refuses string", unmarshal_error(datetime_typ(), S("x")), "Expected DateTime, got 'S(x)'"},
      {"unit", unmarshal_error(unit_typ(), I(0)), "Expected unit, got 'I(0)'"},
      {"char out of range", unmarshal_error(char_typ(), I(256)), "Char out of range (256)"},
  };
  // One expectation per case, labelled with its what text, so every mismatch is reported instead
  // of stopping at the first.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// Absent optional keys read as empty; keys that are present are found whatever their case, here
// NAME.
TEST(TypesUnmarshal, OptionalFieldsAbsentAndPresent) {
  const V addr = E({S("IPv4"), S("a")});
  auto r = init_config_def.unmarshal(D({{"local_ip", addr}}));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value().name);
  EXPECT_FALSE(r.value().token_timeout_ms);
  auto p = init_config_def.unmarshal(D({{"NAME", S("n")}, {"local_ip", addr}, {"token_timeout_ms", I(5)}}));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.value().name, "n");
  EXPECT_EQ(p.value().token_timeout_ms, 5);
  // A unit option accepts Null as present.
  struct u_rec {
    // A one-field record, defined inside the test, to check an option of unit.
    std::optional<unit> u;
  };
  auto urec = record<u_rec>("u_rec", {}, field_of(&u_rec::u, "u", option(unit_typ())));
  // Null is unit's own marshalled form, so here it counts as present. By contrast, Null in an
  // option of string fails with Expected string.
  EXPECT_TRUE(urec.unmarshal(D({{"u", V::Null()}})).value().u.has_value());
  // A present unit writes its key with Null instead of leaving the key out.
  EXPECT_EQ(urec.marshal(u_rec{unit{}}), D({{"u", V::Null()}}));
}

// tag_matching::exact turns off case folding, and errors quote the tag as received (Foo, not foo).
// The first member of the options is the default value.
TEST(TypesUnmarshal, ExactTagMatching) {
  auto v = variant_of<address>(
      "t", {}, Variant_options<address>{address{"Unknown error tag!"}, Rpc::Version::t{1, 0, 0}, tag_matching::exact},
      tag_of<address>("InternalError", string_typ(), [](const address& a) { return std::optional<std::string>(a.ipv4); },
                      [](std::string s) { return address{std::move(s)}; }));
  EXPECT_TRUE(v.unmarshal(E({S("InternalError"), S("m")})).ok());
  EXPECT_EQ(unmarshal_error(v.ty(), E({S("internalerror"), S("m")})), "Unknown tag 'internalerror'");
  EXPECT_EQ(unmarshal_error(v.ty(), E({S("Foo"), S("m")})), "Unknown tag 'Foo'");
  ASSERT_TRUE(v.desc->variant_->default_value);
  // The default is kept in marshalled form, written through the one tag as ["InternalError",
  // "Unknown error tag!"].
  EXPECT_EQ(*v.desc->variant_->default_value, E({S("InternalError"), S("Unknown error tag!")}));
}

// The description tree keeps names, docs, fields in declaration order, and each field's type kind.
// fields[3] is name, an Option whose part is a String.
TEST(TypesDescription, TreeCarriesNamesDocsFieldsTags) {
  const auto& d = init_config_def;
  EXPECT_EQ(d.name, "init_config");
  ASSERT_EQ(d.desc->kind, Kind::Struct);
  const auto& fields = d.desc->struct_->fields;
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_EQ(fields[0].name, "local_ip");
  EXPECT_EQ(fields[0].ty->kind, Kind::Variant);
  EXPECT_EQ(fields[3].ty->kind, Kind::Option);
  EXPECT_EQ(fields[3].ty->parts[0]->basic_kind, basic::String);
  EXPECT_EQ(address_def.untyped().description, lines{"An IPv4 address (a.b.c.d)"});
  EXPECT_EQ(address_def.desc->variant_->tags[0].name, "IPv4");

  // Eight built-in types, from int to unit; the fifth carries the text Floating-point number.
  auto defs = default_types();
  ASSERT_EQ(defs.size(), 8u);
  EXPECT_EQ(defs.front().name, "int");
  EXPECT_EQ(defs.back().name, "unit");
  EXPECT_EQ(defs.back().ty->kind, Kind::Unit);
  EXPECT_EQ(defs[4].description, lines{"Floating-point number"});

  // An abstract type carries its own marshal and check functions plus test data; its text form is
  // only <abstract>.
  auto ab = abstract_of<int>(
      "even", {2, 4}, [](const int& n) { return V::Int(n); },
      [](const V& v) -> Rpc::Result<int> {
        // Only an even Int is accepted: check(I(3)) returns not even, and check(I(6)) returns no
        // message.
        if (v.is(V::Kind::Int) && v.as_int() % 2 == 0) return static_cast<int>(v.as_int());
        return Rpc::error_msg("not even");
      });
  EXPECT_EQ(ab.desc->abstract_->test_data, (Rpc::List{I(2), I(4)}));
  EXPECT_EQ(ab.desc->abstract_->check(I(3)), "not even");
  EXPECT_EQ(ab.desc->abstract_->check(I(6)), std::nullopt);
  EXPECT_EQ(Rpcmarshal::typ_to_text(ab.desc), "<abstract>");
}

TEST(TypesDescription, TypToText) {
  // Records print as { field: type; }, and variant tags print as | Tag (payload) followed by an
  // empty doc comment.
  EXPECT_EQ(Rpcmarshal::typ_to_text(node_def.desc), "{ addr: | IPv4 (string) (**  *); id: int32; }");
  EXPECT_EQ(Rpcmarshal::typ_to_text(option(list(int64_typ())).desc), "int64 list option");
  EXPECT_EQ(Rpcmarshal::typ_to_text(dict(float_typ()).desc), "(string * float) list");
  // datetime prints as string, and a string-keyed dict prints as a list of pairs.
  EXPECT_EQ(Rpcmarshal::typ_to_text(tuple3(char_typ(), unit_typ(), datetime_typ()).desc), "(char * unit * string)");
  // Enum cases without a payload print with a unit payload.
  EXPECT_EQ(Rpcmarshal::typ_to_text(state_def.desc), "| Not_running (unit) (**  *) | Has_quorum (unit) (**  *)");
}

// 50000 items, each equal to its index, so any reordering or dropped item breaks the final
// equality.
TEST(TypesMarshal, LongListsNeitherRecurseNorReorder) {
  std::vector<long> xs(50000);
  for (size_t i = 0; i < xs.size(); ++i) xs[i] = static_cast<long>(i);
  auto t = list(int_typ());
  auto back = t.unmarshal(t.marshal(xs));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), xs);
}

}  // namespace
} // namespace types_test
