#pragma once
// Utils: the small functions several parts of the daemon share: the smallest free node id, two
// list helpers, the TLS settings applied to every TLS context, and the redaction of secrets from
// everything the daemon logs. No state of its own.
//
// Redaction (`filter`): a string is sensitive when it contains "token" or "key". Below the top of
// what is logged, a dictionary member whose key is sensitive is shown as "(Value filtered)"
// whatever its kind (except the two timing keys "cluster_token_timeout_ms" and
// "cluster_token_coefficient_ms", whose values are walked as usual), and so is any string that is
// itself sensitive. A string at the top (a call's plain-string parameter, a response's bare
// string, a bare string value) is always replaced. The texts made for the log copy at most
// filter_value_limit values: a peer's call may hold hundreds of thousands; past the limit each
// container being walked ends with the string "..." (in a dictionary, the pair "...": "...").

#include <openssl/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "interfaces/cluster_interface.hpp"
#include "rpc/rpc.hpp"

namespace Utils {

inline constexpr std::string_view filtered_text = "(Value filtered)";
// Values copied into one log text at most (a real call holds a few thousand at most).
inline constexpr std::size_t filter_value_limit = 16384;
inline constexpr std::string_view default_cipher_list = "RSA+AES128-SHA256";

// The smallest id to give a new member, from the ids sorted ascending: the first a + 1 where the
// next id b has b - a > 1 (0 put in front), else the last + 1 (1 for no ids); 32-bit wrap-around.
// Does not sort; duplicates do no harm.
int32_t find_gap(const std::vector<int32_t>& ids);

// True when every element equals x (true for none).
template <class T, class Seq>
bool all_equal_to(const T& x, const Seq& xs) {
    return std::all_of(std::begin(xs), std::end(xs), [&](const auto& y) { return y == x; });
}

// The (key, value) pairs of a map, in its iteration order.
template <class Map>
auto list_of_hashtbl(const Map& m) {
    std::vector<std::pair<typename Map::key_type, typename Map::mapped_type>> out(m.begin(),
                                                                                  m.end());
    return out;
}

// ---- redaction --------------------------------------------------------------------------------

// The value with its secrets replaced, `top` telling whether it is the top of what is logged.
Rpc::Value filter_value(const Rpc::Value& v, bool top = true);

// JSON-RPC request text of the call, each parameter filtered as a top value, cut short past
// filter_value_limit values (takes a request id
// from the process-wide counter, as every request text does).
std::string filter(const Rpc::call& c);
// Version-1 JSON-RPC response text with id 0, its value filtered as a top value (cut short as
// above).
std::string filter(const Rpc::response& r);
// JSON text of the value filtered as a top value (cut short as above).
std::string filter(const Rpc::Value& v);

// Bounds of the texts for the log lines about a peer's request and its answer, which must cost
// what the daemon decides, not what the peer sends. Bytes are counted as the system-log copy of
// the line writes them (a control byte of a string takes seven there). The whole text filter
// returns, its frame ("method", "params", the id; "result", "error") and every bracket, comma,
// colon, quote and cut marker included, takes at most `total_bytes` once written: a string, key
// or method name whose prefix would take more than `string_bytes`, or that does not fit in what
// is left, is shown as its prefix and its size ("... (N bytes)", Debug::cut); an item that does
// not fit even so ends the walk, each container being walked then ending with "..." as above (a
// member whose key fits but whose value does not shows the value "..."). `total_bytes` is at
// least 128. The two lines, with the lines of a failing call (failure texts are cut at
// Debug::failure_text_limit), stay within 8 KiB for one request.
struct Log_bounds {
    std::size_t string_bytes;
    std::size_t total_bytes;
};
// A request: a real call's strings are short, and its whole text a few kB (a configuration of
// about 25 members fits; a larger one's member lists end with "...").
inline constexpr Log_bounds request_bounds{200, 2560};
// An answer: error texts quote a peer's input only by a short prefix.
inline constexpr Log_bounds response_bounds{1024, 1536};

std::string filter(const Rpc::call& c, Log_bounds bounds);
std::string filter(const Rpc::response& r, Log_bounds bounds);

// The configuration with its authkey replaced by "(Value filtered)".
std::optional<Cluster_interface::cluster_config>
filter_cluster_config(std::optional<Cluster_interface::cluster_config> c);

// ---- TLS --------------------------------------------------------------------------------------

enum class protocol { SSL, TLSv1, TLSv1_1, TLSv1_2 };
// SSL 2 and 3, TLS 1.0 and 1.1: TLS 1.2 is what is left.
inline const std::vector<protocol> default_protocols_off{protocol::SSL, protocol::TLSv1,
                                                         protocol::TLSv1_1};

// A failure of the TLS library; carries OpenSSL's error text.
class Tls_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Sets the cipher list (a list OpenSSL refuses raises Tls_error and changes nothing else), then
// switches the given protocols off by adding option bits (never clearing any). TLS 1.3 is always
// switched off too, and the context's highest version is TLS 1.2: a context configured with the
// defaults speaks TLS 1.2 only.
void configure_tls(SSL_CTX* ctx, const std::vector<protocol>& off = default_protocols_off,
                   std::string_view cipher_list = default_cipher_list);

} // namespace Utils
