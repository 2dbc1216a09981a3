/*
 * Turns command-line argument texts into RPC values and builds RPC calls for subcommands made from
 * IDL method declarations. Arguments of a basic kind are parsed straight from their text through a
 * table of per-kind converters. Compound and optional types are read as JSON and checked against
 * the type's shape by check_json, which form_of and tuple_length support with help wording and
 * expected array lengths. Subcommand derives its arguments from its parameters, skipping
 * unit-typed ones, and make_call matches the given texts to them in order. Gen collects one
 * Subcommand per declared method, and implement must come before declare.
 */
#include "cli/cligen.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>

#include "rpc/jsonrpc.hpp"

namespace Cligen {

namespace {

using Rpc::Value;
using Rpc::Types::basic;
using Rpc::Types::Kind;
using Rpc::Types::typ;

// Joins description lines with single spaces, so a multi-line description becomes one help line;
// an empty list gives the empty string.
std::string join_lines(const Rpc::Types::lines& ls) {
    std::string out;
    for (const auto& l : ls) {
        if (!out.empty())
            out += ' ';
        out += l;
    }
    return out;
}

// Every argument error goes through here: docv N and text "x" give "argument N: invalid value 'x':
// expected an integer".
[[noreturn]] void bad(const std::string& docv, const std::string& text, const std::string& why) {
    throw Bad_argument("argument " + docv + ": invalid value '" + text + "': " + why);
}

// A list of (string, x) pairs travels as a JSON object.
bool list_is_object(const typ& t) {
    // Only the first part counts as the element type: a list of (string, integer) pairs is an
    // object, while a list of (integer, string) pairs or of plain strings is an array.
    if (t->kind != Kind::List || t->parts.empty())
        return false;
    const typ& e = t->parts[0];
    return e->kind == Kind::Tuple && e->parts.size() == 2 && e->parts[0]->kind == Kind::Basic &&
           e->parts[0]->basic_kind == basic::String;
}

// Names a parsed value's JSON kind for error text; Enum is a JSON array, and DateTime is reported
// as a string.
const char* json_kind_name(const Value& v) {
    switch (v.kind()) {
    case Value::Kind::Int:
    case Value::Kind::Int32:
        return "an integer";
    case Value::Kind::Bool:
        return "a boolean";
    case Value::Kind::Float:
        return "a number";
    case Value::Kind::String:
    case Value::Kind::DateTime:
        return "a string";
    case Value::Kind::Enum:
        return "an array";
    case Value::Kind::Dict:
        return "an object";
    case Value::Kind::Null:
        return "null";
    }
    return "a value";
}

// "expected a JSON array, got an object".
[[noreturn]] void type_error(const std::string& docv, const std::string& text,
                             const std::string& form, const Value& got) {
    bad(docv, text, "Type error: expected " + form + ", got " + json_kind_name(got));
}

Value read_json(const std::string& docv, const std::string& text) {
    try {
        return Jsonrpc::of_string(text, true);
    } catch (const std::exception& e) {
        // The parser's own message follows "not JSON: "; bad never returns, so no value is needed
        // after the catch.
        bad(docv, text, std::string("not JSON: ") + e.what());
    }
}

int64_t parse_int64(const std::string& docv, const std::string& text) {
    const char* s = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long long n = std::strtoll(s, &end, 10);
    // strtoll skips leading whitespace and stops at the first non-digit, so the text is refused
    // when empty, when anything follows the number ("12x" leaves end at 'x'), or when it holds a
    // space, tab or newline anywhere (" 5" would otherwise parse as 5).
    if (text.empty() || *end != '\0' || text.find_first_of(" \t\n") != std::string::npos)
        bad(docv, text, "expected an integer");
    // errno was cleared just before the call, and the format is checked first, so
    // "99999999999999999999" gets this range message while "9e3" gets the format one.
    if (errno == ERANGE)
        bad(docv, text, "expected an integer in the signed 64-bit range");
    return n;
}

double parse_float(const std::string& docv, const std::string& text) {
    const char* s = text.c_str();
    char* end = nullptr;
    const double x = std::strtod(s, &end);
    // Same format rules as parse_int64; strtod also accepts forms such as "1e3" or "inf".
    if (text.empty() || *end != '\0' || text.find_first_of(" \t\n") != std::string::npos)
        bad(docv, text, "expected a floating-point number");
    return x;
}

// Everything the command line does per basic kind: the argument's form for help pages, the
// kind's JSON form (an optional argument is JSON text), the JSON check (nothing for a value of
// the wrong kind) and the conversion of a plain argument's text.
struct Basic_row {
    basic kind;
    const char* form;      // "integer"
    const char* json_form; // "JSON integer"; an option of the kind: "optional JSON integer"
    const char* expected;  // what a refused JSON value should have been: "a JSON integer"
    // Gives the value to send, or nothing when the JSON value has the wrong kind; check_json then
    // reports the row's expected text.
    std::optional<Value> (*of_json)(const Value&);
    // Converts a plain argument's text, throwing Bad_argument through bad on refusal.
    Value (*of_text)(const std::string& docv, const std::string& text);
};

// Accepts either integer kind unchanged; all three integer rows share it.
std::optional<Value> int_of_json(const Value& v) {
    if (v.is(Value::Kind::Int) || v.is(Value::Kind::Int32))
        return v;
    return std::nullopt;
}

Value int_of_text(const std::string& docv, const std::string& text) {
    return Value::Int(parse_int64(docv, text));
}

// Found by kind through row_of; the three integer rows differ only in their kind.
const Basic_row basic_rows[] = {
    {basic::Int, "integer", "JSON integer", "a JSON integer", int_of_json, int_of_text},
    {basic::Int32, "integer", "JSON integer", "a JSON integer", int_of_json, int_of_text},
    {basic::Int64, "integer", "JSON integer", "a JSON integer", int_of_json, int_of_text},
    {basic::Bool, "true or false", "JSON boolean", "a JSON boolean",
     [](const Value& v) -> std::optional<Value> {
         if (v.is(Value::Kind::Bool))
             return v;
         return std::nullopt;
     },
     [](const std::string& docv, const std::string& text) {
         // Exact, case-sensitive match: "True" or "1" is refused.
         if (text == "true")
             return Value::Bool(true);
         if (text == "false")
             return Value::Bool(false);
         bad(docv, text, "expected either 'true' or 'false'");
     }},
    {basic::Float, "number", "JSON number", "a JSON number",
     [](const Value& v) -> std::optional<Value> {
         if (v.is(Value::Kind::Float))
             return v;
         // A JSON integer is widened, so 3 is sent as 3.0 for a number argument.
         if (v.is(Value::Kind::Int))
             return Value::Float(static_cast<double>(v.as_int()));
         return std::nullopt;
     },
     [](const std::string& docv, const std::string& text) {
         return Value::Float(parse_float(docv, text));
     }},
    {basic::String, "text", "JSON string", "a JSON string",
     [](const Value& v) -> std::optional<Value> {
         if (v.is(Value::Kind::String))
             return v;
         return std::nullopt;
     },
     [](const std::string&, const std::string& text) { return Value::String(text); }},
    {basic::Char, "character", "JSON string", "a non-empty JSON string",
     [](const Value& v) -> std::optional<Value> {
         // Only the first byte is sent, as its unsigned code: "abc" and "a" both give 97.
         if (v.is(Value::Kind::String) && !v.as_string().empty())
             return Value::Int(static_cast<unsigned char>(v.as_string()[0]));
         return std::nullopt;
     },
     [](const std::string& docv, const std::string& text) {
         if (text.empty())
             bad(docv, text, "expected a character, got the empty text");
         // Characters after the first are ignored, as in the JSON form.
         return Value::Int(static_cast<unsigned char>(text[0]));
     }},
};

// Linear search over the small table; a kind without a row is an internal error, thrown as
// logic_error rather than Bad_argument.
const Basic_row& row_of(basic b) {
    for (const auto& row : basic_rows)
        if (row.kind == b)
            return row;
    throw std::logic_error("Cligen: no row for basic kind " + std::to_string(static_cast<int>(b)));
}

// The JSON value `v` (read from `text`) checked against the shape of `t`; gives the value to
// send (a JSON string becomes a date-time or a character code where the type says so).
Value check_json(const typ& t, const std::string& docv, const std::string& text, const Value& v) {
    // The type's form, or "null" for a unit, fills the expected part of compound errors, e.g.
    // "expected a JSON object, got an array".
    const std::string form = form_of(t).value_or("null");
    switch (t->kind) {
    case Kind::Basic: {
        const Basic_row& row = row_of(t->basic_kind);
        if (auto sent = row.of_json(v))
            return *sent;
        // type_error never returns, so no case falls into the next.
        type_error(docv, text, row.expected, v);
    }
    case Kind::DateTime:
        // A date-time travels as a JSON string and is retyped as DateTime; its text is not
        // validated here.
        if (v.is(Value::Kind::String))
            return Value::DateTime(v.as_string());
        type_error(docv, text, "a JSON string", v);
    case Kind::Unit:
        if (v.is(Value::Kind::Null))
            return v;
        type_error(docv, text, "null", v);
    case Kind::Array:
    case Kind::List:
        // A list of string pairs must be a JSON object; any other list or array must be a JSON
        // array.
        if (list_is_object(t) ? v.is(Value::Kind::Dict) : v.is(Value::Kind::Enum))
            return v;
        type_error(docv, text, "a " + form, v);
    case Kind::Dict:
    case Kind::Struct:
        if (v.is(Value::Kind::Dict))
            return v;
        type_error(docv, text, "a " + form, v);
    case Kind::Variant:
        if (v.is(Value::Kind::String) || v.is(Value::Kind::Enum))
            return v;
        type_error(docv, text, "a " + form, v);
    case Kind::Tuple:
    case Kind::Tuple3:
    case Kind::Tuple4: {
        if (!v.is(Value::Kind::Enum))
            type_error(docv, text, "a " + form, v);
        // For a nested pair (a, (b, c)) tuple_length gives 3, so a two-item array fails with
        // "expected a JSON array of 3 items, got 2 items".
        const std::size_t want = tuple_length(t);
        const std::size_t got = v.as_enum().size();
        if (got != want)
            bad(docv, text,
                "Type error: expected a JSON array of " + std::to_string(want) + " items, got " +
                    std::to_string(got) + (got == 1 ? " item" : " items"));
        return v;
    }
    case Kind::Abstract:
        // An abstract type without a check accepts any JSON value; a check refuses by returning an
        // error text.
        if (t->abstract_ && t->abstract_->check) {
            if (auto err = t->abstract_->check(v))
                bad(docv, text, "Type error: " + *err);
        }
        return v;
    case Kind::Option:
        // An option inside a JSON value travels as a list of zero or one item.
        if (v.is(Value::Kind::Enum) && v.as_enum().size() <= 1) {
            // [] is the absent value; in [x], x is checked against the inner type recursively, so
            // ["a"] for an optional character becomes [97].
            if (v.as_enum().empty())
                return v;
            return Value::Enum({check_json(t->parts[0], docv, text, v.as_enum()[0])});
        }
        type_error(docv, text, "a JSON array of at most 1 item", v);
    }
    // Reached only for a kind the switch does not list.
    return v;
}

} // namespace

// Help wording for type t; nullopt for a unit, which takes no argument, and for unlisted kinds.
std::optional<std::string> form_of(const typ& t) {
    switch (t->kind) {
    case Kind::Basic:
        return row_of(t->basic_kind).form;
    case Kind::DateTime:
        return "date-time text";
    case Kind::Unit:
        return std::nullopt;
    case Kind::Array:
        return "JSON array";
    case Kind::List:
        return list_is_object(t) ? "JSON object" : "JSON array";
    case Kind::Dict:
    case Kind::Struct:
        return "JSON object";
    case Kind::Variant:
        return "JSON string or array";
    case Kind::Tuple:
    case Kind::Tuple3:
    case Kind::Tuple4:
        return "JSON array of " + std::to_string(tuple_length(t)) + " items";
    case Kind::Abstract:
        return "JSON value";
    case Kind::Option: {
        const typ& inner = t->parts[0];
        switch (inner->kind) {
        case Kind::Basic:
            // An optional argument is always JSON text, so an optional integer reads "optional
            // JSON integer", not "optional integer".
            return std::string("optional ") + row_of(inner->basic_kind).json_form;
        case Kind::DateTime:
            return "optional JSON string";
        case Kind::Unit:
            return "optional JSON null";
        case Kind::Option:
            return "optional JSON array of at most 1 item";
        default:
            break;
        }
        // Other inner kinds already have JSON forms, e.g. an optional list reads "optional JSON
        // array".
        return "optional " + form_of(inner).value_or("JSON value");
    }
    }
    return std::nullopt;
}

std::size_t tuple_length(const typ& t) {
    switch (t->kind) {
    case Kind::Tuple:
        // Pair_codec writes a nested pair's items after the first component.
        if (t->parts.size() == 2 && t->parts[1]->kind == Kind::Tuple)
            return 1 + tuple_length(t->parts[1]);
        // A pair whose second part is not a pair has 2 items; only the second component unfolds,
        // so ((a, b), c) still counts 2.
        return 2;
    case Kind::Tuple3:
        return 3;
    case Kind::Tuple4:
        return 4;
    default:
        return 1;
    }
}

// Basic, date-time and unit arguments use their text as is; every other type, options included,
// must be JSON.
Value convert(const typ& t, const std::string& docv, const std::string& text) {
    switch (t->kind) {
    case Kind::Basic:
        return row_of(t->basic_kind).of_text(docv, text);
    case Kind::DateTime:
        return Value::DateTime(text);
    case Kind::Unit:
        return Value::Null();
    case Kind::Option:
        // The JSON is checked against the inner type without wrapping: an optional integer given
        // "5" yields 5, and make_call does the wrapping.
        return check_json(t->parts[0], docv, text, read_json(docv, text));
    default:
        break;
    }
    return check_json(t, docv, text, read_json(docv, text));
}

// ---------------------------------------------------------------------------------------------
// Sub-commands

namespace {

// Unit-typed parameters take no command-line argument; make_call sends null for them.
bool takes_argument(const Idl::param_info& p) { return p.typedef_.ty->kind != Kind::Unit; }

// The placeholder shown in help and errors: the parameter's name, or its type's name when unnamed.
std::string docv_of(const Idl::param_info& p) { return p.name ? *p.name : p.typedef_.name; }

} // namespace

std::vector<Argument> Subcommand::arguments() const {
    std::vector<Argument> out;
    for (const auto& p : params) {
        if (!takes_argument(p))
            continue;
        out.push_back(Argument{docv_of(p), join_lines(p.description),
                               form_of(p.typedef_.ty).value_or(""), p.is_optional()});
    }
    return out;
}

std::size_t Subcommand::argument_count() const {
    return static_cast<std::size_t>(std::count_if(params.begin(), params.end(), takes_argument));
}

std::size_t Subcommand::required_count() const {
    // Arguments are taken in order: everything up to the last required one must be given.
    std::size_t n = 0, i = 0;
    for (const auto& p : params) {
        if (!takes_argument(p))
            continue;
        ++i;
        if (!p.is_optional())
            n = i;
    }
    // E.g. required, optional, required gives 3, while required, optional gives 1.
    return n;
}

Rpc::call Subcommand::make_call(const std::vector<std::string>& given) const {
    const auto args = arguments();
    if (given.size() < required_count())
        throw Bad_argument("required argument " + args[given.size()].docv + " is missing");
    if (given.size() > args.size())
        throw Bad_argument("too many arguments, don't know what to do with '" + given[args.size()] +
                           "'");
    Rpc::Pairs named;
    Rpc::List positional;
    std::size_t next = 0;
    for (const auto& p : params) {
        std::optional<Value> v; // none: an optional parameter left out
        if (!takes_argument(p)) {
            v = Value::Null();
        } else if (next < given.size()) {
            v = convert(p.typedef_.ty, docv_of(p), given[next++]);
        }
        if (p.name) {
            // A named parameter with no value is left out of the dict entirely.
            if (v)
                named.emplace_back(*p.name, std::move(*v));
        } else if (p.is_optional()) {
            // An unnamed optional parameter keeps its position as a list of zero or one item, the
            // option encoding check_json reads.
            positional.push_back(v ? Value::Enum({std::move(*v)}) : Value::Enum({}));
        } else {
            // v is set here: unit parameters got null, and every required one lies within the
            // given texts.
            positional.push_back(std::move(*v));
        }
    }
    Rpc::List call_params;
    // Decided over the parameters, not the values, so a dict, possibly empty, is sent whenever any
    // parameter has a name.
    const bool has_named = std::any_of(params.begin(), params.end(),
                                       [](const Idl::param_info& p) { return p.name.has_value(); });
    if (has_named) {
        // Parameters a then b appear in the dict as b then a; the dict comes before all positional
        // values.
        std::reverse(named.begin(), named.end());
        call_params.push_back(Value::Dict(std::move(named)));
    }
    for (auto& v : positional)
        call_params.push_back(std::move(v));
    return Rpc::call{name, std::move(call_params)};
}

// ---------------------------------------------------------------------------------------------
// The generator

void Gen::implement(const Idl::Interface& iface) { iface_ = iface; }

void Gen::declare(const Idl::method_info& m) {
    // The wire name is looked up in iface_, so implement must run first; of_declaration keeps that
    // order.
    Subcommand c{Idl::get_wire_name(iface_, m.name), join_lines(m.description), m.params};
    // Each command goes to the front, so methods declared m1, m2 are listed m2, m1.
    commands_.insert(commands_.begin(), std::move(c));
}

Gen of_declaration(const Idl::Interface& iface, const std::vector<Idl::method_info>& methods) {
    Gen g;
    g.implement(iface);
    for (const auto& m : methods)
        g.declare(m);
    return g;
}

} // namespace Cligen
