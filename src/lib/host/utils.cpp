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
struct Budget {
    std::size_t values = SIZE_MAX;
    std::size_t bytes = SIZE_MAX;
    std::size_t string_limit = SIZE_MAX;

    bool spent() const { return values == 0 || bytes == 0; }
    bool counts_bytes() const { return bytes != SIZE_MAX; }
    void charge(std::size_t n) {
        if (counts_bytes())
            bytes -= std::min(bytes, n);
    }
    // Charges what a string's text costs (log_cost), measured only when bytes are counted.
    void charge_text(std::string_view s);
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

void Budget::charge_text(std::string_view s) {
    if (counts_bytes())
        charge(log_cost(s));
}

// Written bytes a string may take past the end of the budget: one no longer than its cut form
// stays whole.
constexpr std::size_t short_text = 32;

// A string or key from the value, as the budget lets it be put: whole (put_whole), or cut short
// (put with the cut text). Where bytes are counted, a string is cut past `string_limit` written
// bytes or past what is left of the budget (short_text at least), whichever comes first.
template <class PutWhole, class Put>
void put_text(std::string_view s, Budget& budget, PutWhole put_whole, Put put) {
    if (!budget.counts_bytes()) {
        if (s.size() <= budget.string_limit) {
            put_whole();
            return;
        }
        put(std::string_view(Debug::cut(s, budget.string_limit)));
        return;
    }
    const std::size_t limit = std::min(budget.string_limit, std::max(budget.bytes, short_text));
    if (Rpc::utf8_prefix_size(s, limit, log_byte_cost) == s.size()) {
        budget.charge_text(s);
        put_whole();
        return;
    }
    const std::string shown = Debug::cut(s, limit, log_byte_cost);
    budget.charge_text(shown);
    put(std::string_view(shown));
}
template <class Put>
void put_text(std::string_view s, Budget& budget, Put put) {
    put_text(
        s, budget, [&] { put(s); }, put);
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
        return 5;
    case K::Null:
        return 4;
    default:
        return 24;
    }
}

// Room taken when a container opens: its brackets and the cut marker it may end with.
constexpr std::size_t list_cost = 8;  // [,"..."]
constexpr std::size_t dict_cost = 14; // {,"...":"..."}

// The log filter's one walk, put to either of two outputs through the same calls: a
// Jsonrpc::Writer (the text) or a Value_builder (the value).
//
// As filter_value, within the budget (which it counts down); a container reached with the budget
// spent is cut short, its last item the string "..." (a dictionary's under the key "...").
template <class Out>
void walk_filtered(Out& out, const Rpc::Value& v, bool top, Budget& budget) {
    using K = Rpc::Value::Kind;
    if (budget.values > 0)
        --budget.values;
    budget.charge(1); // the comma before it
    switch (v.kind()) {
    case K::DateTime:
        put_text(
            v.as_datetime(), budget, [&] { out.value(v); },
            [&](std::string_view s) { out.string(s); });
        return;
    case K::String:
        if (top || sensitive(v.as_string())) {
            budget.charge(filtered_text.size() + 2);
            out.string(filtered_text);
        } else {
            put_text(
                v.as_string(), budget, [&] { out.value(v); },
                [&](std::string_view s) { out.string(s); });
        }
        return;
    case K::Dict:
        budget.charge(dict_cost);
        out.begin_dict();
        for (const auto& [key, member] : v.as_dict()) {
            if (budget.spent()) {
                out.key(cut_text);
                out.string(cut_text);
                break;
            }
            put_text(key, budget, [&](std::string_view k) { out.key(k); });
            if (!exempt(key) && sensitive(key)) {
                if (budget.values > 0)
                    --budget.values;
                budget.charge(filtered_text.size() + 3);
                out.string(filtered_text);
            } else {
                walk_filtered(out, member, false, budget);
            }
        }
        out.end_dict();
        return;
    case K::Enum:
        budget.charge(list_cost);
        out.begin_list();
        for (const auto& item : v.as_enum()) {
            if (budget.spent()) {
                out.string(cut_text);
                break;
            }
            walk_filtered(out, item, false, budget);
        }
        out.end_list();
        return;
    default:
        if (budget.counts_bytes())
            budget.charge(scalar_cost(v));
        out.value(v);
    }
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

Rpc::Value filter_bounded(const Rpc::Value& v, bool top, Budget& budget) {
    Value_builder b;
    walk_filtered(b, v, top, budget);
    return std::move(b).take();
}

Budget budget_of(const std::optional<Log_bounds>& bounds) {
    Budget b;
    b.values = filter_value_limit;
    if (bounds) {
        b.bytes = bounds->total_bytes;
        b.string_limit = bounds->string_bytes;
    }
    return b;
}

std::string filter_call(const Rpc::call& c, const std::optional<Log_bounds>& bounds) {
    Budget budget = budget_of(bounds);
    std::string name = c.name;
    if (bounds)
        put_text(c.name, budget, [&](std::string_view n) { name = std::string(n); });
    Rpc::List params;
    params.reserve(std::min(c.params.size(), filter_value_limit + 1));
    for (const auto& p : c.params) {
        if (budget.spent()) {
            params.push_back(Rpc::Value::String(std::string(cut_text)));
            break;
        }
        params.push_back(filter_bounded(p, true, budget));
    }
    return Jsonrpc::string_of_call(Rpc::make_call(std::move(name), std::move(params)));
}

std::string filter_response(const Rpc::response& r, const std::optional<Log_bounds>& bounds) {
    // The reply text of the first protocol version, with the id 0.
    Budget budget = budget_of(bounds);
    Jsonrpc::Writer w;
    w.begin_dict();
    w.key("result");
    if (r.success)
        walk_filtered(w, r.contents, true, budget);
    else
        w.value(Rpc::Value::Null());
    w.key("error");
    if (r.success)
        w.value(Rpc::Value::Null());
    else
        walk_filtered(w, r.contents, true, budget);
    w.key("id");
    w.value(Rpc::Value::Int(0));
    w.end_dict();
    return std::move(w).text();
}

} // namespace

Rpc::Value filter_value(const Rpc::Value& v, bool top) {
    Budget unbounded;
    return filter_bounded(v, top, unbounded);
}

std::string filter(const Rpc::call& c) { return filter_call(c, std::nullopt); }
std::string filter(const Rpc::call& c, Log_bounds bounds) { return filter_call(c, bounds); }

std::string filter(const Rpc::response& r) { return filter_response(r, std::nullopt); }
std::string filter(const Rpc::response& r, Log_bounds bounds) { return filter_response(r, bounds); }

std::string filter(const Rpc::Value& v) {
    Budget budget = budget_of(std::nullopt);
    Jsonrpc::Writer w;
    walk_filtered(w, v, true, budget);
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
