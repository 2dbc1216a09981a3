/*
 * Carries RPC calls over the three roads the header declares. The broker road builds a closure
 * over one connected client. The HTTP and length-prefixed roads each get the URL text from url_fn,
 * open it with Open_uri::with_open_uri and do the whole exchange inside that callback, so the
 * socket is closed before the reader parses the reply. The writer turns a call into text and the
 * reader turns reply text into an Rpc::response; the json_/xml_ helpers supply these pairs. base64
 * and get_user_agent serve the HTTP headers.
 */
#include "service/qelp_client.hpp"

#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fstream>

#include "quebus/protocol_unix.hpp"
#include "rpc/jsonrpc.hpp"
#include "rpc/xmlrpc.hpp"
#include "service/http_fd.hpp"
#include "service/open_uri.hpp"
#include "stdext/settings.hpp"

namespace Qelp_client {

namespace urls = boost::urls;
namespace U = Quebus_unix::Protocol_unix;

namespace {

// Standard base64 with '=' padding, three input bytes to four characters. Example: "ab" (0x61
// 0x62) gives v = 0x616200, with indices 24, 22 and 8, which yields "YWI=".
std::string base64(std::string_view in) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // The loop takes whole three-byte groups only; one or two trailing bytes are handled below.
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One leftover byte gives two characters and "==", two leftover bytes give three characters and
  // "=".
  if (std::size_t rest = in.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string json_call(const Rpc::call& c) { return Jsonrpc::string_of_call(c); }
Rpc::response json_response(const std::string& s) { return Jsonrpc::response_of_string(s); }
std::string xml_call(const Rpc::call& c) { return Xmlrpc::string_of_call(c); }
Rpc::response xml_response(const std::string& s) { return Xmlrpc::response_of_string(s); }

}  // namespace

std::string get_user_agent() {
  // The lambda runs once per process; later calls return the same text. The first NUL-terminated
  // word of /proc/self/cmdline is used, and the result is empty if the file cannot be read.
  static const std::string name = [] {
    std::string first;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::getline(in, first, '\0');
    // A header value cannot carry control characters.
    for (char& c : first)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return first;
  }();
  return name;
}

std::pair<std::string, std::optional<std::string>> split_colon(std::string_view text) {
  std::size_t colon = text.find(':');
  // Only the first ':' splits: "a:b:c" gives ("a", "b:c"), and "a:" gives ("a", "") as opposed to
  // ("a", nullopt) for "a".
  if (colon == std::string_view::npos) return {std::string(text), std::nullopt};
  return {std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

std::string basic_authorization(std::string_view user, std::string_view password) {
  std::string credential(user);
  credential += ':';
  credential += password;
  // Example: user "u" and password "p" encode "u:p", giving "Basic dTpw".
  return "Basic " + base64(credential);
}

// ---------------------------------------------------------------------------------------------
// The broker road

rpc_fn switch_rpc(std::optional<int> timeout, std::string queue, writer write, reader read) {
  // The client is obtained when switch_rpc is called, not when the returned function runs; every
  // call then reuses the captured copy.
  U::client c = get_ok(U::connect(Settings::switch_path()));
  return [c, timeout, queue = std::move(queue), write = std::move(write),
          read = std::move(read)](const Rpc::call& call) -> Rpc::response {
    // The order is writer, then rpc on the queue with the time-out, then reader; a broker error
    // becomes Rpc::Failure before the reader is reached.
    std::string reply = get_ok(U::rpc(c, queue, timeout, write(call)));
    return read(reply);
  };
}

rpc_fn json_switch_rpc(std::optional<int> timeout, std::string queue) {
  return switch_rpc(timeout, std::move(queue), json_call, json_response);
}

// ---------------------------------------------------------------------------------------------
// The HTTP road

Rpc::response http_rpc(const writer& write, const reader& read, const std::string&, const std::string&,
                       const url_fn& url, const Rpc::call& call) {
  // url() is called once here to open the connection and again only when building an error text.
  const std::string text = url();
  auto parsed = urls::parse_uri_reference(text);
  if (!parsed) throw Rpc::Failure("Failed to parse URI: " + Open_uri::redact(text));
  urls::url_view uri = *parsed;

  Posix_http_io::request req;
  req.method = "POST";
  // Encoded forms are used so that percent escapes go on the wire as they appear in the URL.
  req.target = uri.encoded_path().empty() ? "/" : std::string(uri.encoded_path());
  if (uri.has_query()) req.target += "?" + std::string(uri.encoded_query());
  req.body = write(call);
  req.headers.emplace_back("user-agent", get_user_agent());
  req.headers.emplace_back("content-length", std::to_string(req.body.size()));
  // The header is added only when a password is present; a URL with a user but no password sends
  // none.
  if (uri.has_password()) req.headers.emplace_back("authorization", basic_authorization(uri.user(), uri.password()));
  std::string host = uri.encoded_host().empty() ? "localhost" : std::string(uri.encoded_host());
  if (uri.has_port()) host += ":" + std::string(uri.port());
  req.headers.emplace_back("host", host);

  // Running exchange inside the callback lets its codec errors be rethrown as Rpc::Failure with
  // the redacted URL while the socket is still owned by with_open_uri.
  Posix_http_io::response res = Open_uri::with_open_uri(text, [&](int fd) {
    try {
      return Posix_http_io::exchange(fd, req);
    } catch (const Posix_http_io::No_response&) {
      throw Rpc::Failure("Failed to read HTTP response from: " + Open_uri::redact(url()));
    } catch (const Posix_http_io::Bad_response& e) {
      throw Rpc::Failure("Failed to read HTTP response from: " + Open_uri::redact(url()) + " (got '" + e.what() +
                         "')");
    }
  });

  // The reader runs before the status check, so a body it rejects fails with the reader's error
  // even when the status is not 200.
  Rpc::response result = read(res.body);
  if (res.status != 200) {
    // An empty reason phrase is replaced by Beast's standard text for the code, e.g. 404 gives
    // "Not Found".
    std::string reason = res.reason.empty()
                             ? std::string(boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(res.status)))
                             : res.reason;
    throw Rpc::Failure("Unexpected HTTP response code: " + std::to_string(res.status) + " " + reason);
  }
  return result;
}

Rpc::response xml_http_rpc(const std::string& srcstr, const std::string& dststr, const url_fn& url,
                           const Rpc::call& call) {
  return http_rpc(xml_call, xml_response, srcstr, dststr, url, call);
}

Rpc::response json_http_rpc(const std::string& srcstr, const std::string& dststr, const url_fn& url,
                            const Rpc::call& call) {
  return http_rpc(json_call, json_response, srcstr, dststr, url, call);
}

// ---------------------------------------------------------------------------------------------
// The length-prefixed road

Rpc::response binary_rpc(const writer& write, const reader& read, const std::string&, const std::string&,
                         const url_fn& url, const Rpc::call& call) {
  const std::string text = url();
  std::string reply = Open_uri::with_open_uri(text, [&](int fd) {
    Posix_http_io::Unbuffered_IO::channel ch(fd);
    std::string body = write(call);
    // Example: a 42-byte body is sent as "0000000000000042" followed by the body.
    std::string prefix = std::to_string(body.size());
    if (prefix.size() > 16) throw Rpc::Failure("Request too long for the length prefix");
    ch.write(std::string(16 - prefix.size(), '0') + prefix + body);
    ch.flush();

    std::optional<std::string> got = ch.read_exactly(16);
    // read_exactly gives nullopt when the input ends first, both for the prefix and for the
    // payload.
    if (!got) throw Posix_http_io::End_of_file();
    std::size_t n = 0;
    for (char c : *got) {
      // Every one of the 16 bytes must be a digit, and leading zeros are allowed. The limit is
      // checked after each digit, so the size_t accumulator never grows past max_binary_length
      // times ten plus nine.
      if (c < '0' || c > '9') throw Rpc::Failure("int_of_string");
      n = n * 10 + static_cast<std::size_t>(c - '0');
      if (n > max_binary_length)
        throw Rpc::Failure("Response length " + *got + " exceeds the limit of " + std::to_string(max_binary_length) +
                           " bytes");
    }
    std::optional<std::string> payload = ch.read_exactly(n);
    if (!payload) throw Posix_http_io::End_of_file();
    return std::move(*payload);
  });
  // The reply is parsed after the socket is closed.
  return read(reply);
}

Rpc::response json_binary_rpc(const std::string& srcstr, const std::string& dststr, const url_fn& url,
                              const Rpc::call& call) {
  return binary_rpc(json_call, json_response, srcstr, dststr, url, call);
}

}  // namespace Qelp_client
