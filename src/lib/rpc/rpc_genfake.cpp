/*
 * Builds example wire values for any type description by walking the untyped description tree,
 * with no code per type. Three walkers share the same shaping helpers, so every example has the
 * shape marshalling would give it. gentest_values gives edge cases and draws record fields and
 * variant payloads through a caller-supplied Chooser. genall_values crosses every part's examples
 * and uses thin to keep only the first example once the depth drops below zero. nice builds one
 * readable sample, labelling strings with names passed down the tree. The public functions at the
 * end only forward to these walkers.
 */
#include "rpc/rpc_genfake.hpp"

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <iterator>
#include <optional>
#include <random>
#include <stdexcept>

namespace Rpc_genfake {

using Rpc::Value;
using Rpc::Types::basic;
using Rpc::Types::Kind;
using Rpc::Types::typ;

namespace {

const char* const datetime_example = "19700101T00:00:00Z";
// A line of Runic letters and spaces: 146 bytes of UTF-8.
const char* const runic_line = "ᛉᚳᛒᚦᚩᛤᚬᛎ ᛪᚧᛠᚻᚤᚫᛗᛕ ᚨᚾᚫᛦᛖᚧᛨᚯ ᚼᛪᚧᛩᛪᛒᚦᚼ ᚥᛧᚱᛅᛕᚲᛥᚯ ᛩᛇᛧᚷᚭᛪᛩ";

// ---------------------------------------------------------------------------------------------
// Wire shapes (the same rules marshalling follows)

bool is_tuple(const typ& t) { return t && t->kind == Kind::Tuple; }

// A pair: [a, b], or a followed by b's items when b is itself a pair.
Value pair_value(const typ& pair_t, Value a, Value b) {
  // When the second part is itself a pair, b already arrives flattened as an Enum, so a is put in
  // front of its items. For (int * (string * bool)) with a = I(1) and b = [S(s), B(true)], the
  // result is [I(1), S(s), B(true)], not a two-item Enum.
  if (is_tuple(pair_t->parts[1])) {
    Rpc::List items;
    items.reserve(b.as_enum().size() + 1);
    items.push_back(std::move(a));
    for (auto& x : std::move(b).take_enum()) items.push_back(std::move(x));
    return Value::Enum(std::move(items));
  }
  return Value::Enum({std::move(a), std::move(b)});
}

// A tuple of any arity from its parts' wire values.
Value tuple_value(const typ& t, Rpc::List parts) {
  // Only Kind::Tuple is a pair and takes the flattening rule, so parts must hold exactly two
  // values there. Tuple3 and Tuple4 are a plain Enum of their parts in order.
  if (t->kind == Kind::Tuple) return pair_value(t, std::move(parts[0]), std::move(parts[1]));
  return Value::Enum(std::move(parts));
}

// A list: an Enum of its items, or a Dict when the items are (string, u) pairs.
Value list_value(const typ& elem, Rpc::List items) {
  // Each item must be an already built pair Enum with its string key at index 0.
  if (!Rpc::Types::detail::is_string_pair(elem)) return Value::Enum(std::move(items));
  const bool nested = is_tuple(elem->parts[1]);
  Rpc::Pairs pairs;
  pairs.reserve(items.size());
  for (auto& item : items) {
    Rpc::List xs = std::move(item).take_enum();
    std::string key = std::move(xs[0]).take_string();
    // A nested value keeps every item after the key: item [S(k), I(1), B(true)] becomes key "k"
    // with value [I(1), B(true)].
    if (nested)
      pairs.emplace_back(std::move(key), Value::Enum(Rpc::List(std::make_move_iterator(xs.begin() + 1),
                                                               std::make_move_iterator(xs.end()))));
    else
      pairs.emplace_back(std::move(key), std::move(xs[1]));
  }
  return Value::Dict(std::move(pairs));
}

// A dictionary: a Dict for string keys, else an Enum of [key, value] Enums.
Value dict_value(basic key_kind, std::vector<std::pair<Value, Value>> pairs) {
  // Keys must already be String values here, since take_string is applied to each one.
  if (key_kind == basic::String) {
    Rpc::Pairs out;
    out.reserve(pairs.size());
    for (auto& [k, v] : pairs) out.emplace_back(std::move(k).take_string(), std::move(v));
    return Value::Dict(std::move(out));
  }
  Rpc::List out;
  out.reserve(pairs.size());
  for (auto& [k, v] : pairs) out.push_back(Value::Enum({std::move(k), std::move(v)}));
  return Value::Enum(std::move(out));
}

// None is the empty Enum and Some x is a one-item Enum; struct_value relies on this shape to drop
// or unwrap fields.
Value option_value(std::optional<Value> x) {
  if (!x) return Value::Enum({});
  return Value::Enum({std::move(*x)});
}

// A record from its fields' values in declaration order (optional fields as an Enum of zero or
// one item): last field first, absent optional fields left out, present ones unwrapped.
Value struct_value(const Rpc::Types::structure& s, std::vector<Value> fields) {
  Rpc::Pairs pairs;
  pairs.reserve(fields.size());
  // Counting down gives the Dict its last field first, and the i-- > 0 form stops after index 0
  // without wrapping. fields needs exactly one value per declared field, because both vectors are
  // indexed by the same i.
  for (size_t i = fields.size(); i-- > 0;) {
    const auto& f = s.fields[i];
    if (Rpc::Types::is_option(f.ty)) {
      // An empty Enum drops the field; a one-item Enum puts its item under the field's name.
      Rpc::List xs = std::move(fields[i]).take_enum();
      if (!xs.empty()) pairs.emplace_back(f.name, std::move(xs[0]));
    } else {
      pairs.emplace_back(f.name, std::move(fields[i]));
    }
  }
  return Value::Dict(std::move(pairs));
}

Value variant_value(const Rpc::Types::tag& t, Value payload) {
  // A Null payload, as a unit's example gives, is sent as the bare tag name.
  if (payload.is(Value::Kind::Null)) return Value::String(t.name);
  return Value::Enum({Value::String(t.name), std::move(payload)});
}

// Returns a reference into xs, so callers copy the value at once while xs is still alive.
const Value& pick(const std::vector<Value>& xs, const Chooser& choose, const std::string& what) {
  if (xs.empty()) throw Rpc::Failure("No example to choose from for " + what);
  size_t i = choose(xs.size());
  // Checked because the Chooser comes from the caller; this throws std::out_of_range, not
  // Rpc::Failure.
  if (i >= xs.size()) throw std::out_of_range("Rpc_genfake: the chooser gave an index out of range");
  return xs[i];
}

// Every combination of one example per part, the first part varying slowest.
std::vector<Rpc::List> combinations(const std::vector<std::vector<Value>>& parts) {
  // Starts from one empty row, so an empty parts list yields one empty combination and any part
  // with no examples yields none. For parts [[a, b], [x, y]] the rows are [a, x], [a, y], [b, x],
  // [b, y].
  std::vector<Rpc::List> out{Rpc::List{}};
  for (const auto& examples : parts) {
    std::vector<Rpc::List> next;
    next.reserve(out.size() * examples.size());
    for (const auto& prefix : out)
      for (const auto& x : examples) {
        Rpc::List l = prefix;
        l.push_back(x);
        next.push_back(std::move(l));
      }
    out = std::move(next);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// gentest

std::vector<Value> basic_examples(basic b) {
  switch (b) {
    case basic::Int:
      return {Value::Int(0), Value::Int(1), Value::Int(4611686018427387903LL), Value::Int(-1), Value::Int(1000000)};
    case basic::Int32:
      return {Value::Int(0), Value::Int(1), Value::Int(INT32_MAX), Value::Int(-1), Value::Int(999999)};
    case basic::Int64:
      return {Value::Int(0), Value::Int(1), Value::Int(INT64_MAX), Value::Int(-1), Value::Int(999999999999LL)};
    case basic::Bool:
      return {Value::Bool(true), Value::Bool(false)};
    case basic::Float:
      return {Value::Float(0.0), Value::Float(DBL_MAX), Value::Float(DBL_MIN), Value::Float(-1.0)};
    case basic::String:
      // The last string is four bytes beginning with a NUL, so its length is given explicitly.
      return {Value::String("Test string"), Value::String(""), Value::String(runic_line),
              Value::String(std::string("\0foo", 4))};
    case basic::Char:
      // Char examples travel as Int values.
      return {Value::Int(0), Value::Int('a'), Value::Int('z'), Value::Int(255)};
  }
  throw std::logic_error("Rpc_genfake: unknown basic kind");
}

std::vector<Value> gentest_values(const typ& t, const Chooser& choose) {
  switch (t->kind) {
    case Kind::Basic:
      return basic_examples(t->basic_kind);
    case Kind::DateTime:
      return {Value::DateTime(datetime_example)};
    case Kind::Unit:
      return {Value::Null()};
    case Kind::Array:
    case Kind::List: {
      Rpc::List all = gentest_values(t->parts[0], choose);
      // Every element example goes into one list, so an Array or List always gives exactly two
      // examples: the full one and the empty one.
      if (t->kind == Kind::Array) return {Value::Enum(std::move(all)), Value::Enum({})};
      return {list_value(t->parts[0], std::move(all)), list_value(t->parts[0], {})};
    }
    case Kind::Dict: {
      std::vector<Value> keys = basic_examples(t->basic_kind);
      std::vector<Value> values = gentest_values(t->parts[0], choose);
      if (values.empty()) throw Rpc::Failure("No value example for a dictionary");
      std::vector<std::pair<Value, Value>> pairs;
      pairs.reserve(keys.size());
      // Values are reused round-robin: four String keys with two value examples get v0, v1, v0,
      // v1. Value examples beyond the key count are never used.
      for (size_t i = 0; i < keys.size(); ++i) pairs.emplace_back(keys[i], values[i % values.size()]);
      // The last key first.
      std::reverse(pairs.begin(), pairs.end());
      return {dict_value(t->basic_kind, std::move(pairs))};
    }
    case Kind::Option: {
      // None comes first, then Some of each inner example.
      std::vector<Value> out{option_value(std::nullopt)};
      for (auto& x : gentest_values(t->parts[0], choose)) out.push_back(option_value(std::move(x)));
      return out;
    }
    case Kind::Tuple:
    case Kind::Tuple3:
    case Kind::Tuple4: {
      std::vector<std::vector<Value>> parts;
      // Part sets are fully crossed, so a (string * bool) pair gives 4 × 2 = 8 examples.
      for (const auto& p : t->parts) parts.push_back(gentest_values(p, choose));
      std::vector<Value> out;
      for (auto& c : combinations(parts)) out.push_back(tuple_value(t, std::move(c)));
      return out;
    }
    case Kind::Struct: {
      const auto& s = *t->struct_;
      std::vector<std::vector<Value>> examples;
      examples.reserve(s.fields.size());
      for (const auto& f : s.fields) examples.push_back(gentest_values(f.ty, choose));
      std::vector<Value> out;
      // A record always gives ten examples, whatever its fields, and the same draw can repeat.
      out.reserve(10);
      for (int n = 0; n < 10; ++n) {
        // Fields are drawn from the last declared to the first, as a record is read.
        std::vector<Value> fields(s.fields.size());
        // The chooser is called once per field per record, last field first, which is the order a
        // scripted chooser sees.
        for (size_t i = s.fields.size(); i-- > 0;)
          fields[i] = pick(examples[i], choose, "field '" + s.fields[i].name + "' of '" + s.name + "'");
        out.push_back(struct_value(s, std::move(fields)));
      }
      // The last built first.
      std::reverse(out.begin(), out.end());
      return out;
    }
    case Kind::Variant: {
      std::vector<Value> out;
      // One example per tag, in tag order, with its payload drawn from the tag's full set.
      for (const auto& tg : t->variant_->tags)
        out.push_back(variant_value(tg, pick(gentest_values(tg.contents, choose), choose,
                                             "tag '" + tg.name + "' of '" + t->variant_->name + "'")));
      return out;
    }
    case Kind::Abstract:
      // An Abstract type's own test data is returned as is, even when it is empty.
      return t->abstract_->test_data;
  }
  throw std::logic_error("Rpc_genfake: unknown description kind");
}

// ---------------------------------------------------------------------------------------------
// genall

std::vector<Value> genall_values(int d, const std::string& s, const typ& t) {
  // Parts are generated at d - 1 and composite results go through thin(d, ...). With d = 1, this
  // level and the next keep full sets and deeper levels keep one example each.
  switch (t->kind) {
    case Kind::Basic:
      switch (t->basic_kind) {
        case basic::Int:
        case basic::Int32:
        case basic::Int64:
          // Integers, Float and Char have one example at any depth; only Bool has two, and those
          // are thinned.
          return {Value::Int(0)};
        case basic::Bool:
          return thin(d, std::vector<Value>{Value::Bool(true), Value::Bool(false)});
        case basic::Float:
          return {Value::Float(0.0)};
        case basic::String:
          return {Value::String(s)};
        case basic::Char:
          return {Value::Int('a')};
      }
      break;
    case Kind::DateTime:
      return {Value::DateTime(datetime_example)};
    case Kind::Unit:
      return {Value::Null()};
    case Kind::Array:
    case Kind::List: {
      Rpc::List all = genall_values(d - 1, s, t->parts[0]);
      // The full list comes first, so thinning keeps it rather than the empty one.
      if (t->kind == Kind::Array) return thin(d, std::vector<Value>{Value::Enum(std::move(all)), Value::Enum({})});
      return thin(d, std::vector<Value>{list_value(t->parts[0], std::move(all)), list_value(t->parts[0], {})});
    }
    case Kind::Dict: {
      std::vector<Value> keys = genall_values(d - 1, s, Rpc::Types::mk_basic(t->basic_kind));
      std::vector<Value> values = genall_values(d - 1, s, t->parts[0]);
      std::vector<Value> out;
      for (const auto& k : keys)
        for (const auto& v : values) out.push_back(dict_value(t->basic_kind, {{k, v}}));
      return thin(d, std::move(out));
    }
    case Kind::Option: {
      std::vector<Value> out;
      for (auto& x : genall_values(d - 1, s, t->parts[0])) out.push_back(option_value(std::move(x)));
      // Unlike gentest, None comes last, so thinning keeps Some of the first inner example.
      out.push_back(option_value(std::nullopt));
      return thin(d, std::move(out));
    }
    case Kind::Tuple:
    case Kind::Tuple3:
    case Kind::Tuple4: {
      std::vector<std::vector<Value>> parts;
      for (const auto& p : t->parts) parts.push_back(genall_values(d - 1, s, p));
      std::vector<Value> out;
      for (auto& c : combinations(parts)) out.push_back(tuple_value(t, std::move(c)));
      return thin(d, std::move(out));
    }
    case Kind::Struct: {
      const auto& st = *t->struct_;
      // A field's string examples are its own name.
      std::vector<std::vector<Value>> examples;
      examples.reserve(st.fields.size());
      // Inside a record, each field's strings are its own name, not s.
      for (const auto& f : st.fields) examples.push_back(genall_values(d - 1, f.name, f.ty));
      // Assignments of an example index to each field: the last declared field varies slowest
      // and each field runs through its examples from the last to the first.
      std::vector<std::vector<size_t>> combos{{}};
      for (const auto& ex : examples) {
        std::vector<std::vector<size_t>> next;
        next.reserve(combos.size() * ex.size());
        for (size_t i = ex.size(); i-- > 0;)
          for (const auto& c : combos) {
            auto e = c;
            e.push_back(i);
            next.push_back(std::move(e));
          }
        combos = std::move(next);
      }
      std::vector<Value> out;
      out.reserve(combos.size());
      for (const auto& c : combos) {
        std::vector<Value> fields;
        fields.reserve(c.size());
        for (size_t j = 0; j < c.size(); ++j) fields.push_back(examples[j][c[j]]);
        out.push_back(struct_value(st, std::move(fields)));
      }
      return thin(d, std::move(out));
    }
    case Kind::Variant: {
      std::vector<Value> out;
      for (const auto& tg : t->variant_->tags)
        for (auto& x : genall_values(d - 1, s, tg.contents)) out.push_back(variant_value(tg, std::move(x)));
      return thin(d, std::move(out));
    }
    case Kind::Abstract:
      return t->abstract_->test_data;
  }
  throw std::logic_error("Rpc_genfake: unknown description kind");
}

// ---------------------------------------------------------------------------------------------
// gen_nice

std::string nth(const std::string& name, int k) { return name + "_" + std::to_string(k); }

// Strings take the label passed down, and nth appends "_1" or "_2" for collection items, so a
// string list labelled "x" gives [S(x_1), S(x_2)].
Value nice(const typ& t, const std::string& name) {
  switch (t->kind) {
    case Kind::Basic:
      switch (t->basic_kind) {
        case basic::Int:
        case basic::Int32:
        case basic::Int64:
          return Value::Int(0);
        case basic::Bool:
          return Value::Bool(true);
        case basic::Float:
          return Value::Float(0.0);
        case basic::String:
          return Value::String(name);
        case basic::Char:
          return Value::Int('a');
      }
      break;
    case Kind::DateTime:
      return Value::DateTime(datetime_example);
    case Kind::Unit:
      return Value::Null();
    case Kind::Array:
      return Value::Enum({nice(t->parts[0], nth(name, 1)), nice(t->parts[0], nth(name, 2))});
    case Kind::List: {
      const typ& e = t->parts[0];
      // A (string, u) list is a Dict on the wire. pair_value builds each flattened pair, and
      // list_value splits it back into key field_k and value value_k.
      if (Rpc::Types::detail::is_string_pair(e)) {
        // Built as pairs, then shaped as the list's Dict.
        return list_value(e, {pair_value(e, Value::String("field_1"), nice(e->parts[1], "value_1")),
                              pair_value(e, Value::String("field_2"), nice(e->parts[1], "value_2"))});
      }
      return Value::Enum({nice(e, nth(name, 1)), nice(e, nth(name, 2))});
    }
    case Kind::Dict: {
      const typ& v = t->parts[0];
      if (t->basic_kind == basic::String)
        return Value::Dict({{"field_1", nice(v, "value_1")}, {"field_2", nice(v, "value_2")}});
      const typ key = Rpc::Types::mk_basic(t->basic_kind);
      // Non-string keys are built by nice too, so an Int-keyed dictionary gets two 0 keys and a
      // Bool-keyed one gets two true keys.
      return dict_value(t->basic_kind, {{nice(key, "field_1"), nice(v, nth(name, 1))},
                                        {nice(key, "field_2"), nice(v, nth(name, 2))}});
    }
    case Kind::Option:
      // Always Some, with its strings labelled optional_<name>.
      return option_value(nice(t->parts[0], "optional_" + name));
    case Kind::Tuple:
    case Kind::Tuple3:
    case Kind::Tuple4: {
      Rpc::List parts;
      // Part k is labelled k + 1, so a triple labelled "t" gets t_1, t_2 and t_3.
      for (size_t k = 0; k < t->parts.size(); ++k) parts.push_back(nice(t->parts[k], nth(name, static_cast<int>(k) + 1)));
      return tuple_value(t, std::move(parts));
    }
    case Kind::Struct: {
      const auto& st = *t->struct_;
      std::vector<Value> fields(st.fields.size());
      // Each field is labelled with its own name; options are always Some here, so struct_value
      // drops no field.
      for (size_t i = st.fields.size(); i-- > 0;) fields[i] = nice(st.fields[i].ty, st.fields[i].name);
      return struct_value(st, std::move(fields));
    }
    case Kind::Variant: {
      const auto& v = *t->variant_;
      if (v.tags.empty()) throw Rpc::Failure("No tag to build a value of '" + v.name + "' from");
      // Only the first tag is used, with its payload labelled by the tag's name.
      return variant_value(v.tags[0], nice(v.tags[0].contents, v.tags[0].name));
    }
    case Kind::Abstract: {
      const auto& a = *t->abstract_;
      if (a.test_data.empty()) throw Rpc::Failure("No test data for '" + a.name + "'");
      return a.test_data[0];
    }
  }
  throw std::logic_error("Rpc_genfake: unknown description kind");
}

}  // namespace

// The distribution's bounds are inclusive, hence the top index n - 1.
size_t default_choice(size_t n) {
  thread_local std::mt19937_64 gen;
  return std::uniform_int_distribution<size_t>(0, n - 1)(gen);
}

void badstuff(const std::string& msg) { throw Rpc::Failure("Failed to construct the record: " + msg); }

// The typed gentest, genall and gen_nice pass the description's desc to these three functions.
std::vector<Value> gentest_rpc(const typ& t, const Chooser& choose) { return gentest_values(t, choose); }

std::vector<Value> genall_rpc(int depth, const std::string& s, const typ& t) { return genall_values(depth, s, t); }

Value gen_nice_rpc(const typ& t, const std::string& name) { return nice(t, name); }

}  // namespace Rpc_genfake
