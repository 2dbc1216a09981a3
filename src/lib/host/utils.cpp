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

Rpc::Value filtered() { return Rpc::Value::String(std::string(filtered_text)); }

// Marks where a logged value was cut short.
constexpr std::string_view cut_text = "...";

} // namespace

namespace {

// As filter_value, copying at most `budget` values (which it counts down); a container reached
// with the budget spent is cut short, its last item the string "...".
Rpc::Value filter_bounded(const Rpc::Value& v, bool top, std::size_t& budget) {
    using K = Rpc::Value::Kind;
    if (budget > 0)
        --budget;
    switch (v.kind()) {
    case K::String:
        if (top || sensitive(v.as_string()))
            return filtered();
        return v;
    case K::Dict: {
        Rpc::Pairs out;
        out.reserve(std::min(v.as_dict().size(), budget + 1));
        for (const auto& [key, member] : v.as_dict()) {
            if (budget == 0) {
                out.emplace_back(std::string(cut_text), Rpc::Value::String(std::string(cut_text)));
                break;
            }
            if (!exempt(key) && sensitive(key)) {
                --budget;
                out.emplace_back(key, filtered());
            } else {
                out.emplace_back(key, filter_bounded(member, false, budget));
            }
        }
        return Rpc::Value::Dict(std::move(out));
    }
    case K::Enum: {
        Rpc::List out;
        out.reserve(std::min(v.as_enum().size(), budget + 1));
        for (const auto& item : v.as_enum()) {
            if (budget == 0) {
                out.push_back(Rpc::Value::String(std::string(cut_text)));
                break;
            }
            out.push_back(filter_bounded(item, false, budget));
        }
        return Rpc::Value::Enum(std::move(out));
    }
    default:
        return v;
    }
}

Rpc::Value filter_for_log(const Rpc::Value& v, std::size_t& budget) {
    return filter_bounded(v, true, budget);
}

// The text of filter_bounded's value, written as the value is walked rather than built first.
void write_filtered(Jsonrpc::Writer& w, const Rpc::Value& v, bool top, std::size_t& budget) {
    using K = Rpc::Value::Kind;
    if (budget > 0)
        --budget;
    switch (v.kind()) {
    case K::String:
        if (top || sensitive(v.as_string()))
            w.string(filtered_text);
        else
            w.value(v);
        return;
    case K::Dict:
        w.begin_dict();
        for (const auto& [key, member] : v.as_dict()) {
            if (budget == 0) {
                w.key(cut_text);
                w.string(cut_text);
                break;
            }
            w.key(key);
            if (!exempt(key) && sensitive(key)) {
                --budget;
                w.string(filtered_text);
            } else {
                write_filtered(w, member, false, budget);
            }
        }
        w.end_dict();
        return;
    case K::Enum:
        w.begin_list();
        for (const auto& item : v.as_enum()) {
            if (budget == 0) {
                w.string(cut_text);
                break;
            }
            write_filtered(w, item, false, budget);
        }
        w.end_list();
        return;
    default:
        w.value(v);
    }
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
        write_filtered(w, r.contents, true, budget);
    else
        w.value(Rpc::Value::Null());
    w.key("error");
    if (r.success)
        w.value(Rpc::Value::Null());
    else
        write_filtered(w, r.contents, true, budget);
    w.key("id");
    w.value(Rpc::Value::Int(0));
    w.end_dict();
    return std::move(w).text();
}

std::string filter(const Rpc::Value& v) {
    std::size_t budget = filter_value_limit;
    Jsonrpc::Writer w;
    write_filtered(w, v, true, budget);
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
