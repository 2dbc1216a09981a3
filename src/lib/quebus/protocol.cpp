/*
 * Converts the broker's protocol types to and from Rpc values, S-expressions, and HTTP requests
 * and replies. The Rpc readers lower-case record member names, match case tags in lower case,
 * ignore unknown members and fail on the first missing required field. The writers emit
 * capitalised tags as [Tag, args...] arrays or as bare strings. The S-expression readers are
 * strict: a record needs each field exactly once, and a variant needs a known tag with the right
 * arity. In::to_request and In::of_request map requests onto method, path and body, with
 * encode_piece and decode_piece applied to each path piece.
 */
#include "quebus/protocol.hpp"

#include <cstdio>

#include "rpc/jsonrpc.hpp"

namespace Quebus_core::Protocol {

using Rpc::Value;
using Kind = Rpc::Value::Kind;

namespace {

// ---------------------------------------------------------------------------------------------
// Reader helpers

[[noreturn]] void fail(std::string text) { throw Rpc::Failure(std::move(text)); }

// Builds messages such as "Expecting Rpc.Dict, but found '<value>'", printing the offending value
// with Rpc::to_string.
[[noreturn]] void fail_found(std::string_view prefix, const Value& v) {
  std::string s(prefix);
  s += ", but found '";
  s += Rpc::to_string(v);
  s += '\'';
  fail(std::move(s));
}

[[noreturn]] void expecting_enum(const Value& v) { fail_found("Expecting Rpc.Enum", v); }
[[noreturn]] void expecting_dict(const Value& v) { fail_found("Expecting Rpc.Dict", v); }
// Shows the value as Rpc::lowerfn gave it, which is the form the case tags were matched against.
[[noreturn]] void unhandled(const Value& lowered) {
  fail("Unhandled pattern when unmarshalling variant type: found '" + Rpc::to_string(lowered) + "'");
}
[[noreturn]] void undefined(std::string_view field) {
  fail("Undefined field: Expecting '" + std::string(field) + "'");
}

// Only ASCII A to Z change; every other byte is copied as it is.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

const Rpc::List& enum_of(const Value& v) {
  // Fails with the value shown when it is not an array.
  if (!v.is(Kind::Enum)) expecting_enum(v);
  return v.as_enum();
}

const Rpc::Pairs& dict_of(const Value& v) {
  // Fails with the value shown when it is not an object.
  if (!v.is(Kind::Dict)) expecting_dict(v);
  return v.as_dict();
}

// The case name of a lowered tagged value and its payload items (empty for a bare name).
struct Tagged {
  std::string tag;
  const Rpc::List* items = nullptr;  // whole array, tag included; null for a bare string
  // The payload count excludes the tag at index 0, so ["Send", q, m] has arity 2 and a bare string
  // has arity 0.
  size_t arity() const { return items ? items->size() - 1 : 0; }
  // Index i + 1 skips the tag. Only valid when items is non-null and i < arity().
  const Value& arg(size_t i) const { return (*items)[i + 1]; }
};

// A bare string is a case without payload, and an array whose first element is a string is a case
// whose tail is the payload. Anything else, an empty array included, gives nullopt, which callers
// report as unhandled.
std::optional<Tagged> tagged(const Value& lowered) {
  if (lowered.is(Kind::String)) return Tagged{lowered.as_string(), nullptr};
  if (lowered.is(Kind::Enum) && !lowered.as_enum().empty() && lowered.as_enum().front().is(Kind::String))
    return Tagged{lowered.as_enum().front().as_string(), &lowered.as_enum()};
  return std::nullopt;
}

// The inverse of tagged: tag("Ack", {id}) gives ["Ack", id], with the payload values moved in
// after the name.
Value tag(std::string_view name, Rpc::List payload) {
  Rpc::List items;
  items.reserve(payload.size() + 1);
  items.push_back(Value::String(std::string(name)));
  for (auto& p : payload) items.push_back(std::move(p));
  return Value::Enum(std::move(items));
}

template <class T, class F>
std::vector<T> seq_of_rpc(const Value& v, F&& read) {
  std::vector<T> out;
  // enum_of rejects a non-array before any element is read; elements keep their order.
  for (const auto& x : enum_of(v)) out.push_back(read(x));
  return out;
}

std::vector<std::string> strings_of_rpc(const Value& v) {
  return seq_of_rpc<std::string>(v, [](const Value& x) { return Rpc::string_of_rpc(x); });
}

// Writes the array form that strings_of_rpc reads back.
Value rpc_of_strings(const std::vector<std::string>& xs) {
  Rpc::List items;
  for (const auto& x : xs) items.push_back(Value::String(x));
  return Value::Enum(std::move(items));
}

// Arrays of [key, value] pairs; the value of each pair is read before its key.
template <class K, class V, class RK, class RV>
std::vector<std::pair<K, V>> pairs_of_rpc(const Value& v, RK&& read_key, RV&& read_value) {
  std::vector<std::pair<K, V>> out;
  for (const auto& x : enum_of(v)) {
    // Each element must be a two-element array; anything else fails with that element shown.
    if (!x.is(Kind::Enum) || x.as_enum().size() != 2) fail_found("Expecting Rpc.Enum (within an Enum)", x);
    // The value is read before the key, so when both are bad the value's error is the one
    // reported.
    V val = read_value(x.as_enum()[1]);
    K key = read_key(x.as_enum()[0]);
    out.emplace_back(std::move(key), std::move(val));
  }
  return out;
}

template <class K, class V, class WK, class WV>
Value rpc_of_pairs(const std::vector<std::pair<K, V>>& ps, WK&& write_key, WV&& write_value) {
  Rpc::List items;
  // Each pair becomes the two-element array [key, value] that pairs_of_rpc reads back.
  for (const auto& [k, v] : ps) items.push_back(Value::Enum({write_key(k), write_value(v)}));
  return Value::Enum(std::move(items));
}

// Objects keyed by queue name, keys taken as they are.
Value rpc_of_named_queues(const std::vector<std::pair<std::string, queue>>& qs) {
  Rpc::Pairs pairs;
  // Queue names become object keys in vector order, unchanged.
  for (const auto& [name, q] : qs) pairs.emplace_back(name, rpc_of_queue(q));
  return Value::Dict(std::move(pairs));
}

std::vector<std::pair<std::string, queue>> named_queues_of_rpc(const Value& v) {
  std::vector<std::pair<std::string, queue>> out;
  // Keys are kept as written, unlike record members, which members() lower-cases.
  for (const auto& [name, q] : dict_of(v)) out.emplace_back(name, queue_of_rpc(q));
  return out;
}

// Iterates a record's members with lower-cased names.
template <class F>
void members(const Value& v, F&& on_member) {
  // Lower-casing lets readers match "Payload" or "PAYLOAD" as "payload".
  for (const auto& [key, val] : dict_of(v)) on_member(ascii_lower(key), val);
}

// ---------------------------------------------------------------------------------------------
// S-expression helpers

[[noreturn]] void sexp_fail(std::string_view type, std::string_view problem, const Sexp::t& s) {
  // Errors read "core/protocol.<type>: <problem>: <sexp>", for example "core/protocol.origin: atom
  // needed: (a b)".
  throw Sexp::Of_sexp_error("core/protocol." + std::string(type) + ": " + std::string(problem) + ": " +
                            Sexp::to_string(s));
}

const std::string& sexp_atom(std::string_view type, const Sexp::t& s) {
  if (!s.is_atom) sexp_fail(type, "atom needed", s);
  return s.atom;
}

const std::vector<Sexp::t>& sexp_list(std::string_view type, const Sexp::t& s) {
  if (s.is_atom) sexp_fail(type, "list needed", s);
  return s.list;
}

// (Tag arg...) with the tag's first letter in either case; gives the tag with an upper-case first
// letter and the arguments.
std::pair<std::string, std::vector<Sexp::t>> sexp_variant(std::string_view type, const Sexp::t& s) {
  // A bare atom is rejected, so every variant must be written as a list headed by a non-empty
  // atom.
  if (s.is_atom) sexp_fail(type, "variant written as a bare atom", s);
  if (s.list.empty() || !s.list.front().is_atom || s.list.front().atom.empty())
    sexp_fail(type, "no variant tag", s);
  std::string name = s.list.front().atom;
  // Only the first letter is raised, so (request q) matches "Request" but (REQUEST q) does not.
  if (name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return {name, std::vector<Sexp::t>(s.list.begin() + 1, s.list.end())};
}

// ((field value) ...): every field exactly once, no unknown field.
std::vector<const Sexp::t*> sexp_record(std::string_view type, const Sexp::t& s,
                                        const std::vector<std::string_view>& fields) {
  // Slot i holds the value of fields[i], so callers index the result in the order they passed the
  // names. The pointers point into s and are valid only while s lives.
  std::vector<const Sexp::t*> out(fields.size(), nullptr);
  for (const auto& f : sexp_list(type, s)) {
    if (f.is_atom || f.list.size() != 2 || !f.list[0].is_atom) sexp_fail(type, "record field expected", f);
    size_t i = 0;
    while (i < fields.size() && fields[i] != f.list[0].atom) ++i;
    if (i == fields.size()) sexp_fail(type, "extra field", f);
    if (out[i]) sexp_fail(type, "duplicate field", f);
    out[i] = &f.list[1];
  }
  for (size_t i = 0; i < fields.size(); ++i)
    if (!out[i]) sexp_fail(type, "missing field " + std::string(fields[i]), s);
  return out;
}

int64_t sexp_int64(std::string_view type, const Sexp::t& s) {
  const std::string& a = sexp_atom(type, s);
  try {
    // Reuses the Rpc integer reader on the atom text and turns its Rpc::Failure into an
    // Of_sexp_error.
    return Rpc::int64_of_rpc(Value::String(a));
  } catch (const Rpc::Failure&) {
    sexp_fail(type, "integer expected", s);
  }
}

// ---------------------------------------------------------------------------------------------
// HTTP helpers

std::string int64_text(int64_t n) { return std::to_string(n); }

std::string g16(double x) {
  char buf[64];
  // %.16g gives up to 16 significant digits without trailing zeros, so 5.0 prints as "5" and 0.25
  // as "0.25".
  std::snprintf(buf, sizeof buf, "%.16g", x);
  return buf;
}

// Letters, digits and the listed marks pass through encode_piece unescaped. Space, "/", "%", "?",
// "#" and every byte from 0x80 up are escaped.
bool unreserved(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case ':': case '@':
      return true;
    default:
      return false;
  }
}

// Gives -1 for a character that is not hex, which makes decode_piece keep the "%" literally.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The raw_head names are joined as given and the pieces are percent-encoded: path_of({"list",
// "alive"}, {"a b"}) gives "/list/alive/a%20b".
std::string path_of(std::initializer_list<std::string_view> raw_head, std::initializer_list<std::string> pieces) {
  std::string out;
  for (auto h : raw_head) {
    out += '/';
    out.append(h);
  }
  for (const auto& p : pieces) {
    out += '/';
    out += encode_piece(p);
  }
  return out;
}

// Splits on every "/" and keeps empty pieces: "/login/x" gives ["", "login", "x"], "/" gives ["",
// ""], and an empty path gives one empty piece, so the result is never empty.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      pieces.push_back(path.substr(start));
      return pieces;
    }
    pieces.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// Numbers in paths go through the Rpc readers on a string value and fail with Rpc::Failure when
// those readers reject the text.
int64_t parse_int64(std::string_view s) { return Rpc::int64_of_rpc(Value::String(std::string(s))); }
double parse_double(std::string_view s) { return Rpc::float_of_rpc(Value::String(std::string(s))); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Message identifiers

Value rpc_of_message_id(const message_id& id) {
  // An id is the two-element array [queue, number].
  return Value::Enum({Value::String(id.queue), Value::Int(id.number)});
}

message_id message_id_of_rpc(const Value& v) {
  if (!v.is(Kind::Enum) || v.as_enum().size() != 2) expecting_enum(v);
  // The number is read before the queue, so a bad number is the error reported when both are bad.
  int64_t n = Rpc::int64_of_rpc(v.as_enum()[1]);
  std::string q = Rpc::string_of_rpc(v.as_enum()[0]);
  return {std::move(q), n};
}

Value rpc_of_message_id_opt(const message_id_opt& id) {
  // None is the empty array and Some is the one-element array [id].
  if (!id) return Value::Enum({});
  return Value::Enum({rpc_of_message_id(*id)});
}

message_id_opt message_id_opt_of_rpc(const Value& v) {
  // An array with more than one element is rejected as not an option.
  if (!v.is(Kind::Enum) || v.as_enum().size() > 1) expecting_enum(v);
  if (v.as_enum().empty()) return std::nullopt;
  return message_id_of_rpc(v.as_enum()[0]);
}

Sexp::t sexp_of_message_id(const message_id& id) {
  // Written as the two-atom list (queue number), with the number in decimal.
  return Sexp::t::List({Sexp::t::Atom(id.queue), Sexp::t::Atom(int64_text(id.number))});
}

message_id message_id_of_sexp(const Sexp::t& s) {
  const auto& l = sexp_list("message_id", s);
  if (l.size() != 2) sexp_fail("message_id", "pair of the wrong size", s);
  return {sexp_atom("message_id", l[0]), sexp_int64("message_id", l[1])};
}

Sexp::t sexp_of_message_id_opt(const message_id_opt& id) {
  if (!id) return Sexp::t::List({});
  return Sexp::t::List({sexp_of_message_id(*id)});
}

message_id_opt message_id_opt_of_sexp(const Sexp::t& s) {
  const auto& l = sexp_list("message_id_opt", s);
  // () is none and (id) is some; a longer list fails.
  if (l.empty()) return std::nullopt;
  if (l.size() != 1) sexp_fail("message_id_opt", "option of the wrong size", s);
  return message_id_of_sexp(l[0]);
}

// ---------------------------------------------------------------------------------------------
// Messages

Value rpc_of_kind(const Message::kind& k) {
  if (auto* r = std::get_if<Message::Request>(&k)) return tag("Request", {Value::String(r->reply_queue)});
  return tag("Response", {rpc_of_message_id(std::get<Message::Response>(k).id)});
}

Message::kind kind_of_rpc(const Value& v) {
  Value l = Rpc::lowerfn(v);
  auto t = tagged(l);
  // Both cases take exactly one payload item; a bare string or a wrong count falls through to
  // unhandled.
  if (t && t->items && t->arity() == 1) {
    if (t->tag == "request") return Message::Request{Rpc::string_of_rpc(t->arg(0))};
    if (t->tag == "response") return Message::Response{message_id_of_rpc(t->arg(0))};
  }
  unhandled(l);
}

namespace Message {

Value rpc_of_t(const t& m) {
  return Value::Dict({{"payload", Value::String(m.payload)}, {"kind", rpc_of_kind(m.kind)}});
}

t t_of_rpc(const Value& v) {
  std::optional<std::string> payload;
  std::optional<Message::kind> k;
  // Unknown members are ignored, and a repeated member overwrites the earlier value.
  members(v, [&](const std::string& name, const Value& x) {
    if (name == "payload")
      payload = Rpc::string_of_rpc(x);
    else if (name == "kind")
      k = kind_of_rpc(x);
  });
  // kind is checked before payload, so a record missing both reports kind.
  if (!k) undefined("kind");
  if (!payload) undefined("payload");
  return {std::move(*payload), std::move(*k)};
}

Sexp::t sexp_of_kind(const kind& k) {
  // Written with capitalised tags, as (Request q) or (Response (q n)), the form kind_of_sexp reads
  // back.
  if (auto* r = std::get_if<Request>(&k)) return Sexp::t::List({Sexp::t::Atom("Request"), Sexp::t::Atom(r->reply_queue)});
  return Sexp::t::List({Sexp::t::Atom("Response"), sexp_of_message_id(std::get<Response>(k).id)});
}

kind kind_of_sexp(const Sexp::t& s) {
  auto [name, args] = sexp_variant("Message.kind", s);
  if (name == "Request" && args.size() == 1) return Request{sexp_atom("Message.kind", args[0])};
  if (name == "Response" && args.size() == 1) return Response{message_id_of_sexp(args[0])};
  // Reached for any other tag or any argument count other than one.
  sexp_fail("Message.kind", "unknown variant or wrong number of arguments", s);
}

Sexp::t sexp_of_t(const t& m) {
  return Sexp::t::List({Sexp::t::List({Sexp::t::Atom("payload"), Sexp::t::Atom(m.payload)}),
                        Sexp::t::List({Sexp::t::Atom("kind"), sexp_of_kind(m.kind)})});
}

t t_of_sexp(const Sexp::t& s) {
  // The order of the names fixes the indices of f: f[0] is payload and f[1] is kind.
  auto f = sexp_record("Message.t", s, {"payload", "kind"});
  return {sexp_atom("Message.t", *f[0]), kind_of_sexp(*f[1])};
}

}  // namespace Message

// ---------------------------------------------------------------------------------------------
// Trace events

Value rpc_of_message(const Event::message& m) {
  // Message is written as ["Message", id, message] and Ack as ["Ack", id].
  if (auto* x = std::get_if<Event::Msg>(&m)) return tag("Message", {rpc_of_message_id(x->id), Message::rpc_of_t(x->message)});
  return tag("Ack", {rpc_of_message_id(std::get<Event::Ack>(m).id)});
}

Event::message message_of_rpc(const Value& v) {
  Value l = Rpc::lowerfn(v);
  auto t = tagged(l);
  if (t && t->items) {
    if (t->tag == "message" && t->arity() == 2) {
      // The message is read before the id, so its error is the one reported when both are bad.
      Message::t m = Message::t_of_rpc(t->arg(1));
      message_id id = message_id_of_rpc(t->arg(0));
      return Event::Msg{std::move(id), std::move(m)};
    }
    if (t->tag == "ack" && t->arity() == 1) return Event::Ack{message_id_of_rpc(t->arg(0))};
  }
  unhandled(l);
}

namespace Event {

Value rpc_of_t(const t& e) {
  Rpc::Pairs p;
  p.emplace_back("time", Value::Float(e.time));
  // Optional fields are left out when empty, and t_of_rpc treats a missing one as empty.
  if (e.input) p.emplace_back("input", Value::String(*e.input));
  p.emplace_back("queue", Value::String(e.queue));
  if (e.output) p.emplace_back("output", Value::String(*e.output));
  p.emplace_back("message", rpc_of_message(e.message));
  if (e.processing_time) p.emplace_back("processing_time", Value::Int(*e.processing_time));
  return Value::Dict(std::move(p));
}

t t_of_rpc(const Value& v) {
  std::optional<double> time;
  std::optional<std::string> input, queue, output;
  std::optional<Event::message> message;
  std::optional<int64_t> processing_time;
  // Unknown members are skipped; time is read as a float and processing_time as an integer.
  members(v, [&](const std::string& name, const Value& x) {
    if (name == "time")
      time = Rpc::float_of_rpc(x);
    else if (name == "input")
      input = Rpc::string_of_rpc(x);
    else if (name == "queue")
      queue = Rpc::string_of_rpc(x);
    else if (name == "output")
      output = Rpc::string_of_rpc(x);
    else if (name == "message")
      message = message_of_rpc(x);
    else if (name == "processing_time")
      processing_time = Rpc::int64_of_rpc(x);
  });
  // Required fields are checked in the order message, queue, time; input, output and
  // processing_time may be absent.
  if (!message) undefined("message");
  if (!queue) undefined("queue");
  if (!time) undefined("time");
  return {*time, std::move(input), std::move(*queue), std::move(output), std::move(*message), processing_time};
}

}  // namespace Event

// ---------------------------------------------------------------------------------------------
// Origins, entries, queues, diagnostics

Value rpc_of_origin(const origin& o) {
  // Anonymous and Name both carry one string and differ only in their tag.
  if (auto* a = std::get_if<Anonymous>(&o)) return tag("Anonymous", {Value::String(a->name)});
  return tag("Name", {Value::String(std::get<Name>(o).name)});
}

origin origin_of_rpc(const Value& v) {
  Value l = Rpc::lowerfn(v);
  auto t = tagged(l);
  if (t && t->items && t->arity() == 1) {
    if (t->tag == "anonymous") return Anonymous{Rpc::string_of_rpc(t->arg(0))};
    if (t->tag == "name") return Name{Rpc::string_of_rpc(t->arg(0))};
  }
  unhandled(l);
}

Sexp::t sexp_of_origin(const origin& o) {
  if (auto* a = std::get_if<Anonymous>(&o)) return Sexp::t::List({Sexp::t::Atom("Anonymous"), Sexp::t::Atom(a->name)});
  return Sexp::t::List({Sexp::t::Atom("Name"), Sexp::t::Atom(std::get<Name>(o).name)});
}

origin origin_of_sexp(const Sexp::t& s) {
  auto [name, args] = sexp_variant("origin", s);
  if (name == "Anonymous" && args.size() == 1) return Anonymous{sexp_atom("origin", args[0])};
  // Both tags take exactly one atom argument; anything else falls through to the failure below.
  if (name == "Name" && args.size() == 1) return Name{sexp_atom("origin", args[0])};
  sexp_fail("origin", "unknown variant or wrong number of arguments", s);
}

namespace Entry {

// Takes time before origin but stores origin first, in the field order of t.
t make(int64_t time, Protocol::origin origin, Message::t message) {
  return t{std::move(origin), time, std::move(message)};
}

Value rpc_of_t(const t& e) {
  return Value::Dict(
      {{"origin", rpc_of_origin(e.origin)}, {"time", Value::Int(e.time)}, {"message", Message::rpc_of_t(e.message)}});
}

t t_of_rpc(const Value& v) {
  std::optional<Protocol::origin> origin;
  std::optional<int64_t> time;
  std::optional<Message::t> message;
  members(v, [&](const std::string& name, const Value& x) {
    if (name == "origin")
      origin = origin_of_rpc(x);
    else if (name == "time")
      time = Rpc::int64_of_rpc(x);
    else if (name == "message")
      message = Message::t_of_rpc(x);
  });
  // The check order message, time, origin decides which missing field is reported.
  if (!message) undefined("message");
  if (!time) undefined("time");
  if (!origin) undefined("origin");
  return {std::move(*origin), *time, std::move(*message)};
}

Sexp::t sexp_of_t(const t& e) {
  return Sexp::t::List({Sexp::t::List({Sexp::t::Atom("origin"), sexp_of_origin(e.origin)}),
                        Sexp::t::List({Sexp::t::Atom("time"), Sexp::t::Atom(int64_text(e.time))}),
                        Sexp::t::List({Sexp::t::Atom("message"), Message::sexp_of_t(e.message)})});
}

t t_of_sexp(const Sexp::t& s) {
  auto f = sexp_record("Entry.t", s, {"origin", "time", "message"});
  // sexp_record has already ensured all three fields exist, so every pointer it gave is non-null.
  return {origin_of_sexp(*f[0]), sexp_int64("Entry.t", *f[1]), Message::t_of_sexp(*f[2])};
}

}  // namespace Entry

Value rpc_of_queue_contents(const queue_contents& c) {
  // Contents are written as [[id, entry], ...], in the vector's order.
  return rpc_of_pairs(c, rpc_of_message_id, Entry::rpc_of_t);
}

queue_contents queue_contents_of_rpc(const Value& v) {
  return pairs_of_rpc<message_id, Entry::t>(v, message_id_of_rpc, Entry::t_of_rpc);
}

Value rpc_of_queue(const queue& q) {
  Rpc::Pairs p;
  // next_transfer_expected is written only when present, and queue_of_rpc reads its absence as
  // empty.
  if (q.next_transfer_expected) p.emplace_back("next_transfer_expected", Value::Int(*q.next_transfer_expected));
  p.emplace_back("queue_contents", rpc_of_queue_contents(q.queue_contents));
  return Value::Dict(std::move(p));
}

queue queue_of_rpc(const Value& v) {
  std::optional<int64_t> next;
  std::optional<queue_contents> contents;
  members(v, [&](const std::string& name, const Value& x) {
    if (name == "next_transfer_expected")
      next = Rpc::int64_of_rpc(x);
    else if (name == "queue_contents")
      contents = queue_contents_of_rpc(x);
  });
  // Only queue_contents is required.
  if (!contents) undefined("queue_contents");
  return {next, std::move(*contents)};
}

namespace Diagnostics {

Value rpc_of_t(const t& d) {
  // Each queue group becomes an object keyed by queue name.
  return Value::Dict({{"start_time", Value::Int(d.start_time)},
                      {"current_time", Value::Int(d.current_time)},
                      {"permanent_queues", rpc_of_named_queues(d.permanent_queues)},
                      {"transient_queues", rpc_of_named_queues(d.transient_queues)}});
}

t t_of_rpc(const Value& v) {
  std::optional<int64_t> start, current;
  std::optional<std::vector<std::pair<std::string, queue>>> perm, trans;
  members(v, [&](const std::string& name, const Value& x) {
    if (name == "start_time")
      start = Rpc::int64_of_rpc(x);
    else if (name == "current_time")
      current = Rpc::int64_of_rpc(x);
    else if (name == "permanent_queues")
      perm = named_queues_of_rpc(x);
    else if (name == "transient_queues")
      trans = named_queues_of_rpc(x);
  });
  // The check order transient, permanent, current, start decides which missing field is reported.
  if (!trans) undefined("transient_queues");
  if (!perm) undefined("permanent_queues");
  if (!current) undefined("current_time");
  if (!start) undefined("start_time");
  return {*start, *current, std::move(*perm), std::move(*trans)};
}

}  // namespace Diagnostics

// ---------------------------------------------------------------------------------------------
// Requests

Value rpc_of_transfer(const In::transfer& t) {
  Rpc::Pairs p;
  // from is left out when absent; timeout is always written, as a float.
  if (t.from) p.emplace_back("from", Value::String(*t.from));
  p.emplace_back("timeout", Value::Float(t.timeout));
  p.emplace_back("queues", rpc_of_strings(t.queues));
  return Value::Dict(std::move(p));
}

In::transfer transfer_of_rpc(const Value& v) {
  std::optional<std::string> from;
  std::optional<double> timeout;
  std::optional<std::vector<std::string>> queues;
  members(v, [&](const std::string& name, const Value& x) {
    if (name == "from")
      from = Rpc::string_of_rpc(x);
    else if (name == "timeout")
      timeout = Rpc::float_of_rpc(x);
    else if (name == "queues")
      queues = strings_of_rpc(x);
  });
  // from may be absent; queues is checked before timeout.
  if (!queues) undefined("queues");
  if (!timeout) undefined("timeout");
  return {std::move(from), *timeout, std::move(*queues)};
}

namespace In {

Value rpc_of_t(const t& r) {
  return std::visit(
      [](const auto& x) -> Value {
        using X = std::decay_t<decltype(x)>;
        // Each case with a payload becomes [Tag, args...], and List writes its filter as "Alive"
        // or "All". Diagnostics and Shutdown carry nothing and are written as bare strings, which
        // t_of_rpc reads back as cases without items.
        if constexpr (std::is_same_v<X, Login>) return tag("Login", {Value::String(x.token)});
        else if constexpr (std::is_same_v<X, CreatePersistent>) return tag("CreatePersistent", {Value::String(x.name)});
        else if constexpr (std::is_same_v<X, CreateTransient>) return tag("CreateTransient", {Value::String(x.name)});
        else if constexpr (std::is_same_v<X, Destroy>) return tag("Destroy", {Value::String(x.name)});
        else if constexpr (std::is_same_v<X, Send>)
          return tag("Send", {Value::String(x.queue), Message::rpc_of_t(x.message)});
        else if constexpr (std::is_same_v<X, Transfer>) return tag("Transfer", {Protocol::rpc_of_transfer(x.transfer)});
        else if constexpr (std::is_same_v<X, Trace>) return tag("Trace", {Value::Int(x.from), Value::Float(x.timeout)});
        else if constexpr (std::is_same_v<X, Ack>) return tag("Ack", {rpc_of_message_id(x.id)});
        else if constexpr (std::is_same_v<X, List>)
          return tag("List", {Value::String(x.prefix), Value::String(x.filter == filter::Alive ? "Alive" : "All")});
        else if constexpr (std::is_same_v<X, Diagnostics>) return Value::String("Diagnostics");
        else if constexpr (std::is_same_v<X, Shutdown>) return Value::String("Shutdown");
        else return tag("Get", {rpc_of_strings(x.path)});
      },
      r);
}

t t_of_rpc(const Value& v) {
  // Matching is against lower-case names such as "createpersistent", applied to the value as
  // Rpc::lowerfn gives it.
  Value l = Rpc::lowerfn(v);
  auto tg = tagged(l);
  // A bare string can only be Diagnostics or Shutdown; any other bare name reaches unhandled.
  if (tg && !tg->items) {
    if (tg->tag == "diagnostics") return Diagnostics{};
    if (tg->tag == "shutdown") return Shutdown{};
  } else if (tg) {
    const std::string& name = tg->tag;
    size_t n = tg->arity();
    // Cases are picked by arity first, so a known tag with the wrong payload count is unhandled.
    if (n == 1) {
      if (name == "login") return Login{Rpc::string_of_rpc(tg->arg(0))};
      if (name == "createpersistent") return CreatePersistent{Rpc::string_of_rpc(tg->arg(0))};
      if (name == "createtransient") return CreateTransient{Rpc::string_of_rpc(tg->arg(0))};
      if (name == "destroy") return Destroy{Rpc::string_of_rpc(tg->arg(0))};
      if (name == "transfer") return Transfer{Protocol::transfer_of_rpc(tg->arg(0))};
      if (name == "ack") return Ack{message_id_of_rpc(tg->arg(0))};
      if (name == "get") {
        // Get's argument must be an array of strings.
        if (!tg->arg(0).is(Kind::Enum)) expecting_enum(tg->arg(0));
        return Get{strings_of_rpc(tg->arg(0))};
      }
    } else if (n == 2) {
      if (name == "send") {
        // The message is read before the queue name, so its error is the one reported when both
        // are bad.
        Message::t m = Message::t_of_rpc(tg->arg(1));
        std::string q = Rpc::string_of_rpc(tg->arg(0));
        return Send{std::move(q), std::move(m)};
      }
      if (name == "trace") {
        // timeout is read before from, the same value-first order.
        double timeout = Rpc::float_of_rpc(tg->arg(1));
        int64_t from = Rpc::int64_of_rpc(tg->arg(0));
        return Trace{from, timeout};
      }
      if (name == "list") {
        Value f = Rpc::lowerfn(tg->arg(1));
        filter flt;
        // The filter must be "alive" or "all" after lowering; anything else fails with "Unknown
        // tag/contents" rather than with the unhandled message.
        if (f.is(Kind::String) && f.as_string() == "alive")
          flt = filter::Alive;
        else if (f.is(Kind::String) && f.as_string() == "all")
          flt = filter::All;
        else
          fail("Unknown tag/contents");
        return List{Rpc::string_of_rpc(tg->arg(0)), flt};
      }
    }
  }
  unhandled(l);
}

http_request to_request(const t& r) {
  return std::visit(
      [](const auto& x) -> http_request {
        using X = std::decay_t<decltype(x)>;
        // Names and tokens travel as one percent-encoded path piece with no body, so Login{"a/b"}
        // gives GET /login/a%2Fb.
        if constexpr (std::is_same_v<X, Login>) return {std::nullopt, "GET", path_of({"login"}, {x.token})};
        else if constexpr (std::is_same_v<X, CreatePersistent>)
          return {std::nullopt, "GET", path_of({"persistent"}, {x.name})};
        else if constexpr (std::is_same_v<X, CreateTransient>)
          return {std::nullopt, "GET", path_of({"transient"}, {x.name})};
        else if constexpr (std::is_same_v<X, Destroy>) return {std::nullopt, "GET", path_of({"destroy"}, {x.name})};
        else if constexpr (std::is_same_v<X, Send>) {
          // A Request is sent as POST /request/<queue>/<reply queue>, and a Response as POST
          // /response/<queue>/<id queue>/<id number>, for example /response/q1/q2/7. In both, the
          // payload is the body.
          if (auto* req = std::get_if<Message::Request>(&x.message.kind))
            return {x.message.payload, "POST", path_of({"request"}, {x.queue, req->reply_queue})};
          const auto& id = std::get<Message::Response>(x.message.kind).id;
          return {x.message.payload, "POST", path_of({"response"}, {x.queue, id.queue, int64_text(id.number)})};
        } else if constexpr (std::is_same_v<X, Transfer>)
          return {Jsonrpc::to_string(Protocol::rpc_of_transfer(x.transfer)), "POST", "/transfer"};
        else if constexpr (std::is_same_v<X, Trace>)
          return {std::nullopt, "GET", path_of({"trace"}, {int64_text(x.from), g16(x.timeout)})};
        else if constexpr (std::is_same_v<X, Ack>)
          return {std::nullopt, "GET", path_of({"ack"}, {x.id.queue, int64_text(x.id.number)})};
        else if constexpr (std::is_same_v<X, List>) {
          // Alive puts the fixed piece "alive" before the prefix, giving /list/alive/<prefix>; All
          // gives /list/<prefix>.
          if (x.filter == filter::Alive) return {std::nullopt, "GET", path_of({"list", "alive"}, {x.prefix})};
          return {std::nullopt, "GET", path_of({"list"}, {x.prefix})};
        } else if constexpr (std::is_same_v<X, Diagnostics>) return {std::nullopt, "GET", "/"};
        else if constexpr (std::is_same_v<X, Shutdown>) return {std::nullopt, "POST", "/shutdown"};
        else {
          // Get is GET /admin followed by each encoded segment; an empty path gives just /admin.
          std::string p = "/admin";
          for (const auto& seg : x.path) {
            p += '/';
            p += encode_piece(seg);
          }
          return {std::nullopt, "GET", std::move(p)};
        }
      },
      r);
}

header_list headers(std::string_view body) {
  // content-length is the body's byte count, 0 when there is no body; keep-alive lets one
  // connection carry many exchanges.
  return {{"user-agent", "velkard-quebus/1.0"},
          {"content-length", std::to_string(body.size())},
          {"connection", "keep-alive"}};
}

std::optional<t> of_request(std::string_view body, std::string_view method, std::string_view path) {
  std::vector<std::string_view> all = split_path(path);
  // Only paths starting with "/" are recognised. The empty first piece is then dropped, so p holds
  // the pieces after the leading slash and has at least one.
  if (!all.front().empty()) return std::nullopt;
  std::vector<std::string_view> p(all.begin() + 1, all.end());
  auto dec = [](std::string_view s) { return decode_piece(s); };
  // is(n, first) needs exactly n pieces, with first as the first of them.
  auto is = [&](size_t n, std::string_view first) { return p.size() == n && p[0] == first; };

  if (body.empty() && method == "GET") {
    // "/" leaves one empty piece, so GET / is Diagnostics.
    if (p.size() == 1 && p[0].empty()) return Diagnostics{};
    if (is(2, "login")) return Login{dec(p[1])};
    if (is(2, "persistent")) return CreatePersistent{dec(p[1])};
    if (is(2, "transient")) return CreateTransient{dec(p[1])};
    if (is(2, "destroy")) return Destroy{dec(p[1])};
    // The ack number is parsed from the raw piece, without decoding.
    if (is(3, "ack")) return Ack{{dec(p[1]), parse_int64(p[2])}};
    // A bare /trace uses from -1 and timeout 5.0.
    if (is(1, "trace")) return Trace{-1, 5.0};
    if (is(3, "trace")) return Trace{parse_int64(p[1]), parse_double(p[2])};
    // The three-piece alive form is tried before the two-piece form. So /list/alive/x filters to
    // live queues, while /list/alive lists every queue with the prefix "alive".
    if (is(3, "list") && p[1] == "alive") return List{dec(p[2]), filter::Alive};
    if (is(2, "list")) return List{dec(p[1]), filter::All};
    // The "admin" piece is dropped and the rest decoded; /admin alone gives an empty path.
    if (!p.empty() && p[0] == "admin") {
      Get g;
      for (auto it = p.begin() + 1; it != p.end(); ++it) g.path.push_back(dec(*it));
      return g;
    }
    // Asset paths keep every piece as written, the first included, without decoding.
    if (!p.empty() && (p[0] == "css" || p[0] == "js" || p[0] == "images"))
      return Get{std::vector<std::string>(p.begin(), p.end())};
    return std::nullopt;
  }
  // Shutdown needs an empty body and the exact path; a POST /shutdown with a body matches nothing
  // below.
  if (body.empty() && method == "POST" && path == "/shutdown") return Shutdown{};
  if (method == "POST") {
    // POST requests take the body as the message payload, which may be empty.
    if (is(3, "request")) return Send{dec(p[1]), {std::string(body), Message::Request{dec(p[2])}}};
    if (is(4, "response"))
      return Send{dec(p[1]), {std::string(body), Message::Response{{dec(p[2]), parse_int64(p[3])}}}};
    // A body that transfer_of_rpc rejects throws instead of giving nullopt.
    if (is(1, "transfer")) return Transfer{Protocol::transfer_of_rpc(Jsonrpc::of_string(body, true))};
  }
  // Any other combination of method, path and body is not a broker request.
  return std::nullopt;
}

}  // namespace In

// ---------------------------------------------------------------------------------------------
// Replies

namespace Out {

Value rpc_of_transfer(const transfer& t) {
  // messages is written as [[id, message], ...] and next as a string.
  return Value::Dict({{"messages", rpc_of_pairs(t.messages, rpc_of_message_id, Message::rpc_of_t)},
                      {"next", Value::String(t.next)}});
}

transfer transfer_of_rpc(const Value& v) {
  std::optional<std::vector<std::pair<message_id, Message::t>>> messages;
  std::optional<std::string> next;
  members(v, [&](const std::string& name, const Value& x) {
    if (name == "messages")
      messages = pairs_of_rpc<message_id, Message::t>(x, message_id_of_rpc, Message::t_of_rpc);
    else if (name == "next")
      next = Rpc::string_of_rpc(x);
  });
  // next is checked before messages.
  if (!next) undefined("next");
  if (!messages) undefined("messages");
  return {std::move(*messages), std::move(*next)};
}

Value rpc_of_trace(const trace& t) {
  // Events are written as [[number, event], ...] with integer keys.
  return Value::Dict({{"events", rpc_of_pairs(t.events, Value::Int, Event::rpc_of_t)}});
}

trace trace_of_rpc(const Value& v) {
  std::optional<std::vector<std::pair<int64_t, Event::t>>> events;
  members(v, [&](const std::string& name, const Value& x) {
    if (name == "events")
      events = pairs_of_rpc<int64_t, Event::t>(
          x, [](const Value& k) { return Rpc::int64_of_rpc(k); }, Event::t_of_rpc);
  });
  if (!events) undefined("events");
  return {std::move(*events)};
}

// A queue list is a plain array of names.
Value rpc_of_queue_list(const queue_list& l) { return rpc_of_strings(l); }
queue_list queue_list_of_rpc(const Value& v) { return strings_of_rpc(v); }

http_response to_response(const t& reply) {
  return std::visit(
      [](const auto& x) -> http_response {
        using X = std::decay_t<decltype(x)>;
        // Create replies with the queue name and Get with its raw content; the other data replies
        // carry Jsonrpc text, Send's being its id option. Not_logged_in is the only status other
        // than 200, and any remaining case gives an empty 200.
        if constexpr (std::is_same_v<X, Create>) return {200, x.name};
        else if constexpr (std::is_same_v<X, Get>) return {200, x.content};
        else if constexpr (std::is_same_v<X, Send>) return {200, Jsonrpc::to_string(rpc_of_message_id_opt(x.id))};
        else if constexpr (std::is_same_v<X, Transfer>) return {200, Jsonrpc::to_string(rpc_of_transfer(x.transfer))};
        else if constexpr (std::is_same_v<X, Trace>) return {200, Jsonrpc::to_string(rpc_of_trace(x.trace))};
        else if constexpr (std::is_same_v<X, List>) return {200, Jsonrpc::to_string(rpc_of_queue_list(x.names))};
        else if constexpr (std::is_same_v<X, Diagnostics>)
          return {200, Jsonrpc::to_string(Protocol::Diagnostics::rpc_of_t(x.diagnostics))};
        else if constexpr (std::is_same_v<X, Not_logged_in>) return {404, "Please log in."};
        else return {200, ""};
      },
      reply);
}

}  // namespace Out

// ---------------------------------------------------------------------------------------------
// Path pieces

std::string encode_piece(std::string_view piece) {
  // Upper-case hex digits, so "/" becomes "%2F" and a space "%20".
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(piece.size());
  for (unsigned char c : piece) {
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // c >> 4 and c & 15 pick the high and low four bits of the byte.
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string decode_piece(std::string_view piece) {
  std::string out;
  out.reserve(piece.size());
  for (size_t i = 0; i < piece.size(); ++i) {
    // A "%" is decoded only when two characters follow it and both are hex. Otherwise it is kept,
    // so "%zz" and a trailing "%4" come out unchanged.
    if (piece[i] == '%' && i + 2 < piece.size()) {
      int hi = hex_value(piece[i + 1]);
      int lo = hex_value(piece[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // hex_value accepts either case, so "%2f" and "%2F" both give "/".
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(piece[i]);
  }
  return out;
}

}  // namespace Quebus_core::Protocol
