#include "host/utils.hpp"

#include <cstddef>
#include <cstdint>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "rpc/jsonrpc.hpp"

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

// The log filter's one walk, put to either of two outputs through the same calls: a
// Jsonrpc::Writer (the text) or a Value_builder (the value).
//
// As filter_value, putting at most `budget` values (which it counts down); a container reached
// with the budget spent is cut short, its last item the string "..." (a dictionary's under the
// key "...").
template <class Out>
void walk_filtered(Out& out, const Rpc::Value& v, bool top, std::size_t& budget) {
    using K = Rpc::Value::Kind;
    if (budget > 0)
        --budget;
    switch (v.kind()) {
    case K::String:
        if (top || sensitive(v.as_string()))
            out.string(filtered_text);
        else
            out.value(v);
        return;
    case K::Dict:
        out.begin_dict();
        for (const auto& [key, member] : v.as_dict()) {
            if (budget == 0) {
                out.key(cut_text);
                out.string(cut_text);
                break;
            }
            out.key(key);
            if (!exempt(key) && sensitive(key)) {
                --budget;
                out.string(filtered_text);
            } else {
                walk_filtered(out, member, false, budget);
            }
        }
        out.end_dict();
        return;
    case K::Enum:
        out.begin_list();
        for (const auto& item : v.as_enum()) {
            if (budget == 0) {
                out.string(cut_text);
                break;
            }
            walk_filtered(out, item, false, budget);
        }
        out.end_list();
        return;
    default:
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

Rpc::Value filter_bounded(const Rpc::Value& v, bool top, std::size_t& budget) {
    Value_builder b;
    walk_filtered(b, v, top, budget);
    return std::move(b).take();
}

Rpc::Value filter_for_log(const Rpc::Value& v, std::size_t& budget) {
    return filter_bounded(v, true, budget);
}

} // namespace

Rpc::Value filter_value(const Rpc::Value& v, bool top) {
    std::size_t unbounded = SIZE_MAX;
    return filter_bounded(v, top, unbounded);
}

std::string filter(const Rpc::call& c) {
    std::size_t budget = filter_value_limit;
    Rpc::List params;
    params.reserve(std::min(c.params.size(), budget + 1));
    for (const auto& p : c.params) {
        if (budget == 0) {
            params.push_back(Rpc::Value::String(std::string(cut_text)));
            break;
        }
        params.push_back(filter_for_log(p, budget));
    }
    return Jsonrpc::string_of_call(Rpc::make_call(c.name, std::move(params)));
}

std::string filter(const Rpc::response& r) {
    // The reply text of the first protocol version, with the id 0.
    std::size_t budget = filter_value_limit;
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

std::string filter(const Rpc::Value& v) {
    std::size_t budget = filter_value_limit;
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
