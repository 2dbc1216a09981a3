// One request/response exchange with the quebus broker on an open connection, over Beast's
// HTTP/1.1 codec. The request building and the reading of the outcome are shared; the exchange
// itself comes as a blocking template (any synchronous Beast stream) here and as a coroutine in
// protocol_async.hpp. Each connection keeps one read buffer for its whole life, passed in here.
//
// Outcomes: Ok with the body of a 200 reply; Failed_to_read_response when the broker sent no
// reply ("Empty response" on standard error) or one the codec rejects ("Invalid response: '%s'");
// Unsuccessful_response for any other status ("Server sent: %s"), after its body was read and
// dropped so that the next exchange on the connection stays in step (the connection is closed
// when that body cannot be read). Socket failures other than end of input are thrown.
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <string>

#include "quebus/connection.hpp"
#include "quebus/protocol.hpp"

namespace Quebus_core::Connection {

namespace http = boost::beast::http;
using request = http::request<http::string_body>;
using response_parser = http::response_parser<http::string_body>;

// The HTTP/1.1 request for a broker request: method, encoded target, the three header fields of
// In.headers, host "localhost", and the body when there is one.
request make_request(const Protocol::In::t& r);

// A fresh response parser with the limits the exchange uses.
void prepare(response_parser& p);

// Outcome of a failed head read: prints the diagnostic line and gives the error; throws
// boost::system::system_error for a failure that is not the end of input nor the codec's.
error on_head_failure(const boost::system::error_code& ec);
// A head with a status other than 200: prints "Server sent: <code> <reason>".
void report_status(const http::response_header<>& h);
// Outcome of a failed body read of a 200 reply (as on_head_failure, end of input included).
error on_body_failure(const boost::system::error_code& ec);

// The blocking exchange over a synchronous Beast stream.
template <class SyncStream>
result<std::string> rpc(SyncStream& stream, boost::beast::flat_buffer& buffer, const Protocol::In::t& r) {
  request req = make_request(r);
  http::write(stream, req);
  response_parser p;
  prepare(p);
  boost::system::error_code ec;
  http::read_header(stream, buffer, p, ec);
  // A reply that could not be read leaves the stream at an unknown place: close it, so that no
  // later exchange reads the rest of this reply as its own.
  auto close_stream = [&stream] {
    boost::system::error_code ignored;
    boost::beast::get_lowest_layer(stream).close(ignored);
  };
  if (ec) {
    close_stream();
    return on_head_failure(ec);
  }
  if (p.get().result_int() != 200) {
    report_status(p.get().base());
    http::read(stream, buffer, p, ec);
    if (ec) close_stream();
    return Unsuccessful_response{};
  }
  http::read(stream, buffer, p, ec);
  if (ec) {
    close_stream();
    return on_body_failure(ec);
  }
  return std::move(p.get().body());
}

}  // namespace Quebus_core::Connection
