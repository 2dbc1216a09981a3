// The indented text form of an RPC value, as the command line prints results: scalars on one
// line, lists and dictionaries opened and closed by a bracket line with their contents four
// blanks deeper. A dictionary entry with a scalar value reads "key:  value".
//
//   Text_tree::to_string(v)   // to_t, then flatten, then pp
//
// {"a": 1, "b": {"c": true}, "d": "x\"y"} prints
//   {
//       a:  1 b:  {
//           c:  true
//       } d:  x\"y
//   }
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "rpc/rpc.hpp"

namespace Text_tree {

struct Item;
using t = std::vector<Item>;

// A line of text, or a block printed one level deeper.
struct Item {
    std::variant<std::string, t> v;
    static Item Line(std::string s) { return Item{std::move(s)}; }
    static Item Block(t items) { return Item{std::move(items)}; }
    bool is_line() const { return v.index() == 0; }
    const std::string& line() const { return std::get<0>(v); }
    const t& block() const { return std::get<1>(v); }
    bool operator==(const Item&) const = default;
};

// A string as one line: '"' and '\' get a backslash in front; newline, tab, carriage return and
// backspace become \n, \t, \r, \b; any other byte outside 32..126 becomes \ and its three-digit
// decimal code.
std::string escaped(const std::string& s);

// The items of a value: a scalar is one line, null nothing, a list "[" block "]", a dictionary
// "{" block of "key: " lines each followed by the value's items "}" (empty ones "[]" and "{}").
t to_t(const Rpc::Value& v);

// Joins consecutive lines into one (separated by a blank); a block ends the line before it.
t flatten(const t& items);

// One output line per line, a block's lines indented four more blanks; joined with newlines,
// no newline after the last.
std::string pp(const t& items);

// pp(flatten(to_t(v))).
std::string to_string(const Rpc::Value& v);

} // namespace Text_tree
