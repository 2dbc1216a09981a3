// Carries one RPC call to a server and brings the response back, by one of three roads:
//  - the quebus broker: a request to a named queue through the process's blocking client, on
//    the broker socket Settings::switch_path() (stdext/settings.hpp, with Settings::use_switch()
//    saying whether a program goes this way at all);
//  - one HTTP/1.1 POST to a "file" (Unix-domain socket) or "http" (TCP) URL;
//  - a length-prefixed exchange on such a socket.
// Each road takes the call writer and the response reader; JSON-RPC and XML-RPC pairings are
// ready-made. The call functions fit Idl::Transport.
//
// URLs in error texts have their password replaced (Open_uri::redact).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quebus/connection.hpp"
#include "rpc/rpc.hpp"

namespace Qelp_client {

using writer = std::function<std::string(const Rpc::call&)>;
using reader = std::function<Rpc::response(const std::string&)>;
// Gives the URL text; called to open the connection and again for each error text.
using url_fn = std::function<std::string()>;
using rpc_fn = std::function<Rpc::response(const Rpc::call&)>;

// Longest response the length-prefixed road accepts.
inline constexpr std::size_t max_binary_length = 64 * 1024 * 1024;

// The program name as invoked (the first command-line word).
std::string get_user_agent();

// The value of a blocking-client result; an error fails (Rpc::Failure) with its text.
template <class T>
typename Quebus_core::result<T>::value_type get_ok(Quebus_core::result<T> r) {
  if (!r) throw Rpc::Failure(Quebus_core::pp_error(r.err()));
  return std::move(r).value();
}

// Obtains the process's blocking client on Settings::switch_path() now (waiting while the
// broker is away; failing with the error's text), and gives the call function: writer, the
// client's rpc to `queue` (optional time-out in whole seconds), reader.
rpc_fn switch_rpc(std::optional<int> timeout, std::string queue, writer write, reader read);
// switch_rpc with Jsonrpc::string_of_call (version 1) and Jsonrpc::response_of_string.
rpc_fn json_switch_rpc(std::optional<int> timeout, std::string queue);

// The parts around the first ':', or the text alone when it has none.
std::pair<std::string, std::optional<std::string>> split_colon(std::string_view text);

// One POST to the URL: target the URL's path and query ("/" for an empty path), headers
// "user-agent", "content-length", "authorization" (Basic, when the URL carries user:password)
// and "host" (the URL's host or "localhost", ":port" when it names one). The body is read as
// the response's framing says and handed to the reader before the status is looked at.
// Failures: Open_uri's texts and connect errors; "Failed to read HTTP response from: %s" (no
// response), "Failed to read HTTP response from: %s (got '%s')" (a response the codec
// rejects), "Unexpected HTTP response code: %s" (status and reason, after the reader accepted
// the body); the reader's own failures. The source and destination tags are not used.
Rpc::response http_rpc(const writer& write, const reader& read, const std::string& srcstr,
                       const std::string& dststr, const url_fn& url, const Rpc::call& call);
// http_rpc with Xmlrpc::string_of_call and Xmlrpc::response_of_string.
Rpc::response xml_http_rpc(const std::string& srcstr, const std::string& dststr, const url_fn& url,
                           const Rpc::call& call);
// http_rpc with the JSON-RPC writer and reader.
Rpc::response json_http_rpc(const std::string& srcstr, const std::string& dststr, const url_fn& url,
                            const Rpc::call& call);

// The body's length as 16 decimal digits, then the body; the reply likewise. The reply's
// prefix must be 16 digits ("int_of_string" otherwise) and at most max_binary_length; end of
// input before the prefix or the body fails with Posix_http_io::End_of_file.
Rpc::response binary_rpc(const writer& write, const reader& read, const std::string& srcstr,
                         const std::string& dststr, const url_fn& url, const Rpc::call& call);
Rpc::response json_binary_rpc(const std::string& srcstr, const std::string& dststr, const url_fn& url,
                              const Rpc::call& call);

// "Basic " and the base64 text of user ":" password.
std::string basic_authorization(std::string_view user, std::string_view password);

}  // namespace Qelp_client
