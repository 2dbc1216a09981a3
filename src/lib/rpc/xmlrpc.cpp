/*
 * Turns RPC values, calls and responses into XML-RPC text and reads them back. Writing goes
 * through the Writer template, which emits fixed tag strings and escaped text to any callable
 * sink; the string and function entry points only choose that sink. Reading stacks Reader_state on
 * Pull_parser: Pull_parser feeds expat from a Reader and queues one signal per element event,
 * while Reader_state walks the XML-RPC grammar by peeking at and taking those signals. A
 * Parse_error holds a shared pointer to the cursor, so pretty_string_of_error can drain the unread
 * rest after the reader itself is gone.
 */
#include "rpc/xmlrpc.hpp"

#include "rpc/errors.hpp"

#include <expat.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <istream>

namespace Xmlrpc {

using Rpc::Value;

// ---------------------------------------------------------------------------------------------
// The pull cursor

// Expat pushes; the reader wants to pull one signal at a time. The handlers queue signals and
// suspend the parser after every element signal, so the input is parsed only as far as the
// reader has asked, and nothing after the outermost element's end tag is ever parsed.
// Consecutive character data (split by expat at references, line ends and buffer edges) is
// merged into one text signal.
class Pull_parser {
 public:
  // Dtd is queued for a document type declaration, Start and End for element tags, and Text for
  // merged character data.
  enum class Kind { Dtd, Start, End, Text };
  struct Signal {
    Kind kind;
    std::string text;  // the local name of a start tag, the text of a text signal
  };

  // chunk: how many bytes to ask `read` for at a time.
  explicit Pull_parser(Reader read, std::size_t chunk = kChunk)
      : read_(std::move(read)), chunk_(std::clamp<std::size_t>(chunk, 1, kChunk)), p_(XML_ParserCreateNS(nullptr, kNsSep)) {
    // A parser that cannot be created is reported as an allocation failure, since nothing has been
    // parsed yet that could carry a position.
    if (!p_) throw std::bad_alloc();
    XML_SetUserData(p_, this);
    XML_SetStartDoctypeDeclHandler(p_, &Pull_parser::on_doctype);
    XML_SetElementHandler(p_, &Pull_parser::on_start, &Pull_parser::on_end);
    XML_SetCharacterDataHandler(p_, &Pull_parser::on_text);
    XML_SetEntityDeclHandler(p_, &Pull_parser::on_entity_decl);
    XML_SetSkippedEntityHandler(p_, &Pull_parser::on_skipped_entity);
  }
  // The destructor frees the expat parser; copying is deleted because two copies would free the
  // same parser twice.
  ~Pull_parser() { XML_ParserFree(p_); }
  Pull_parser(const Pull_parser&) = delete;
  Pull_parser& operator=(const Pull_parser&) = delete;

  // The next signal, or nullptr at the end of the document.
  const Signal* peek() {
    // Peeking may read and parse more input, so even a peek can throw Xml_error or a failure
    // recorded by a handler.
    fill();
    return queue_.empty() ? nullptr : &queue_.front();
  }
  // Takes the next signal; the end of the document here is malformed input.
  Signal next() {
    if (!peek()) throw Xml_error(line(), column(), "unexpected end of document");
    Signal s = std::move(queue_.front());
    queue_.pop_front();
    return s;
  }
  bool at_end() { return peek() == nullptr; }

 private:
  // Only the part after the last occurrence of this separator is kept as the tag name, so
  // namespaced and plain elements with the same local name look alike to the reader.
  static constexpr XML_Char kNsSep = '\x01';  // cannot occur in a well-formed document
  static constexpr std::size_t kChunk = 8 * 1024;  // expat keeps a buffer of about twice this

  // Expat lines are already 1-based while its columns are 0-based, so column() adds one to give
  // the 1-based position the errors promise.
  int line() const { return static_cast<int>(XML_GetCurrentLineNumber(p_)); }
  int column() const { return static_cast<int>(XML_GetCurrentColumnNumber(p_)) + 1; }

  void fill() {
    // Each round either resumes a suspended parse or feeds one fresh chunk. It loops until a
    // signal is queued or the input is finished, because a chunk may hold only text, which is
    // buffered in text_ and not queued.
    while (queue_.empty() && !done_) {
      XML_Status st;
      // Cleared before every round so that suspend() may issue exactly one stop request during
      // this round.
      stop_requested_ = false;
      if (suspended_) {
        suspended_ = false;
        st = XML_ResumeParser(p_);
      } else {
        // The buffer belongs to expat, and the bytes are handed back to it through XML_ParseBuffer
        // below.
        void* buf = XML_GetBuffer(p_, static_cast<int>(chunk_));
        if (!buf) throw Xml_error(line(), column(), XML_ErrorString(XML_GetErrorCode(p_)));
        std::size_t n = read_(static_cast<char*>(buf), chunk_);
        // A reader that claims more than it was given room for is cut down to the chunk size, so
        // expat is never told to parse past its buffer.
        if (n > chunk_) n = chunk_;
        // A read of zero bytes marks the end of the input; this final empty buffer lets expat
        // report a document that ends before its root element is closed.
        final_sent_ = n == 0;
        st = XML_ParseBuffer(p_, static_cast<int>(n), final_sent_ ? XML_TRUE : XML_FALSE);
      }
      // An aborted parse also ends up here. A stored handler exception is reported first, then a
      // stored refusal with the position it was recorded at, and only then expat's own message;
      // any queued signals are dropped.
      if (st == XML_STATUS_ERROR) {
        done_ = true;
        queue_.clear();
        if (handler_failure_) std::rethrow_exception(handler_failure_);
        if (!refusal_.empty()) throw Xml_error(refusal_line_, refusal_column_, refusal_);
        throw Xml_error(line(), column(), XML_ErrorString(XML_GetErrorCode(p_)));
      }
      if (st == XML_STATUS_SUSPENDED) {
        suspended_ = true;
      } else if (final_sent_) {
        done_ = true;
      }
      // Once the root's end tag has been queued, done_ stops all further reads and resumes, even
      // while expat is still suspended, so trailing bytes in a stream are left unread.
      if (root_closed_) done_ = true;  // never parse past the outermost element
    }
  }

  // Stop after this token, at most once per parse round (a second request would be an error).
  void suspend() {
    // Expat refuses a second stop request on a parser that is already suspending, so the flag
    // limits the requests to one per round; the round ends after the current token.
    if (!stop_requested_) {
      stop_requested_ = true;
      XML_StopParser(p_, XML_TRUE);
    }
  }
  void abort() {
    // A non-resumable stop: the current XML_ParseBuffer or XML_ResumeParser call returns an error,
    // which fill() turns into the stored reason.
    XML_StopParser(p_, XML_FALSE);
  }
  void flush_text() {
    // Pending text is queued ahead of the element signal that ended it, so the reader sees the
    // signals in document order.
    if (!text_.empty()) {
      queue_.push_back(Signal{Kind::Text, std::move(text_)});
      text_.clear();
    }
  }
  void push(Kind k, std::string s) {
    flush_text();
    queue_.push_back(Signal{k, std::move(s)});
    // Each element signal suspends expat, so at most one element signal plus the text before it is
    // parsed beyond what the reader has taken.
    suspend();
  }

  // Handlers must not throw through expat: a failure aborts the parse and is rethrown by fill().
  template <class F>
  static void guarded(void* ud, F&& f) {
    auto* self = static_cast<Pull_parser*>(ud);
    // Once a failure or refusal has been recorded, later callbacks that expat still delivers do
    // nothing, so the first reason is the one reported.
    if (self->handler_failure_ || !self->refusal_.empty()) return;
    try {
      f(*self);
    } catch (...) {
      // The exception is stored and the parse aborted rather than letting it unwind through
      // expat's C frames.
      self->handler_failure_ = std::current_exception();
      self->abort();
    }
  }

  static void on_doctype(void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    guarded(ud, [](Pull_parser& s) { s.push(Kind::Dtd, {}); });
  }
  static void on_start(void* ud, const XML_Char* name, const XML_Char**) {
    guarded(ud, [name](Pull_parser& s) {
      // Depth counts open elements so that on_end can tell when the outermost element has closed.
      ++s.depth_;
      std::string_view n(name);
      auto sep = n.rfind(kNsSep);
      if (sep != std::string_view::npos) n.remove_prefix(sep + 1);
      s.push(Kind::Start, std::string(n));
    });
  }
  static void on_end(void* ud, const XML_Char*) {
    guarded(ud, [](Pull_parser& s) {
      // The End signal is queued before the depth check, so the root's end tag is still delivered
      // to the reader.
      s.push(Kind::End, {});
      if (--s.depth_ == 0) s.root_closed_ = true;
    });
  }
  static void on_text(void* ud, const XML_Char* s, int len) {
    // Text is only appended here; it becomes a signal when the next element or doctype signal
    // flushes it, which merges all pieces between two tags.
    guarded(ud, [s, len](Pull_parser& self) { self.text_.append(s, static_cast<std::size_t>(len)); });
  }
  // Entity declarations are refused: they are the road to entity expansion attacks, and no
  // XML-RPC peer needs them.
  static void on_entity_decl(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                             const XML_Char*, const XML_Char*, const XML_Char*) {
    // The refusal is recorded with its position and the parse aborted; fill() then throws it as an
    // Xml_error.
    static_cast<Pull_parser*>(ud)->refuse("entity declarations are not accepted");
  }
  // A reference to an entity that is not declared (possible when the document names an external
  // DTD, which we never read) would otherwise vanish from the text without a trace.
  static void on_skipped_entity(void* ud, const XML_Char*, int) {
    static_cast<Pull_parser*>(ud)->refuse("reference to an undeclared entity");
  }
  void refuse(const char* why) {
    // Only the first reason is kept, whether it was a handler failure or an earlier refusal.
    if (handler_failure_ || !refusal_.empty()) return;
    refusal_ = why;
    refusal_line_ = line();
    refusal_column_ = column();
    abort();
  }

  // The Reader is owned here, so a cursor kept by a Parse_error can go on reading after the call
  // that started it has returned.
  Reader read_;
  std::size_t chunk_;
  XML_Parser p_;
  std::deque<Signal> queue_;
  std::string text_;
  // Open element count, raised in on_start and lowered in on_end.
  long depth_ = 0;
  bool stop_requested_ = false;
  // Set when expat reports a suspended parse, so that the next fill() resumes it instead of
  // feeding a new chunk.
  bool suspended_ = false;
  bool final_sent_ = false;
  bool root_closed_ = false;
  bool done_ = false;
  // Holds an exception caught inside a handler until fill() rethrows it.
  std::exception_ptr handler_failure_;
  std::string refusal_;
  int refusal_line_ = 0;
  int refusal_column_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Errors

std::string escape_for_display(std::string_view s) { return Rpc::escaped(s); }

// The Rpc::Error payload carries found and expected, with the cursor stood in by an opaque item;
// the cursor itself is kept in the parser member.
Parse_error::Parse_error(std::string found_, std::string expected_, std::shared_ptr<Pull_parser> parser_)
    : Rpc::Error("Xmlrpc.Parse_error", {found_, expected_, Rpc::Opaque{}}),
      found(std::move(found_)),
      expected(std::move(expected_)),
      parser(std::move(parser_)) {}

Xml_error::Xml_error(int line_, int column_, std::string message_)
    : Rpc::Error("Xmlrpc.Xml_error", {int64_t{line_}, int64_t{column_}, message_}),
      line(line_),
      column(column_),
      message(std::move(message_)) {}

// Drains the cursor to the end of the document. Start tag names are pushed on a stack so that each
// end tag can be rendered with its name. For example, after a failure on <foo> inside
// <value><foo>1</foo></value>, the rest is "1<?/><?/>", because both tags were opened before the
// failure.
std::string pretty_string_of_error(const std::string& found, const std::string& expected, Pull_parser& parser) {
  std::string rest;
  std::vector<std::string> open;
  while (!parser.at_end()) {
    Pull_parser::Signal s = parser.next();
    switch (s.kind) {
      case Pull_parser::Kind::Start:
        rest += "<" + s.text + ">";
        open.push_back(std::move(s.text));
        break;
      case Pull_parser::Kind::End:
        if (open.empty()) {
          rest += "<?/>";
        } else {
          rest += "</" + open.back() + ">";
          open.pop_back();
        }
        break;
      case Pull_parser::Kind::Text: rest += s.text; break;
      // The document type signal adds nothing to the rendered rest.
      case Pull_parser::Kind::Dtd: break;
    }
  }
  return "Error: got '" + found + "' while '" + expected + "' was expected when processing '" + rest + "'\n";
}

std::string pretty_string_of_error(const Parse_error& e) {
  // Without a cursor, the rest is rendered as empty.
  if (!e.parser) return "Error: got '" + e.found + "' while '" + e.expected + "' was expected when processing ''\n";
  return pretty_string_of_error(e.found, e.expected, *e.parser);
}

// ---------------------------------------------------------------------------------------------
// Writing

std::optional<std::string_view> translate(unsigned char c) {
  // An engaged empty view means the byte is dropped, an engaged non-empty view replaces it, and
  // nullopt keeps it unchanged.
  switch (c) {
    case '"': return std::string_view("&quot;");
    case '<': return std::string_view("&lt;");
    case '>': return std::string_view("&gt;");
    case '&': return std::string_view("&amp;");
    case '\t':
    case '\n':
    case '\r': return std::nullopt;
    // For example byte 7 becomes the empty view, so the writer drops it, while byte 200 is kept
    // unchanged.
    default: return c < 32 ? std::optional<std::string_view>(std::string_view()) : std::nullopt;
  }
}

namespace {

// Writes pieces to a sink: f(std::string_view).
template <class Sink>
class Writer {
 public:
  explicit Writer(Sink& sink) : sink_(sink) {}

  // Runs of unchanged bytes are sent as slices of s and are never copied. For example "a<b" sends
  // "a", "&lt;" and "b"; a dropped byte only ends the current run.
  void escaped(std::string_view s) {
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (auto r = translate(static_cast<unsigned char>(s[i]))) {
        if (i > run) sink_(s.substr(run, i - run));
        if (!r->empty()) sink_(*r);
        run = i + 1;
      }
    }
    if (run < s.size()) sink_(s.substr(run));
  }

  void value(const Value& v) {
    using K = Value::Kind;
    switch (v.kind()) {
      // Null is written as the nil extension element.
      case K::Null: sink_("<value><nil/></value>"); break;
      case K::Int:
        // Int is written untyped, with no type element, so it reads back as a String and not as an
        // Int.
        sink_("<value>");
        sink_(std::to_string(v.as_int()));
        sink_("</value>");
        break;
      case K::Int32:
        sink_("<value><i4>");
        sink_(std::to_string(v.as_int32()));
        sink_("</i4></value>");
        break;
      case K::Bool: sink_(v.as_bool() ? "<value><boolean>1</boolean></value>" : "<value><boolean>0</boolean></value>"); break;
      case K::Float: {
        char buf[64];
        // Sixteen significant digits in %g style, for example 0.1 as "0.1" and 1e300 as "1e+300";
        // 64 bytes hold any such output.
        int n = std::snprintf(buf, sizeof buf, "%.16g", v.as_float());
        sink_("<value><double>");
        sink_(std::string_view(buf, static_cast<std::size_t>(n)));
        sink_("</double></value>");
        break;
      }
      case K::String:
        sink_("<value>");
        escaped(v.as_string());
        sink_("</value>");
        break;
      case K::DateTime:
        sink_("<value><dateTime.iso8601>");
        escaped(v.as_datetime());
        sink_("</dateTime.iso8601></value>");
        break;
      case K::Enum:
        sink_("<value><array><data>");
        // Items recurse through value(), and the writer sets no depth limit of its own.
        for (const Value& item : v.as_enum()) value(item);
        sink_("</data></array></value>");
        break;
      case K::Dict:
        sink_("<value><struct>");
        // Members are written in the stored order, each key escaped like string text.
        for (const auto& [k, item] : v.as_dict()) {
          sink_("<member><name>");
          escaped(k);
          sink_("</name>");
          value(item);
          sink_("</member>");
        }
        sink_("</struct></value>");
        break;
    }
  }

  void call(const Rpc::call& c) {
    sink_("<?xml version=\"1.0\"?><methodCall><methodName>");
    escaped(c.name);
    sink_("</methodName><params>");
    for (const Value& p : c.params) {
      sink_("<param>");
      value(p);
      sink_("</param>");
    }
    sink_("</params></methodCall>");
  }

  void response(const Rpc::response& r) {
    // The response is always wrapped in a struct, Status "Success" with Value or Status "Failure"
    // with ErrorDescription; response() below unwraps this shape again.
    Value d = r.success
                  ? Value::Dict({{"Status", Value::String("Success")}, {"Value", r.contents}})
                  : Value::Dict({{"Status", Value::String("Failure")}, {"ErrorDescription", r.contents}});
    sink_("<?xml version=\"1.0\"?><methodResponse><params><param>");
    value(d);
    sink_("</param></params></methodResponse>");
  }

 private:
  Sink& sink_;
};

struct String_sink {
  std::string out;
  void operator()(std::string_view s) { out.append(s); }
};

}  // namespace

std::string to_string(const Value& v) {
  String_sink s;
  Writer<String_sink>(s).value(v);
  return std::move(s.out);
}

void to_fct(const Value& v, const std::function<void(std::string_view)>& f) {
  // The sink is a reference to the caller's function, so each piece goes straight to f without
  // being collected.
  Writer<const std::function<void(std::string_view)>>(f).value(v);
}

std::string string_of_call(const Rpc::call& c) {
  String_sink s;
  Writer<String_sink>(s).call(c);
  return std::move(s.out);
}

std::string string_of_response(const Rpc::response& r) {
  String_sink s;
  Writer<String_sink>(s).response(r);
  return std::move(s.out);
}

void response_to_fct(const Rpc::response& r, const std::function<void(std::string_view)>& f) {
  Writer<const std::function<void(std::string_view)>>(f).response(r);
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace {

using Kind = Pull_parser::Kind;

// Only space, tab and LF count as blank; expat hands line ends to handlers as LF, so CR is seen
// only when written as a character reference.
bool is_blank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n') return false;
  return true;
}

// Reads an optional sign and then base-10 digits as a magnitude. For example
// "-9223372036854775808" gives magnitude 2^63, which is exactly INT64_MIN, while
// "9223372036854775808" is refused. Magnitudes that do not fit 64 bits fail in from_chars.
int64_t parse_int64(const std::string& t) {
  std::string_view s(t);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // After the sign a digit must follow, so "", "-" and "+-1" are refused before from_chars runs.
  if (s.empty() || s[0] < '0' || s[0] > '9') throw Rpc::Failure("Int64.of_string");
  uint64_t mag = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), mag, 10);
  // Trailing bytes such as "12 " or "1x" are refused, since the whole text must be consumed.
  if (ec != std::errc() || end != s.data() + s.size()) throw Rpc::Failure("Int64.of_string");
  constexpr uint64_t lim = uint64_t{1} << 63;
  if (neg) {
    if (mag > lim) throw Rpc::Failure("Int64.of_string");
    // Negating 2^63 as int64_t would overflow, so that one magnitude is mapped to INT64_MIN
    // directly.
    return mag == lim ? INT64_MIN : -static_cast<int64_t>(mag);
  }
  if (mag >= lim) throw Rpc::Failure("Int64.of_string");
  return static_cast<int64_t>(mag);
}

double parse_double(const std::string& t) {
  std::string_view s(t);
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  // from_chars takes no leading '+', so one is stripped by hand; a second one, as in "++1", is
  // refused here.
  if (s.empty() || s[0] == '+') throw Rpc::Failure("float_of_string");
  double x = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), x, std::chars_format::general);
  if (end != s.data() + s.size()) throw Rpc::Failure("float_of_string");
  if (ec == std::errc::result_out_of_range) {
    // Overflow gives the infinity of its sign, underflow the nearest representable value.
    return std::strtod(t.c_str(), nullptr);
  }
  if (ec != std::errc()) throw Rpc::Failure("float_of_string");
  return x;
}

class Reader_state {
 public:
  Reader_state(std::shared_ptr<Pull_parser> p, const Callback& cb) : p_(std::move(p)), cb_(cb) {}

  // The cursor is passed along, so the error can later render the rest of the input.
  [[noreturn]] void fail(std::string found, std::string expected) {
    throw Parse_error(std::move(found), std::move(expected), p_);
  }

  Pull_parser::Signal next() { return p_->next(); }
  [[noreturn]] void throw_end_of_document() {
    p_->next();  // throws at the end of the document
    throw Xml_error(0, 0, "unexpected end of document");
  }

  // The document type signal, when it comes first, is skipped.
  void skip_dtd() {
    // Only a document type signal at the very front is skipped; one found later is a parse
    // failure.
    const Pull_parser::Signal* s = p_->peek();
    if (s && s->kind == Kind::Dtd) p_->next();
  }

  void skip_blank() {
    for (;;) {
      const Pull_parser::Signal* s = p_->peek();
      // Text that is not blank is left in place for the caller to consume or report.
      if (!s || s->kind != Kind::Text || !is_blank(s->text)) return;
      p_->next();
    }
  }

  void open_tag(std::string_view name) {
    skip_blank();
    // Leading blank text is skipped, and then exactly one start tag with this local name must
    // follow.
    Pull_parser::Signal s = next();
    switch (s.kind) {
      case Kind::Start:
        if (s.text != name) fail("open_tag(" + s.text + ")", "open_tag(" + std::string(name) + ")");
        return;
      case Kind::End: fail("close_tag", "open_tag");
      case Kind::Text: fail("data(" + escape_for_display(s.text) + ")", "open_tag");
      case Kind::Dtd: fail("dtd", "open_tag");
    }
  }

  void close_tag(std::string_view name) {
    skip_blank();
    // Any end tag is accepted, whatever its name; expat has already checked that tags nest
    // properly.
    Pull_parser::Signal s = next();
    const std::string expected = "close_tag(" + std::string(name) + ")";
    switch (s.kind) {
      case Kind::End: return;
      case Kind::Start: fail("open_tag(" + s.text + ")", expected);
      case Kind::Text: fail("data(" + escape_for_display(s.text) + ")", expected);
      case Kind::Dtd: fail("dtd", expected);
    }
  }

  // Exactly one text signal; an end tag here is the empty text (and is consumed).
  std::string get_data() {
    // No blanks are skipped here, so the text is returned exactly as written, with surrounding
    // white space included.
    Pull_parser::Signal s = next();
    switch (s.kind) {
      case Kind::Text: return std::move(s.text);
      case Kind::End: return {};
      case Kind::Start: fail("open_tag(" + s.text + ")", "data");
      case Kind::Dtd: fail("dtd", "data");
    }
    return {};
  }

  // Peeks without consuming; loops use it to find the end tag that closes a list.
  bool end_follows() {
    const Pull_parser::Signal* s = p_->peek();
    return s && s->kind == Kind::End;
  }

  // Each value level prints the failure to stderr and rethrows it, so a failure at depth n prints
  // n lines.
  Value value(int depth) {
    try {
      return value_inner(depth);
    } catch (const Xml_error& e) {
      std::fprintf(stderr, "Characters %i--%i: %s\n", e.line, e.column, e.message.c_str());
      throw;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      throw;
    }
  }

  Value value_inner(int depth) {
    open_tag("value");
    // The document value is depth 1 and each array item or struct member adds one, so the 513th
    // nested value fails.
    if (depth > max_depth)
      fail("value nested " + std::to_string(depth) + " deep", "at most " + std::to_string(max_depth) + " nested values");
    const Pull_parser::Signal* s = p_->peek();
    if (!s) throw_end_of_document();
    // An empty <value></value> reads as the empty String.
    if (s->kind == Kind::End) {
      next();
      return Value::String({});
    }
    if (s->kind == Kind::Text) {
      std::string t = next().text;
      const Pull_parser::Signal* after = p_->peek();
      // Blank text followed by a start tag is white space before a type element and is dropped.
      // Other text is an untyped String, for example "<value> x </value>" gives " x " and "<value>
      // </value>" gives "  ".
      if (!(is_blank(t) && after && after->kind == Kind::Start)) {
        close_tag("value");
        return Value::String(std::move(t));
      }
    }
    // A type element.
    Pull_parser::Signal tag = next();
    if (tag.kind != Kind::Start) {
      if (tag.kind == Kind::Dtd) fail("dtd", "open_tag");
      fail("close_tag", "open_tag");  // unreachable: text and end tags are handled above
    }
    const std::string& name = tag.text;
    // An empty type element such as <string/> or <struct></struct>. Only string, value, struct,
    // array and nil may be empty; <int/> fails with found "empty_int".
    if (end_follows()) {
      next();
      Value v;
      if (name == "string" || name == "value")
        v = Value::String({});
      else if (name == "struct")
        v = Value::Dict({});
      else if (name == "array")
        v = Value::Enum({});
      else if (name == "nil")
        v = Value::Null();
      else
        fail("empty_" + name, name);
      close_tag("value");
      return v;
    }
    Value v;
    if (name == "int" || name == "i4" || name == "i8") {
      v = Value::Int(parse_int64(get_data()));
    } else if (name == "boolean") {
      // Only the exact text "1" is true; "0", "true" and " 1" all read as false.
      v = Value::Bool(get_data() == "1");
    } else if (name == "double") {
      v = Value::Float(parse_double(get_data()));
    } else if (name == "string") {
      v = Value::String(get_data());
    } else if (name == "dateTime.iso8601") {
      v = Value::DateTime(get_data());
    } else if (name == "array") {
      // The data element is required inside an array. Items are read until its end tag, with
      // blanks between them skipped.
      open_tag("data");
      Rpc::List items;
      for (;;) {
        skip_blank();
        if (end_follows()) break;
        items.push_back(value(depth + 1));
      }
      close_tag("data");
      v = Value::Enum(std::move(items));
    } else if (name == "struct") {
      Rpc::Pairs pairs;
      for (;;) {
        skip_blank();
        if (end_follows()) break;
        open_tag("member");
        open_tag("name");
        std::string key = get_data();
        close_tag("name");
        // The member name is pushed only while a callback is present, so the path lists the struct
        // member names from the outermost struct down.
        if (cb_) path_.push_back(key);
        Value item = value(depth + 1);
        if (cb_) path_.pop_back();
        close_tag("member");
        pairs.emplace_back(std::move(key), std::move(item));
      }
      v = Value::Dict(std::move(pairs));
    } else if (name == "nil") {
      v = Value::Null();
    } else {
      fail("open_tag(" + name + ")", "open_tag(int/i8/i4/boolean/double/string/dateTime.iso8601/array/struct/nil)");
    }
    // The callback runs before the closing tags are checked, so it also sees a value whose close
    // tag then fails; inner values reach it first.
    if (cb_) cb_(path_, v);
    close_tag(name);
    close_tag("value");
    return v;
  }

  Value document_value() {
    skip_dtd();
    return value(1);
  }

  Rpc::call call() {
    skip_dtd();
    open_tag("methodCall");
    open_tag("methodName");
    std::string name = get_data();
    close_tag("methodName");
    open_tag("params");
    Rpc::List params;
    // Params are read until the end tag of params; an empty list gives a call with no parameters.
    for (;;) {
      skip_blank();
      if (end_follows()) break;
      open_tag("param");
      params.push_back(value(1));
      close_tag("param");
    }
    close_tag("params");
    close_tag("methodCall");
    return Rpc::make_call(std::move(name), std::move(params));
  }

  static const Value* first(const Value& dict, std::string_view key) {
    // Only the first member with the key counts, so duplicate later keys are ignored.
    for (const auto& [k, v] : dict.as_dict())
      if (k == key) return &v;
    return nullptr;
  }

  Rpc::response response() {
    skip_dtd();
    open_tag("methodResponse");
    skip_blank();
    Pull_parser::Signal s = next();
    const std::string expected = "open_tag(fault/params)";
    // This placeholder is overwritten on every path that reaches the return.
    Rpc::response r{true, Value()};
    if (s.kind == Kind::Start && s.text == "params") {
      open_tag("param");
      Value v = value(1);
      close_tag("param");
      close_tag("params");
      r = Rpc::success(v);
      // The struct written by string_of_response is unwrapped. For example {Status:"Failure",
      // ErrorDescription:X} gives failure(X), while a struct without a matching Status and member,
      // or any other value, gives success of the whole value.
      if (v.is(Value::Kind::Dict)) {
        const Value* status = first(v, "Status");
        if (status && status->is(Value::Kind::String)) {
          const Value* contents;
          if (status->as_string() == "Success" && (contents = first(v, "Value")))
            r = Rpc::success(*contents);
          else if (status->as_string() == "Failure" && (contents = first(v, "ErrorDescription")))
            r = Rpc::failure(*contents);
        }
      }
    } else if (s.kind == Kind::Start && s.text == "fault") {
      // The fault's value element is read directly inside fault and must be a struct with both
      // faultCode and faultString.
      Value v = value(1);
      if (!v.is(Value::Kind::Dict)) fail(Xmlrpc::to_string(v), "fault");
      const Value* code = first(v, "faultCode");
      const Value* text = first(v, "faultString");
      if (!code || !text) throw Not_found();
      // A fault becomes a failure holding the list ["fault", code, text].
      r = Rpc::failure(Value::Enum({Value::String("fault"), *code, *text}));
      close_tag("fault");
    } else {
      switch (s.kind) {
        case Kind::Start: fail("open_tag(" + s.text + ")", expected);
        case Kind::End: fail("close_tag", expected);
        case Kind::Dtd: fail("dtd", expected);
        case Kind::Text: fail(escape_for_display(s.text), expected);
      }
    }
    close_tag("methodResponse");
    return r;
  }

 private:
  std::shared_ptr<Pull_parser> p_;
  const Callback& cb_;
  std::vector<std::string> path_;
};

std::shared_ptr<Pull_parser> string_parser(std::string_view text) {
  // The text is copied into storage the reader owns, so a cursor kept by a Parse_error stays
  // usable after the caller's buffer is gone.
  auto owned = std::make_shared<const std::string>(text);
  auto pos = std::make_shared<std::size_t>(0);
  Reader read = [owned, pos](char* buf, std::size_t cap) -> std::size_t {
    // pos never exceeds the size, so the subtraction cannot wrap, and once all bytes are read this
    // returns 0 to mark the end.
    std::size_t n = std::min(cap, owned->size() - *pos);
    owned->copy(buf, n, *pos);
    *pos += n;
    return n;
  };
  // The chunk equals the text size, so input of up to 8 KiB arrives in one read; empty text clamps
  // the chunk to 1 and the first read returns 0.
  return std::make_shared<Pull_parser>(std::move(read), text.size());
}

Reader stream_reader(std::istream& in) {
  // The stream is captured by reference, so it must outlive the cursor.
  return [&in](char* buf, std::size_t cap) -> std::size_t {
    // One blocking byte, then whatever the stream already holds.
    int c = in.get();
    // The end of the stream reads as 0 bytes, which the cursor treats as the end of the input.
    if (c == std::char_traits<char>::eof()) return 0;
    buf[0] = static_cast<char>(c);
    // readsome takes only bytes that are already buffered and does not block; cap is at least 1
    // here because the cursor clamps its chunk.
    std::streamsize more = in.readsome(buf + 1, static_cast<std::streamsize>(cap - 1));
    return 1 + static_cast<std::size_t>(more > 0 ? more : 0);
  };
}

}  // namespace

Value of_reader(Reader read, const Callback& callback) {
  // The default 8 KiB chunk applies to bytes pulled from a caller's reader.
  Reader_state r(std::make_shared<Pull_parser>(std::move(read)), callback);
  return r.document_value();
}

Value of_string(std::string_view text, const Callback& callback) {
  Reader_state r(string_parser(text), callback);
  return r.document_value();
}

Rpc::call call_of_string(std::string_view text, const Callback& callback) {
  Reader_state r(string_parser(text), callback);
  return r.call();
}

Rpc::response response_of_string(std::string_view text, const Callback& callback) {
  Reader_state r(string_parser(text), callback);
  return r.response();
}

Rpc::response response_of_in_channel(std::istream& in, const Callback& callback) {
  Reader_state r(std::make_shared<Pull_parser>(stream_reader(in)), callback);
  return r.response();
}

}  // namespace Xmlrpc
