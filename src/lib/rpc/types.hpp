// Type descriptions: every API type is declared once, as a C++ type plus one description.
//
// A description has two faces built together:
//  - an untyped, immutable tree (`typ`: names, documentation lines, fields, tags, basic kinds),
//    read by documentation, example values and the command line's argument handling;
//  - a typed codec `Typ<T>` that turns a T into an Rpc::Value and back.
// Small combinators build both at once (basic kinds, `array`, `list`, `dict`, `option`, `pair`,
// `tuple3`, `tuple4`, `record`, `variant_of`, `abstract_of`); the wire rules live in them, once:
//  - a record is a Dict with its fields in reverse declaration order; an absent optional field
//    is left out, a present one travels unwrapped; keys are read without regard to ASCII case
//    (first occurrence wins); fields are read from the last declared to the first and the
//    first failure is the result, so a missing field reported is the last declared missing;
//  - a case without payload is its bare tag name, a case with payload [tag, payload]; tags are
//    read without regard to ASCII case (unless the variant asks for exact matching) and an
//    unknown tag reads "Unknown tag '<lower-cased name>'".
//
// Declaring a record and a tagged union:
//
//   struct node { address addr; int32_t id; };
//   const Def<node> node_def = record<node>("node", {"A cluster member"},
//       field_of(&node::addr, "addr", address_def),
//       field_of(&node::id, "id", int32_typ(), {"node id"}));
//
//   using error = std::variant<Internal_error, Unix_error>;  // or any type with extract/inject
//   const Def<error> error_def = variant_of<error>("error", {},
//       alt<0>("InternalError", string_typ()), alt<1>("Unix_error", string_typ()));
//   enum class state { Up, Down };
//   const Def<state> state_def = variant_of<state>("state", {},
//       enum_case("Up", state::Up), enum_case("Down", state::Down));
//
// Descriptions are built once and shared read-only; copying a Typ or Def copies two shared
// pointers (and, for a Def, its name and lines).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "rpc/rpc.hpp"

namespace Rpc::Types {

// ---------------------------------------------------------------------------------------------
// The untyped description tree

enum class basic { Int, Int32, Int64, Bool, Float, String, Char };

struct type_node;
using typ = std::shared_ptr<const type_node>;
using lines = std::vector<std::string>;

// A named description: API types, parameters and errors refer to descriptions through it.
struct def {
  std::string name;
  lines description;
  typ ty;
};

struct field {
  std::string name;  // the key the field travels under
  lines description;
  std::optional<Rpc::Version::t> version;
  typ ty;  // Option of the inner description for an optional field
  std::optional<Rpc::Value> default_value;  // marshalled; documentation only
};

struct structure {
  std::string name;
  std::vector<field> fields;  // declaration order
  std::optional<Rpc::Version::t> version;
};

struct tag {
  std::string name;  // as declared, with its capitals
  lines description;
  std::optional<Rpc::Version::t> version;
  typ contents;  // Unit for a case without payload
};

enum class tag_matching { case_insensitive, exact };

struct variant {
  std::string name;
  std::vector<tag> tags;  // declaration order
  std::optional<Rpc::Value> default_value;  // marshalled; documentation only
  std::optional<Rpc::Version::t> version;
  tag_matching matching = tag_matching::case_insensitive;
};

struct abstract {
  std::string name;
  std::vector<Rpc::Value> test_data;  // sample values, marshalled
  // The type's own reader run as a check: nothing when it accepts the value, else its message.
  std::function<std::optional<std::string>(const Rpc::Value&)> check;
};

struct type_node {
  enum class Kind { Basic, DateTime, Unit, Array, List, Dict, Option, Tuple, Tuple3, Tuple4, Struct, Variant, Abstract };
  Kind kind;
  basic basic_kind = basic::Int;  // Basic: the kind; Dict: the key kind
  // Array, List, Option: the element; Dict: the value; Tuple, Tuple3, Tuple4: the components.
  std::vector<typ> parts;
  std::shared_ptr<const structure> struct_;    // Struct
  std::shared_ptr<const variant> variant_;     // Variant
  std::shared_ptr<const abstract> abstract_;   // Abstract
};
using Kind = type_node::Kind;

typ mk_basic(basic b);
typ mk_datetime();
typ mk_unit();
typ mk_array(typ elem);
typ mk_list(typ elem);
typ mk_dict(basic key, typ value);
typ mk_option(typ inner);
typ mk_tuple(typ a, typ b);
typ mk_tuple3(typ a, typ b, typ c);
typ mk_tuple4(typ a, typ b, typ c, typ d);
typ mk_struct(structure s);
typ mk_variant(variant v);
typ mk_abstract(abstract a);

inline bool is_option(const typ& t) { return t && t->kind == Kind::Option; }

// The eight basic definitions, int first and unit last.
std::vector<def> default_types();

// ---------------------------------------------------------------------------------------------
// Typed codecs

using unit = std::monostate;

template <class T>
class Codec {
 public:
  virtual ~Codec() = default;
  virtual Rpc::Value marshal(const T& x) const = 0;
  virtual Rpc::Result<T> unmarshal(const Rpc::Value& v) const = 0;
};

template <class T>
struct Typ {
  using value_type = T;
  typ desc;
  std::shared_ptr<const Codec<T>> codec;

  Rpc::Value marshal(const T& x) const { return codec->marshal(x); }
  Rpc::Result<T> unmarshal(const Rpc::Value& v) const { return codec->unmarshal(v); }
};

// A named typed description; usable wherever a Typ<T> is expected.
template <class T>
struct Def : Typ<T> {
  std::string name;
  lines description;

  const Typ<T>& ty() const { return *this; }
  def untyped() const { return def{name, description, this->desc}; }
};

template <class T>
Def<T> named(std::string name, lines description, const Typ<T>& t) {
  Def<T> d;
  static_cast<Typ<T>&>(d) = t;
  d.name = std::move(name);
  d.description = std::move(description);
  return d;
}

namespace detail {

template <class T, class M, class U>
class Fn_codec final : public Codec<T> {
 public:
  Fn_codec(M m, U u) : m_(std::move(m)), u_(std::move(u)) {}
  Rpc::Value marshal(const T& x) const override { return m_(x); }
  Rpc::Result<T> unmarshal(const Rpc::Value& v) const override { return u_(v); }

 private:
  M m_;
  U u_;
};

// "Failed to unmarshal array: <msg> (when unmarshalling: <debug text of item>)".
std::string array_item_error(const std::string& msg, const Rpc::Value& item);
std::string lower(std::string s);
// The value of the first pair whose key, lower-cased (ASCII), is `lowered_key`, or nullptr. Nothing
// is copied: a record reads its fields where the Dict keeps them.
const Rpc::Value* find_key(const Rpc::Pairs& pairs, const std::string& lowered_key);
// Whether `key`, lower-cased (ASCII), is `lowered_key`.
bool lowers_to(const std::string& key, const std::string& lowered_key);
// A String s gives (s, Null); an Enum of two items starting with a String s gives (s, item 2).
// Both point into v (or at a Null that lives as long as the program); nothing is copied.
bool tag_and_payload(const Rpc::Value& v, const std::string*& tag, const Rpc::Value*& payload);
// "Unknown tag '%s'".
std::string unknown_tag(const std::string& name);
[[noreturn]] void tuple_not_enum();
// The number of items of a pair's array form (nested pairs travel flat), and the error for another
// count: "Too many items in a tuple!" followed by the expected form and the count got.
size_t flat_tuple_size(const typ& pair_desc);
std::string tuple_count_error(const typ& pair_desc, size_t got);
bool is_string_pair(const typ& t);

// Every item is read, also after a failure; the last failing item's error wins (its text, with
// the item's debug text, is made once, for that item only).
template <class T>
Rpc::Result<std::vector<T>> unmarshal_items(const Typ<T>& t, const Rpc::List& items) {
  std::vector<T> out;
  out.reserve(items.size());
  const Rpc::Value* failed = nullptr;
  std::string err;
  for (const auto& item : items) {
    auto r = t.unmarshal(item);
    if (!r.ok()) {
      failed = &item;
      err = r.error();
    } else if (!failed) {
      out.push_back(std::move(r).value());
    }
  }
  if (failed) return Rpc::error_msg(array_item_error(err, *failed));
  return out;
}

}  // namespace detail

template <class T, class M, class U>
Typ<T> make_typ(typ desc, M marshal, U unmarshal) {
  return Typ<T>{std::move(desc), std::make_shared<detail::Fn_codec<T, M, U>>(std::move(marshal), std::move(unmarshal))};
}

// Basic kinds. Int and Int64 are both 64-bit here; Char is one byte; DateTime is uninterpreted text.
Typ<long> int_typ();
Typ<int32_t> int32_typ();
Typ<int64_t> int64_typ();
Typ<bool> bool_typ();
Typ<double> float_typ();
Typ<std::string> string_typ();
Typ<char> char_typ();
Typ<unit> unit_typ();
Typ<Rpc::DateTimeText> datetime_typ();

// ---------------------------------------------------------------------------------------------
// Sequences

namespace detail {
// A sequence travelling as an Enum of its items; any other value fails with not_enum.
template <class T>
Typ<std::vector<T>> enum_sequence(typ desc, const Typ<T>& elem, const char* not_enum) {
  return make_typ<std::vector<T>>(
      std::move(desc),
      [elem](const std::vector<T>& xs) {
        Rpc::List items;
        items.reserve(xs.size());
        for (const auto& x : xs) items.push_back(elem.marshal(x));
        return Rpc::Value::Enum(std::move(items));
      },
      [elem, not_enum](const Rpc::Value& v) -> Rpc::Result<std::vector<T>> {
        if (!v.is(Rpc::Value::Kind::Enum)) return Rpc::error_msg(not_enum);
        return unmarshal_items(elem, v.as_enum());
      });
}
}  // namespace detail

template <class T>
Typ<std::vector<T>> array(const Typ<T>& elem) {
  return detail::enum_sequence(mk_array(elem.desc), elem, "Expecting Array");
}

template <class A, class B>
class Pair_codec;

namespace detail {
template <class T>
struct string_pair_second {};
template <class B>
struct string_pair_second<std::pair<std::string, B>> {
  using type = B;
};
template <class T>
concept String_pair = requires { typename string_pair_second<T>::type; };
}  // namespace detail

// A list of (string, u) pairs travels as a Dict keyed by the strings; any other list as an Enum.
template <class T>
Typ<std::vector<T>> list(const Typ<T>& elem) {
  if constexpr (detail::String_pair<T>) {
    if (detail::is_string_pair(elem.desc)) {
      using B = typename detail::string_pair_second<T>::type;
      auto* pc = dynamic_cast<const Pair_codec<std::string, B>*>(elem.codec.get());
      if (!pc) throw std::logic_error("list: a pair description without a pair codec");
      Typ<B> snd = pc->second();
      return make_typ<std::vector<T>>(
          mk_list(elem.desc),
          [snd](const std::vector<T>& xs) {
            Rpc::Pairs pairs;
            pairs.reserve(xs.size());
            for (const auto& [k, x] : xs) pairs.emplace_back(k, snd.marshal(x));
            return Rpc::Value::Dict(std::move(pairs));
          },
          [snd](const Rpc::Value& v) -> Rpc::Result<std::vector<T>> {
            if (!v.is(Rpc::Value::Kind::Dict)) return Rpc::error_msg("Unhandled");
            const auto& pairs = v.as_dict();
            Rpc::List values;
            values.reserve(pairs.size());
            for (const auto& p : pairs) values.push_back(p.second);
            auto r = detail::unmarshal_items(snd, values);
            if (!r.ok()) return Rpc::error_msg(r.error());
            std::vector<B> bs = std::move(r).value();
            std::vector<T> out;
            out.reserve(bs.size());
            for (size_t i = 0; i < bs.size(); ++i) out.emplace_back(pairs[i].first, std::move(bs[i]));
            return out;
          });
    }
  }
  return detail::enum_sequence(mk_list(elem.desc), elem, "Expecting array");
}

// A dictionary with keys of a basic kind. String keys travel as a Dict; other keys as an Enum of
// [key, value] Enums, which no reader accepts back.
template <class K, class V>
Typ<std::vector<std::pair<K, V>>> dict(const Typ<K>& key, const Typ<V>& value) {
  if (!key.desc || key.desc->kind != Kind::Basic) throw std::invalid_argument("dict: the key must be of a basic kind");
  const basic kk = key.desc->basic_kind;
  using T = std::vector<std::pair<K, V>>;
  return make_typ<T>(
      mk_dict(kk, value.desc),
      [key, value, kk](const T& xs) {
        (void)kk;
        if constexpr (std::is_same_v<K, std::string>) {
          if (kk == basic::String) {
            Rpc::Pairs pairs;
            pairs.reserve(xs.size());
            for (const auto& [k, x] : xs) pairs.emplace_back(k, value.marshal(x));
            return Rpc::Value::Dict(std::move(pairs));
          }
        }
        Rpc::List items;
        items.reserve(xs.size());
        for (const auto& [k, x] : xs) items.push_back(Rpc::Value::Enum({key.marshal(k), value.marshal(x)}));
        return Rpc::Value::Enum(std::move(items));
      },
      [value, kk](const Rpc::Value& v) -> Rpc::Result<T> {
        (void)kk;
        (void)value;
        if (!v.is(Rpc::Value::Kind::Dict)) return Rpc::error_msg("Unhandled");
        if constexpr (std::is_same_v<K, std::string>) {
          if (kk == basic::String) {
            const auto& pairs = v.as_dict();
            Rpc::List values;
            values.reserve(pairs.size());
            for (const auto& p : pairs) values.push_back(p.second);
            auto r = detail::unmarshal_items(value, values);
            if (!r.ok()) return Rpc::error_msg(r.error());
            std::vector<V> vs = std::move(r).value();
            T out;
            out.reserve(vs.size());
            for (size_t i = 0; i < vs.size(); ++i) out.emplace_back(pairs[i].first, std::move(vs[i]));
            return out;
          }
        }
        return Rpc::error_msg("Expecting something other than a Dict type");
      });
}

template <class V>
Typ<std::vector<std::pair<std::string, V>>> dict(const Typ<V>& value) {
  return dict(string_typ(), value);
}

// ---------------------------------------------------------------------------------------------
// Options and tuples

namespace detail {

// Absent travels as an empty Enum, present x as [x]; as a record's field, x itself or no key
// (the bare forms, which a record reads and writes without wrapping the value in a list).
template <class T>
class Option_codec final : public Codec<std::optional<T>> {
 public:
  explicit Option_codec(Typ<T> inner) : inner_(std::move(inner)) {}

  Rpc::Value marshal(const std::optional<T>& x) const override {
    if (!x) return Rpc::Value::Enum({});
    // Moved in: a braced list would copy the value.
    Rpc::List items;
    items.push_back(inner_.marshal(*x));
    return Rpc::Value::Enum(std::move(items));
  }
  Rpc::Result<std::optional<T>> unmarshal(const Rpc::Value& v) const override {
    if (v.is(Rpc::Value::Kind::Enum)) {
      const auto& items = v.as_enum();
      if (items.empty()) return std::optional<T>{};
      if (items.size() == 1) return unmarshal_bare(&items[0]);
    }
    return Rpc::error_msg("Expecting an Enum value, got '" + Rpc::quote(v) + "'");
  }

  std::optional<Rpc::Value> marshal_bare(const std::optional<T>& x) const {
    if (!x) return std::nullopt;
    return inner_.marshal(*x);
  }
  // nullptr: absent.
  Rpc::Result<std::optional<T>> unmarshal_bare(const Rpc::Value* v) const {
    if (!v) return std::optional<T>{};
    auto r = inner_.unmarshal(*v);
    if (!r.ok()) return Rpc::error_msg(r.error());
    return std::optional<T>(std::move(r).value());
  }

 private:
  Typ<T> inner_;
};

}  // namespace detail

template <class T>
Typ<std::optional<T>> option(const Typ<T>& inner) {
  return Typ<std::optional<T>>{mk_option(inner.desc), std::make_shared<detail::Option_codec<T>>(inner)};
}

// A pair travels as [a, b]; when b is itself a pair, its items follow a's: (1, ("x", true)) is
// [1, "x", true].
template <class A, class B>
class Pair_codec final : public Codec<std::pair<A, B>> {
 public:
  Pair_codec(Typ<A> a, Typ<B> b) : a_(std::move(a)), b_(std::move(b)), nested_(b_.desc && b_.desc->kind == Kind::Tuple) {}
  const Typ<A>& first() const { return a_; }
  const Typ<B>& second() const { return b_; }

  Rpc::Value marshal(const std::pair<A, B>& x) const override {
    Rpc::Value va = a_.marshal(x.first);
    Rpc::Value vb = b_.marshal(x.second);
    if (nested_) {
      if (!vb.is(Rpc::Value::Kind::Enum)) detail::tuple_not_enum();
      Rpc::List items;
      items.reserve(vb.as_enum().size() + 1);
      items.push_back(std::move(va));
      for (const auto& i : vb.as_enum()) items.push_back(i);
      return Rpc::Value::Enum(std::move(items));
    }
    Rpc::List items;
    items.reserve(2);
    items.push_back(std::move(va));
    items.push_back(std::move(vb));
    return Rpc::Value::Enum(std::move(items));
  }

  Rpc::Result<std::pair<A, B>> unmarshal(const Rpc::Value& v) const override {
    if (!v.is(Rpc::Value::Kind::Enum)) return Rpc::error_msg("Expecting Rpc.Enum when unmarshalling a tuple");
    const auto& items = v.as_enum();
    if (nested_) {
      if (items.empty()) return Rpc::error_msg("Expecting at least one item when unmarshalling a tuple");
      auto ra = a_.unmarshal(items[0]);
      if (!ra.ok()) return Rpc::error_msg(ra.error());
      auto rb = b_.unmarshal(Rpc::Value::Enum(Rpc::List(items.begin() + 1, items.end())));
      if (!rb.ok() && items.size() != 1 + detail::flat_tuple_size(b_.desc))
        return Rpc::error_msg(detail::tuple_count_error(mk_tuple(a_.desc, b_.desc), items.size()));
      if (!rb.ok()) return Rpc::error_msg(rb.error());
      return std::pair<A, B>(std::move(ra).value(), std::move(rb).value());
    }
    if (items.size() != 2) return Rpc::error_msg(detail::tuple_count_error(mk_tuple(a_.desc, b_.desc), items.size()));
    auto ra = a_.unmarshal(items[0]);
    if (!ra.ok()) return Rpc::error_msg(ra.error());
    auto rb = b_.unmarshal(items[1]);
    if (!rb.ok()) return Rpc::error_msg(rb.error());
    return std::pair<A, B>(std::move(ra).value(), std::move(rb).value());
  }

 private:
  Typ<A> a_;
  Typ<B> b_;
  bool nested_;
};

template <class A, class B>
Typ<std::pair<A, B>> pair(const Typ<A>& a, const Typ<B>& b) {
  return Typ<std::pair<A, B>>{mk_tuple(a.desc, b.desc), std::make_shared<Pair_codec<A, B>>(a, b)};
}

namespace detail {
template <class Tuple, class... Ts, size_t... I>
Rpc::Result<Tuple> unmarshal_tuple(const Rpc::List& items, const std::tuple<Typ<Ts>...>& typs, std::index_sequence<I...>) {
  std::tuple<std::optional<Ts>...> slots;
  std::optional<std::string> err;
  auto one = [&](auto idx) {
    constexpr size_t i = decltype(idx)::value;
    if (err) return;
    auto r = std::get<i>(typs).unmarshal(items[i]);
    if (!r.ok())
      err = r.error();
    else
      std::get<i>(slots).emplace(std::move(r).value());
  };
  (one(std::integral_constant<size_t, I>{}), ...);
  if (err) return Rpc::error_msg(std::move(*err));
  return Tuple(std::move(*std::get<I>(slots))...);
}
}  // namespace detail

template <class A, class B, class C>
Typ<std::tuple<A, B, C>> tuple3(const Typ<A>& a, const Typ<B>& b, const Typ<C>& c) {
  using T = std::tuple<A, B, C>;
  auto typs = std::make_tuple(a, b, c);
  return make_typ<T>(
      mk_tuple3(a.desc, b.desc, c.desc),
      [typs](const T& x) {
        return Rpc::Value::Enum({std::get<0>(typs).marshal(std::get<0>(x)), std::get<1>(typs).marshal(std::get<1>(x)),
                                 std::get<2>(typs).marshal(std::get<2>(x))});
      },
      [typs](const Rpc::Value& v) -> Rpc::Result<T> {
        if (!v.is(Rpc::Value::Kind::Enum)) return Rpc::error_msg("Expecting Rpc.Enum when unmarshalling a tuple3");
        if (v.as_enum().size() != 3) return Rpc::error_msg("Expecting precisely 3 items when unmarshalling a Tuple3");
        return detail::unmarshal_tuple<T>(v.as_enum(), typs, std::make_index_sequence<3>{});
      });
}

template <class A, class B, class C, class D>
Typ<std::tuple<A, B, C, D>> tuple4(const Typ<A>& a, const Typ<B>& b, const Typ<C>& c, const Typ<D>& d) {
  using T = std::tuple<A, B, C, D>;
  auto typs = std::make_tuple(a, b, c, d);
  return make_typ<T>(
      mk_tuple4(a.desc, b.desc, c.desc, d.desc),
      [typs](const T& x) {
        return Rpc::Value::Enum({std::get<0>(typs).marshal(std::get<0>(x)), std::get<1>(typs).marshal(std::get<1>(x)),
                                 std::get<2>(typs).marshal(std::get<2>(x)), std::get<3>(typs).marshal(std::get<3>(x))});
      },
      [typs](const Rpc::Value& v) -> Rpc::Result<T> {
        if (!v.is(Rpc::Value::Kind::Enum)) return Rpc::error_msg("Expecting Rpc.Enum when unmarshalling a tuple4");
        if (v.as_enum().size() != 4)
          return Rpc::error_msg("Expecting precisely 4 items in an Enum when unmarshalling a Tuple4");
        return detail::unmarshal_tuple<T>(v.as_enum(), typs, std::make_index_sequence<4>{});
      });
}

// ---------------------------------------------------------------------------------------------
// Records

template <class R, class A>
struct Field {
  A R::*member;
  std::string name;
  Typ<A> ty;
  lines description;
  std::optional<Rpc::Version::t> version;
};

template <class R, class A>
Field<R, A> field_of(A R::*member, std::string name, const Typ<A>& ty, lines description = {},
                     std::optional<Rpc::Version::t> version = std::nullopt) {
  return Field<R, A>{member, std::move(name), ty, std::move(description), version};
}

namespace detail {

template <class R>
struct Field_ops {
  std::string lowered;
  // The pair's value, or nothing for an absent optional field.
  std::function<std::optional<Rpc::Value>(const R&)> marshal;
  // Reads the field from its value (nullptr: the key is missing); gives the error if any.
  std::function<std::optional<std::string>(R&, const Rpc::Value*)> read;
};

std::string no_value_for_key(const std::string& lowered, const std::string& struct_name);

template <class A>
struct is_std_optional : std::false_type {};
template <class A>
struct is_std_optional<std::optional<A>> : std::true_type {};

template <class R, class A>
Field_ops<R> field_ops(const Field<R, A>& f, const std::string& struct_name) {
  Field_ops<R> ops;
  ops.lowered = lower(f.name);
  auto m = f.member;
  auto ty = f.ty;
  if constexpr (is_std_optional<A>::value) {
    if (is_option(f.ty.desc)) {
      // Only option() describes a type as optional: the value is read and written bare, where
      // it lies, not wrapped in a list.
      auto oc = std::dynamic_pointer_cast<const Option_codec<typename A::value_type>>(f.ty.codec);
      if (!oc) throw std::logic_error("field '" + std::string(f.name) + "' is optional but not made by option()");
      ops.marshal = [m, oc](const R& r) { return oc->marshal_bare(r.*m); };
      ops.read = [m, oc](R& r, const Rpc::Value* v) -> std::optional<std::string> {
        auto res = oc->unmarshal_bare(v);
        if (!res.ok()) return res.error();
        r.*m = std::move(res).value();
        return std::nullopt;
      };
      return ops;
    }
  }
  ops.marshal = [m, ty](const R& r) -> std::optional<Rpc::Value> { return ty.marshal(r.*m); };
  ops.read = [m, ty, key = ops.lowered, struct_name](R& r, const Rpc::Value* v) -> std::optional<std::string> {
    if (!v) return no_value_for_key(key, struct_name);
    auto res = ty.unmarshal(*v);
    if (!res.ok()) return res.error();
    r.*m = std::move(res).value();
    return std::nullopt;
  };
  return ops;
}

template <class R, class A>
field untyped_field(const Field<R, A>& f) {
  return field{f.name, f.description, f.version, f.ty.desc, std::nullopt};
}

}  // namespace detail

// A record type R (default-constructible) with its fields in declaration order.
template <class R, class... A>
Def<R> record(std::string name, lines description, const Field<R, A>&... fields) {
  static_assert(std::is_default_constructible_v<R>, "a record type must be default-constructible");
  structure s{name, {detail::untyped_field(fields)...}, std::nullopt};
  std::vector<detail::Field_ops<R>> ops{detail::field_ops(fields, name)...};
  std::vector<std::string> names{fields.name...};
  auto t = make_typ<R>(
      mk_struct(std::move(s)),
      [ops, names](const R& r) {
        // Each field goes in front of the ones before it: the last declared comes first.
        Rpc::Pairs pairs;
        pairs.reserve(ops.size());
        for (size_t i = ops.size(); i-- > 0;)
          if (auto v = ops[i].marshal(r)) pairs.emplace_back(names[i], std::move(*v));
        return Rpc::Value::Dict(std::move(pairs));
      },
      [ops, name](const Rpc::Value& v) -> Rpc::Result<R> {
        if (!v.is(Rpc::Value::Kind::Dict)) return Rpc::error_msg("Expecting Rpc.Dict when unmarshalling a '" + name + "'");
        const Rpc::Pairs& pairs = v.as_dict();
        R r{};
        for (size_t i = ops.size(); i-- > 0;)
          if (auto err = ops[i].read(r, detail::find_key(pairs, ops[i].lowered))) return Rpc::error_msg(std::move(*err));
        return r;
      });
  return named(std::move(name), std::move(description), t);
}

// ---------------------------------------------------------------------------------------------
// Tagged unions

template <class U, class A>
struct Tag {
  std::string name;
  Typ<A> contents;
  std::function<std::optional<A>(const U&)> extract;
  std::function<U(A)> inject;
  lines description;
  std::optional<Rpc::Version::t> version;
};

// A case given by its extract and inject functions.
template <class U, class A, class X, class I>
Tag<U, A> tag_of(std::string name, const Typ<A>& contents, X extract, I inject, lines description = {},
                 std::optional<Rpc::Version::t> version = std::nullopt) {
  return Tag<U, A>{std::move(name), contents, std::move(extract), std::move(inject), std::move(description), version};
}

// Alternative I of a std::variant (whose type is A).
template <size_t I, class A>
struct Alt {
  std::string name;
  Typ<A> contents;
  lines description;
  std::optional<Rpc::Version::t> version;
};
template <size_t I, class A>
Alt<I, A> alt(std::string name, const Typ<A>& contents, lines description = {},
              std::optional<Rpc::Version::t> version = std::nullopt) {
  return Alt<I, A>{std::move(name), contents, std::move(description), version};
}

// A case without payload: the value `value` of U (an enum, or any type with ==).
template <class E>
struct Enum_case {
  std::string name;
  E value;
  lines description;
  std::optional<Rpc::Version::t> version;
};
template <class E>
Enum_case<E> enum_case(std::string name, E value, lines description = {},
                       std::optional<Rpc::Version::t> version = std::nullopt) {
  return Enum_case<E>{std::move(name), std::move(value), std::move(description), version};
}

template <class U>
struct Variant_options {
  std::optional<U> default_value;
  std::optional<Rpc::Version::t> version;
  tag_matching matching = tag_matching::case_insensitive;
};

namespace detail {

template <class U, class A>
Tag<U, A> to_tag(Tag<U, A> t) {
  return t;
}
template <class U, size_t I, class A>
Tag<U, A> to_tag(const Alt<I, A>& a) {
  static_assert(std::is_same_v<std::variant_alternative_t<I, U>, A>, "alt<I>: the payload type must be alternative I");
  return Tag<U, A>{a.name, a.contents,
                   [](const U& u) -> std::optional<A> {
                     if (u.index() == I) return std::get<I>(u);
                     return std::nullopt;
                   },
                   [](A x) { return U(std::in_place_index<I>, std::move(x)); }, a.description, a.version};
}
template <class U, class E>
Tag<U, unit> to_tag(const Enum_case<E>& c) {
  static_assert(std::is_same_v<U, E>, "enum_case: the value must be of the variant's type");
  E value = c.value;
  return Tag<U, unit>{c.name, unit_typ(),
                      [value](const U& u) -> std::optional<unit> {
                        if (u == value) return unit{};
                        return std::nullopt;
                      },
                      [value](unit) { return value; }, c.description, c.version};
}

template <class U>
struct Tag_ops {
  std::string name;
  std::string lowered;
  std::function<std::optional<Rpc::Value>(const U&)> marshal_if;
  std::function<Rpc::Result<U>(const Rpc::Value&)> read;
};

template <class U, class A>
Tag_ops<U> tag_ops(const Tag<U, A>& t) {
  auto contents = t.contents;
  auto extract = t.extract;
  auto inject = t.inject;
  return Tag_ops<U>{t.name, lower(t.name),
                    [contents, extract](const U& u) -> std::optional<Rpc::Value> {
                      if (auto a = extract(u)) return contents.marshal(*a);
                      return std::nullopt;
                    },
                    [contents, inject](const Rpc::Value& payload) -> Rpc::Result<U> {
                      auto r = contents.unmarshal(payload);
                      if (!r.ok()) return Rpc::error_msg(r.error());
                      return inject(std::move(r).value());
                    }};
}

template <class U, class A>
tag untyped_tag(const Tag<U, A>& t) {
  return tag{t.name, t.description, t.version, t.contents.desc};
}

template <class U, class... A>
Def<U> make_variant(std::string name, lines description, const Variant_options<U>& opts, const Tag<U, A>&... tags) {
  std::vector<Tag_ops<U>> ops{tag_ops(tags)...};
  variant v{name, {untyped_tag(tags)...}, std::nullopt, opts.version, opts.matching};
  const tag_matching matching = opts.matching;
  auto t = make_typ<U>(
      mk_variant(std::move(v)),
      [ops](const U& u) {
        Rpc::Value out = Rpc::Value::Null();
        for (const auto& op : ops)
          if (auto p = op.marshal_if(u)) {
            if (p->is(Rpc::Value::Kind::Null)) {
              out = Rpc::Value::String(op.name);
            } else {
              Rpc::List items;
              items.reserve(2);
              items.push_back(Rpc::Value::String(op.name));
              items.push_back(std::move(*p));
              out = Rpc::Value::Enum(std::move(items));
            }
          }
        return out;
      },
      [ops, matching](const Rpc::Value& v) -> Rpc::Result<U> {
        const std::string* tag_name = nullptr;
        const Rpc::Value* payload = nullptr;
        if (!tag_and_payload(v, tag_name, payload))
          return Rpc::error_msg("Expecting String or Enum when unmarshalling a variant");
        if (matching == tag_matching::exact) {
          for (const auto& op : ops)
            if (op.name == *tag_name) return op.read(*payload);
          return Rpc::error_msg(unknown_tag(*tag_name));
        }
        for (const auto& op : ops)
          if (lowers_to(*tag_name, op.lowered)) return op.read(*payload);
        return Rpc::error_msg(unknown_tag(lower(*tag_name)));
      });
  if (opts.default_value) {
    // The untyped tree carries the default marshalled, for documentation.
    auto node = std::make_shared<type_node>(*t.desc);
    auto vv = std::make_shared<variant>(*node->variant_);
    vv->default_value = t.marshal(*opts.default_value);
    node->variant_ = vv;
    t.desc = node;
  }
  return named(std::move(name), std::move(description), t);
}

}  // namespace detail

// A tagged union U with its cases in declaration order; each case is a Tag (tag_of), an
// alternative of a std::variant (alt<I>) or a value without payload (enum_case).
template <class U, class... Cases>
Def<U> variant_of(std::string name, lines description, const Cases&... cases) {
  return detail::make_variant(std::move(name), std::move(description), Variant_options<U>{},
                              detail::to_tag<U>(cases)...);
}
template <class U, class... Cases>
Def<U> variant_of(std::string name, lines description, const Variant_options<U>& opts, const Cases&... cases) {
  return detail::make_variant(std::move(name), std::move(description), opts, detail::to_tag<U>(cases)...);
}

// ---------------------------------------------------------------------------------------------
// Abstract types: their own conversions.

template <class T, class To, class Of>
Typ<T> abstract_of(std::string name, const std::vector<T>& test_data, To rpc_of, Of of_rpc) {
  abstract a;
  a.name = std::move(name);
  for (const auto& x : test_data) a.test_data.push_back(rpc_of(x));
  a.check = [of_rpc](const Rpc::Value& v) -> std::optional<std::string> {
    Rpc::Result<T> r = of_rpc(v);
    if (r.ok()) return std::nullopt;
    return r.error();
  };
  return make_typ<T>(
      mk_abstract(std::move(a)), [rpc_of](const T& x) -> Rpc::Value { return rpc_of(x); },
      [of_rpc](const Rpc::Value& v) -> Rpc::Result<T> { return of_rpc(v); });
}

}  // namespace Rpc::Types
