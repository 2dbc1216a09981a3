// A small s-expression value with its printer and reader: atoms and lists, atoms quoted when
// they hold blanks, parentheses, quotes, semicolons or bytes outside printable ASCII.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Sexp {

struct t {
  bool is_atom = true;
  std::string atom;     // when is_atom
  std::vector<t> list;  // otherwise

  static t Atom(std::string s) { return t{true, std::move(s), {}}; }
  static t List(std::vector<t> items) { return t{false, {}, std::move(items)}; }
  bool operator==(const t&) const = default;
};

// A text that is not one s-expression.
class Parse_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A well-formed s-expression that is not of the shape a converter expects; the text names the
// type being read and the offending s-expression.
class Of_sexp_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Machine form: (a b "c d" (e)).
std::string to_string(const t& s);
// Reads exactly one s-expression (blanks around it allowed).
t of_string(std::string_view text);

}  // namespace Sexp
