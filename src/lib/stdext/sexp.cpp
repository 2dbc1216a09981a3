/*
 * Prints and parses s-expressions made of atoms and lists. to_string writes an atom bare when it
 * can, and otherwise quoted and escaped. of_string runs a Reader over the text: it skips blanks
 * and ';' comments, parses one value recursively, and then requires that only blanks and comments
 * follow. A parse error names the offset where reading stopped.
 */
#include "stdext/sexp.hpp"

#include "rpc/errors.hpp"

namespace Sexp {

namespace {

bool needs_quotes(std::string_view a) {
  if (a.empty()) return true;
  for (unsigned char c : a) {
    // An empty atom, a control character, a space, a byte from 0x7f up or any of the reader's
    // delimiters forces quotes, so a bare atom reads back as the same text.
    if (c <= ' ' || c >= 0x7f || c == '(' || c == ')' || c == '"' || c == ';' || c == '\\') return true;
  }
  return false;
}

void write_atom(std::string& out, std::string_view a) {
  if (!needs_quotes(a)) {
    out.append(a);
    return;
  }
  out.push_back('"');
  out += Rpc::escaped(a);
  out.push_back('"');
}

void write(std::string& out, const t& s) {
  if (s.is_atom) {
    write_atom(out, s.atom);
    return;
  }
  out.push_back('(');
  bool first = true;
  for (const auto& x : s.list) {
    if (!first) out.push_back(' ');
    first = false;
    write(out, x);
  }
  out.push_back(')');
}

struct Reader {
  std::string_view in;
  size_t pos = 0;

  [[noreturn]] void fail(const std::string& what) const {
    throw Parse_error("s-expression: " + what + " at offset " + std::to_string(pos));
  }
  static bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
  void skip() {
    while (pos < in.size()) {
      if (blank(in[pos])) {
        ++pos;
      } else if (in[pos] == ';') {
        while (pos < in.size() && in[pos] != '\n') ++pos;
      } else {
        break;
      }
    }
  }
  t value(int depth) {
    // The depth limit bounds recursion, so deeply nested input gives Parse_error rather than
    // exhausting the stack.
    if (depth > 512) fail("nesting too deep");
    skip();
    if (pos >= in.size()) fail("unexpected end of input");
    char c = in[pos];
    if (c == '(') {
      ++pos;
      std::vector<t> items;
      for (;;) {
        skip();
        if (pos >= in.size()) fail("unterminated list");
        if (in[pos] == ')') {
          ++pos;
          return t::List(std::move(items));
        }
        items.push_back(value(depth + 1));
      }
    }
    if (c == ')') fail("unexpected ')'");
    if (c == '"') return quoted();
    size_t start = pos;
    // A bare atom stops at a blank, a parenthesis, a quote or a comment start, and leaves that
    // character unread.
    while (pos < in.size() && !blank(in[pos]) && in[pos] != '(' && in[pos] != ')' && in[pos] != '"' &&
           in[pos] != ';')
      ++pos;
    return t::Atom(std::string(in.substr(start, pos - start)));
  }
  t quoted() {
    ++pos;
    std::string a;
    for (;;) {
      if (pos >= in.size()) fail("unterminated string");
      char c = in[pos++];
      if (c == '"') return t::Atom(std::move(a));
      if (c != '\\') {
        a.push_back(c);
        continue;
      }
      if (pos >= in.size()) fail("unterminated escape");
      char e = in[pos++];
      switch (e) {
        case 'n': a.push_back('\n'); break;
        case 't': a.push_back('\t'); break;
        case 'r': a.push_back('\r'); break;
        case 'b': a.push_back('\b'); break;
        case '"': a.push_back('"'); break;
        case '\\': a.push_back('\\'); break;
        default:
          // Three decimal digits give one byte. For "\065", e is '0' and pos points at '6'; the
          // loop reads offsets -1 to 1 and gets 65, then pos skips the two remaining digits.
          if (e >= '0' && e <= '9') {
            if (pos + 2 > in.size()) fail("short decimal escape");
            int code = 0;
            for (int i = -1; i < 2; ++i) {
              char d = in[pos + i];
              if (d < '0' || d > '9') fail("bad decimal escape");
              code = code * 10 + (d - '0');
            }
            // Three digits can reach 999, but only 0 to 255 is a byte.
            if (code > 255) fail("decimal escape out of range");
            pos += 2;
            a.push_back(static_cast<char>(code));
          } else {
            fail("unknown escape");
          }
      }
    }
  }
};

}  // namespace

std::string to_string(const t& s) {
  std::string out;
  write(out, s);
  return out;
}

t of_string(std::string_view text) {
  Reader r{text};
  t v = r.value(0);
  // Blanks and comments after the value are allowed; anything else is an error.
  r.skip();
  if (r.pos != text.size()) r.fail("trailing text");
  return v;
}

}  // namespace Sexp
