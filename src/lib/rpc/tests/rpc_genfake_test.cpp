// Example values: the fixed sets, their order, the combination rules and the wire rules the
// generated values follow (every typed value is read back through its own codec).
#include <gtest/gtest.h>

#include <cfloat>
#include <set>

#include "print.hpp"
#include "rpc/rpc_genfake.hpp"

namespace {

using namespace Rpc::Types;
using Rpc_genfake::gen_nice;
using Rpc_genfake::genall;
using Rpc_genfake::gentest;
using V = Rpc::Value;

// One of the four fixed string examples. The byte size check in FixedSetsOfTheBasicKinds pins its
// length at 146 bytes, so a change to the library's set shows up in that test.
const std::string runic = "ᛉᚳᛒᚦᚩᛤᚬᛎ ᛪᚧᛠᚻᚤᚫᛗᛕ ᚨᚾᚫᛦᛖᚧᛨᚯ ᚼᛪᚧᛩᛪᛒᚦᚼ ᚥᛧᚱᛅᛕᚲᛥᚯ ᛩᛇᛧᚷᚭᛪᛩ";
// The length argument keeps the leading NUL byte. Built from the literal alone, the string would
// stop at that byte and be empty.
const std::string nul_foo("\0foo", 4);

// A record with three fields whose example sets have 5, 4 and 3 members (int32, string, option of
// bool). It is used to check how records draw from their field sets.
struct rec {
  int32_t a = 0;
  std::string b;
  std::optional<bool> c;
  bool operator==(const rec&) const = default;
};
// The function-local static builds the description once and returns the same reference on every
// call.
const Def<rec>& rec_def() {
  static const Def<rec> d = record<rec>("rec", {}, field_of(&rec::a, "a", int32_typ()), field_of(&rec::b, "b", string_typ()),
                                        field_of(&rec::c, "c", option(bool_typ())));
  return d;
}

struct two_bools {
  bool a = false;
  bool b = false;
  bool operator==(const two_bools&) const = default;
};

struct address {
  std::string ip;
  bool operator==(const address&) const = default;
};
// A variant with the single tag IPv4 carrying the string ip. The first lambda reads the payload
// out of a value and the second rebuilds a value from it.
const Def<address>& address_def() {
  static const Def<address> d = variant_of<address>(
      "address", {},
      tag_of<address>("IPv4", string_typ(), [](const address& a) { return std::optional<std::string>(a.ip); },
                      [](std::string s) { return address{std::move(s)}; }));
  return d;
}

TEST(Genfake, FixedSetsOfTheBasicKinds) {
  EXPECT_EQ(gentest(int_typ()), (std::vector<long>{0, 1, 4611686018427387903L, -1, 1000000}));
  EXPECT_EQ(gentest(int32_typ()), (std::vector<int32_t>{0, 1, 2147483647, -1, 999999}));
  EXPECT_EQ(gentest(int64_typ()), (std::vector<int64_t>{0, 1, INT64_MAX, -1, 999999999999}));
  EXPECT_EQ(gentest(bool_typ()), (std::vector<bool>{true, false}));
  EXPECT_EQ(gentest(float_typ()), (std::vector<double>{0.0, DBL_MAX, 2.2250738585072014e-308, -1.0}));
  EXPECT_EQ(gentest(string_typ()), (std::vector<std::string>{"Test string", "", runic, nul_foo}));
  EXPECT_EQ(runic.size(), 146u);
  EXPECT_EQ(gentest(char_typ()), (std::vector<char>{'\0', 'a', 'z', '\xff'}));
  EXPECT_EQ(gentest(datetime_typ()), (std::vector<Rpc::DateTimeText>{{"19700101T00:00:00Z"}}));
  EXPECT_EQ(gentest(unit_typ()).size(), 1u);
}

TEST(Genfake, GentestOfComposites) {
  EXPECT_EQ(gentest(option(bool_typ())), (std::vector<std::optional<bool>>{std::nullopt, true, false}));
  // Keys in order paired with the values in order, cycling; the last key first.
  using D = std::vector<std::pair<std::string, bool>>;
  // Keys in order are "Test string", "", runic, nul_foo and the values cycle true, false. That
  // pairs "Test string" with true, "" with false, runic with true and nul_foo with false, and the
  // dictionary then lists the last key first.
  EXPECT_EQ(gentest(dict(bool_typ())), (std::vector<D>{{{nul_foo, false}, {runic, true}, {"", false}, {"Test string", true}}}));
  using P = std::pair<bool, bool>;
  // The first component varies slowest: true with each bool, then false with each bool.
  EXPECT_EQ(gentest(pair(bool_typ(), bool_typ())), (std::vector<P>{{true, true}, {true, false}, {false, true}, {false, false}}));
  EXPECT_EQ(gentest(list(bool_typ())), (std::vector<std::vector<bool>>{{true, false}, {}}));
  EXPECT_EQ(gentest(array(bool_typ())), (std::vector<std::vector<bool>>{{true, false}, {}}));
  // Nested pairs flatten on the wire and read back.
  auto nested = gentest(pair(int_typ(), pair(string_typ(), bool_typ())));
  // Every combination appears: 5 ints × 4 strings × 2 bools = 40 pairs. The innermost component
  // varies fastest, so the second entry is 0 with ("Test string", false).
  ASSERT_EQ(nested.size(), 5u * 4 * 2);
  EXPECT_EQ(nested[1], (std::pair<long, std::pair<std::string, bool>>{0, {"Test string", false}}));
  // On the wire the nested pair becomes one flat three-element Enum, not an Enum inside an Enum.
  EXPECT_EQ(Rpc_genfake::gentest_rpc(pair(int_typ(), pair(string_typ(), bool_typ())).desc)[0],
            V::Enum({V::Int(0), V::String("Test string"), V::Bool(true)}));
  // A list of (string, u) pairs travels as a Dict, also when u is itself a pair.
  auto by_name = gentest(list(pair(string_typ(), pair(bool_typ(), int32_typ()))));
  // Two lists come out. The first holds all 4 × 2 × 5 = 40 pairs, with the string key varying
  // slowest.
  ASSERT_EQ(by_name.size(), 2u);
  EXPECT_EQ(by_name[0].size(), 4u * 2 * 5);
  EXPECT_EQ(by_name[0][0], (std::pair<std::string, std::pair<bool, int32_t>>{"Test string", {true, 0}}));
  // Cases in tag order.
  EXPECT_EQ(gentest(address_def()).size(), 1u);
}

TEST(Genfake, GentestRecordsAreDrawnFromTheFieldSets) {
  // Ten records come out, and each field value must belong to that field's own fixed set.
  auto recs = gentest(rec_def());
  ASSERT_EQ(recs.size(), 10u);
  const std::set<int32_t> as{0, 1, 2147483647, -1, 999999};
  const std::set<std::string> bs{"Test string", "", runic, nul_foo};
  for (const auto& r : recs) {
    EXPECT_TRUE(as.count(r.a));
    EXPECT_TRUE(bs.count(r.b));
  }
  // Fields are drawn from the last declared to the first; the records are listed last built first.
  std::vector<size_t> asked;
  int n = 0;
  // This replaces the library's choice of index: it receives the size of the set being drawn from
  // and returns the index to take.
  auto counting = [&](size_t size) {
    asked.push_back(size);
    return static_cast<size_t>(n++ / 3 % 2);  // records alternate between index 0 and index 1
  };
  recs = gentest(rec_def(), counting);
  // Ten records of three fields make 30 draws. The first three sizes, 3, 4 and 5, show that c is
  // drawn before b and b before a.
  ASSERT_EQ(asked.size(), 30u);
  EXPECT_EQ((std::vector<size_t>(asked.begin(), asked.begin() + 3)), (std::vector<size_t>{3, 4, 5}));
  // Draws 27 to 29 give 27 / 3 % 2 = 1, so every field takes its second example: a = 1, b = "", c
  // = true.
  EXPECT_EQ(recs[0], (rec{1, "", true}));   // the tenth record built
  // The first record built used draws 0 to 2, index 0 everywhere: a = 0, b = "Test string", c
  // absent.
  EXPECT_EQ(recs[9], (rec{0, "Test string", std::nullopt}));
}

TEST(Genfake, GenallDepths) {
  using L = std::vector<std::vector<bool>>;
  // Depth 1 keeps the full element list plus the empty list. Depth 0 keeps only the first element
  // in the list. Depth -1 also drops the empty list, leaving a single value.
  EXPECT_EQ(genall(1, "s", list(bool_typ())), (L{{true, false}, {}}));
  EXPECT_EQ(genall(0, "s", list(bool_typ())), (L{{true}, {}}));
  EXPECT_EQ(genall(-1, "s", list(bool_typ())), (L{{true}}));
  EXPECT_EQ(genall(1, "s", option(string_typ())), (std::vector<std::optional<std::string>>{"s", std::nullopt}));
  // Keys vary slowest; one single-pair dictionary each.
  EXPECT_EQ(Rpc_genfake::genall_rpc(2, "k", mk_dict(basic::String, mk_basic(basic::Bool))),
            (std::vector<V>{V::Dict({{"k", V::Bool(true)}}), V::Dict({{"k", V::Bool(false)}})}));
  EXPECT_EQ(genall(3, "x", address_def()), (std::vector<address>{{"x"}}));
  // thin at a negative depth keeps only the first element, so an empty vector throws. At depth 0
  // it keeps everything.
  EXPECT_THROW(Rpc_genfake::thin(-1, std::vector<int>{}), Rpc::Failure);
  EXPECT_EQ(Rpc_genfake::thin(-1, std::vector<int>{1, 2}), std::vector<int>{1});
  EXPECT_EQ(Rpc_genfake::thin(0, std::vector<int>{1, 2}), (std::vector<int>{1, 2}));
}

TEST(Genfake, GenallRecordOrderAndFieldNames) {
  static const Def<two_bools> tb =
      record<two_bools>("two_bools", {}, field_of(&two_bools::a, "a", bool_typ()), field_of(&two_bools::b, "b", bool_typ()));
  // The last field varies slowest, each field from its last example to its first.
  EXPECT_EQ(genall(1, "s", tb), (std::vector<two_bools>{{false, false}, {true, false}, {false, true}, {true, true}}));
  // At depth 0 each field keeps only its first example, so a single record remains.
  EXPECT_EQ(genall(0, "s", tb), (std::vector<two_bools>{{true, true}}));

  struct named_rec {
    std::string cluster_name;
    std::optional<std::string> name;
  };
  static const Def<named_rec> nr = record<named_rec>("named_rec", {}, field_of(&named_rec::cluster_name, "cluster_name", string_typ()),
                                                     field_of(&named_rec::name, "name", option(string_typ())));
  // String fields take the field's own name instead of the seed text. The option field alone gives
  // the two records: absent first, then its name.
  auto recs = genall(5, "ignored", nr);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].cluster_name, "cluster_name");
  EXPECT_EQ(recs[0].name, std::nullopt);  // the option's examples from the last (absent) to the first
  EXPECT_EQ(recs[1].name, "name");
}

TEST(Genfake, GenNice) {
  // String elements are the seed with a 1-based position suffix, while ints stay 0.
  EXPECT_EQ(gen_nice(list(string_typ()), "x"), (std::vector<std::string>{"x_1", "x_2"}));
  EXPECT_EQ(gen_nice(array(int_typ()), "x"), (std::vector<long>{0, 0}));
  EXPECT_EQ(gen_nice(option(string_typ()), "x"), std::optional<std::string>("optional_x"));
  // A variant's nice value carries its tag name as the string payload.
  EXPECT_EQ(gen_nice(address_def(), "a"), address{"IPv4"});
  using D = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(gen_nice(dict(string_typ()), "x"), (D{{"field_1", "value_1"}, {"field_2", "value_2"}}));
  EXPECT_EQ(gen_nice(list(pair(string_typ(), string_typ())), "x"), (D{{"field_1", "value_1"}, {"field_2", "value_2"}}));
  // String positions of a tuple carry their 1-based position, so the third is "t_3" while the int
  // in position 2 stays 0.
  EXPECT_EQ(gen_nice(tuple3(string_typ(), int_typ(), string_typ()), "t"), std::make_tuple(std::string("t_1"), 0L, std::string("t_3")));
  // A record's string field takes the field name "b", the int is 0 and the option holds true.
  EXPECT_EQ(gen_nice(rec_def(), "r"), (rec{0, "b", true}));
  // With int keys the dictionary is not sent as a wire Dict but as an Enum of two-element Enums.
  EXPECT_EQ(Rpc_genfake::gen_nice_rpc(mk_dict(basic::Int, mk_basic(basic::String)), "x"),
            V::Enum({V::Enum({V::Int(0), V::String("x_1")}), V::Enum({V::Int(0), V::String("x_2")})}));
}

TEST(Genfake, Failures) {
  // A variant with no tags has no example values to offer.
  const typ no_tags = mk_variant(variant{"empty", {}, std::nullopt, std::nullopt});
  // gentest alone returns an empty set for it. A dictionary or record around it, a nice value, and
  // genall of a list at depth -1 all throw Rpc::Failure.
  EXPECT_TRUE(Rpc_genfake::gentest_rpc(no_tags).empty());
  EXPECT_THROW(Rpc_genfake::gen_nice_rpc(no_tags, "x"), Rpc::Failure);
  EXPECT_THROW(Rpc_genfake::gentest_rpc(mk_dict(basic::String, no_tags)), Rpc::Failure);
  EXPECT_THROW(Rpc_genfake::gentest_rpc(mk_struct(structure{"s", {field{"f", {}, std::nullopt, no_tags, std::nullopt}}, std::nullopt})),
               Rpc::Failure);
  EXPECT_THROW(Rpc_genfake::genall_rpc(-1, "s", mk_list(no_tags)), Rpc::Failure);
  // An abstract type built with a null pointer cannot produce a nice value.
  const typ no_data = mk_abstract(abstract{"nothing", {}, nullptr});
  EXPECT_THROW(Rpc_genfake::gen_nice_rpc(no_data, "x"), Rpc::Failure);
  // A value its own codec refuses: integer-keyed dictionaries never read back.
  try {
    // gentest reads each value back through its own codec, so a type whose wire form that codec
    // refuses fails during generation with the codec's message.
    gentest(dict(int_typ(), bool_typ()));
    FAIL();
  } catch (const Rpc::Failure& e) {
    EXPECT_STREQ(e.what(), "Failed to construct the record: Unhandled");
  }
}

}  // namespace
