#include "rpc/jsonrpc.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// =============================================================================================
// Writer
//
// The writer first takes an upper bound of the text's length (every string as if nothing in it
// needed escaping), makes that much room once, and then writes through a raw cursor with no
// bounds check. Only an escape, which writes more than the byte it stands for, asks for room.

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

// Eight bytes at a time: whether any byte of the word is a quote, a backslash or below 32 (and,
// for the writer, 127). Exact for every byte value, including those from 128 up.
constexpr uint64_t ones = 0x0101010101010101ULL;
constexpr uint64_t highs = 0x8080808080808080ULL;
inline uint64_t has_zero_byte(uint64_t x) { return (x - ones) & ~x & highs; }
inline uint64_t has_byte_below(uint64_t x, uint8_t n) { return (x - ones * n) & ~x & highs; }
inline uint64_t load8(const char* p) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    return x;
}
inline uint32_t load4(const char* p) {
    uint32_t x;
    std::memcpy(&x, p, 4);
    return x;
}
inline uint16_t load2(const char* p) {
    uint16_t x;
    std::memcpy(&x, p, 2);
    return x;
}
// The high bit of every byte of x that needs care, and maybe of bytes after the first that
// does; the lowest bit set is always the first such byte.
inline uint64_t care_mask(uint64_t x, bool del_too) {
    uint64_t m = has_byte_below(x, 0x20) | has_zero_byte(x ^ (ones * '"')) |
                 has_zero_byte(x ^ (ones * '\\'));
    if (del_too)
        m |= has_zero_byte(x ^ (ones * 0x7f));
    return m;
}
inline bool word_needs_care(uint64_t x, bool del_too) { return care_mask(x, del_too) != 0; }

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
constexpr size_t int_bound = 20;
constexpr size_t float_bound = 26;
// The room every value is written into, at least: any scalar, and the punctuation around it.
constexpr size_t value_room = 32;
// The first room of a new text: most replies and calls fit.
constexpr size_t first_room = 1024;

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

char* write_int(char* p, int64_t n) { return std::to_chars(p, p + int_bound, n).ptr; }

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

// =============================================================================================
// Reader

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

// The items of the containers being read, innermost last: room for the first N in the object
// itself, so that a typical message is read without allocating for it; beyond N the items go to
// blocks, so that they never move once built. The first block is at most 64 KiB and each next one
// twice the one before, up to 2 to 2.5 MiB: what a call of up to 64 KiB needs (at most 32K items,
// 1.3 MB) stays in blocks under 2 MiB, which the heap reuses from call to call without page
// faults, while a large body's items go mostly to the largest blocks, which the C library maps
// apart and gives back when freed. A finished container moves its items out into a vector of
// exactly their number, giving back each block as it is emptied: a large array costs its items
// about once (in the vector it becomes), not twice. One emptied block is kept for the next
// container, so that a stack going to and fro over a block's edge does not allocate each time.
template <class T, size_t N>
class Item_stack {
public:
    Item_stack() = default;
    Item_stack(const Item_stack&) = delete;
    Item_stack& operator=(const Item_stack&) = delete;
    ~Item_stack() {
        pop_to(0);
        for (size_t k = 0; k < blocks_.size(); ++k)
            free_block(blocks_[k], k);
        free_block(spare_, spare_index_);
    }

    size_t size() const { return size_; }
    T& operator[](size_t i) {
        if (i < N)
            return inline_items()[i];
        const size_t k = block_of(i - N);
        return blocks_[k][i - N - block_start(k)];
    }

    // Constructs an item on top and gives it; references to items stay valid until they are
    // taken or popped (an item never moves).
    template <class... A>
    T& emplace(A&&... a) {
        T* item = ::new (static_cast<void*>(room())) T(std::forward<A>(a)...);
        push();
        return *item;
    }

    // The storage of the next item, not constructed: construct it there, then push(). Nothing
    // else may be pushed in between.
    T* room() {
        if (top_ == top_end_) [[unlikely]]
            next_block();
        return top_;
    }
    void push() {
        ++top_;
        ++size_;
    }

    // The items from base up, popped into a vector.
    std::vector<T> take_from(size_t base) {
        std::vector<T> out;
        out.reserve(size_ - base);
        size_t i = base;
        if (i < N) {
            const size_t end = std::min(size_, N);
            move_out(inline_items() + i, inline_items() + end, out);
            i = end;
        }
        while (i < size_) {
            const size_t k = block_of(i - N);
            T* b = blocks_[k];
            const size_t first = i - N - block_start(k);
            const size_t end = std::min(size_ - N - block_start(k), block_size(k));
            move_out(b + first, b + end, out);
            i = N + block_start(k) + end;
            if (first == 0 && end == block_size(k))
                release_block(k); // wholly taken: given back at once
        }
        size_ = base;
        trim_blocks();
        find_top();
        return out;
    }

private:
    static_assert(std::is_nothrow_move_constructible_v<T>);
    // Items in the first block, and how many times the blocks double: then they are 2 to 2.5 MiB
    // each (the first block is 32 to 64 KiB), so that emptying a large stack into its vector holds
    // no more than one such block beside it.
    static constexpr size_t first_block = std::bit_floor(64 * 1024 / sizeof(T));
    static constexpr size_t doublings = 6;
    static constexpr size_t largest_block = first_block << doublings;
    // Items in the blocks before the first of the largest size.
    static constexpr size_t growing_items = first_block * ((size_t{1} << doublings) - 1);

    // Block k holds first_block << min(k, doublings) items, from block_start(k) items past the
    // inline room.
    static size_t block_size(size_t k) { return first_block << std::min(k, doublings); }
    static size_t block_start(size_t k) {
        if (k <= doublings)
            return first_block * ((size_t{1} << k) - 1);
        return growing_items + (k - doublings) * largest_block;
    }
    // The block of the item j items past the inline room.
    static size_t block_of(size_t j) {
        if (j < growing_items)
            return static_cast<size_t>(std::bit_width(j / first_block + 1)) - 1;
        return doublings + (j - growing_items) / largest_block;
    }

    T* inline_items() { return std::launder(reinterpret_cast<T*>(inline_)); }

    // One pass: each item is moved and destroyed while in cache; all of it inline (the vector
    // has room for them all).
    [[gnu::flatten]] static void move_out(T* from, T* to, std::vector<T>& out) {
        for (; from != to; ++from) {
            out.emplace_back(std::move(*from));
            from->~T();
        }
    }

    // Sets top_ and top_end_ from size_: the place of the next item and the end of its storage
    // (top_ == top_end_ when it has no storage yet).
    void find_top() {
        if (size_ < N) {
            top_ = inline_items() + size_;
            top_end_ = inline_items() + N;
            return;
        }
        const size_t k = block_of(size_ - N);
        if (k < blocks_.size()) {
            top_ = blocks_[k] + (size_ - N - block_start(k));
            top_end_ = blocks_[k] + block_size(k);
        } else {
            top_ = top_end_ = nullptr;
        }
    }

    // Storage for the next item when top_ has reached the end of its own: the next block.
    [[gnu::noinline]] void next_block() {
        const size_t k = blocks_.size();
        T* b = spare_ && spare_index_ == k ? std::exchange(spare_, nullptr)
                                           : std::allocator<T>().allocate(block_size(k));
        blocks_.push_back(b);
        top_ = b;
        top_end_ = b + block_size(k);
    }

    static void free_block(T* b, size_t k) {
        if (b)
            std::allocator<T>().deallocate(b, block_size(k));
    }

    // Gives back block k, or keeps it as the spare (the one kept before, if any, is given back).
    void release_block(size_t k) {
        T* b = std::exchange(blocks_[k], nullptr);
        free_block(std::exchange(spare_, b), spare_index_);
        spare_index_ = k;
    }

    // Drops the block entries above size_ (their items are gone); a partly taken last block
    // keeps its place.
    void trim_blocks() {
        const size_t needed = size_ <= N ? 0 : block_of(size_ - N - 1) + 1;
        while (blocks_.size() > needed) {
            if (blocks_.back())
                release_block(blocks_.size() - 1);
            blocks_.pop_back();
        }
    }

    void pop_to(size_t base) {
        for (size_t i = base; i < size_; ++i)
            (*this)[i].~T();
        size_ = base;
        find_top();
    }

    alignas(T) unsigned char inline_[N * sizeof(T)];
    std::vector<T*> blocks_; // blocks_[k] holds the items from N + block_start(k)
    T* spare_ = nullptr;
    size_t spare_index_ = 0; // the block index spare_ was made for
    size_t size_ = 0;
    T* top_ = inline_items();
    T* top_end_ = inline_items() + N;
};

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

    // After the opening quote; leaves p_ after the closing quote.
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

Value of_channel(std::istream& in) {
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    size_t i = 0;
    while (i < text.size() && is_blank(text[i]))
        ++i;
    if (i == text.size())
        throw Parse_error("Line 1, byte " + std::to_string(i + 1) + ": Unexpected end of input");
    return of_string(text, true);
}

// =============================================================================================
// JSON-RPC

namespace {
std::atomic<int64_t> id_counter{0};

const Value* find_in(std::string_view name, const Rpc::Pairs& pairs) {
    for (const auto& [k, v] : pairs)
        if (k == name)
            return &v;
    return nullptr;
}

Value* find_in(std::string_view name, Rpc::Pairs& pairs) {
    for (auto& [k, v] : pairs)
        if (k == name)
            return &v;
    return nullptr;
}

[[noreturn]] void missing(std::string_view name) {
    if (Rpc::get_debug())
        std::cerr << name << " was not found in the dictionary\n";
    throw Missing_field(std::string(name));
}

Value& get_in(std::string_view name, Rpc::Pairs& pairs) {
    if (Value* v = find_in(name, pairs))
        return *v;
    missing(name);
}

constexpr std::string_view version2 = "2.0";

bool is_int_or_string(const Value& v) { return v.is(Kind::Int) || v.is(Kind::String); }
} // namespace

int64_t new_id() { return id_counter.fetch_add(1, std::memory_order_relaxed) + 1; }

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
    char* p = put(sink.start(), head);
    p = write_string(sink, p, c.name, params_key.size() + value_room);
    if (named) {
        p = put(p, params_key.substr(0, params_key.size() - 1));
        p = write_value(sink, p, c.params.front());
        p = sink.room(p, id_key.size() + int_bound + 1);
        p = put(p, id_key.substr(1));
    } else {
        p = put(p, params_key);
        bool first = true;
        for (const Value& x : c.params) {
            p = sink.room(p, 1 + value_room);
            if (!first)
                *p++ = ',';
            first = false;
            p = write_value(sink, p, x);
        }
        p = sink.room(p, id_key.size() + int_bound + 1);
        p = put(p, id_key);
    }
    p = write_int(p, id);
    *p++ = '}';
    sink.finish(p);
    return text;
}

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
    p = sink.room(p, middle.size() + id_key.size() + value_room);
    p = put(p, middle);
    p = put(p, id_key);
    p = write_value(sink, p, id);
    p = sink.room(p, 1);
    *p++ = '}';
    sink.finish(p);
    return text;
}

std::string string_of_response(const Rpc::response& r, Version version) {
    return string_of_response(r, Value::Int(0), version);
}

Value json_of_error_object(int64_t code, std::string message, std::optional<Value> data) {
    Rpc::Pairs pairs;
    pairs.emplace_back("code", Value::Int(code));
    pairs.emplace_back("message", Value::String(std::move(message)));
    if (data)
        pairs.emplace_back("data", std::move(*data));
    return Value::Dict(std::move(pairs));
}

// ---------------------------------------------------------------------------------------------
// Request reader

namespace {

[[noreturn]] void bad_request(std::string msg) { throw Malformed_method_request(std::move(msg)); }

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
        Value* p = version == Version::V1 ? &get_in("params", pairs) : find_in("params", pairs);
        if (p) {
            if (p->is(Kind::Enum))
                params = std::move(*p).take_enum();
            else if (version == Version::V2 && p->is(Kind::Dict))
                params.push_back(std::move(*p));
            else
                bad_request("Invalid field 'params' in request body");
        }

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

Rpc::response response_of_string(std::string_view text, bool strict) {
    Value root;
    try {
        root = of_string(text, strict);
    } catch (const JsonToRpcError& e) {
        bad_response("<unable to parse " + e.json + ">");
    }
    return response_of_value(std::move(root));
}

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
