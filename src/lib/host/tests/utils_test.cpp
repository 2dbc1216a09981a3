// Utils: find_gap and the redaction filter as tables.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/utils.hpp"
#include "rpc/jsonrpc.hpp"
#include "service/debug.hpp"

namespace {

using V = Rpc::Value;

// find_gap starts from 0 and walks the ids in the given order. It returns one past the last id
// before the first step of more than one, or the last id plus one. For {1, 3} it steps 0→1, then
// 1→3, and gives 2; for the unsorted {5, 1} it stops at once and gives 1. Steps and results wrap
// modulo 2^32.
TEST(FindGap, Table) {
    struct Case {
        std::vector<int32_t> ids;
        int32_t gap;
    };
    // Worked traces: {1, 1, 2} has steps 1, 0, 1 and gives 3. {2147483647} steps 2147483647 from 0
    // and gives 1. {-1} has the wrapped step -1, which is no gap, and gives -1 + 1 = 0. The lowest
    // int32 also steps by a negative amount and gives itself plus one.
    const Case cases[] = {
        {{}, 1},
        {{1, 2, 3}, 4},
        {{1, 3}, 2},
        {{2, 3}, 1},
        {{1, 1, 2}, 3},
        {{1, 2, 4, 5}, 3},
        {{3}, 1},
        {{5, 1}, 1},
        {{0}, 1},
        {{1, 2147483647}, 2},
        {{2147483647}, 1},
        {{1, 2, 3, 2147483647 - 1, 2147483647}, 4},
        // 32-bit wrap-around: a negative difference is no gap.
        {{-1}, 0},
        {{-2147483647 - 1}, -2147483647},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (auto id : c.ids)
            shown += std::to_string(id) + " ";
        // The streamed ids tell which row failed, since the rows have no names.
        EXPECT_EQ(Utils::find_gap(c.ids), c.gap) << "[" << shown << "]";
    }
}

// all_equal_to holds on an empty list, as nothing differs. The pairs are expected in the
// std::map's key order, which is the order it iterates in.
TEST(ListHelpers, AllEqualToAndListOfHashtbl) {
    EXPECT_TRUE(Utils::all_equal_to(3, std::vector<int>{}));
    EXPECT_TRUE(Utils::all_equal_to(3, std::vector<int>{3, 3}));
    EXPECT_FALSE(Utils::all_equal_to(3, std::vector<int>{3, 4}));
    std::map<std::string, int> m{{"a", 1}, {"b", 2}};
    auto pairs = Utils::list_of_hashtbl(m);
    EXPECT_EQ(pairs, (std::vector<std::pair<std::string, int>>{{"a", 1}, {"b", 2}}));
}

// The JSON text, quotes included, that the filter writes in place of every hidden value. Its
// length is also what a bounded walk charges for one, besides any comma.
const std::string filtered = "\"(Value filtered)\"";

// Utils::filter on a bare value or an answer has no byte bound, only the count of values, and
// walks the outer value as top-level. A top-level string is always hidden. So is any other string,
// and the value of any key, whose text holds "token" or "key", except under the two timing keys.
TEST(Filter, ValuesAndResponses) {
    struct Case {
        const char* name;
        V value;
        std::string expected;
    };
    auto dict = [](Rpc::Pairs p) { return V::Dict(std::move(p)); };
    // A value far larger than any real one: the text is cut short, secrets still out.
    const std::size_t items = Utils::filter_value_limit + 10;
    // The dictionary and the list each take one value from the count, so with limit L only L - 2
    // zeros are put. The list then ends with "...", and the rest of the dictionary, the token
    // among it, becomes one "...":"..." member.
    std::string cut_zeros;
    for (std::size_t i = 0; i + 2 < Utils::filter_value_limit; ++i)
        cut_zeros += "0,";
    // Ten items past the limit make the count run out inside the list, before the "token" member
    // is reached.
    const V huge =
        dict({{"dbg", V::Enum(Rpc::List(items, V::Int(0)))}, {"token", V::String("s3cret")}});
    const std::string huge_text = R"({"dbg":[)" + cut_zeros + R"("..."],"...":"..."})";
    // Markers are matched as substrings: "monkey" and "my-key-ring" hold "key", while "token_hint"
    // and "tokenish" hold "token". A hidden member keeps its key, but its whole value, of any
    // kind, becomes one filtered string. Null, booleans, floats and date-times stay.
    const Case cases[] = {
        {"a value beyond the limit of copied values", huge, huge_text},
        {"empty containers", dict({{"a", V::Enum({})}, {"b", V::Dict({})}}), R"({"a":[],"b":{}})"},
        {"texts and keys that need escapes", dict({{"q\"\n", V::String("tab\there")}}),
         R"({"q\"\n":"tab\there"})"},
        {"top-level string", V::String("hello"), filtered},
        {"top-level integer", V::Int(5), "5"},
        {"secret keys, timing keys and plain keys",
         dict({{"token", V::Int(42)},
               {"authkey", V::String("c2VjcmV0")},
               {"cluster_token_timeout_ms", V::Int(20000)},
               {"cluster_token_coefficient_ms", V::Int(650)},
               {"cluster_name", V::String("alpha")}}),
         R"({"token":)" + filtered + R"(,"authkey":)" + filtered +
             R"(,"cluster_token_timeout_ms":20000,"cluster_token_coefficient_ms":650,"cluster_name":"alpha"})"},
        {"a value that is itself sensitive", dict({{"cluster_name", V::String("my-key-ring")}}),
         R"({"cluster_name":)" + filtered + "}"},
        {"a sensitive key holding a list of dictionaries",
         dict({{"keys", V::Enum({dict({{"a", V::Int(1)}})})}, {"n", V::Null()}}),
         R"({"keys":)" + filtered + R"(,"n":null})"},
        {"nested: list under a plain key, dictionaries inside",
         dict({{"members",
                V::Enum({dict({{"addr", V::Enum({V::String("IPv4"), V::String("10.0.0.1")})},
                               {"token_hint", V::String("x")}}),
                         V::String("tokenish"), V::Bool(true), V::Float(1.5)})}}),
         R"({"members":[{"addr":["IPv4","10.0.0.1"],"token_hint":)" + filtered + "}," + filtered +
             ",true,1.5]}"},
        {"a key naming \"key\" whatever the kind", dict({{"monkey", V::Dict({{"x", V::Int(1)}})}}),
         R"({"monkey":)" + filtered + "}"},
        {"timing key's value is walked, not exempted wholesale",
         dict({{"cluster_token_timeout_ms", V::String("token")}}),
         R"({"cluster_token_timeout_ms":)" + filtered + "}"},
        {"date-time stays", dict({{"when", V::DateTime("20260101T00:00:00Z")}}),
         R"({"when":"20260101T00:00:00Z"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Utils::filter(c.value), c.expected) << c.name;

    // An answer is written as result, error and the id 0. Its contents are walked as top-level, so
    // a plain string result is hidden whatever its text.
    EXPECT_EQ(Utils::filter(Rpc::success(V::String("the-token"))),
              R"({"result":)" + filtered + R"(,"error":null,"id":0})");
    // Only the outer list is top-level here: "InternalError" stays, and only the message holding
    // "key" is hidden.
    EXPECT_EQ(Utils::filter(
                  Rpc::failure(V::Enum({V::String("InternalError"), V::String("no key here")}))),
              R"({"result":null,"error":["InternalError",)" + filtered + R"(],"id":0})");
    // "config_version" holds neither marker, so the member is kept.
    EXPECT_EQ(Utils::filter(Rpc::success(V::Dict({{"config_version", V::Int(3)}}))),
              R"({"result":{"config_version":3},"error":null,"id":0})");
    // The count of values holds inside an answer too, giving the same cut text as for the bare
    // value.
    EXPECT_EQ(Utils::filter(Rpc::success(huge)),
              R"({"result":)" + huge_text + R"(,"error":null,"id":0})");
    EXPECT_EQ(Utils::filter(Rpc::failure(huge)),
              R"({"result":null,"error":)" + huge_text + R"(,"id":0})");
}

// With no bounds a call keeps its method name. Each parameter is walked as top-level, so plain
// string parameters are hidden, while a dictionary of named arguments is filtered member by
// member.
TEST(Filter, CallsWithDictionaryAndPlainStringParameters) {
    struct Case {
        const char* name;
        Rpc::call call;
        std::string params; // the expected "params" member
    };
    // A peer's call far larger than any real one: the log text is cut short, secrets still out.
    const std::size_t items = Utils::filter_value_limit + 10;
    std::string cut_zeros;
    for (std::size_t i = 0; i + 2 < Utils::filter_value_limit; ++i)
        cut_zeros += "0,";
    const Case cases[] = {
        {"a call beyond the limit of copied values",
         Rpc::make_call("ping", {V::Dict({{"dbg", V::Enum(Rpc::List(items, V::Int(0)))},
                                          {"token", V::String("s3cret")}})}),
         R"([{"dbg":[)" + cut_zeros + R"("..."],"...":"..."}])"},
        {"named arguments in one dictionary",
         Rpc::make_call("join", {V::Dict({{"dbg", V::String("d")},
                                          {"token", V::String("s3cret")},
                                          {"new_member",
                                           V::Enum({V::String("IPv4"), V::String("10.0.0.2")})}})}),
         R"([{"dbg":"d","token":)" + filtered + R"(,"new_member":["IPv4","10.0.0.2"]}])"},
        {"plain-string parameters", Rpc::make_call("m", {V::String("s3cret"), V::Int(1)}),
         "[" + filtered + ",1]"},
        {"no parameters", Rpc::make_call("ping", {}), "[]"},
    };
    for (const auto& c : cases) {
        // The text is parsed back, so only the method and the re-written "params" member are
        // compared, not the id the call text carries.
        V parsed = Jsonrpc::of_string(Utils::filter(c.call));
        EXPECT_EQ(Jsonrpc::get("method", parsed), V::String(c.call.name)) << c.name;
        EXPECT_EQ(Jsonrpc::to_string(Jsonrpc::get("params", parsed)), c.params) << c.name;
    }
}

// With Log_bounds{20, 400}, strings, keys, method names and date-times longer than 20 bytes are
// cut to a 20-byte prefix plus "... (<size> bytes)". The whole text must fit 400 bytes once
// escaped for the system log.
TEST(Filter, BoundedForAPeersRequestAndItsAnswer) {
    const Utils::Log_bounds b{20, 400};
    const std::string long_text = std::string(25, 'x');
    // 25 bytes exceed the 20-byte limit, so 20 'x' are shown with the full size, 25.
    const std::string shown = std::string(20, 'x') + "... (25 bytes)";
    Rpc::List many;
    for (int i = 0; i < 200; ++i)
        many.push_back(V::String("item"));
    struct Case {
        const char* name;
        Rpc::call call;
        std::string params; // the expected "params" member
        std::string method;
    };
    // The key long_text + "token" is 30 bytes long and is shown cut to 20 'x'. Its value is still
    // hidden, because sensitivity is judged on the whole key, whose "token" lies past the cut.
    const Case cases[] = {
        {"short strings stay whole",
         Rpc::make_call("ping", {V::Dict({{"dbg", V::String("d")}, {"token", V::String("t")}})}),
         R"([{"dbg":"d","token":)" + filtered + "}]", "ping"},
        {"a long string shows its prefix and its size",
         Rpc::make_call("ping", {V::Dict({{"dbg", V::String(long_text)}})}),
         R"([{"dbg":")" + shown + R"("}])", "ping"},
        {"a long key too, and a sensitive one is still filtered",
         Rpc::make_call("ping",
                        {V::Dict({{long_text, V::Int(1)}, {long_text + "token", V::Int(2)}})}),
         R"([{")" + shown + R"(":1,")" + std::string(20, 'x') + R"x(... (30 bytes)":)x" + filtered +
             "}]",
         "ping"},
        {"a long method name", Rpc::make_call(long_text, {}), "[]", shown},
        {"a long date-time", Rpc::make_call("m", {V::Enum({V::DateTime(long_text)})}),
         R"([[")" + shown + R"("]])", "m"},
        {"past the byte budget a list ends with \"...\"", Rpc::make_call("m", {V::Enum(many)}), "",
         "m"},
    };
    for (const auto& c : cases) {
        const std::string text = Utils::filter(c.call, b);
        V parsed = Jsonrpc::of_string(text);
        EXPECT_EQ(Jsonrpc::get("method", parsed), V::String(c.method)) << c.name;
        // The long-list case gives no expected params; its cut is checked below.
        if (!c.params.empty())
            EXPECT_EQ(Jsonrpc::to_string(Jsonrpc::get("params", parsed)), c.params) << c.name;
    }
    // The budget: about 400 bytes of text for 200 items of 7 bytes each.
    const std::string cut = Utils::filter(Rpc::make_call("m", {V::Enum(many)}), b);
    // Of the 400 bytes, the call frame takes 55 and the name "m" 3, leaving 342 for the
    // parameters. After the list's 8 set-aside bytes, each further "item" costs 7 with its comma,
    // so fewer than 50 of the 200 items fit. The 600 bound on the unescaped size leaves slack.
    EXPECT_LE(cut.size(), 600u);
    // The cut list ends with its "..." marker, then its own bracket and the one closing the
    // parameters.
    EXPECT_NE(cut.find(R"("item","..."]])"), std::string::npos) << cut;
    // An answer: the same rules under its own bounds.
    EXPECT_EQ(
        Utils::filter(Rpc::failure(V::Enum({V::String("InternalError"), V::String(long_text)})), b),
        R"({"result":null,"error":["InternalError",")" + shown + R"("],"id":0})");
    // The default bounds leave a real call as the unbounded filter writes it.
    const Rpc::call real = Rpc::make_call(
        "config",
        {V::Dict({{"dbg", V::String("d")},
                  {"token", V::String("s3cret")},
                  {"members", V::Enum(Rpc::List(
                                  40, V::Dict({{"id", V::Int(7)},
                                               {"addr", V::Enum({V::String("IPv4"),
                                                                 V::String("10.0.0.7")})}})))}})});
    V bounded = Jsonrpc::of_string(Utils::filter(real, Utils::request_bounds));
    V whole = Jsonrpc::of_string(Utils::filter(real));
    // Comparing the parsed parameters shows that this call fits request_bounds with nothing cut or
    // marked.
    EXPECT_EQ(Jsonrpc::get("params", bounded), Jsonrpc::get("params", whole));
}

// What a text costs the system-log copy of a line: the escape the system logger is handed.
std::size_t utils_test_written(const std::string& text) {
    // The byte budget charges each string byte as it costs after the system-log escape: a quote 3,
    // a control byte up to 7, a byte from 128 up 4. So the escaped size is the measure the bound
    // is kept to.
    return Debug::escape_for_syslog(text).size();
}

// Whatever the shape of a peer's call or of an answer, its text takes at most the budget once
// written: every bracket, comma, colon, quote and cut marker counts, and so does the call's frame.
TEST(Filter, TheWholeTextStaysWithinItsBudgetForEveryShape) {
    // n copies of one value as a list.
    auto many = [](int n, const V& v) {
        return V::Enum(Rpc::List(static_cast<std::size_t>(n), v));
    };
    // n members under the same key; the repeated keys are kept as separate members.
    auto dict_of = [](int n, const std::string& key, const V& v) {
        Rpc::Pairs p;
        for (int i = 0; i < n; ++i)
            p.emplace_back(key, v);
        return V::Dict(std::move(p));
    };
    // Each open dictionary sets aside 14 bytes for its brackets and cut marker, so with 400 bytes
    // fewer than 30 of the 600 levels can open. Every level opened must still be closed.
    V deep = V::Int(0);
    for (int i = 0; i < 600; ++i)
        deep = V::Dict({{"a", std::move(deep)}});
    // Each control byte costs 7 once escaped, so the 300-byte string would cost 2102 bytes whole
    // and must be cut or left out.
    V deep_list = V::String(std::string(300, '\x01'));
    for (int i = 0; i < 600; ++i)
        deep_list = V::Enum({std::move(deep_list)});
    Rpc::List strings_of_every_length;
    // Lengths 0 to 59 repeat, so strings meet the edge of the remaining room at many offsets, cut
    // and uncut.
    for (int i = 0; i < 400; ++i)
        strings_of_every_length.push_back(
            V::String(std::string(static_cast<std::size_t>(i % 60), '\x01')));
    Rpc::Pairs keys_of_every_length;
    // Each quote in these keys costs 3 escaped bytes.
    for (int i = 0; i < 400; ++i)
        keys_of_every_length.emplace_back(std::string(static_cast<std::size_t>(i % 60), '"'),
                                          V::Int(i));
    const std::vector<std::pair<const char*, V>> shapes = {
        {"a dict of 5000 \"a\":0", dict_of(5000, "a", V::Int(0))},
        {"a dict of 5000 \"\":null", dict_of(5000, "", V::Null())},
        {"a dict of 5000 sensitive members", dict_of(5000, "key", V::Int(0))},
        {"a dict of 5000 empty dicts", dict_of(5000, "a", V::Dict({}))},
        {"a list of 5000 zeros", many(5000, V::Int(0))},
        {"a list of 5000 empty lists", many(5000, V::Enum({}))},
        {"a list of 5000 empty dicts", many(5000, V::Dict({}))},
        {"a list of 5000 empty strings", many(5000, V::String(""))},
        {"a list of 5000 quotes", many(5000, V::String("\""))},
        {"a list of 5000 sensitive strings", many(5000, V::String("token"))},
        {"a list of 5000 long floats", many(5000, V::Float(-1.2345678901234567e-308))},
        {"a list of 5000 date-times", many(5000, V::DateTime("20260101T00:00:00Z"))},
        {"a list of 5000 strings of control bytes", many(5000, V::String(std::string(70, '\x01')))},
        {"a list of strings of every length", V::Enum(strings_of_every_length)},
        {"a dict of keys of every length", V::Dict(keys_of_every_length)},
        {"a list of 5000 bytes past ASCII", many(5000, V::String("\xC3\xA9\xC3\xA9"))},
        {"dicts 600 deep", deep},
        {"lists 600 deep", deep_list},
    };
    // In {200, 300} the string limit exceeds what the line may hold, so cuts must follow the byte
    // budget rather than the string limit.
    const Utils::Log_bounds bounds[] = {
        Utils::request_bounds, Utils::response_bounds, {20, 400}, {200, 300}};
    for (const auto& b : bounds) {
        const std::string at = " within {" + std::to_string(b.string_bytes) + ", " +
                               std::to_string(b.total_bytes) + "}";
        for (const auto& [name, v] : shapes) {
            // Six texts per shape: one parameter, a 5000-byte name of control bytes with two
            // parameters, 30 copies, 3000 small parameters, a success and a failure.
            const std::string calls[] = {
                Utils::filter(Rpc::make_call("m", {v}), b),
                Utils::filter(Rpc::make_call(std::string(5000, '\x01'), {v, v}), b),
                Utils::filter(Rpc::make_call("m", Rpc::List(30, v)), b),
                Utils::filter(Rpc::make_call("m", Rpc::List(3000, V::Int(0))), b),
                Utils::filter(Rpc::success(v), b),
                Utils::filter(Rpc::failure(V::Enum({V::String("InternalError"), v})), b),
            };
            for (const auto& text : calls) {
                // The message shows the text's first 200 and last 120 bytes, enough to see where
                // the cut fell.
                EXPECT_LE(utils_test_written(text), b.total_bytes)
                    << name << at << ": " << text.substr(0, 200) << " ... "
                    << text.substr(text.size() - std::min<std::size_t>(text.size(), 120));
                // Each cut closes the containers it left open, so every text still parses.
                EXPECT_NO_THROW(Jsonrpc::of_string(text)) << name << at;
            }
        }
    }
}

// A missing configuration stays missing. A present one has only authkey replaced, as restoring it
// makes the result equal to the original.
TEST(Filter, ClusterConfig) {
    EXPECT_FALSE(Utils::filter_cluster_config(std::nullopt));
    Cluster_interface::cluster_config c{"alpha", {}, "c2VjcmV0", 4, 20000, 650};
    auto f = Utils::filter_cluster_config(c);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->authkey, "(Value filtered)");
    f->authkey = c.authkey;
    EXPECT_EQ(*f, c);
}

} // namespace
