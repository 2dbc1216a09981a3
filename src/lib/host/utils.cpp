#include "host/utils.hpp"

#include <cstddef>
#include <cstdint>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <fmt/format.h>

#include "rpc/jsonrpc.hpp"
#include "service/debug.hpp"

namespace Utils {

int32_t find_gap(const std::vector<int32_t>& ids) {
    // Two's-complement wrap-around, computed on unsigned values.
    auto plus_one = [](int32_t a) { return static_cast<int32_t>(static_cast<uint32_t>(a) + 1u); };
    int32_t a = 0;
    for (int32_t b : ids) {
        auto diff = static_cast<int32_t>(static_cast<uint32_t>(b) - static_cast<uint32_t>(a));
        if (diff > 1)
            return plus_one(a);
        a = b;
    }
    return plus_one(a);
}

namespace {

bool sensitive(std::string_view s) {
    return s.find("token") != std::string_view::npos || s.find("key") != std::string_view::npos;
}

bool exempt(std::string_view key) {
    return key == "cluster_token_timeout_ms" || key == "cluster_token_coefficient_ms";
}

// Marks where a logged value was cut short.
constexpr std::string_view cut_text = "...";

} // namespace

namespace {

// What a walk may still put: a number of values, and for a log line about a peer's request a
// number of bytes of text (as the system-log copy of the line writes them) with strings and keys
// longer than `string_limit` put cut short (Debug::cut). Unbounded where SIZE_MAX.
//
// Where bytes are counted, `bytes` is what is left once the closing brackets and cut markers of
// every container still open are set aside: a container takes those when it opens, so that it can
// always be closed, and an item is put only when it fits whole (a string: whole or cut short) with
// the comma or colon before it. The text written then never takes more than the bytes given.
struct Budget {
    std::size_t values = SIZE_MAX;
    std::size_t bytes = SIZE_MAX;
    std::size_t string_limit = SIZE_MAX;

    bool spent() const { return values == 0 || bytes == 0; }
    bool counts_bytes() const { return bytes != SIZE_MAX; }
    bool fits(std::size_t n) const { return !counts_bytes() || n <= bytes; }
    void charge(std::size_t n) {
        if (counts_bytes())
            bytes -= std::min(bytes, n);
    }
    // Gives back bytes set aside and not used (the cut marker of a container that closed whole).
    void give_back(std::size_t n) {
        if (counts_bytes())
            bytes += n;
    }
    void count_value() {
        if (values > 0)
            --values;
    }
    // Nothing more is put: every open container ends with its cut marker.
    void end() {
        values = 0;
        if (counts_bytes())
            bytes = 0;
    }
};

// The bytes one byte of a string takes in a system-log line once written as JSON text and escaped
// for the system logger: a quote or a backslash gets one (then doubled), a control byte becomes
// \b-like or \u00XX (its backslash doubled), a byte from 128 up \xHH.
std::size_t log_byte_cost(unsigned char c) {
    if (c == '"')
        return 3;
    if (c == '\\')
        return 4;
    if (c == 8 || c == 9 || c == 10 || c == 12 || c == 13)
        return 3;
    if (c < 0x20 || c == 0x7F)
        return 7;
    if (c >= 0x80)
        return 4;
    return 1;
}

// What a whole string takes there, its quotes included.
std::size_t log_cost(std::string_view s) {
    std::size_t n = 2;
    for (char ch : s)
        n += log_byte_cost(static_cast<unsigned char>(ch));
    return n;
}

// What Debug::cut adds after the prefix of a string of `size` bytes: "... (<size> bytes)".
std::size_t cut_suffix_size(std::size_t size) {
    return fmt::formatted_size("... ({} bytes)", size);
}

// A string or key from the value, as the budget lets it be put after `separator` bytes (a comma
// or nothing): whole (put_whole), or cut short (put with the cut text). Where bytes are counted, a
// string is cut past `string_limit` written bytes or to what is left of the budget, whichever
// comes first; false, with nothing put or charged, when not even its cut form fits (no prefix and
// its size).
template <class PutWhole, class Put>
bool put_text(std::string_view s, std::size_t separator, Budget& budget, PutWhole put_whole,
              Put put) {
    if (!budget.counts_bytes()) {
        if (s.size() <= budget.string_limit) {
            put_whole();
            return true;
        }
        put(std::string_view(Debug::cut(s, budget.string_limit)));
        return true;
    }
    // Measured no further than the room there is: a peer's long string costs what the line may.
    const std::size_t room = budget.bytes - std::min(budget.bytes, separator + 2);
    if (budget.fits(separator + 2) &&
        Rpc::utf8_prefix_size(s, std::min(budget.string_limit, room), log_byte_cost) == s.size()) {
        budget.charge(separator + log_cost(s));
        put_whole();
        return true;
    }
    const std::size_t frame = separator + 2 + cut_suffix_size(s.size());
    if (!budget.fits(frame))
        return false;
    const std::string shown =
        Debug::cut(s, std::min(budget.string_limit, budget.bytes - frame), log_byte_cost);
    budget.charge(separator + log_cost(shown));
    put(std::string_view(shown));
    return true;
}
template <class Put>
bool put_text(std::string_view s, std::size_t separator, Budget& budget, Put put) {
    return put_text(
        s, separator, budget, [&] { put(s); }, put);
}

// What a scalar's text takes.
std::size_t scalar_cost(const Rpc::Value& v) {
    using K = Rpc::Value::Kind;
    switch (v.kind()) {
    case K::Int:
        return fmt::formatted_size("{}", v.as_int());
    case K::Int32:
        return fmt::formatted_size("{}", v.as_int32());
    case K::Bool:
        return v.as_bool() ? 4 : 5;
    case K::Null:
        return 4;
    default:
        return Jsonrpc::to_string(v).size();
    }
}

// Room a container sets aside when it opens: its brackets and the cut marker it may end with,
// the comma before that included.
constexpr std::size_t list_cost = 8;  // [,"..."]
constexpr std::size_t dict_cost = 14; // {,"...":"..."}
// The cut marker as a value: "...".
constexpr std::size_t cut_value_cost = 5;

// The log filter's one walk, put to either of two outputs through the same calls: a
// Jsonrpc::Writer (the text) or a Value_builder (the value).
//
// As filter_value, within the budget (which it counts down). The value is put after `separator`
// bytes (a comma, or nothing); false, with nothing put or charged, when it does not fit (the
// caller then ends what it walks with its cut marker). A container reached with the budget spent,
// or whose next item does not fit, is cut short: its last item the string "..." (a dictionary's
// under the key "..."; a member whose value does not fit shows the value "...").
template <class Out>
bool walk_filtered(Out& out, const Rpc::Value& v, bool top, Budget& budget, std::size_t separator) {
    using K = Rpc::Value::Kind;
    switch (v.kind()) {
    case K::DateTime:
        if (!put_text(
                v.as_datetime(), separator, budget, [&] { out.value(v); },
                [&](std::string_view s) { out.string(s); }))
            return false;
        break;
    case K::String:
        if (top || sensitive(v.as_string())) {
            if (!budget.fits(separator + filtered_text.size() + 2))
                return false;
            budget.charge(separator + filtered_text.size() + 2);
            out.string(filtered_text);
        } else if (!put_text(
                       v.as_string(), separator, budget, [&] { out.value(v); },
                       [&](std::string_view s) { out.string(s); })) {
            return false;
        }
        break;
    case K::Dict: {
        if (!budget.fits(separator + dict_cost))
            return false;
        budget.charge(separator + dict_cost);
        budget.count_value();
        out.begin_dict();
        std::size_t comma = 0;
        bool whole = true;
        for (const auto& [key, member] : v.as_dict()) {
            // The key, its colon, and room for the value or "..." in its place.
            Budget for_key = budget;
            if (for_key.counts_bytes()) {
                if (budget.bytes < 1 + cut_value_cost) {
                    budget.end();
                } else {
                    for_key.bytes -= 1 + cut_value_cost;
                }
            }
            if (budget.spent() ||
                !put_text(key, comma, for_key, [&](std::string_view k) { out.key(k); })) {
                out.key(cut_text);
                out.string(cut_text);
                whole = false;
                break;
            }
            if (budget.counts_bytes())
                for_key.bytes += 1 + cut_value_cost;
            budget = for_key;
            comma = 1;
            if (!exempt(key) && sensitive(key)) {
                if (walk_filtered(out, Rpc::Value::String(std::string(filtered_text)), true, budget,
                                  1))
                    continue;
            } else if (walk_filtered(out, member, false, budget, 1)) {
                continue;
            }
            // Its value does not fit: "..." in its place, and the walk ends.
            budget.charge(1 + cut_value_cost);
            out.string(cut_text);
            budget.end();
        }
        if (whole)
            budget.give_back(dict_cost - 2);
        out.end_dict();
        return true;
    }
    case K::Enum: {
        if (!budget.fits(separator + list_cost))
            return false;
        budget.charge(separator + list_cost);
        budget.count_value();
        out.begin_list();
        std::size_t comma = 0;
        bool whole = true;
        for (const auto& item : v.as_enum()) {
            if (budget.spent() || !walk_filtered(out, item, false, budget, comma)) {
                out.string(cut_text);
                budget.end();
                whole = false;
                break;
            }
            comma = 1;
        }
        if (whole)
            budget.give_back(list_cost - 2);
        out.end_list();
        return true;
    }
    default:
        if (budget.counts_bytes()) {
            const std::size_t cost = separator + scalar_cost(v);
            if (!budget.fits(cost))
                return false;
            budget.charge(cost);
        }
        out.value(v);
    }
    budget.count_value();
    return true;
}

// Builds the value a walk describes, as Jsonrpc::Writer writes its text.
class Value_builder {
public:
    void value(const Rpc::Value& v) { put(Rpc::Value(v)); }
    void string(std::string_view s) { put(Rpc::Value::String(std::string(s))); }
    void begin_list() { open_.emplace_back(); }
    void begin_dict() {
        open_.emplace_back();
        open_.back().dict = true;
    }
    void end_list() { put(Rpc::Value::Enum(close().items)); }
    void end_dict() { put(Rpc::Value::Dict(close().pairs)); }
    void key(std::string_view k) { open_.back().key = std::string(k); }
    Rpc::Value take() && { return std::move(done_); }

private:
    struct Open {
        bool dict = false;
        Rpc::List items;
        Rpc::Pairs pairs;
        std::string key;
    };
    Open close() {
        Open o = std::move(open_.back());
        open_.pop_back();
        return o;
    }
    void put(Rpc::Value v) {
        if (open_.empty())
            done_ = std::move(v);
        else if (open_.back().dict)
            open_.back().pairs.emplace_back(std::move(open_.back().key), std::move(v));
        else
            open_.back().items.push_back(std::move(v));
    }
    std::vector<Open> open_;
    Rpc::Value done_;
};

// The value as the walk puts it after `separator` bytes, or nothing when it does not fit.
std::optional<Rpc::Value> filter_bounded(const Rpc::Value& v, bool top, Budget& budget,
                                         std::size_t separator = 0) {
    Value_builder b;
    if (!walk_filtered(b, v, top, budget, separator))
        return std::nullopt;
    return std::move(b).take();
}

// A budget for the bounds, less `frame`: the bytes the text takes besides what the walk puts.
Budget budget_of(const std::optional<Log_bounds>& bounds, std::size_t frame) {
    Budget b;
    b.values = filter_value_limit;
    if (bounds) {
        b.bytes = bounds->total_bytes - std::min(bounds->total_bytes, frame);
        b.string_limit = bounds->string_bytes;
    }
    return b;
}

// What a request text takes besides its method name and parameters: {"method":,"params":[],"id":}
// with the longest id, and the parameters' cut marker (,"...").
constexpr std::size_t call_frame = 29 + 20 + 6;
// What an answer's text takes besides its value: {"result":,"error":null,"id":0}, and "..." in
// place of a value that does not fit.
constexpr std::size_t response_frame = 31 + cut_value_cost;

std::string filter_call(const Rpc::call& c, const std::optional<Log_bounds>& bounds) {
    Budget budget = budget_of(bounds, call_frame);
    std::string name = c.name;
    if (bounds && !put_text(c.name, 0, budget, [&](std::string_view n) { name = std::string(n); }))
        name = std::string(cut_text);
    Rpc::List params;
    params.reserve(std::min(c.params.size(), filter_value_limit + 1));
    std::size_t comma = 0;
    for (const auto& p : c.params) {
        std::optional<Rpc::Value> put;
        if (!budget.spent())
            put = filter_bounded(p, true, budget, comma);
        if (!put) {
            params.push_back(Rpc::Value::String(std::string(cut_text)));
            break;
        }
        params.push_back(std::move(*put));
        comma = 1;
    }
    return Jsonrpc::string_of_call(Rpc::make_call(std::move(name), std::move(params)));
}

std::string filter_response(const Rpc::response& r, const std::optional<Log_bounds>& bounds) {
    // The reply text of the first protocol version, with the id 0.
    Budget budget = budget_of(bounds, response_frame);
    Jsonrpc::Writer w;
    auto put_contents = [&] {
        if (!walk_filtered(w, r.contents, true, budget, 0))
            w.string(cut_text);
    };
    w.begin_dict();
    w.key("result");
    if (r.success)
        put_contents();
    else
        w.value(Rpc::Value::Null());
    w.key("error");
    if (r.success)
        w.value(Rpc::Value::Null());
    else
        put_contents();
    w.key("id");
    w.value(Rpc::Value::Int(0));
    w.end_dict();
    return std::move(w).text();
}

} // namespace

Rpc::Value filter_value(const Rpc::Value& v, bool top) {
    Budget unbounded;
    return *filter_bounded(v, top, unbounded);
}

std::string filter(const Rpc::call& c) { return filter_call(c, std::nullopt); }
std::string filter(const Rpc::call& c, Log_bounds bounds) { return filter_call(c, bounds); }

std::string filter(const Rpc::response& r) { return filter_response(r, std::nullopt); }
std::string filter(const Rpc::response& r, Log_bounds bounds) { return filter_response(r, bounds); }

std::string filter(const Rpc::Value& v) {
    Budget budget = budget_of(std::nullopt, 0);
    Jsonrpc::Writer w;
    walk_filtered(w, v, true, budget, 0);
    return std::move(w).text();
}

std::optional<Cluster_interface::cluster_config>
filter_cluster_config(std::optional<Cluster_interface::cluster_config> c) {
    if (c)
        c->authkey = std::string(filtered_text);
    return c;
}

namespace {

[[noreturn]] void raise_tls(const std::string& what) {
    std::string text = what;
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        text += ": ";
        text += buf;
    }
    throw Tls_error(text);
}

} // namespace

void configure_tls(SSL_CTX* ctx, const std::vector<protocol>& off, std::string_view cipher_list) {
    ERR_clear_error();
    const std::string ciphers(cipher_list);
    if (SSL_CTX_set_cipher_list(ctx, ciphers.c_str()) != 1)
        raise_tls("Invalid cipher list '" + ciphers + "'");
    // TLS 1.3 has its own cipher suites, untouched by the cipher list: it is switched off
    // explicitly, whatever the protocol list says.
    uint64_t options = SSL_OP_NO_TLSv1_3;
    bool tls12_off = false;
    for (protocol p : off) {
        switch (p) {
        case protocol::SSL:
            options |= SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3;
            break;
        case protocol::TLSv1:
            options |= SSL_OP_NO_TLSv1;
            break;
        case protocol::TLSv1_1:
            options |= SSL_OP_NO_TLSv1_1;
            break;
        case protocol::TLSv1_2:
            options |= SSL_OP_NO_TLSv1_2;
            tls12_off = true;
            break;
        }
    }
    SSL_CTX_set_options(ctx, options);
    if (!tls12_off && SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1)
        raise_tls("Cannot limit the TLS version to 1.2");
}

} // namespace Utils
