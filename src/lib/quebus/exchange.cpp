/*
 * Holds the parts of the exchange that are not templates. make_request builds the HTTP request and
 * prepare sets the parser limit. on_head_failure, on_body_failure and report_status turn read
 * outcomes into quebus errors, each printing one diagnostic line to standard error.
 */
#include "quebus/exchange.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cstdio>

namespace Quebus_core::Connection {

namespace {

void diagnostic(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fputc('\n', stderr);
  // Flushed so the line appears at once even when standard error is buffered.
  std::fflush(stderr);
}

bool codec_failure(const boost::system::error_code& ec) {
  // True for any Beast HTTP codec error, since they all share the category of end_of_stream.
  return ec.category() == http::make_error_code(http::error::end_of_stream).category();
}

}  // namespace

request make_request(const Protocol::In::t& r) {
  Protocol::In::http_request h = Protocol::In::to_request(r);
  request req{h.method == "POST" ? http::verb::post : http::verb::get, h.target, 11};
  // The headers are computed from the body before the body is moved into the request below, so
  // content-length matches the bytes sent.
  for (const auto& [name, value] : Protocol::In::headers(h.body ? *h.body : std::string_view{}))
    req.set(name, value);
  req.set("host", "localhost");
  if (h.body) req.body() = std::move(*h.body);
  return req;
}

void prepare(response_parser& p) {
  // Transfer replies can carry many messages; allow far more than the codec's default.
  p.body_limit(std::uint64_t{1} << 30);
}

error on_head_failure(const boost::system::error_code& ec) {
  // end_of_stream is itself a codec error, so it is tested first to print "Empty response" instead
  // of "Invalid response".
  if (ec == http::error::end_of_stream || ec == boost::asio::error::eof) {
    diagnostic("Empty response");
    return Failed_to_read_response{};
  }
  if (codec_failure(ec)) {
    diagnostic("Invalid response: '" + ec.message() + "'");
    return Failed_to_read_response{};
  }
  throw boost::system::system_error(ec);
}

void report_status(const http::response_header<>& h) {
  std::string reason(h.reason());
  // An empty reason phrase falls back to the standard one for the code, so a bare 404 prints
  // "Server sent: 404 Not Found".
  if (reason.empty()) reason = std::string(http::obsolete_reason(h.result()));
  diagnostic("Server sent: " + std::to_string(h.result_int()) + " " + reason);
}

error on_body_failure(const boost::system::error_code& ec) {
  // Unlike the head case, end of input here means a truncated body, so it is reported as an
  // invalid response.
  if (ec == boost::asio::error::eof || codec_failure(ec)) {
    diagnostic("Invalid response: '" + ec.message() + "'");
    return Failed_to_read_response{};
  }
  throw boost::system::system_error(ec);
}

}  // namespace Quebus_core::Connection
