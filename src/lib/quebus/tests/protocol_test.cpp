// Wire types: exact JSON forms, reader failures, s-expressions; the HTTP mapping both ways.
#include "quebus/protocol.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "rpc/jsonrpc.hpp"

namespace P = Quebus_core::Protocol;
namespace In = Quebus_core::Protocol::In;
namespace Out = Quebus_core::Protocol::Out;
using Rpc::Value;

namespace {

// JSON parse and print helpers, so cases can be written as text.
Value json(std::string_view text) { return Jsonrpc::of_string(text); }
std::string text(const Value& v) { return Jsonrpc::to_string(v); }

// The failure text of a reader applied to a JSON text.
template <class F>
std::string failure_of(F&& read, std::string_view json_text) {
  // Only Rpc::Failure is caught; any other exception escapes and fails the test, and a reader that
  // succeeds gives "(no failure)".
  try {
    read(json(json_text));
  } catch (const Rpc::Failure& e) {
    return e.what();
  }
  return "(no failure)";
}

P::Message::t request_msg(std::string p, std::string r) { return {std::move(p), P::Message::Request{std::move(r)}}; }
P::Message::t response_msg(std::string p, std::string q, int64_t n) {
  return {std::move(p), P::Message::Response{{std::move(q), n}}};
}

// ---------------------------------------------------------------------------------------------
// JSON forms of requests: writer gives the text, reader gives the request back.

struct InCase {
  In::t request;
  std::string json;
};

// Each case is checked both ways: the writer's exact text, then the reader giving the same request
// back. Requests without a payload are bare strings, a Transfer without a source omits "from", and
// floats keep a ".0".
TEST(QuebusWire, RequestJsonForms) {
  const std::vector<InCase> cases = {
      {In::Login{"brask:4711"}, R"(["Login","brask:4711"])"},
      {In::CreatePersistent{"q"}, R"(["CreatePersistent","q"])"},
      {In::CreateTransient{"q"}, R"(["CreateTransient","q"])"},
      {In::Destroy{"q"}, R"(["Destroy","q"])"},
      {In::Send{"q", request_msg("p", "r")}, R"(["Send","q",{"payload":"p","kind":["Request","r"]}])"},
      {In::Send{"r", response_msg("p", "q", 42)},
       R"(["Send","r",{"payload":"p","kind":["Response",["q",42]]}])"},
      {In::Transfer{{std::nullopt, 30.0, {"q"}}}, R"(["Transfer",{"timeout":30.0,"queues":["q"]}])"},
      {In::Transfer{{"x", 30.0, {"q"}}}, R"(["Transfer",{"from":"x","timeout":30.0,"queues":["q"]}])"},
      {In::Trace{12, 5.0}, R"(["Trace",12,5.0])"},
      {In::Ack{{"q", 7}}, R"(["Ack",["q",7]])"},
      {In::List{"p", In::filter::Alive}, R"(["List","p","Alive"])"},
      {In::List{"p", In::filter::All}, R"(["List","p","All"])"},
      {In::Diagnostics{}, R"("Diagnostics")"},
      {In::Shutdown{}, R"("Shutdown")"},
      {In::Get{{"a", "b"}}, R"(["Get",["a","b"]])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(In::rpc_of_t(c.request)), c.json);
    EXPECT_EQ(In::t_of_rpc(json(c.json)), c.request) << c.json;
  }
}

struct ReadCase {
  std::string json;
  std::optional<In::t> gives;  // none: fails with `failure`
  std::string failure;
};

// Tags and filter names are read in any letter case, and failure texts show tags lowercased, as in
// S(login). A wrong arity fails with the whole value rather than a per-field message.
TEST(QuebusWire, RequestReader) {
  const std::vector<ReadCase> cases = {
      {R"("SHUTDOWN")", In::Shutdown{}, ""},
      {R"(["LOGIN","t"])", In::Login{"t"}, ""},
      {R"(["list","p","ALIVE"])", In::List{"p", In::filter::Alive}, ""},
      {R"(["list","p","aLl"])", In::List{"p", In::filter::All}, ""},
      {R"(["list","p","some"])", std::nullopt, "Unknown tag/contents"},
      {R"(["Diagnostics"])", std::nullopt, "Unhandled pattern when unmarshalling variant type: found '[S(diagnostics)]'"},
      {R"(["Login"])", std::nullopt, "Unhandled pattern when unmarshalling variant type: found '[S(login)]'"},
      {R"(["Login","a","b"])", std::nullopt,
       "Unhandled pattern when unmarshalling variant type: found '[S(login);S(a);S(b)]'"},
      {R"(["Get","a"])", std::nullopt, "Expecting Rpc.Enum, but found 'S(a)'"},
      {R"(["Trace","x",1.0])", std::nullopt, "Int64.of_string"},
      // Payload items are read last to first: the last bad one is reported.
      {R"(["Trace",true,false])", std::nullopt, "Expected float, got 'B(false)'"},
      {R"(["Trace",true,1.0])", std::nullopt, "Expected int64, got 'B(true)'"},
      {R"(["Send",1,{"payload":"p"}])", std::nullopt, "Undefined field: Expecting 'kind'"},
      {R"(["Transfer",{"queues":["q"]}])", std::nullopt, "Undefined field: Expecting 'timeout'"},
      {R"(["Transfer",{}])", std::nullopt, "Undefined field: Expecting 'queues'"},
      {R"(["Transfer",[]])", std::nullopt, "Expecting Rpc.Dict, but found '[]'"},
      {R"(42)", std::nullopt, "Unhandled pattern when unmarshalling variant type: found 'I(42)'"},
  };
  for (const auto& c : cases) {
    if (c.gives) {
      EXPECT_EQ(In::t_of_rpc(json(c.json)), *c.gives) << c.json;
    } else {
      // Only the prefix is compared, so the "Unknown tag/contents" and "Int64.of_string" cases
      // allow trailing detail.
      EXPECT_EQ(failure_of(In::t_of_rpc, c.json).substr(0, c.failure.size()), c.failure) << c.json;
    }
  }
}

TEST(QuebusWire, MessageRecords) {
  EXPECT_EQ(text(P::Message::rpc_of_t(request_msg("p", "r"))), R"({"payload":"p","kind":["Request","r"]})");
  EXPECT_EQ(text(P::Message::rpc_of_t(response_msg("p", "q", 3))),
            R"({"payload":"p","kind":["Response",["q",3]]})");
  // Member and case names in any letter case.
  EXPECT_EQ(P::Message::t_of_rpc(json(R"({"PAYLOAD":"p","Kind":["REQUEST","r"]})")), request_msg("p", "r"));
  // The later of two members wins; unknown members are ignored.
  EXPECT_EQ(P::Message::t_of_rpc(json(R"({"payload":"a","payload":"b","kind":["Request","r"],"x":1})")),
            request_msg("b", "r"));
  // The last-declared missing field is the one reported.
  EXPECT_EQ(failure_of(P::Message::t_of_rpc, R"({"payload":"p"})"), "Undefined field: Expecting 'kind'");
  // With both fields missing, 'kind' is named because it is declared last.
  EXPECT_EQ(failure_of(P::Message::t_of_rpc, R"({})"), "Undefined field: Expecting 'kind'");
  EXPECT_EQ(failure_of(P::Message::t_of_rpc, R"({"kind":["Request","r"]})"), "Undefined field: Expecting 'payload'");
  EXPECT_EQ(failure_of(P::Message::t_of_rpc, R"([])"), "Expecting Rpc.Dict, but found '[]'");
  // A bad member fails as it is met.
  EXPECT_EQ(failure_of(P::Message::t_of_rpc, R"({"payload":1})"), "Expected string, got 'I(1)'");
  // A tag that names no case fails as an unhandled pattern, with the tag lowercased.
  EXPECT_EQ(failure_of(P::kind_of_rpc, R"(["Reply","r"])"),
            "Unhandled pattern when unmarshalling variant type: found '[S(reply);S(r)]'");
}

TEST(QuebusWire, MessageIds) {
  EXPECT_EQ(text(P::rpc_of_message_id({"q", 7})), R"(["q",7])");
  // The sequence number is also accepted as a numeric string.
  EXPECT_EQ(P::message_id_of_rpc(json(R"(["q","7"])")), (P::message_id{"q", 7}));
  EXPECT_EQ(failure_of(P::message_id_of_rpc, R"(["q"])"), "Expecting Rpc.Enum, but found '[S(q)]'");
  // Both elements bad: the number's failure.
  EXPECT_EQ(failure_of(P::message_id_of_rpc, R"([1,true])"), "Expected int64, got 'B(true)'");
  // An optional id is a list with zero or one element; two elements fail at the outer enum.
  EXPECT_EQ(text(P::rpc_of_message_id_opt(std::nullopt)), "[]");
  EXPECT_EQ(text(P::rpc_of_message_id_opt(P::message_id{"q", 1})), R"([["q",1]])");
  EXPECT_EQ(P::message_id_opt_of_rpc(json("[]")), std::nullopt);
  EXPECT_EQ(P::message_id_opt_of_rpc(json(R"([["q",1]])")), (P::message_id{"q", 1}));
  EXPECT_EQ(failure_of(P::message_id_opt_of_rpc, R"([["q",1],["q",2]])"),
            "Expecting Rpc.Enum, but found '[[S(q);I(1)];[S(q);I(2)]]'");
  EXPECT_EQ(failure_of(P::message_id_opt_of_rpc, R"({})"), "Expecting Rpc.Enum, but found '{}'");
}

TEST(QuebusWire, TransferReplies) {
  Out::transfer t{{{{"q", 1}, request_msg("p", "r")}}, "x"};
  const std::string form = R"({"messages":[[["q",1],{"payload":"p","kind":["Request","r"]}]],"next":"x"})";
  EXPECT_EQ(text(Out::rpc_of_transfer(t)), form);
  EXPECT_EQ(Out::transfer_of_rpc(json(form)), t);
  EXPECT_EQ(text(Out::rpc_of_transfer({{}, "x"})), R"({"messages":[],"next":"x"})");
  // A malformed pair inside the list reports "within an Enum", which tells it apart from a wrong
  // outer shape.
  EXPECT_EQ(failure_of(Out::transfer_of_rpc, R"({"messages":[["q"]],"next":"x"})"),
            "Expecting Rpc.Enum (within an Enum), but found '[S(q)]'");
  EXPECT_EQ(failure_of(Out::transfer_of_rpc, R"({"messages":{},"next":"x"})"), "Expecting Rpc.Enum, but found '{}'");
  EXPECT_EQ(failure_of(Out::transfer_of_rpc, R"({"messages":[]})"), "Undefined field: Expecting 'next'");
  EXPECT_EQ(failure_of(Out::queue_list_of_rpc, R"("q")"), "Expecting Rpc.Enum, but found 'S(q)'");
  EXPECT_EQ(Out::queue_list_of_rpc(json(R"(["a","b"])")), (Out::queue_list{"a", "b"}));
}

TEST(QuebusWire, EventsQueuesDiagnostics) {
  // Absent optional fields (output here) are left out of the JSON rather than written as null.
  P::Event::t e{1.5, "in", "q", std::nullopt, P::Event::Ack{{"q", 2}}, 9};
  const std::string eform = R"({"time":1.5,"input":"in","queue":"q","message":["Ack",["q",2]],"processing_time":9})";
  EXPECT_EQ(text(P::Event::rpc_of_t(e)), eform);
  EXPECT_EQ(P::Event::t_of_rpc(json(eform)), e);
  P::Event::t m{2.0, std::nullopt, "q", "out", P::Event::Msg{{"q", 3}, request_msg("p", "r")}, std::nullopt};
  // A Msg event is tagged "Message" and carries both the id and the message.
  EXPECT_EQ(text(P::Event::rpc_of_t(m)),
            R"({"time":2.0,"queue":"q","output":"out","message":["Message",["q",3],{"payload":"p","kind":["Request","r"]}]})");
  EXPECT_EQ(P::Event::t_of_rpc(P::Event::rpc_of_t(m)), m);
  Out::trace tr{{{4, e}}};
  EXPECT_EQ(text(Out::rpc_of_trace(tr)), R"({"events":[[4,)" + eform + "]]}");
  EXPECT_EQ(Out::trace_of_rpc(Out::rpc_of_trace(tr)), tr);

  P::queue q{5, {{{"q", 1}, P::Entry::make(10, P::Name{"s"}, request_msg("p", "r"))}}};
  const std::string qform =
      R"({"next_transfer_expected":5,"queue_contents":[[["q",1],{"origin":["Name","s"],"time":10,"message":{"payload":"p","kind":["Request","r"]}}]]})";
  EXPECT_EQ(text(P::rpc_of_queue(q)), qform);
  EXPECT_EQ(P::queue_of_rpc(json(qform)), q);
  // Origin tags are read in any case, like the other variant tags.
  EXPECT_EQ(P::origin_of_rpc(json(R"(["ANONYMOUS","a"])")), P::origin(P::Anonymous{"a"}));

  P::Diagnostics::t empty{1, 2, {}, {}};
  EXPECT_EQ(text(P::Diagnostics::rpc_of_t(empty)),
            R"({"start_time":1,"current_time":2,"permanent_queues":{},"transient_queues":{}})");
  P::Diagnostics::t d{1, 2, {{"B", q}, {"A", {}}}, {{"t", {}}}};
  // Queue names are map keys, not field names, so their case and order survive the round trip.
  EXPECT_EQ(P::Diagnostics::t_of_rpc(P::Diagnostics::rpc_of_t(d)), d);  // queue-name keys keep case and order
  EXPECT_EQ(failure_of(P::Diagnostics::t_of_rpc, R"({"start_time":1,"current_time":2,"permanent_queues":[]})"),
            "Expecting Rpc.Dict, but found '[]'");
  // An empty dict reports 'transient_queues', the last-declared field.
  EXPECT_EQ(failure_of(P::Diagnostics::t_of_rpc, R"({})"), "Undefined field: Expecting 'transient_queues'");
}

TEST(QuebusWire, SexpForms) {
  auto m = response_msg("a b", "q1", 7);
  EXPECT_EQ(Sexp::to_string(P::sexp_of_message_id({"q1", 7})), "(q1 7)");
  EXPECT_EQ(Sexp::to_string(P::Message::sexp_of_t(m)), R"(((payload "a b") (kind (Response (q1 7)))))");
  EXPECT_EQ(Sexp::to_string(P::sexp_of_message_id_opt(std::nullopt)), "()");
  // The s-expression reader takes fields in any order and a lowercase variant tag.
  EXPECT_EQ(P::Message::t_of_sexp(Sexp::of_string(R"(((kind (response (q1 7))) (payload "a b")))")), m);
  auto e = P::Entry::make(10, P::Anonymous{"x"}, request_msg("p", "r"));
  EXPECT_EQ(Sexp::to_string(P::Entry::sexp_of_t(e)),
            "((origin (Anonymous x)) (time 10) (message ((payload p) (kind (Request r)))))");
  EXPECT_EQ(P::Entry::t_of_sexp(P::Entry::sexp_of_t(e)), e);
  EXPECT_EQ(P::message_id_opt_of_sexp(Sexp::of_string("((q 3))")), (P::message_id{"q", 3}));

  // Rejected forms: missing or bad numbers, a bare tag, an all-caps tag, extra variant arguments,
  // a missing, duplicate or unknown field, and a list where an atom belongs.
  const std::vector<std::pair<std::string, std::function<void(const Sexp::t&)>>> bad = {
      {"(q1)", [](const Sexp::t& s) { P::message_id_of_sexp(s); }},
      {"(q1 x)", [](const Sexp::t& s) { P::message_id_of_sexp(s); }},
      {"Request", [](const Sexp::t& s) { P::Message::kind_of_sexp(s); }},
      {"(REQUEST r)", [](const Sexp::t& s) { P::Message::kind_of_sexp(s); }},
      {"(Request r s)", [](const Sexp::t& s) { P::Message::kind_of_sexp(s); }},
      {"((payload p))", [](const Sexp::t& s) { P::Message::t_of_sexp(s); }},
      {"((payload p) (payload p) (kind (Request r)))", [](const Sexp::t& s) { P::Message::t_of_sexp(s); }},
      {"((payload p) (kind (Request r)) (extra 1))", [](const Sexp::t& s) { P::Message::t_of_sexp(s); }},
      {"((payload (p)) (kind (Request r)))", [](const Sexp::t& s) { P::Message::t_of_sexp(s); }},
  };
  for (const auto& [form, read] : bad) {
    EXPECT_THROW(read(Sexp::of_string(form)), Sexp::Of_sexp_error) << form;
  }
  EXPECT_THROW(Sexp::of_string("(a"), Sexp::Parse_error);
  // \010 is read as a decimal escape, 10 being a newline.
  EXPECT_EQ(Sexp::of_string(R"("a\"b\\c\010")"), Sexp::t::Atom("a\"b\\c\n"));
}

// ---------------------------------------------------------------------------------------------
// HTTP mapping

struct HttpCase {
  In::t request;
  std::string method;
  std::string target;
  std::optional<std::string> body;
  std::optional<In::t> read_back;  // what In.of_request gives; defaults to the request itself
};

// Each request goes out through to_request and back through of_request, which must give the
// request again. Pieces are percent-encoded, Trace numbers print in shortest form (5, 1e+20,
// 1e-05), the All filter omits its segment, and Diagnostics maps to "/".
TEST(QuebusHttp, RequestsBothWays) {
  const std::vector<HttpCase> cases = {
      {In::Login{"brask:4711"}, "GET", "/login/brask:4711", std::nullopt, std::nullopt},
      {In::CreatePersistent{"a b"}, "GET", "/persistent/a%20b", std::nullopt, std::nullopt},
      {In::CreateTransient{"t%?\xc3\xa9"}, "GET", "/transient/t%25%3F%C3%A9", std::nullopt, std::nullopt},
      {In::Destroy{"q"}, "GET", "/destroy/q", std::nullopt, std::nullopt},
      {In::Send{"q", request_msg("hello", "brask:1")}, "POST", "/request/q/brask:1", "hello", std::nullopt},
      {In::Send{"brask:4711", response_msg("reply", "org.mirn.tavo.cluster", 42)}, "POST",
       "/response/brask:4711/org.mirn.tavo.cluster/42", "reply", std::nullopt},
      {In::Transfer{{"x", 30.0, {"q"}}}, "POST", "/transfer", R"({"from":"x","timeout":30.0,"queues":["q"]})",
       std::nullopt},
      {In::Transfer{{std::nullopt, 0.5, {"q", "r"}}}, "POST", "/transfer", R"({"timeout":0.5,"queues":["q","r"]})",
       std::nullopt},
      {In::Trace{-1, 5.0}, "GET", "/trace/-1/5", std::nullopt, std::nullopt},
      {In::Trace{3, 1e20}, "GET", "/trace/3/1e+20", std::nullopt, std::nullopt},
      {In::Trace{3, 0.00001}, "GET", "/trace/3/1e-05", std::nullopt, std::nullopt},
      {In::Ack{{"q", -2}}, "GET", "/ack/q/-2", std::nullopt, std::nullopt},
      {In::List{"org.mirn.tavo.", In::filter::Alive}, "GET", "/list/alive/org.mirn.tavo.", std::nullopt,
       std::nullopt},
      {In::List{"p", In::filter::All}, "GET", "/list/p", std::nullopt, std::nullopt},
      {In::Diagnostics{}, "GET", "/", std::nullopt, std::nullopt},
      {In::Shutdown{}, "POST", "/shutdown", std::nullopt, std::nullopt},
      {In::Get{{}}, "GET", "/admin", std::nullopt, std::nullopt},
      {In::Get{{"css", "site.css"}}, "GET", "/admin/css/site.css", std::nullopt, std::nullopt},
      {In::Get{{"a b", "x%y", "c/d"}}, "GET", "/admin/a%20b/x%25y/c%2Fd", std::nullopt, std::nullopt},
      // A "/" inside a queue name or token stays inside its piece.
      {In::Login{"a/b"}, "GET", "/login/a%2Fb", std::nullopt, std::nullopt},
      {In::Send{"x/y", request_msg("", "r/s")}, "POST", "/request/x%2Fy/r%2Fs", "", std::nullopt},
  };
  for (const auto& c : cases) {
    In::http_request h = In::to_request(c.request);
    EXPECT_EQ(h.method, c.method) << c.target;
    EXPECT_EQ(h.target, c.target);
    EXPECT_EQ(h.body, c.body) << c.target;
    // A request without a body is read back as an empty body.
    auto back = In::of_request(h.body.value_or(""), h.method, h.target);
    ASSERT_TRUE(back.has_value()) << c.target;
    EXPECT_EQ(*back, c.read_back.value_or(c.request)) << c.target;
  }
}

TEST(QuebusHttp, Headers) {
  auto h = In::headers("");
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].first, "user-agent");
  EXPECT_FALSE(h[0].second.empty());
  EXPECT_EQ(h[1], (std::pair<std::string, std::string>{"content-length", "0"}));
  EXPECT_EQ(h[2], (std::pair<std::string, std::string>{"connection", "keep-alive"}));
  // content-length counts bytes, and "h\xc3\xa9" is three bytes.
  EXPECT_EQ(In::headers("h\xc3\xa9")[1].second, "3");
}

struct OfRequestCase {
  std::string body, method, path;
  std::optional<In::t> gives;
};

TEST(QuebusHttp, BrokerReading) {
  // /trace with no numbers gives -1 and 5.0. Unknown first segments become Get with undecoded
  // pieces, and "alive" alone is read as a prefix with the All filter.
  const std::vector<OfRequestCase> cases = {
      {"", "GET", "/trace", In::Trace{-1, 5.0}},
      {"", "GET", "/css/site.css", In::Get{{"css", "site.css"}}},
      {"", "GET", "/images/a%20b", In::Get{{"images", "a%20b"}}},  // not decoded
      {"", "GET", "/list/alive", In::List{"alive", In::filter::All}},
      {"", "GET", "/login/%zz%4", In::Login{"%zz%4"}},
      {"", "GET", "/login/%4a%4A", In::Login{"JJ"}},
      {"", "GET", "/login/a/b", std::nullopt},
      {"", "GET", "/login/t/", std::nullopt},
      {"", "GET", "login/t", std::nullopt},
      {"x", "GET", "/login/t", std::nullopt},
      {"x", "POST", "/shutdown", std::nullopt},
      {"", "PUT", "/login/t", std::nullopt},
      {"", "GET", "/unknown", std::nullopt},
      {"", "POST", "/request/q/r", In::Send{"q", request_msg("", "r")}},
      {"", "GET", "/request/q/r", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(In::of_request(c.body, c.method, c.path), c.gives) << c.method << c.path;

  // An unreadable number throws Rpc::Failure, an empty transfer body fails JSON parsing, and valid
  // JSON of the wrong shape fails with the reader's message.
  EXPECT_THROW(In::of_request("", "GET", "/ack/q/x"), Rpc::Failure);
  EXPECT_THROW(In::of_request("", "GET", "/trace/1/x"), Rpc::Failure);
  EXPECT_THROW(In::of_request("", "POST", "/transfer"), Jsonrpc::Parse_error);
  try {
    In::of_request("[]", "POST", "/transfer");
    ADD_FAILURE();
  } catch (const Rpc::Failure& e) {
    EXPECT_STREQ(e.what(), "Expecting Rpc.Dict, but found '[]'");
  }
}

TEST(QuebusHttp, Replies) {
  P::Diagnostics::t d{1, 2, {}, {}};
  const std::vector<std::pair<Out::t, Out::http_response>> cases = {
      {Out::Login{}, {200, ""}},
      {Out::Create{"q"}, {200, "q"}},
      {Out::Destroy{}, {200, ""}},
      {Out::Send{std::nullopt}, {200, "[]"}},
      {Out::Send{P::message_id{"q", 3}}, {200, R"([["q",3]])"}},
      {Out::Transfer{{{}, "7"}}, {200, R"({"messages":[],"next":"7"})"}},
      {Out::Trace{{}}, {200, R"({"events":[]})"}},
      {Out::Ack{}, {200, ""}},
      {Out::List{{"a"}}, {200, R"(["a"])"}},
      {Out::Diagnostics{d}, {200, R"({"start_time":1,"current_time":2,"permanent_queues":{},"transient_queues":{}})"}},
      {Out::Shutdown{}, {200, ""}},
      {Out::Get{"content"}, {200, "content"}},
      {Out::Not_logged_in{}, {404, "Please log in."}},
  };
  // Every reply maps to 200 except Not_logged_in, whose 404 and "Please log in." text are what the
  // exchange tests script.
  for (const auto& [reply, expected] : cases) EXPECT_EQ(Out::to_response(reply), expected) << expected.body;
}

TEST(QuebusHttp, PathPieces) {
  // Letters, digits and these marks pass through unchanged. Everything else, including "/" and
  // bytes 0 and 255, becomes uppercase %XX.
  EXPECT_EQ(P::encode_piece("azAZ09-._~!$&'()*+,;=:@"), "azAZ09-._~!$&'()*+,;=:@");
  EXPECT_EQ(P::encode_piece(std::string("/ %?#\0\xff", 7)), "%2F%20%25%3F%23%00%FF");
  // Lowercase hex is accepted, and a trailing lone % is kept.
  EXPECT_EQ(P::decode_piece("%2F%20%25%3f%"), "/ %?%");
  // An embedded NUL survives encoding and decoding when the string is built with an explicit
  // length.
  EXPECT_EQ(P::decode_piece(P::encode_piece(std::string("x/\0y", 4))), std::string("x/\0y", 4));
}

}  // namespace
