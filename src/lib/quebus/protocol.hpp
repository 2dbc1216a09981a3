// Everything that travels between a program and the quebus broker: message identifiers,
// messages, broker requests (In) and replies (Out), the records inside them, their JSON forms
// (through Rpc::Value), s-expression forms of a few, and the mapping of requests and replies to
// HTTP. No I/O here: the exchange over a connection lives in exchange.hpp.
//
// JSON forms here are the broker's own and differ from typed marshalling: records are written
// with their fields in declaration order, an absent optional field is left out, a case without
// payload is its bare name and a case with payload an array of its name and payload items.
// Every reader throws Rpc::Failure with the texts the broker protocol fixes.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "stdext/sexp.hpp"
#include "rpc/rpc.hpp"

namespace Quebus_core::Protocol {

// Declared by the protocol; nothing raises it (the clients' Queue_deleted error value is a
// different thing, see connection.hpp).
class Queue_deleted : public std::runtime_error {
 public:
  explicit Queue_deleted(std::string queue)
      : std::runtime_error("Quebus_core.Protocol.Queue_deleted"), queue(std::move(queue)) {}
  std::string queue;
};

// The time-out, in seconds, that every transfer of the queue servers and clients asks for.
inline constexpr double timeout = 30.0;

// ---------------------------------------------------------------------------------------------
// Message identifiers

// The identity the broker gives an accepted message: its queue and a number.
struct message_id {
  std::string queue;
  int64_t number = 0;
  auto operator<=>(const message_id&) const = default;
};
using message_id_opt = std::optional<message_id>;

Rpc::Value rpc_of_message_id(const message_id& id);
message_id message_id_of_rpc(const Rpc::Value& v);
Rpc::Value rpc_of_message_id_opt(const message_id_opt& id);
message_id_opt message_id_opt_of_rpc(const Rpc::Value& v);
Sexp::t sexp_of_message_id(const message_id& id);
message_id message_id_of_sexp(const Sexp::t& s);
Sexp::t sexp_of_message_id_opt(const message_id_opt& id);
message_id_opt message_id_opt_of_sexp(const Sexp::t& s);

// ---------------------------------------------------------------------------------------------
// Messages

namespace Message {
// A request: the name of the queue on which the sender waits for the reply.
struct Request {
  std::string reply_queue;
  bool operator==(const Request&) const = default;
};
// A reply: the request this message answers.
struct Response {
  message_id id;
  bool operator==(const Response&) const = default;
};
using kind = std::variant<Request, Response>;

struct t {
  std::string payload;
  Message::kind kind;
  bool operator==(const t&) const = default;
};

Rpc::Value rpc_of_t(const t& m);
t t_of_rpc(const Rpc::Value& v);
Sexp::t sexp_of_kind(const kind& k);
kind kind_of_sexp(const Sexp::t& s);
Sexp::t sexp_of_t(const t& m);
t t_of_sexp(const Sexp::t& s);
}  // namespace Message

Rpc::Value rpc_of_kind(const Message::kind& k);
Message::kind kind_of_rpc(const Rpc::Value& v);

// ---------------------------------------------------------------------------------------------
// Trace events

namespace Event {
// A message passing (case "Message").
struct Msg {
  message_id id;
  Message::t message;
  bool operator==(const Msg&) const = default;
};
// An acknowledgement (case "Ack").
struct Ack {
  message_id id;
  bool operator==(const Ack&) const = default;
};
using message = std::variant<Msg, Ack>;

struct t {
  double time = 0;
  std::optional<std::string> input;
  std::string queue;
  std::optional<std::string> output;
  Event::message message;
  std::optional<int64_t> processing_time;
  bool operator==(const t&) const = default;
};

Rpc::Value rpc_of_t(const t& e);
t t_of_rpc(const Rpc::Value& v);
}  // namespace Event

Rpc::Value rpc_of_message(const Event::message& m);
Event::message message_of_rpc(const Rpc::Value& v);

// ---------------------------------------------------------------------------------------------
// Queue dumps and diagnostics

// Who put a message on a queue.
struct Anonymous {
  std::string name;
  bool operator==(const Anonymous&) const = default;
};
struct Name {
  std::string name;
  bool operator==(const Name&) const = default;
};
using origin = std::variant<Anonymous, Name>;

Rpc::Value rpc_of_origin(const origin& o);
origin origin_of_rpc(const Rpc::Value& v);
Sexp::t sexp_of_origin(const origin& o);
origin origin_of_sexp(const Sexp::t& s);

namespace Entry {
struct t {
  Protocol::origin origin;
  int64_t time = 0;
  Message::t message;
  bool operator==(const t&) const = default;
};
// Note the argument order: time first.
t make(int64_t time, Protocol::origin origin, Message::t message);
Rpc::Value rpc_of_t(const t& e);
t t_of_rpc(const Rpc::Value& v);
Sexp::t sexp_of_t(const t& e);
t t_of_sexp(const Sexp::t& s);
}  // namespace Entry

using queue_contents = std::vector<std::pair<message_id, Entry::t>>;

struct queue {
  std::optional<int64_t> next_transfer_expected;
  Protocol::queue_contents queue_contents;
  bool operator==(const queue&) const = default;
};

Rpc::Value rpc_of_queue_contents(const queue_contents& c);
queue_contents queue_contents_of_rpc(const Rpc::Value& v);
Rpc::Value rpc_of_queue(const queue& q);
queue queue_of_rpc(const Rpc::Value& v);

namespace Diagnostics {
struct t {
  int64_t start_time = 0;
  int64_t current_time = 0;
  std::vector<std::pair<std::string, queue>> permanent_queues;
  std::vector<std::pair<std::string, queue>> transient_queues;
  bool operator==(const t&) const = default;
};
Rpc::Value rpc_of_t(const t& d);
t t_of_rpc(const Rpc::Value& v);
}  // namespace Diagnostics

// ---------------------------------------------------------------------------------------------
// Requests to the broker

namespace In {

// A long-poll request: wait up to `timeout` seconds for messages on `queues`, after `from`.
struct transfer {
  std::optional<std::string> from;
  double timeout = Protocol::timeout;
  std::vector<std::string> queues;
  bool operator==(const transfer&) const = default;
};

enum class filter { Alive, All };

struct Login {
  std::string token;
  bool operator==(const Login&) const = default;
};
struct CreatePersistent {
  std::string name;
  bool operator==(const CreatePersistent&) const = default;
};
struct CreateTransient {
  std::string name;
  bool operator==(const CreateTransient&) const = default;
};
struct Destroy {
  std::string name;
  bool operator==(const Destroy&) const = default;
};
struct Send {
  std::string queue;
  Message::t message;
  bool operator==(const Send&) const = default;
};
struct Transfer {
  In::transfer transfer;
  bool operator==(const Transfer&) const = default;
};
struct Trace {
  int64_t from = 0;
  double timeout = 0;
  bool operator==(const Trace&) const = default;
};
struct Ack {
  message_id id;
  bool operator==(const Ack&) const = default;
};
struct List {
  std::string prefix;
  In::filter filter = In::filter::All;
  bool operator==(const List&) const = default;
};
struct Diagnostics {
  bool operator==(const Diagnostics&) const = default;
};
struct Shutdown {
  bool operator==(const Shutdown&) const = default;
};
struct Get {
  std::vector<std::string> path;
  bool operator==(const Get&) const = default;
};

using t = std::variant<Login, CreatePersistent, CreateTransient, Destroy, Send, Transfer, Trace, Ack, List,
                       Diagnostics, Shutdown, Get>;

Rpc::Value rpc_of_t(const t& r);
t t_of_rpc(const Rpc::Value& v);

// HTTP form of a request. `target` is the request-target as written on the request line: the
// path with each piece between "/" separators percent-encoded (a "/" inside a queue name or a
// token travels as %2F and so stays one piece).
struct http_request {
  std::optional<std::string> body;
  std::string method;  // "GET" or "POST"
  std::string target;
  bool operator==(const http_request&) const = default;
};

using header_list = std::vector<std::pair<std::string, std::string>>;

http_request to_request(const t& r);
// The header fields of a request whose body is `body` (empty text for a request without body):
// user-agent, content-length and connection, in this order. The exchange adds host.
header_list headers(std::string_view body);
// The broker's reading of an HTTP request, `path` as received (still percent-encoded). Gives
// nullopt for a request it does not know; throws when a number piece or a transfer body does not
// read.
std::optional<t> of_request(std::string_view body, std::string_view method, std::string_view path);

}  // namespace In

Rpc::Value rpc_of_transfer(const In::transfer& t);
In::transfer transfer_of_rpc(const Rpc::Value& v);

// ---------------------------------------------------------------------------------------------
// Replies of the broker

namespace Out {

struct transfer {
  std::vector<std::pair<message_id, Message::t>> messages;
  std::string next;
  bool operator==(const transfer&) const = default;
};
struct trace {
  std::vector<std::pair<int64_t, Event::t>> events;
  bool operator==(const trace&) const = default;
};
using queue_list = std::vector<std::string>;

struct Login {};
struct Create {
  std::string name;
};
struct Destroy {};
struct Send {
  message_id_opt id;
};
struct Transfer {
  Out::transfer transfer;
};
struct Trace {
  Out::trace trace;
};
struct Ack {};
struct List {
  queue_list names;
};
struct Diagnostics {
  Protocol::Diagnostics::t diagnostics;
};
struct Shutdown {};
struct Get {
  std::string content;
};
struct Not_logged_in {};

using t = std::variant<Login, Create, Destroy, Send, Transfer, Trace, Ack, List, Diagnostics, Shutdown, Get,
                       Not_logged_in>;

Rpc::Value rpc_of_transfer(const transfer& t);
transfer transfer_of_rpc(const Rpc::Value& v);
Rpc::Value rpc_of_trace(const trace& t);
trace trace_of_rpc(const Rpc::Value& v);
Rpc::Value rpc_of_queue_list(const queue_list& l);
queue_list queue_list_of_rpc(const Rpc::Value& v);

struct http_response {
  unsigned status = 200;
  std::string body;
  bool operator==(const http_response&) const = default;
};
http_response to_response(const t& reply);

}  // namespace Out

// Path pieces: percent-encode every byte that is not an ASCII letter or digit nor one of
// - . _ ~ ! $ & ' ( ) * + , ; = : @ (so "/" becomes %2F); decode "%" and two hexadecimal
// digits, leaving any other "%" as it is.
std::string encode_piece(std::string_view piece);
std::string decode_piece(std::string_view piece);

}  // namespace Quebus_core::Protocol
