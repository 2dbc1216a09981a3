// JSON-RPC requests and replies (versions 1 and 2): the envelope around the values that
// json_reader.cpp reads and json_writer.cpp writes.
#include "rpc/jsonrpc.hpp"

#include <atomic>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "rpc/json_writer.hpp"

namespace Jsonrpc {

using Rpc::Value;
using Kind = Rpc::Value::Kind;
using detail::first_room;
using detail::int_bound;
using detail::put;
using detail::Sink;
using detail::value_room;
using detail::write_int;
using detail::write_string;
using detail::write_value;

// =============================================================================================
// JSON-RPC

namespace {
// Process-wide counter behind new_id. The relaxed order is enough because only the increment's
// atomicity matters; no other data is published through it.
std::atomic<int64_t> id_counter{0};

// Linear scan where the first matching pair wins, so a duplicate key resolves to its earliest
// occurrence. Gives nullptr when the name is absent.
const Value* find_in(std::string_view name, const Rpc::Pairs& pairs) {
    for (const auto& [k, v] : pairs)
        if (k == name)
            return &v;
    return nullptr;
}

// Mutable twin of the lookup above, so the readers can move a member out of the pairs they own
// instead of copying it.
Value* find_in(std::string_view name, Rpc::Pairs& pairs) {
    for (auto& [k, v] : pairs)
        if (k == name)
            return &v;
    return nullptr;
}

// Throws Missing_field. The request and reply readers catch it and rethrow it as their own
// Malformed_method_* with the field's name in the text.
[[noreturn]] void missing(std::string_view name) {
    if (Rpc::get_debug())
        std::cerr << name << " was not found in the dictionary\n";
    throw Missing_field(std::string(name));
}

// No return follows the call to missing, because missing is [[noreturn]] and always throws.
Value& get_in(std::string_view name, Rpc::Pairs& pairs) {
    if (Value* v = find_in(name, pairs))
        return *v;
    missing(name);
}

constexpr std::string_view version2 = "2.0";

bool is_int_or_string(const Value& v) { return v.is(Kind::Int) || v.is(Kind::String); }
} // namespace

// fetch_add gives the value before the increment, so the +1 makes the first call return 1 (counter
// 0, returns 0, yields 1).
int64_t new_id() { return id_counter.fetch_add(1, std::memory_order_relaxed) + 1; }

// A value that is not a Dict gives nullptr rather than an exception.
const Value* find(std::string_view name, const Value& dict) {
    if (!dict.is(Kind::Dict))
        return nullptr;
    return find_in(name, dict.as_dict());
}

const Value& get(std::string_view name, const Value& dict) {
    if (const Value* v = find(name, dict))
        return *v;
    missing(name);
}

// The id is taken before any writing. For a V2 call with one Dict param, name "f" and id 5, the
// text is {"jsonrpc":"2.0","method":"f","params":{"a":1},"id":5}. A V1 call with params 1 and 2
// gives {"method":"f","params":[1,2],"id":5}.
std::string string_of_call(const Rpc::call& c, Version version) {
    int64_t id = new_id();
    const std::string_view head = version == Version::V2
                                      ? std::string_view("{\"jsonrpc\":\"2.0\",\"method\":")
                                      : std::string_view("{\"method\":");
    constexpr std::string_view params_key = ",\"params\":[";
    constexpr std::string_view id_key = "],\"id\":";
    const bool named =
        version == Version::V2 && c.params.size() == 1 && c.params.front().is(Kind::Dict);
    std::string text;
    Sink sink(text, first_room);
    // No room is asked here: the head is far shorter than the first_room bytes the Sink starts
    // with.
    char* p = put(sink.start(), head);
    // The `after` room covers params_key plus the value_room that the first write_value in the
    // named branch needs.
    p = write_string(sink, p, c.name, params_key.size() + value_room);
    if (named) {
        // Dropping the trailing '[' lets the Dict follow "params": directly as an object.
        p = put(p, params_key.substr(0, params_key.size() - 1));
        p = write_value(sink, p, c.params.front());
        // write_value leaves no room guaranteed, so room is asked for the key, the largest integer
        // and the closing brace. substr(1) then drops the ']' that only the list form needs.
        p = sink.room(p, id_key.size() + int_bound + 1);
        p = put(p, id_key.substr(1));
    } else {
        p = put(p, params_key);
        bool first = true;
        for (const Value& x : c.params) {
            // One byte for the comma plus the value_room that write_value requires at its cursor.
            p = sink.room(p, 1 + value_room);
            if (!first)
                *p++ = ',';
            first = false;
            p = write_value(sink, p, x);
        }
        p = sink.room(p, id_key.size() + int_bound + 1);
        p = put(p, id_key);
    }
    // Relies on the int_bound + 1 bytes asked just above, which cover the integer and the '}'.
    p = write_int(p, id);
    *p++ = '}';
    sink.finish(p);
    return text;
}

// V1 always carries both result and error, with null in the unused one. V2 carries only the one
// that applies.
Value json_of_response(const Rpc::response& r, const Value& id, Version version) {
    Rpc::Pairs pairs;
    if (version == Version::V2) {
        pairs.emplace_back("jsonrpc", Value::String(std::string(version2)));
        pairs.emplace_back(r.success ? "result" : "error", r.contents);
    } else {
        pairs.emplace_back("result", r.success ? r.contents : Value::Null());
        pairs.emplace_back("error", r.success ? Value::Null() : r.contents);
    }
    pairs.emplace_back("id", id);
    return Value::Dict(std::move(pairs));
}

// Written directly rather than through json_of_response, to avoid copying the contents.
std::string string_of_response(const Rpc::response& r, const Value& id, Version version) {
    std::string_view head;
    std::string_view middle = ""; // never a null pointer: put() copies from it
    if (version == Version::V2) {
        head = r.success ? std::string_view("{\"jsonrpc\":\"2.0\",\"result\":")
                         : std::string_view("{\"jsonrpc\":\"2.0\",\"error\":");
    } else if (r.success) {
        head = "{\"result\":";
        middle = ",\"error\":null";
    } else {
        head = "{\"result\":null,\"error\":";
    }
    constexpr std::string_view id_key = ",\"id\":";
    std::string text;
    Sink sink(text, first_room);
    char* p = put(sink.start(), head);
    p = write_value(sink, p, r.contents);
    // Covers middle, the id key and the value_room that write_value needs for the id.
    p = sink.room(p, middle.size() + id_key.size() + value_room);
    p = put(p, middle);
    p = put(p, id_key);
    p = write_value(sink, p, id);
    // The id's write_value leaves nothing guaranteed, so one byte is asked for the '}'.
    p = sink.room(p, 1);
    *p++ = '}';
    sink.finish(p);
    return text;
}

std::string string_of_response(const Rpc::response& r, Version version) {
    // The id defaults to Int 0, as in the header's defaults.
    return string_of_response(r, Value::Int(0), version);
}

Value json_of_error_object(int64_t code, std::string message, std::optional<Value> data) {
    Rpc::Pairs pairs;
    pairs.emplace_back("code", Value::Int(code));
    pairs.emplace_back("message", Value::String(std::move(message)));
    // "data" is added only when one is given; an empty optional leaves just code and message.
    if (data)
        pairs.emplace_back("data", std::move(*data));
    return Value::Dict(std::move(pairs));
}

// ---------------------------------------------------------------------------------------------
// Request reader

namespace {

[[noreturn]] void bad_request(std::string msg) { throw Malformed_method_request(std::move(msg)); }

// root is taken by value so its pairs can be moved out without copying. The check order (method,
// jsonrpc, params, id) decides which error a request with several faults reports.
version_id_and_call request_of_value(Value root) {
    if (!root.is(Kind::Dict))
        bad_request("Invalid request body");
    Rpc::Pairs pairs = std::move(root).take_dict();
    try {
        Value& method = get_in("method", pairs);
        if (!method.is(Kind::String))
            bad_request("Invalid field 'method' in request body");

        Version version = Version::V1;
        if (const Value* j = find_in("jsonrpc", pairs)) {
            if (!j->is(Kind::String) || j->as_string() != version2)
                bad_request("Invalid field 'jsonrpc' in request body");
            version = Version::V2;
        }

        Rpc::List params;
        // V1 requires params, so an absent one becomes "Required field params is missing". In V2
        // params may be absent, leaving the list empty. A V2 Dict becomes a single parameter, the
        // shape string_of_call writes for named params.
        Value* p = version == Version::V1 ? &get_in("params", pairs) : find_in("params", pairs);
        if (p) {
            if (p->is(Kind::Enum))
                params = std::move(*p).take_enum();
            else if (version == Version::V2 && p->is(Kind::Dict))
                params.push_back(std::move(*p));
            else
                bad_request("Invalid field 'params' in request body");
        }

        // id is required in both versions, so a V2 notification without one is rejected here.
        Value& id = get_in("id", pairs);
        if (!is_int_or_string(id))
            bad_request("Invalid field 'id' in request body");

        return version_id_and_call{version, std::move(id),
                                   Rpc::call{std::move(method).take_string(), std::move(params)}};
    } catch (const Missing_field& e) {
        bad_request("Required field " + e.name + " is missing");
    }
}

} // namespace

version_id_and_call version_id_and_call_of_string(std::string_view text) {
    Value root;
    try {
        // Strict mode is fixed for requests. Parse_error is not caught and reaches the caller
        // unchanged.
        root = of_string(text, true);
    } catch (const JsonToRpcError& e) {
        bad_request("Unable to parse " + Rpc::quote(e.json));
    }
    return request_of_value(std::move(root));
}

Rpc::call call_of_string(std::string_view text) { return version_id_and_call_of_string(text).call; }

// ---------------------------------------------------------------------------------------------
// Reply reader

namespace {

[[noreturn]] void bad_response(std::string msg) { throw Malformed_method_response(std::move(msg)); }

[[noreturn]] void both_present(const Value& result, const Value& error) {
    bad_response("<result=" + Rpc::quote(result) + "><error=" + Rpc::quote(error) + ">");
}

// The id is checked before the version. In V1, a null error means success even when result is also
// null, so {"result":null,"error":null,"id":1} gives success(null). V2 accepts an error only as a
// Dict with an Int code and a String message.
Rpc::response response_of_value(Value root) {
    if (!root.is(Kind::Dict))
        bad_response("<response_of_stream(" + Rpc::quote(Jsonrpc::to_string(root)) + ")>");
    Rpc::Pairs pairs = std::move(root).take_dict();
    try {
        if (!is_int_or_string(get_in("id", pairs)))
            bad_response("id");

        bool v2 = false;
        if (const Value* j = find_in("jsonrpc", pairs)) {
            if (!j->is(Kind::String) || j->as_string() != version2)
                bad_response("jsonrpc");
            v2 = true;
        }

        if (!v2) {
            Value& result = get_in("result", pairs);
            Value& error = get_in("error", pairs);
            if (error.is(Kind::Null))
                return Rpc::success(std::move(result));
            if (result.is(Kind::Null))
                return Rpc::failure(std::move(error));
            both_present(result, error);
        }

        Value* result = find_in("result", pairs);
        Value* error = find_in("error", pairs);
        if (result && error)
            both_present(*result, *error);
        if (result)
            return Rpc::success(std::move(*result));
        if (!error)
            bad_response("neither <result> nor <error> was found");
        if (!error->is(Kind::Dict))
            bad_response("Error object");
        // get throws Missing_field for an absent code or message, and the handler below turns it
        // into "<code was not found>" or "<message was not found>".
        if (!get("code", *error).is(Kind::Int))
            bad_response("Error code");
        if (!get("message", *error).is(Kind::String))
            bad_response("Error message");
        return Rpc::failure(std::move(*error));
    } catch (const Missing_field& e) {
        bad_response("<" + e.name + " was not found>");
    }
}

} // namespace

// strict is passed to the reader; when false, text after the value is ignored instead of failing.
Rpc::response response_of_string(std::string_view text, bool strict) {
    Value root;
    try {
        root = of_string(text, strict);
    } catch (const JsonToRpcError& e) {
        bad_response("<unable to parse " + e.json + ">");
    }
    return response_of_value(std::move(root));
}

// Reads the rest of the stream, so the reply must be all the stream holds apart from blanks.
Rpc::response response_of_in_channel(std::istream& in) {
    Value root;
    try {
        root = of_channel(in);
    } catch (const JsonToRpcError& e) {
        bad_response("<unable to parse " + e.json + ">");
    }
    return response_of_value(std::move(root));
}

} // namespace Jsonrpc
