// The JSON writer: Jsonrpc::to_string and its kin, and Jsonrpc::Writer.
//
// The writer first takes an upper bound of the text's length (every string as if nothing in it
// needed escaping), makes that much room once, and then writes through a raw cursor with no
// bounds check. Only an escape, which writes more than the byte it stands for, asks for room.

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rpc/json_writer.hpp"
#include "rpc/jsonrpc.hpp"

namespace Jsonrpc {

using Rpc::Value;
using Kind = Rpc::Value::Kind;
using detail::first_room;
using detail::float_bound;
using detail::Sink;
using detail::value_room;
using detail::write_float;
using detail::write_string;
using detail::write_value;

namespace {

// How each byte is written inside a JSON string: 0 as itself, 1 as \u00xx, otherwise the
// character that follows the backslash.
constexpr std::array<char, 256> escape_table = [] {
    std::array<char, 256> t{};
    for (int c = 0; c < 32; ++c)
        t[c] = 1;
    t[127] = 1;
    t['"'] = '"';
    t['\\'] = '\\';
    t[8] = 'b';
    t[9] = 't';
    t[10] = 'n';
    t[12] = 'f';
    t[13] = 'r';
    return t;
}();

} // namespace

namespace detail {

// write_string() for a string with something to escape, from after the opening quote.
[[gnu::noinline]] char* write_escaped(Sink& sink, char* p, std::string_view s, size_t after) {
    const char* q = s.data();
    const char* end = q + s.size();
    const char* run = q;
    for (;;) {
        while (end - q >= 8 && !word_needs_care(load8(q), true))
            q += 8;
        while (q != end && escape_table[static_cast<unsigned char>(*q)] == 0)
            ++q;
        if (q == end)
            break;
        p = put(p, std::string_view(run, static_cast<size_t>(q - run)));
        p = sink.room(p, 6 + static_cast<size_t>(end - q) + 1 + after);
        unsigned char c = static_cast<unsigned char>(*q);
        char e = escape_table[c];
        if (e == 1) {
            static constexpr char hex[] = "0123456789abcdef";
            const char u[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
            p = put(p, std::string_view(u, 6));
        } else {
            p[0] = '\\';
            p[1] = e;
            p += 2;
        }
        run = ++q;
    }
    p = put(p, std::string_view(run, static_cast<size_t>(end - run)));
    *p++ = '"';
    return p;
}

char* write_float(char* p, double x) {
    if (std::isnan(x))
        return put(p, "NaN");
    if (std::isinf(x))
        return put(p, x > 0 ? std::string_view("Infinity") : std::string_view("-Infinity"));
    // to_chars with a precision is printf's %.<p>g in the C locale, without the locale.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::general, 16);
    double back = 0;
    std::from_chars(buf, r.ptr, back, std::chars_format::general);
    if (std::bit_cast<uint64_t>(back) != std::bit_cast<uint64_t>(x))
        r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::general, 17);
    p = put(p, std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
    for (const char* q = buf; q != r.ptr; ++q)
        if (!((*q >= '0' && *q <= '9') || *q == '-'))
            return p;
    return put(p, ".0");
}

// Needs value_room bytes of room at p; leaves none guaranteed.
char* write_value(Sink& sink, char* p, const Value& v) {
    switch (v.kind()) {
    case Kind::Null:
        return put(p, "null");
    case Kind::Int:
        return write_int(p, v.as_int());
    case Kind::Int32:
        return write_int(p, v.as_int32());
    case Kind::Bool:
        return v.as_bool() ? put(p, "true") : put(p, "false");
    case Kind::Float:
        return write_float(p, v.as_float());
    case Kind::String:
        return write_string(sink, p, v.as_string(), 0);
    case Kind::DateTime:
        return write_string(sink, p, v.as_datetime(), 0);
    case Kind::Enum: {
        *p++ = '[';
        bool first = true;
        for (const Value& x : v.as_enum()) {
            p = sink.room(p, 1 + value_room);
            if (!first)
                *p++ = ',';
            first = false;
            p = write_value(sink, p, x);
        }
        p = sink.room(p, 1);
        *p++ = ']';
        return p;
    }
    case Kind::Dict: {
        *p++ = '{';
        bool first = true;
        for (const auto& [k, x] : v.as_dict()) {
            p = sink.room(p, 1);
            if (!first)
                *p++ = ',';
            first = false;
            p = write_string(sink, p, k, 1 + value_room);
            *p++ = ':';
            p = write_value(sink, p, x);
        }
        p = sink.room(p, 1);
        *p++ = '}';
        return p;
    }
    }
    return p;
}

} // namespace detail

namespace {

// Appends the text of v to s.
void append_json(std::string& s, const Value& v) {
    Sink sink(s, first_room);
    sink.finish(write_value(sink, sink.start(), v));
}

} // namespace

std::string to_string(const Value& v) {
    std::string text;
    append_json(text, v);
    return text;
}

void to_buffer(const Value& v, std::string& buf) { append_json(buf, v); }

struct Writer::State {
    State() : sink(text, first_room), p(sink.start()) {}
    std::string text;
    Sink sink;
    char* p;
    // Per open container: whether no item has been written yet.
    std::vector<bool> empty;
    bool after_key = false;

    // Before a list item or a dictionary key: the comma, unless it is the first.
    void separate() {
        if (empty.empty())
            return;
        if (!empty.back()) {
            p = sink.room(p, 1);
            *p++ = ',';
        }
        empty.back() = false;
    }
    // Before a value: a dictionary's comma came with its key.
    void before_value() {
        if (after_key)
            after_key = false;
        else
            separate();
    }
    void open(char bracket) {
        before_value();
        p = sink.room(p, 1);
        *p++ = bracket;
        empty.push_back(true);
    }
    void close(char bracket) {
        p = sink.room(p, 1);
        *p++ = bracket;
        empty.pop_back();
    }
};

Writer::Writer() : state_(std::make_unique<State>()) {}
Writer::~Writer() = default;

void Writer::value(const Value& v) {
    State& s = *state_;
    s.before_value();
    s.p = s.sink.room(s.p, value_room);
    s.p = write_value(s.sink, s.p, v);
}

void Writer::string(std::string_view text) {
    State& s = *state_;
    s.before_value();
    s.p = write_string(s.sink, s.p, text, 0);
}

void Writer::begin_list() { state_->open('['); }
void Writer::end_list() { state_->close(']'); }
void Writer::begin_dict() { state_->open('{'); }
void Writer::end_dict() { state_->close('}'); }

void Writer::key(std::string_view k) {
    State& s = *state_;
    s.separate();
    s.p = write_string(s.sink, s.p, k, 1);
    *s.p++ = ':';
    s.after_key = true;
}

std::string Writer::text() && {
    State& s = *state_;
    s.sink.finish(s.p);
    return std::move(s.text);
}

void to_fct(const Value& v, const std::function<void(std::string_view)>& f) {
    f(Jsonrpc::to_string(v));
}

std::string string_of_float(double x) {
    std::string text;
    Sink sink(text, float_bound);
    sink.finish(write_float(sink.start(), x));
    return text;
}

Value rpc_to_json(const Value& v) {
    switch (v.kind()) {
    case Kind::Int32:
        return Value::Int(v.as_int32());
    case Kind::DateTime:
        return Value::String(v.as_datetime());
    case Kind::Enum: {
        Rpc::List items;
        items.reserve(v.as_enum().size());
        for (const Value& x : v.as_enum())
            items.push_back(rpc_to_json(x));
        return Value::Enum(std::move(items));
    }
    case Kind::Dict: {
        Rpc::Pairs pairs;
        pairs.reserve(v.as_dict().size());
        for (const auto& [k, x] : v.as_dict())
            pairs.emplace_back(k, rpc_to_json(x));
        return Value::Dict(std::move(pairs));
    }
    default:
        return v;
    }
}

Value json_to_rpc(const Value& json) { return json; }

} // namespace Jsonrpc
