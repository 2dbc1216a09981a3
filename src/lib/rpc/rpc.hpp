// The dynamic value every call and reply travels as, the call and response
// records, and the conversions between basic values and the dynamic value.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace Rpc {

class Value;

// The generic failure of the failing readers: a runtime error carrying a message.
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Declared for completeness; nothing in the system raises them.
class Runtime_error : public std::runtime_error {
public:
    Runtime_error(std::string name, std::string what)
        : std::runtime_error(std::move(what)), name(std::move(name)) {}
    std::string name;
};
class Runtime_exception : public std::runtime_error {
public:
    Runtime_exception(std::string name, std::string what)
        : std::runtime_error(std::move(what)), name(std::move(name)) {}
    std::string name;
};

// A result of the result-returning readers: the value, or an error message.
struct ErrorMsg {
    std::string msg;
    bool operator==(const ErrorMsg&) const = default;
};

template <class T>
class Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(ErrorMsg error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const std::string& error() const { return std::get<1>(v_).msg; }

private:
    std::variant<T, ErrorMsg> v_;
};

inline ErrorMsg error_msg(std::string msg) { return ErrorMsg{std::move(msg)}; }

using List = std::vector<Value>;
using Pairs = std::vector<std::pair<std::string, Value>>;

// A date-time carried as text, uninterpreted; kept apart from String.
struct DateTimeText {
    std::string text;
    bool operator==(const DateTimeText&) const = default;
};

// The RPC value. Cases in this order: Int, Int32, Bool, Float, String,
// DateTime, Enum, Dict, Null. A Dict keeps its pairs in the order given and
// may hold a key twice. Values are immutable once built.
//
// A tagged union: scalars sit in the value itself, String and DateTime hold a std::string,
// Enum and Dict their vector. Moves and destruction are inline tests of the tag. A value moved
// from is Null, except a String or DateTime, which keeps its kind with an empty text; a
// misused accessor throws std::bad_variant_access.
class Value {
public:
    enum class Kind { Int, Int32, Bool, Float, String, DateTime, Enum, Dict, Null };

    Value() noexcept : kind_(Kind::Null) {}
    Value(const Value& other) : kind_(other.kind_) { copy_from(other); }
    Value(Value&& other) noexcept : kind_(other.kind_) { move_from(other); }
    Value& operator=(const Value& other) {
        if (this != &other) {
            Value copy(other);
            destroy();
            kind_ = copy.kind_;
            move_from(copy);
        }
        return *this;
    }
    Value& operator=(Value&& other) noexcept {
        if (this != &other) {
            destroy();
            kind_ = other.kind_;
            move_from(other);
        }
        return *this;
    }
    // Inline but for a container's items: a vector of scalars or texts is destroyed without a
    // call per item.
    ~Value() {
        if (holds_text(kind_))
            text_.~basic_string();
        else if (holds_items(kind_))
            destroy_items();
    }

    static Value Int(int64_t n) {
        Value v(Kind::Int);
        v.int_ = n;
        return v;
    }
    static Value Int32(int32_t n) {
        Value v(Kind::Int32);
        v.int32_ = n;
        return v;
    }
    static Value Bool(bool b) {
        Value v(Kind::Bool);
        v.bool_ = b;
        return v;
    }
    static Value Float(double x) {
        Value v(Kind::Float);
        v.float_ = x;
        return v;
    }
    static Value String(std::string s) {
        Value v(Kind::String);
        ::new (static_cast<void*>(&v.text_)) std::string(std::move(s));
        return v;
    }
    static Value DateTime(std::string s) {
        Value v(Kind::DateTime);
        ::new (static_cast<void*>(&v.text_)) std::string(std::move(s));
        return v;
    }
    static Value Enum(List items) {
        Value v(Kind::Enum);
        ::new (static_cast<void*>(&v.items_)) List(std::move(items));
        return v;
    }
    static Value Dict(Pairs pairs) {
        Value v(Kind::Dict);
        ::new (static_cast<void*>(&v.pairs_)) Pairs(std::move(pairs));
        return v;
    }
    static Value Null() { return Value(); }

    Kind kind() const { return kind_; }
    bool is(Kind k) const { return kind_ == k; }

    // Accessors; each requires the matching kind (std::bad_variant_access otherwise).
    int64_t as_int() const {
        check(Kind::Int);
        return int_;
    }
    int32_t as_int32() const {
        check(Kind::Int32);
        return int32_;
    }
    bool as_bool() const {
        check(Kind::Bool);
        return bool_;
    }
    double as_float() const {
        check(Kind::Float);
        return float_;
    }
    const std::string& as_string() const {
        check(Kind::String);
        return text_;
    }
    const std::string& as_datetime() const {
        check(Kind::DateTime);
        return text_;
    }
    const List& as_enum() const {
        check(Kind::Enum);
        return items_;
    }
    const Pairs& as_dict() const {
        check(Kind::Dict);
        return pairs_;
    }

    // Move the payload out of a value that is no longer needed (readers of large messages use
    // these to avoid copying); each requires the matching kind.
    std::string take_string() && {
        check(Kind::String);
        return std::move(text_);
    }
    List take_enum() && {
        check(Kind::Enum);
        return std::move(items_);
    }
    Pairs take_dict() && {
        check(Kind::Dict);
        return std::move(pairs_);
    }

    // Structural equality; floats compare by bit pattern so NaN equals itself.
    bool operator==(const Value& other) const;

private:
    explicit Value(Kind k) noexcept : kind_(k) {}

    void check(Kind k) const {
        if (kind_ != k) [[unlikely]]
            throw_bad_access();
    }
    [[noreturn]] static void throw_bad_access();

    // The eight bytes that hold any scalar (or nothing, for Null).
    void copy_scalar(const Value& other) noexcept { std::memcpy(&int_, &other.int_, sizeof int_); }

    // Constructs the payload of other's kind (already stored in kind_) from other.
    void copy_from(const Value& other) {
        switch (kind_) {
        case Kind::String:
        case Kind::DateTime:
            ::new (static_cast<void*>(&text_)) std::string(other.text_);
            return;
        case Kind::Enum:
            ::new (static_cast<void*>(&items_)) List(other.items_);
            return;
        case Kind::Dict:
            ::new (static_cast<void*>(&pairs_)) Pairs(other.pairs_);
            return;
        default:
            copy_scalar(other);
            return;
        }
    }
    // What a kind holds besides the scalar bytes: a text (String, DateTime) or a vector (Enum,
    // Dict). Range tests rather than a switch: moves and destructions, the bulk of the work on a
    // read message, branch on these two tests and need no jump table.
    static bool holds_text(Kind k) {
        return static_cast<unsigned>(k) - static_cast<unsigned>(Kind::String) < 2;
    }
    static bool holds_items(Kind k) {
        return static_cast<unsigned>(k) - static_cast<unsigned>(Kind::Enum) < 2;
    }

    // As copy_from, then leaves other Null (or an empty text).
    [[gnu::always_inline]] void move_from(Value& other) noexcept {
        if (holds_text(kind_)) {
            ::new (static_cast<void*>(&text_)) std::string(std::move(other.text_));
        } else if (holds_items(kind_)) {
            if (kind_ == Kind::Enum) {
                ::new (static_cast<void*>(&items_)) List(std::move(other.items_));
                other.items_.~List();
            } else {
                ::new (static_cast<void*>(&pairs_)) Pairs(std::move(other.pairs_));
                other.pairs_.~Pairs();
            }
            other.kind_ = Kind::Null;
        } else {
            copy_scalar(other);
        }
    }
    // The destruction of an Enum's or a Dict's vector, out of line (it destroys values in turn).
    void destroy_items() noexcept;
    [[gnu::always_inline]] void destroy() noexcept {
        if (holds_text(kind_)) {
            text_.~basic_string();
        } else if (holds_items(kind_)) {
            if (kind_ == Kind::Enum)
                items_.~List();
            else
                pairs_.~Pairs();
        }
    }

    // The JSON reader builds texts straight in a value's storage.
    friend struct Value_in_place;

    union {
        int64_t int_;
        int32_t int32_;
        bool bool_;
        double float_;
        std::string text_;
        List items_;
        Pairs pairs_;
    };
    Kind kind_;
};

using t = Value;

struct call {
    std::string name;
    List params;
    bool operator==(const call&) const = default;
};

struct response {
    bool success;
    Value contents;
    bool operator==(const response&) const = default;
};

inline call make_call(std::string name, List params) {
    return call{std::move(name), std::move(params)};
}
inline response success(Value v) { return response{true, std::move(v)}; }
inline response failure(Value v) { return response{false, std::move(v)}; }

// Writers, all total.
Value rpc_of_int64(int64_t n);
Value rpc_of_int32(int32_t n);
Value rpc_of_int(long n);
Value rpc_of_bool(bool b);
Value rpc_of_float(double x);
Value rpc_of_string(std::string s);
Value rpc_of_dateTime(std::string s);
Value rpc_of_unit();
Value rpc_of_char(unsigned char c);
Value rpc_of_t(Value v);

// Failing readers: throw Rpc::Failure.
int64_t int64_of_rpc(const Value& v);
int32_t int32_of_rpc(const Value& v);
long int_of_rpc(const Value& v);
bool bool_of_rpc(const Value& v);
double float_of_rpc(const Value& v);
std::string string_of_rpc(const Value& v);
std::string dateTime_of_rpc(const Value& v);
void unit_of_rpc(const Value& v);
unsigned char char_of_rpc(const Value& v);
Value t_of_rpc(const Value& v);

// Result-returning readers: never throw.
namespace ResultUnmarshallers {
Result<int64_t> int64_of_rpc(const Value& v);
Result<int32_t> int32_of_rpc(const Value& v);
Result<long> int_of_rpc(const Value& v);
Result<bool> bool_of_rpc(const Value& v);
Result<double> float_of_rpc(const Value& v);
Result<std::string> string_of_rpc(const Value& v);
Result<std::string> dateTime_of_rpc(const Value& v);
Result<Value> t_of_rpc(const Value& v);
Result<std::monostate> unit_of_rpc(const Value& v);
Result<unsigned char> char_of_rpc(const Value& v);
} // namespace ResultUnmarshallers

// One-line debug texts.
std::string to_string(const Value& v);

// The length of the longest prefix of `text` of at most `limit` bytes that does not end inside a
// UTF-8 character: a cut there leaves whole characters. Bytes that are not UTF-8 count as one
// character each.
std::size_t utf8_prefix_size(std::string_view text, std::size_t limit);
// What one byte of a text costs once it is written somewhere that escapes it (a log line: a
// control byte may take six or seven bytes there).
using Byte_cost = std::size_t (*)(unsigned char);
// As above, with the prefix's bytes costing at most `limit` in total.
std::size_t utf8_prefix_size(std::string_view text, std::size_t limit, Byte_cost cost);

// Outside input quoted in an error text: at most quote_limit bytes of it, cut between UTF-8
// characters, then "..." when there was more. The value's form is its debug text, rendered no
// further than the limit.
inline constexpr std::size_t quote_limit = 256;
std::string quote(std::string_view text);
std::string quote(const Value& v);
std::string string_of_call(const call& c);
std::string string_of_response(const response& r);

// Utilities.
Value lowerfn(const Value& v);
Value struct_extend(const Value& v, const Value& d);

template <class Seq, class F>
std::string map_strings(std::string_view sep, F&& f, const Seq& seq) {
    std::string out;
    bool first = true;
    for (const auto& x : seq) {
        if (!first)
            out.append(sep);
        first = false;
        out += f(x);
    }
    return out;
}

namespace Version {
struct t {
    int major;
    int minor;
    int micro;
};
int compare(const t& a, const t& b);
} // namespace Version

void set_debug(bool on);
bool get_debug();

} // namespace Rpc
