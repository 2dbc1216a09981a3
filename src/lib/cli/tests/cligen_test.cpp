// Sub-commands from declarations: the conversion of one argument per parameter type (values and
// error texts), the sub-commands of the two APIs, and calls that a server made from the same
// declaration decodes.
#include <gtest/gtest.h>

#include "cli/cligen.hpp"
#include "interfaces/local_api.hpp"
#include "interfaces/test_api.hpp"
#include "rpc/jsonrpc.hpp"

namespace {

namespace T = Rpc::Types;
using Cligen::Bad_argument;

std::string json(const Rpc::Value& v) { return Jsonrpc::to_string(v); }

// The converted value as JSON (with its kind where JSON hides it), or "error: <text>".
std::string convert(const T::typ& t, const std::string& text) {
    try {
        const Rpc::Value v = Cligen::convert(t, "arg", text);
        if (v.is(Rpc::Value::Kind::DateTime))
            return "D" + json(v);
        if (v.is(Rpc::Value::Kind::Float))
            return "F" + json(v);
        return json(v);
    } catch (const Bad_argument& e) {
        return std::string("error: ") + e.what();
    }
}

// Each case converts one text by one type with docv "arg", so every expected error begins
// "argument arg: invalid value '<text>'".
TEST(Cligen, ConversionTable) {
    const auto& cd = Cluster_interface::defs();
    const auto& td = Test_interface::test_api().defs;
    // The abstract type's reader accepts only even Int values. Its refusal text must appear after
    // "Type error: " in the Bad_argument, which shows that abstract arguments go through the
    // type's own reader.
    const auto abstract_even = T::abstract_of<long>(
        "even", {2}, [](long n) { return Rpc::Value::Int(n); },
        [](const Rpc::Value& v) -> Rpc::Result<long> {
            if (v.is(Rpc::Value::Kind::Int) && v.as_int() % 2 == 0)
                return v.as_int();
            return Rpc::error_msg("not an even integer");
        });
    struct Case {
        T::typ type;
        std::string text;
        std::string want;
    };
    const std::vector<Case> cases{
        {T::int_typ().desc, "-12", "-12"},
        {T::int32_typ().desc, "5000000000", "5000000000"}, // sent as a 64-bit integer
        {T::int64_typ().desc, "12x",
         "error: argument arg: invalid value '12x': expected an integer"},
        {T::int64_typ().desc, "99999999999999999999",
         "error: argument arg: invalid value '99999999999999999999': expected an integer in the "
         "signed 64-bit range"},
        {T::int_typ().desc, "", "error: argument arg: invalid value '': expected an integer"},
        {T::bool_typ().desc, "true", "true"},
        {T::bool_typ().desc, "yes",
         "error: argument arg: invalid value 'yes': expected either 'true' or 'false'"},
        {T::float_typ().desc, "2.5", "F2.5"},
        {T::float_typ().desc, "2,5",
         "error: argument arg: invalid value '2,5': expected a floating-point number"},
        {T::string_typ().desc, "any \"text\"", R"("any \"text\"")"},
        {T::char_typ().desc, "abc", "97"},
        {T::char_typ().desc, "",
         "error: argument arg: invalid value '': expected a character, got the empty text"},
        {T::datetime_typ().desc, "20261213T18:00:00Z", R"(D"20261213T18:00:00Z")"},
        {T::array(T::int_typ()).desc, "[1,2]", "[1,2]"},
        {T::list(T::int_typ()).desc, "{}",
         "error: argument arg: invalid value '{}': Type error: expected a JSON array, got an "
         "object"},
        {T::list(T::pair(T::string_typ(), T::int_typ())).desc, R"({"a":1})", R"({"a":1})"},
        {cd.addresslist.desc, "[1,", "error: argument arg: invalid value '[1,': not JSON: "},
        {T::dict(T::int_typ()).desc, R"({"a":1})", R"({"a":1})"},
        {cd.init_config.desc, R"({"local_ip":["IPv4","10.0.0.1"]})",
         R"({"local_ip":["IPv4","10.0.0.1"]})"},
        {cd.init_config.desc, "[]",
         "error: argument arg: invalid value '[]': Type error: expected a JSON object, got an "
         "array"},
        {cd.address.desc, R"(["IPv4","10.0.0.1"])", R"(["IPv4","10.0.0.1"])"},
        {td.run.desc, R"("DestroyAll")", R"("DestroyAll")"},
        {td.run.desc, "{}",
         "error: argument arg: invalid value '{}': Type error: expected a JSON string or array, "
         "got an object"},
        // Pairs, triples and quadruples: one JSON array of the right length.
        {td.node_operation.desc, R"([1,"Poweroff"])", R"([1,"Poweroff"])"},
        {td.node_operation.desc, R"([1,"Poweroff",2])",
         "error: argument arg: invalid value '[1,\"Poweroff\",2]': Type error: expected a JSON "
         "array of 2 items, got 3 items"},
        {td.node_operation.desc, R"({"a":1})",
         "error: argument arg: invalid value '{\"a\":1}': Type error: expected a JSON array of 2 "
         "items, got an object"},
        {T::pair(T::int_typ(), T::pair(T::string_typ(), T::bool_typ())).desc, R"([1,"x",true])",
         R"([1,"x",true])"},
        {T::tuple3(T::int_typ(), T::int_typ(), T::int_typ()).desc, "[1]",
         "error: argument arg: invalid value '[1]': Type error: expected a JSON array of 3 items, "
         "got 1 item"},
        {T::tuple4(T::int_typ(), T::int_typ(), T::int_typ(), T::int_typ()).desc, "[1,2,3,4]",
         "[1,2,3,4]"},
        {abstract_even.desc, "4", "4"},
        {abstract_even.desc, "3",
         "error: argument arg: invalid value '3': Type error: not an even integer"},
        // An optional parameter: JSON text of the inner value, checked as the inner type.
        {T::option(T::int_typ()).desc, "3", "3"},
        {T::option(T::string_typ()).desc, "abc",
         "error: argument arg: invalid value 'abc': not JSON: "},
        {T::option(T::string_typ()).desc, "3",
         "error: argument arg: invalid value '3': Type error: expected a JSON string, got an "
         "integer"},
        {T::option(cd.init_config.ty()).desc, R"({"local_ip":"x"})", R"({"local_ip":"x"})"},
        {T::option(T::datetime_typ()).desc, R"("2026")", R"(D"2026")"},
    };
    for (const auto& c : cases) {
        const std::string got = convert(c.type, c.text);
        // These messages end with the JSON reader's own text, which is not fixed here, so only the
        // prefix is compared.
        if (c.want.ends_with("not JSON: ")) // the reader's own message follows
            EXPECT_TRUE(got.starts_with(c.want)) << c.text << " -> " << got;
        else
            EXPECT_EQ(got, c.want) << c.text;
    }
}

// Forms are the texts shown in help pages. A unit parameter takes no argument, so it has no form.
TEST(Cligen, FormsForHelp) {
    const auto& td = Test_interface::test_api().defs;
    EXPECT_EQ(Cligen::form_of(T::int32_typ().desc), "integer");
    EXPECT_EQ(Cligen::form_of(td.node_operation.desc), "JSON array of 2 items");
    EXPECT_EQ(Cligen::form_of(T::option(T::int_typ()).desc), "optional JSON integer");
    EXPECT_EQ(Cligen::form_of(T::unit_typ().desc), std::nullopt);
    // Nested second components travel flat: (int, (int, (int, int))) counts as 4 items.
    EXPECT_EQ(
        Cligen::tuple_length(
            T::pair(T::int_typ(), T::pair(T::int_typ(), T::pair(T::int_typ(), T::int_typ()))).desc),
        4u);
}

// Each basic kind: its form as a plain argument and as an optional one, and the JSON an optional
// argument of it accepts (and what it becomes) or refuses.
TEST(Cligen, BasicKinds) {
    // good_json and bad_json are texts for the optional form of the type. `sent` is the converted
    // value as the convert helper renders it, and `refusal` is the text after "Type error: ".
    struct Case {
        T::typ type;
        std::string form, optional_form;
        std::string good_json, sent;
        std::string bad_json, refusal;
    };
    const std::vector<Case> cases{
        {T::int_typ().desc, "integer", "optional JSON integer", "3", "3", "true",
         "expected a JSON integer, got a boolean"},
        {T::int32_typ().desc, "integer", "optional JSON integer", "-3", "-3", "1.5",
         "expected a JSON integer, got a number"},
        {T::int64_typ().desc, "integer", "optional JSON integer", "3", "3", R"("3")",
         "expected a JSON integer, got a string"},
        {T::bool_typ().desc, "true or false", "optional JSON boolean", "false", "false", "0",
         "expected a JSON boolean, got an integer"},
        {T::float_typ().desc, "number", "optional JSON number", "2", "F2.0", R"("2")",
         "expected a JSON number, got a string"},
        {T::string_typ().desc, "text", "optional JSON string", R"("a")", R"("a")", "[]",
         "expected a JSON string, got an array"},
        {T::char_typ().desc, "character", "optional JSON string", R"("abc")", "97", R"("")",
         "expected a non-empty JSON string, got a string"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Cligen::form_of(c.type), c.form);
        // Wrapping in an option switches the argument from plain text to JSON text. For float, "2"
        // is sent as F2.0; for char, "\"abc\"" becomes 97, the code of its first byte.
        const T::typ opt = T::mk_option(c.type);
        EXPECT_EQ(Cligen::form_of(opt), c.optional_form);
        EXPECT_EQ(convert(opt, c.good_json), c.sent) << c.form;
        // Each refusal comes from checking the JSON against the inner type, so it carries the
        // "Type error: " prefix.
        EXPECT_EQ(convert(opt, c.bad_json), "error: argument arg: invalid value '" + c.bad_json +
                                                "': Type error: " + c.refusal);
    }
}

std::vector<std::string> names(const Cligen::Gen& g) {
    std::vector<std::string> out;
    for (const auto& c : g.commands())
        out.push_back(c.name);
    return out;
}

// Throws instead of returning, so an absent sub-command fails the test with its name rather than
// yielding an unusable reference.
const Cligen::Subcommand& find(const Cligen::Gen& g, const std::string& name) {
    for (const auto& c : g.commands())
        if (c.name == name)
            return c;
    throw std::runtime_error("no sub-command " + name);
}

TEST(Cligen, SubcommandsOfTheTwoApis) {
    const auto& local = Cluster_interface::local_api();
    const auto& test = Test_interface::test_api();
    const Cligen::Gen lg = Cligen::of_declaration(local.interface, local.methods());
    const Cligen::Gen tg = Cligen::of_declaration(test.interface, test.methods());
    // Expected in commands() order, which lists the last declared method first.
    EXPECT_EQ(names(lg), (std::vector<std::string>{"diagnostics", "declare-dead",
                                                   "declare-changed-addrs", "join", "enable",
                                                   "disable", "leave", "destroy", "create"}));
    EXPECT_EQ(names(tg), (std::vector<std::string>{"execute", "run"}));

    const auto& join = find(lg, "join");
    // The method's description lines are joined with one blank into a single doc string.
    EXPECT_EQ(join.doc, "Adds a node to an initialised cluster. Takes the IPv4 address of the new "
                        "member and a list of the addresses of all the existing members.");
    std::vector<std::string> docvs;
    for (const auto& a : join.arguments())
        docvs.push_back(a.docv + " (" + a.form + ")");
    // The plain text parameters come first; new_member converts as a variant (string or array) and
    // existing_members as a list (array).
    EXPECT_EQ(docvs, (std::vector<std::string>{"dbg (text)", "token (text)",
                                               "new_member (JSON string or array)",
                                               "existing_members (JSON array)"}));
    // Named arguments in one object, the last declared first.
    const Rpc::call c =
        join.make_call({"why", "tok", R"(["IPv4","10.0.0.2"])", R"([["IPv4","10.0.0.1"]])"});
    EXPECT_EQ(c.name, "join");
    // Enum wraps params to render them as one JSON array. Here it has a single item, the Dict of
    // named arguments, with keys in reverse declaration order.
    EXPECT_EQ(json(Rpc::Value::Enum(c.params)),
              R"([{"existing_members":[["IPv4","10.0.0.1"]],"new_member":["IPv4","10.0.0.2"],)"
              R"("token":"tok","dbg":"why"}])");

    // execute takes its pair as one JSON argument.
    const auto& execute = find(tg, "execute");
    // The pair counts as one argument, not one per component.
    EXPECT_EQ(execute.argument_count(), 1u);
    EXPECT_EQ(json(Rpc::Value::Enum(execute.make_call({R"([3,"Poweroff"])"}).params)),
              R"([{"node operation":[3,"Poweroff"]}])");
    // No text for the required argument is a Bad_argument.
    EXPECT_THROW(execute.make_call({}), Bad_argument);
    try {
        // Three texts for create give the surplus-argument error, with the same wording Cli uses
        // for that case.
        find(lg, "create").make_call({"a", "{}", "extra"});
        FAIL();
    } catch (const Bad_argument& e) {
        EXPECT_STREQ(e.what(), "too many arguments, don't know what to do with 'extra'");
    }
}

// A declaration with every kind of parameter the generator treats apart: an optional named one,
// an unnamed one, an optional unnamed one and a unit. The calls decode on a server made from
// the same declaration, so the command line and the servers agree on the wire form.
TEST(Cligen, CallsDecodeOnAServerOfTheSameDeclaration) {
    using E = Idl::DefaultError::t;
    const auto err = Idl::DefaultError::error();
    const auto s = Idl::Param::mk("s", T::named("s", {"a text"}, T::string_typ()));
    const auto on = Idl::Param::mk("maybe", T::named("maybe_int", {}, T::option(T::int_typ())));
    const auto pos = Idl::Param::mk(std::nullopt,
                                    T::named("pos_pair", {}, T::pair(T::int_typ(), T::bool_typ())));
    const auto opos =
        Idl::Param::mk(std::nullopt, T::named("pos_opt", {}, T::option(T::string_typ())));
    const auto u = Idl::Param::mk("u", T::named("unit", {}, T::unit_typ()));
    const auto result = Idl::Param::mk("r", T::named("r", {}, T::string_typ()));
    // Parameters in order: named string, named optional int, unnamed pair, named unit, unnamed
    // optional string.
    const auto m = Idl::declare("mixed", {"Every kind", "of parameter."},
                                Idl::returning(result, err), s, on, pos, u, opos);
    const Idl::Interface iface{"Mixed", std::nullopt, {}, {1, 0, 0}};

    // Only the one declared method exists, so at(0) is it.
    Cligen::Gen gen;
    gen.implement(iface);
    gen.declare(m);
    const auto& cmd = gen.commands().at(0);
    EXPECT_EQ(cmd.doc, "Every kind of parameter.");
    // The arguments are s, maybe, pos_pair and pos_opt; unit takes none. Only the trailing pos_opt
    // may be left out, so 3 must be given and 4 may be.
    EXPECT_EQ(cmd.required_count(), 3u);
    EXPECT_EQ(cmd.argument_count(), 4u);
    std::vector<std::string> docvs;
    for (const auto& a : cmd.arguments())
        docvs.push_back(a.docv);
    EXPECT_EQ(docvs, (std::vector<std::string>{"s", "maybe", "pos_pair", "pos_opt"}));

    // The server is built from the same declaration, so decoding succeeds only if the generator's
    // call matches the server's expected wire form.
    Idl::GenServer server;
    server.implement(iface);
    server.declare(m);
    std::string seen;
    // The handler receives the decoded parameters in declaration order and records them as
    // "s|maybe|pair|pos_opt", with "-" for an absent option and T or F for the bool.
    server.bind(m,
                [&](std::string a, std::optional<long> b, std::pair<long, bool> c, T::unit,
                    std::optional<std::string> d) -> Idl::result<std::string, E> {
                    seen = a + "|" + (b ? std::to_string(*b) : "-") + "|" +
                           std::to_string(c.first) + (c.second ? "T" : "F") + "|" + d.value_or("-");
                    return seen;
                });
    const Idl::Dispatch dispatch = Idl::server(server.table());

    struct Case {
        std::vector<std::string> args;
        std::string params;
        std::string seen;
    };
    const std::vector<Case> cases{
        {{"x", "5", "[1,true]", R"("p")"},
         R"([{"u":null,"maybe":5,"s":"x"},[1,true],["p"]])",
         "x|5|1T|p"},
        {{"x", "5", "[2,false]"}, R"([{"u":null,"maybe":5,"s":"x"},[2,false],[]])", "x|5|2F|-"},
    };
    for (const auto& c : cases) {
        const Rpc::call call = cmd.make_call(c.args);
        EXPECT_EQ(call.name, "mixed");
        EXPECT_EQ(json(Rpc::Value::Enum(call.params)), c.params);
        // The round trip through JSON-RPC text checks that the call survives serialisation before
        // dispatch.
        const Rpc::call parsed = Jsonrpc::call_of_string(Jsonrpc::string_of_call(call));
        // A successful dispatch runs the bound handler, which sets `seen` for the comparison that
        // follows.
        EXPECT_TRUE(dispatch(parsed).success);
        EXPECT_EQ(seen, c.seen);
    }
}

} // namespace
