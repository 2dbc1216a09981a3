// The JSON reader: Jsonrpc::of_string and Jsonrpc::of_channel.
//
// How it reads. One pass, by recursive descent: value() looks at the first byte of a value and
// reads it, object() and array() call value() for their items. Each value is built in place in a
// slot its caller gives (a Null), asked for only once the value is read. enter() counts the depth
// of the open containers and refuses nesting deeper than max_depth, so the recursion is bounded.
//
// The item stacks. The items of the open containers wait on two stacks (values_ for arrays,
// pairs_ for objects; innermost last; see item_stack.hpp). A container, once closed, takes its
// items off the top into a vector of exactly their number: containers nested in one another share
// the stacks' storage instead of each growing a vector of its own.
//
// The fast paths, each leaving anything it does not take to the general code:
// - strings: scan_plain() looks 8 bytes at a time for a quote, backslash or control byte; a string
//   with none but its closing quote is built straight from the text, string_rest() reads the rest;
// - numbers: fast_number() reads integers of up to 18 digits, and decimals whose digits (up to
//   2^53) and power of ten (up to 22) are exact doubles; number_general() reads every other form
//   and finds every error;
// - arrays of scalars only: flat_array_items() spots them (16 bytes at a time with SSE2) and
//   flat_array() reads them straight into a vector of their size, without the item stack;
// - numbers in other arrays: number_run() reads a run of them onto the item stack at once.
//
// The error rule. Every error is a Parse_error "Line <n>, byte <m>: <what>", the line and the
// byte in it (both from 1) being where the cursor stood, except: blank input is "Blank input
// data", and an integer beyond 64 bits is Rpc::Failure("Int64.of_string"). In strict mode anything
// but blanks after the value is "Junk after end of JSON value"; otherwise it is not looked at.
//
// Beyond JSON: NaN, Infinity and -Infinity are floats, duplicate keys are kept in order, a lone
// surrogate escape is kept as its own three bytes, and bytes from 128 up are taken as they are.

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <istream>
#include <iterator>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "rpc/item_stack.hpp"
#include "rpc/json_bytes.hpp"
#include "rpc/jsonrpc.hpp"

namespace Rpc {

// Builds a String in a value that holds Null: a Null needs no destruction, so its storage is
// reused as it is.
struct Value_in_place {
    static void string(Value& null, const char* begin, const char* end) {
        ::new (static_cast<void*>(&null.text_)) std::string(begin, end);
        null.kind_ = Value::Kind::String;
    }
    static void string(Value& null, std::string&& text) {
        ::new (static_cast<void*>(&null.text_)) std::string(std::move(text));
        null.kind_ = Value::Kind::String;
    }
};

} // namespace Rpc

namespace Jsonrpc {

using Rpc::Value;
using Kind = Rpc::Value::Kind;
using detail::care_mask;
using detail::load8;

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes that end the fast scan of a string body: the quote, the backslash and control bytes.
constexpr std::array<bool, 256> string_stop = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 32; ++c)
        t[c] = true;
    t['"'] = true;
    t['\\'] = true;
    return t;
}();

void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}
class Reader {
public:
    explicit Reader(std::string_view text)
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

    Value read(bool strict) {
        skip_blanks();
        if (p_ == end_)
            throw Parse_error("Blank input data");
        Value v;
        value([&v]() -> Value& { return v; });
        if (strict) {
            skip_blanks();
            if (p_ != end_)
                fail("Junk after end of JSON value");
        }
        return v;
    }

    // A request's outline, as outline_of_request gives it: the text is read as read(true) and
    // request_of_value would read it, every value checked, but only strings among the
    // parameters and the members of a first Dict parameter kept; anything either would refuse
    // gives nothing.
    std::optional<Rpc::call> outline() {
        skip_blanks();
        if (p_ == end_ || *p_ != '{')
            return std::nullopt;
        std::optional<Value> method, version, id;
        std::optional<Rpc::List> params;
        bool params_dict = false; // params was a Dict, not a List
        bool refused = false;     // params neither a List nor a Dict
        each_item('}', [&](std::string* key) {
            // The first pair of each name counts, as in the request reader.
            if (*key == "method" && !method)
                method = scalar_or_null();
            else if (*key == "jsonrpc" && !version)
                version = scalar_or_null();
            else if (*key == "id" && !id)
                id = scalar_or_null();
            else if (*key == "params" && !params && p_ != end_ && *p_ == '[')
                params = outline_list();
            else if (*key == "params" && !params && p_ != end_ && *p_ == '{') {
                params.emplace();
                params->push_back(outline_dict());
                params_dict = true;
            } else {
                refused = refused || (*key == "params" && !params);
                skip();
            }
        });
        if (refused)
            return std::nullopt;
        skip_blanks();
        if (p_ != end_)
            fail("Junk after end of JSON value");
        const bool v2 = version.has_value();
        if (!method || !method->is(Kind::String) ||
            (v2 && !(version->is(Kind::String) && version->as_string() == "2.0")) ||
            (!v2 && (!params || params_dict)) || !id ||
            !(id->is(Kind::Int) || id->is(Kind::String)))
            return std::nullopt;
        return Rpc::call{std::move(*method).take_string(),
                         params ? std::move(*params) : Rpc::List{}};
    }

private:
    const char* begin_;
    const char* p_;
    const char* end_;
    int depth_ = 0;
    Item_stack<Value, 32> values_;
    Item_stack<std::pair<std::string, Value>, 32> pairs_;

    [[noreturn]] void fail(std::string_view what) const {
        int line = 1;
        const char* line_start = begin_;
        for (const char* q = begin_; q < p_; ++q)
            if (*q == '\n') {
                ++line;
                line_start = q + 1;
            }
        std::string msg =
            "Line " + std::to_string(line) + ", byte " + std::to_string(p_ - line_start + 1) + ": ";
        msg += what;
        throw Parse_error(msg);
    }

    [[noreturn]] void fail_here() const {
        if (p_ == end_)
            fail("Unexpected end of input");
        unsigned char c = static_cast<unsigned char>(*p_);
        std::string what = "Unexpected character ";
        if (c >= 32 && c < 127) {
            what += '\'';
            what += static_cast<char>(c);
            what += '\'';
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "0x%02x", c);
            what += buf;
        }
        fail(what);
    }

    void skip_blanks() {
        while (p_ != end_ && is_blank(*p_))
            ++p_;
    }

    void expect_word(std::string_view word) {
        if (static_cast<size_t>(end_ - p_) < word.size() ||
            std::string_view(p_, word.size()) != word) {
            // Point at the first byte that differs.
            for (char c : word) {
                if (p_ == end_ || *p_ != c)
                    fail_here();
                ++p_;
            }
        }
        p_ += word.size();
    }

    // Builds the value read by make() in the slot, which holds Null: a Null needs no destruction,
    // so the slot is reused as it is.
    template <class Make>
    static void build(Value& slot, Make&& make) {
        ::new (static_cast<void*>(&slot)) Value(make());
    }

    // Reads one value into the slot slot() gives (a Null), asked for only once the value is read
    // (a slot in an item stack stays where it is meanwhile: its items never move).
    template <class Slot>
    void value(Slot&& slot) {
        if (p_ == end_)
            fail("Unexpected end of input");
        switch (*p_) {
        case '{': {
            Value v = object();
            build(slot(), [&v] { return std::move(v); });
            return;
        }
        case '[': {
            Value v = array();
            build(slot(), [&v] { return std::move(v); });
            return;
        }
        case '"': {
            ++p_;
            const char* start = p_;
            scan_plain();
            if (p_ != end_ && *p_ == '"') {
                Rpc::Value_in_place::string(slot(), start, p_);
                ++p_;
            } else {
                std::string text = string_rest(start);
                Rpc::Value_in_place::string(slot(), std::move(text));
            }
            return;
        }
        case 't':
            expect_word("true");
            build(slot(), [] { return Value::Bool(true); });
            return;
        case 'f':
            expect_word("false");
            build(slot(), [] { return Value::Bool(false); });
            return;
        case 'n':
            expect_word("null");
            return;
        case 'N':
            expect_word("NaN");
            build(slot(), [] { return Value::Float(std::numeric_limits<double>::quiet_NaN()); });
            return;
        case 'I':
            expect_word("Infinity");
            build(slot(), [] { return Value::Float(std::numeric_limits<double>::infinity()); });
            return;
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9':
            build(slot(), [this] { return number(); });
            return;
        default:
            fail_here();
        }
    }

    void enter() {
        if (++depth_ > max_depth)
            fail("Nesting deeper than " + std::to_string(max_depth) + " levels");
    }

    Value object() {
        enter();
        ++p_; // '{'
        skip_blanks();
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            --depth_;
            return Value::Dict({});
        }
        const size_t base = pairs_.size();
        for (;;) {
            if (p_ == end_ || *p_ != '"')
                fail_here();
            ++p_;
            // The key is built in its pair; the value follows into the same pair.
            Value* slot;
            const char* start = p_;
            scan_plain();
            if (p_ != end_ && *p_ == '"') {
                slot = &pairs_
                            .emplace(std::piecewise_construct, std::forward_as_tuple(start, p_),
                                     std::forward_as_tuple())
                            .second;
                ++p_;
            } else {
                std::string key = string_rest(start);
                slot = &pairs_.emplace(std::move(key), Value()).second;
            }
            skip_blanks();
            if (p_ == end_ || *p_ != ':')
                fail_here();
            ++p_;
            skip_blanks();
            value([slot]() -> Value& { return *slot; });
            skip_blanks();
            if (p_ == end_)
                fail_here();
            if (*p_ == ',') {
                ++p_;
                skip_blanks();
                continue;
            }
            if (*p_ == '}') {
                ++p_;
                break;
            }
            fail_here();
        }
        --depth_;
        return Value::Dict(pairs_.take_from(base));
    }

    Value array() {
        enter();
        ++p_; // '['
        skip_blanks();
        if (p_ != end_ && *p_ == ']') {
            ++p_;
            --depth_;
            return Value::Enum({});
        }
        if (size_t items = flat_array_items()) {
            Value v = flat_array(items);
            --depth_;
            return v;
        }
        const size_t base = values_.size();
        for (;;) {
            // Numbers in a run of their own; what it leaves (an item of another form), here.
            if (p_ != end_ && starts_number(*p_) && number_run())
                break;
            Value& slot = values_.emplace();
            value([&slot]() -> Value& { return slot; });
            skip_blanks();
            if (p_ == end_)
                fail_here();
            if (*p_ == ',') {
                ++p_;
                skip_blanks();
                continue;
            }
            if (*p_ == ']') {
                ++p_;
                break;
            }
            fail_here();
        }
        --depth_;
        return Value::Enum(values_.take_from(base));
    }

    // The outline's parts. A string is kept; a container is checked and skipped (Null); other
    // scalars are read as they are.
    Value scalar_or_null() {
        if (p_ != end_ && (*p_ == '{' || *p_ == '[')) {
            skip();
            return Value();
        }
        Value v;
        value([&v]() -> Value& { return v; });
        return v;
    }

    // The value as kept in an outline: a string as it is, anything else checked and Null.
    Value string_or_null() {
        if (p_ != end_ && *p_ == '"')
            return scalar_or_null();
        skip();
        return Value();
    }

    // Walks the container whose opening bracket is at p_ (one closed by `close`), checking its
    // syntax and depth as value() does, and calls `item(key)` with p_ at each item's value (`key`
    // its member name in a Dict, kept only with `keys`; null in a List); `item` must move p_ past
    // the value. Leaves p_ after the closing bracket.
    template <class Item>
    void each_item(char close, Item&& item, bool keys = true) {
        const bool dict = close == '}';
        enter();
        ++p_;
        skip_blanks();
        if (p_ != end_ && *p_ == close) {
            ++p_;
            --depth_;
            return;
        }
        std::string key;
        for (;;) {
            if (dict) {
                if (p_ == end_ || *p_ != '"')
                    fail_here();
                ++p_;
                if (keys)
                    key = string_text();
                else
                    skip_string();
                skip_blanks();
                if (p_ == end_ || *p_ != ':')
                    fail_here();
                ++p_;
                skip_blanks();
            }
            item(dict ? &key : nullptr);
            skip_blanks();
            if (p_ == end_)
                fail_here();
            if (*p_ == ',') {
                ++p_;
                skip_blanks();
                continue;
            }
            if (*p_ == close) {
                ++p_;
                break;
            }
            fail_here();
        }
        --depth_;
    }

    // A list of parameters: strings kept, and the members of the first if it is a Dict.
    Rpc::List outline_list() {
        Rpc::List items;
        each_item(']', [&](std::string*) {
            if (items.empty() && p_ != end_ && *p_ == '{')
                items.push_back(outline_dict());
            else
                items.push_back(string_or_null());
        });
        return items;
    }

    // A Dict of named parameters: every member, its value kept only if it is a string.
    Value outline_dict() {
        Rpc::Pairs pairs;
        each_item('}', [&](std::string* key) {
            Value v = string_or_null();
            pairs.emplace_back(std::move(*key), std::move(v));
        });
        return Value::Dict(std::move(pairs));
    }

    // The text of a string whose opening quote is behind p_; leaves p_ after its closing one.
    std::string string_text() {
        const char* start = p_;
        scan_plain();
        if (p_ != end_ && *p_ == '"')
            return std::string(start, p_++);
        return string_rest(start);
    }

    // Checks one value as value() reads it, and keeps nothing of it: containers by the general
    // rule (the fast paths read the same text), scalars by value() itself.
    void skip() {
        if (p_ == end_)
            fail("Unexpected end of input");
        switch (*p_) {
        case '{':
        case '[':
            each_item(
                *p_ == '{' ? '}' : ']', [this](std::string*) { skip(); }, false);
            return;
        case '"':
            ++p_;
            skip_string();
            return;
        default: {
            Value v;
            value([&v]() -> Value& { return v; });
        }
        }
    }

    void skip_string() {
        const char* start = p_;
        scan_plain();
        if (p_ != end_ && *p_ == '"') {
            ++p_;
            return;
        }
        (void)string_rest(start);
    }

    // Moves p_ to the next quote, backslash or control byte, or to the end.
    void scan_plain() {
        while (end_ - p_ >= 8) {
            if (uint64_t m = care_mask(load8(p_), false)) {
                if constexpr (std::endian::native == std::endian::little) {
                    p_ += std::countr_zero(m) / 8;
                    return;
                }
                break;
            }
            p_ += 8;
        }
        while (p_ != end_ && !string_stop[static_cast<unsigned char>(*p_)])
            ++p_;
    }

    // The rest of a string whose plain start the caller has scanned already: from start up to p_,
    // which is not at the closing quote. Leaves p_ after the closing quote.
    std::string string_rest(const char* start) {
        std::string out(start, p_);
        for (;;) {
            if (p_ == end_)
                fail("Unexpected end of input in string");
            char c = *p_;
            if (c == '"') {
                ++p_;
                return out;
            }
            if (c == '\\') {
                ++p_;
                escape(out);
            } else if (static_cast<unsigned char>(c) < 32) {
                fail("Control byte in string");
            }
            const char* run = p_;
            scan_plain();
            out.append(run, p_);
        }
    }

    uint32_t hex4() {
        if (end_ - p_ < 4)
            fail("Unexpected end of input in \\u escape");
        uint32_t cp = 0;
        for (int i = 0; i < 4; ++i) {
            char c = *p_;
            uint32_t d;
            if (c >= '0' && c <= '9')
                d = static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                d = static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                d = static_cast<uint32_t>(c - 'A' + 10);
            else
                fail("Invalid \\u escape");
            cp = cp * 16 + d;
            ++p_;
        }
        return cp;
    }

    // After the backslash.
    void escape(std::string& out) {
        if (p_ == end_)
            fail("Unexpected end of input in string");
        char c = *p_++;
        switch (c) {
        case '"':
        case '\\':
        case '/':
            out.push_back(c);
            return;
        case 'b':
            out.push_back('\b');
            return;
        case 'f':
            out.push_back('\f');
            return;
        case 'n':
            out.push_back('\n');
            return;
        case 'r':
            out.push_back('\r');
            return;
        case 't':
            out.push_back('\t');
            return;
        case 'u': {
            uint32_t cp = hex4();
            // A high surrogate followed by a low one is one code point; a lone surrogate is
            // kept as its own three bytes.
            if (cp >= 0xD800 && cp <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
                const char* save = p_;
                p_ += 2;
                uint32_t lo = hex4();
                if (lo >= 0xDC00 && lo <= 0xDFFF)
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                else
                    p_ = save;
            }
            append_utf8(out, cp);
            return;
        }
        default:
            --p_;
            fail("Invalid escape");
        }
    }

    static bool starts_number(char c) { return c == '-' || (c >= '0' && c <= '9'); }

    // Reads a number: the common forms at once (fast_number()), any other and every error by
    // number_general().
    [[gnu::always_inline]] Value number() {
        Value v;
        if (const char* q = fast_number(p_, end_, v)) {
            p_ = q;
            return v;
        }
        return number_general();
    }

    // The number at q (a '-' or a digit) in its common forms, built in `null` (a Null): an integer
    // of at most 18 digits (it cannot overflow), and a decimal of at most 19 significant digits,
    // 2^53 at most, with a power of ten between -22 and 22, which is exact as a double (the one
    // rounding of a multiplication or division of two exact doubles is the correctly rounded
    // value, as number_general()'s conversion gives). Gives the end of the number, or nullptr
    // (and `null` as it was) for any other form or an error.
    [[gnu::always_inline]] static const char* fast_number(const char* q, const char* end,
                                                          Value& null) {
        const bool negative = *q == '-';
        q += negative;
        const char* digits = q;
        uint64_t m = 0;
        while (q != end && static_cast<unsigned>(*q - '0') < 10) {
            m = m * 10 + static_cast<unsigned>(*q - '0');
            ++q;
        }
        const size_t n = static_cast<size_t>(q - digits);
        if (n == 0 || n > 18 || (*digits == '0' && n > 1))
            return nullptr;
        if (q == end || (*q != '.' && *q != 'e' && *q != 'E')) {
            const auto i = static_cast<int64_t>(m);
            ::new (static_cast<void*>(&null)) Value(Value::Int(negative ? -i : i));
            return q;
        }
        int exp10 = 0;
        size_t significant = n;
        if (*q == '.') {
            ++q;
            const char* fraction = q;
            while (q != end && static_cast<unsigned>(*q - '0') < 10 && significant < 19) {
                m = m * 10 + static_cast<unsigned>(*q - '0');
                ++q;
                ++significant;
            }
            if (q == fraction || (q != end && static_cast<unsigned>(*q - '0') < 10))
                return nullptr;
            exp10 = -static_cast<int>(q - fraction);
        }
        if (q != end && (*q == 'e' || *q == 'E')) {
            ++q;
            const bool exp_negative = q != end && *q == '-';
            if (q != end && (*q == '+' || *q == '-'))
                ++q;
            const char* exp_digits = q;
            int e = 0;
            while (q != end && static_cast<unsigned>(*q - '0') < 10 && q - exp_digits < 3) {
                e = e * 10 + (*q - '0');
                ++q;
            }
            if (q == exp_digits || (q != end && static_cast<unsigned>(*q - '0') < 10))
                return nullptr;
            exp10 += exp_negative ? -e : e;
        }
        constexpr uint64_t exact_limit = uint64_t{1} << 53;
        if (m > exact_limit || exp10 < -22 || exp10 > 22)
            return nullptr;
        static constexpr double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                            1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        double x = static_cast<double>(m);
        x = exp10 < 0 ? x / powers[-exp10] : x * powers[exp10];
        ::new (static_cast<void*>(&null)) Value(Value::Float(negative ? -x : x));
        return q;
    }

    // From the first item of an array: when no string or container starts before the first ']'
    // (the array holds nothing but scalars, or is not well formed), at most how many items the
    // array has: its commas and one, and no more than one for every two bytes (an item and its
    // comma), so that a text of commas takes no more room than one of items. Otherwise 0. Sixteen
    // bytes at a time where it can.
    size_t flat_array_items() const {
        const auto items = [this](size_t commas, const char* close) {
            return std::min(commas + 1, (static_cast<size_t>(close - p_) + 1) / 2);
        };
        size_t commas = 0;
        const char* q = p_;
#if defined(__SSE2__)
        const __m128i comma = _mm_set1_epi8(',');
        const __m128i close = _mm_set1_epi8(']');
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i open_list = _mm_set1_epi8('[');
        const __m128i open_dict = _mm_set1_epi8('{');
        while (end_ - q >= 16) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
            const auto stops = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi8(x, close), _mm_cmpeq_epi8(x, quote)),
                _mm_or_si128(_mm_cmpeq_epi8(x, open_list), _mm_cmpeq_epi8(x, open_dict)))));
            const auto commas_at =
                static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, comma)));
            if (stops) {
                const int at = std::countr_zero(stops);
                commas += static_cast<size_t>(std::popcount(commas_at & ((1u << at) - 1)));
                return q[at] == ']' ? items(commas, q + at) : 0;
            }
            commas += static_cast<size_t>(std::popcount(commas_at));
            q += 16;
        }
#endif
        for (; q != end_; ++q) {
            const char c = *q;
            if (c == ']')
                return items(commas, q);
            if (c == '"' || c == '[' || c == '{')
                return 0;
            commas += c == ',';
        }
        return 0;
    }

    // An array that flat_array_items() found to hold only scalars, read straight into its vector
    // (room for `items`, as many as a well-formed one can hold; one that is not may grow it):
    // no item stack, each item built once where it stays. Numbers of fast_number()'s forms at once,
    // any other item (or a bad one) by value(), which touches no item stack for a scalar.
    Value flat_array(size_t items) {
        Rpc::List out;
        out.reserve(items);
        const char* p = p_;
        const char* const end = end_;
        for (;;) {
            Value& slot = out.emplace_back();
            const char* q = p != end && starts_number(*p) ? fast_number(p, end, slot) : nullptr;
            if (q) {
                p = q;
            } else {
                p_ = p;
                value([&slot]() -> Value& { return slot; });
                p = p_;
            }
            while (p != end && is_blank(*p))
                ++p;
            if (p != end && *p == ',') {
                ++p;
                while (p != end && is_blank(*p))
                    ++p;
                continue;
            }
            p_ = p;
            if (p != end && *p == ']') {
                ++p_;
                return Value::Enum(std::move(out));
            }
            fail_here();
        }
    }

    // In an array, from an item that starts as a number: reads items while they are numbers of
    // fast_number()'s forms, each with the comma or bracket after it, into the item stack, with
    // the cursors in registers. Gives true after the closing bracket; false with p_ at the start
    // of an item it leaves to the general reading. Fails as array() does on a bad separator.
    bool number_run() {
        const char* p = p_;
        const char* const end = end_;
        for (;;) {
            Value* room = values_.room();
            const char* q = fast_number(p, end, *::new (static_cast<void*>(room)) Value());
            if (!q) {
                p_ = p;
                return false;
            }
            values_.push();
            p = q;
            while (p != end && is_blank(*p))
                ++p;
            if (p != end && *p == ',') {
                ++p;
                while (p != end && is_blank(*p))
                    ++p;
                if (p != end && starts_number(*p))
                    continue;
                p_ = p;
                return false;
            }
            p_ = p;
            if (p != end && *p == ']') {
                ++p_;
                return true;
            }
            fail_here();
        }
    }

    [[gnu::noinline]] Value number_general() {
        const char* start = p_;
        bool negative = false;
        if (*p_ == '-') {
            negative = true;
            ++p_;
            if (p_ != end_ && *p_ == 'I') {
                expect_word("Infinity");
                return Value::Float(-std::numeric_limits<double>::infinity());
            }
        }
        if (p_ == end_)
            fail("Unexpected end of input in number");
        uint64_t magnitude = 0;
        bool too_big = false;
        const char* int_start = p_;
        if (*p_ == '0') {
            ++p_;
            if (p_ != end_ && *p_ >= '0' && *p_ <= '9')
                fail("Leading zero in number");
        } else if (*p_ >= '1' && *p_ <= '9') {
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
                auto d = static_cast<uint64_t>(*p_ - '0');
                if (magnitude > (std::numeric_limits<uint64_t>::max() - d) / 10)
                    too_big = true;
                else
                    magnitude = magnitude * 10 + d;
                ++p_;
            }
        } else {
            fail_here();
        }
        const char* int_end = p_;
        bool is_float = false;
        if (p_ != end_ && *p_ == '.') {
            is_float = true;
            ++p_;
            if (p_ == end_ || *p_ < '0' || *p_ > '9')
                fail_here();
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9')
                ++p_;
        }
        const char* exp_start = p_;
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            is_float = true;
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-'))
                ++p_;
            if (p_ == end_ || *p_ < '0' || *p_ > '9')
                fail_here();
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9')
                ++p_;
        }
        if (!is_float) {
            constexpr uint64_t max_pos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
            if (too_big || magnitude > max_pos + (negative ? 1 : 0))
                throw Rpc::Failure(std::string(int64_overflow_message));
            if (negative)
                return Value::Int(magnitude == max_pos + 1 ? std::numeric_limits<int64_t>::min()
                                                           : -static_cast<int64_t>(magnitude));
            return Value::Int(static_cast<int64_t>(magnitude));
        }
        double x = 0;
        auto r = std::from_chars(start, p_, x, std::chars_format::general);
        if (r.ec == std::errc::result_out_of_range) {
            // Beyond the double range: decide between overflow and underflow from the decimal
            // exponent of the first significant digit.
            long exp10 = 0;
            if (exp_start != p_) {
                const char* q = exp_start + 1;
                bool exp_negative = *q == '-';
                if (*q == '+' || *q == '-')
                    ++q;
                for (; q != p_; ++q)
                    exp10 = std::min(exp10 * 10 + (*q - '0'), 100000L);
                if (exp_negative)
                    exp10 = -exp10;
            }
            bool int_zero = int_end - int_start == 1 && *int_start == '0';
            long position;
            if (!int_zero) {
                position = int_end - int_start;
            } else {
                const char* q = int_end + 1; // first fraction digit
                while (q < exp_start && *q == '0')
                    ++q;
                position = -(q - (int_end + 1));
            }
            bool overflow = position + exp10 > 0;
            double mag = overflow ? std::numeric_limits<double>::infinity() : 0.0;
            x = negative ? -mag : mag;
        } else if (r.ec != std::errc{} || r.ptr != p_) {
            p_ = start;
            fail("Invalid number");
        }
        return Value::Float(x);
    }
};

} // namespace

Value of_string(std::string_view text, bool strict) { return Reader(text).read(strict); }

std::optional<Rpc::call> outline_of_request(std::string_view text) {
    try {
        return Reader(text).outline();
    } catch (...) {
        return std::nullopt; // the whole reading gives the failure
    }
}

Value of_channel(std::istream& in) {
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    size_t i = 0;
    while (i < text.size() && is_blank(text[i]))
        ++i;
    if (i == text.size())
        throw Parse_error("Line 1, byte " + std::to_string(i + 1) + ": Unexpected end of input");
    return of_string(text, true);
}

} // namespace Jsonrpc
