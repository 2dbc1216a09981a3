// The JSON writer's pieces (internal to the rpc library), shared by the writer of values
// (json_writer.cpp) and the JSON-RPC envelope's writers of calls and replies (jsonrpc.cpp).
// Text is written into a Sink through a raw cursor with no bounds check: each writer below names
// the room it needs at the cursor, asks the Sink for any more it needs, and gives the cursor after
// what it wrote. The text is that of Jsonrpc::to_string.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "rpc/json_bytes.hpp"
#include "rpc/rpc.hpp"

namespace Jsonrpc::detail {

// The n < 8 bytes at q as one word, 'a' in the place of the missing ones, from at most two
// overlapping loads: a short string is tested at once rather than byte by byte.
inline uint64_t short_word(const char* q, size_t n) {
    constexpr uint64_t pad = ones * 'a';
    if (n >= 4)
        return load4(q) | uint64_t{load4(q + n - 4)} << 32;
    if (n >= 2)
        return load2(q) | uint64_t{load2(q + n - 2)} << 16 | (pad & ~0xffffffffULL);
    if (n == 1)
        return static_cast<unsigned char>(*q) | (pad & ~0xffULL);
    return pad;
}

// Longest texts of the scalars: "-9223372036854775808"; a float of 17 digits with sign, point
// and a three-digit exponent ("-1.2345678901234567e-308"), or a bare integer of 17 digits with
// sign and ".0".
inline constexpr size_t int_bound = 20;
inline constexpr size_t float_bound = 26;
// The room every value is written into, at least: any scalar, and the punctuation around it.
inline constexpr size_t value_room = 32;
// The first room of a new text: most replies and calls fit.
inline constexpr size_t first_room = 1024;

// The room writes go into: the end of a std::string, grown ahead and cut back to the written
// length by finish(). Writers carry their own cursor and ask for room once per value (a string:
// its length, a scalar: value_room), not once per byte or piece they put.
class Sink {
public:
    Sink(std::string& s, size_t room) : s_(s), start_(s.size()) {
        s_.resize(start_ + room);
        limit_ = s_.data() + s_.size();
    }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    // Where the text goes: just after what the string held before.
    char* start() { return s_.data() + start_; }
    // Cuts the string back to end at p.
    void finish(char* p) { s_.resize(static_cast<size_t>(p - s_.data())); }

    // At least n bytes of room from p; gives p again, moved if the string had to grow.
    char* room(char* p, size_t n) {
        if (static_cast<size_t>(limit_ - p) < n) [[unlikely]]
            p = grow(p, n);
        return p;
    }

private:
    [[gnu::noinline]] char* grow(char* p, size_t n) {
        size_t at = static_cast<size_t>(p - s_.data());
        s_.resize(std::max(s_.size() * 2, at + n));
        limit_ = s_.data() + s_.size();
        return s_.data() + at;
    }
    std::string& s_;
    size_t start_;
    char* limit_;
};

inline char* put(char* p, std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    return p + s.size();
}

// put() for texts of any length: up to 16 bytes in two overlapping moves rather than a call.
inline char* put_text(char* p, std::string_view s) {
    const char* q = s.data();
    const size_t n = s.size();
    if (n > 16)
        return put(p, s);
    if (n >= 8) {
        uint64_t a = load8(q), b = load8(q + n - 8);
        std::memcpy(p, &a, 8);
        std::memcpy(p + n - 8, &b, 8);
    } else if (n >= 4) {
        uint32_t a = load4(q), b = load4(q + n - 4);
        std::memcpy(p, &a, 4);
        std::memcpy(p + n - 4, &b, 4);
    } else if (n >= 2) {
        uint16_t a = load2(q), b = load2(q + n - 2);
        std::memcpy(p, &a, 2);
        std::memcpy(p + n - 2, &b, 2);
    } else if (n == 1) {
        *p = *q;
    }
    return p + n;
}

// Whether s writes as itself, with nothing escaped.
inline bool plain(std::string_view s) {
    const char* q = s.data();
    const size_t n = s.size();
    if (n < 8)
        return !word_needs_care(short_word(q, n), true);
    const char* last = q + n - 8;
    for (; q < last; q += 8)
        if (word_needs_care(load8(q), true))
            return false;
    return !word_needs_care(load8(last), true);
}

// write_string() for a string with something to escape, from after the opening quote.
char* write_escaped(Sink& sink, char* p, std::string_view s, size_t after);

// Needs room for the string unescaped, its quotes and `after` more bytes; an escape asks for
// what it adds, so that the same holds after it.
inline char* write_string(Sink& sink, char* p, std::string_view s, size_t after) {
    p = sink.room(p, s.size() + 2 + after);
    *p++ = '"';
    if (!plain(s)) [[unlikely]]
        return write_escaped(sink, p, s, after);
    p = put_text(p, s);
    *p++ = '"';
    return p;
}

// An integer: needs int_bound bytes of room at p.
inline char* write_int(char* p, int64_t n) { return std::to_chars(p, p + int_bound, n).ptr; }

// A float by the float rule (see string_of_float): needs float_bound bytes of room at p.
char* write_float(char* p, double x);

// Needs value_room bytes of room at p; leaves none guaranteed.
char* write_value(Sink& sink, char* p, const Rpc::Value& v);

} // namespace Jsonrpc::detail
