/*
 * Builds type descriptions as trees of shared `type_node`s and pairs the basic descriptions with
 * marshal and unmarshal functions as `Typ` values. The `detail` helpers serve unmarshalling of
 * structures, variants and tuples: they look up keys case-insensitively by ASCII, split a variant
 * value into tag and payload, and build error texts that name each slot's type. Error texts for
 * pairs follow the flat array form, where a pair nested in the second part travels as one array.
 */
#include "rpc/types.hpp"

namespace Rpc::Types {

namespace {
// Used for kinds defined by their child types alone, in order; `basic_kind` keeps its default.
typ node(Kind k, std::vector<typ> parts = {}) {
  auto n = std::make_shared<type_node>();
  n->kind = k;
  n->parts = std::move(parts);
  return n;
}
}  // namespace

typ mk_basic(basic b) {
  auto n = std::make_shared<type_node>();
  n->kind = Kind::Basic;
  n->basic_kind = b;
  return n;
}
typ mk_datetime() { return node(Kind::DateTime); }
typ mk_unit() { return node(Kind::Unit); }
typ mk_array(typ elem) { return node(Kind::Array, {std::move(elem)}); }
typ mk_list(typ elem) { return node(Kind::List, {std::move(elem)}); }
// The key's basic kind is kept in `basic_kind`, and the value type is the only part.
typ mk_dict(basic key, typ value) {
  auto n = std::make_shared<type_node>();
  n->kind = Kind::Dict;
  n->basic_kind = key;
  n->parts = {std::move(value)};
  return n;
}
typ mk_option(typ inner) { return node(Kind::Option, {std::move(inner)}); }
typ mk_tuple(typ a, typ b) { return node(Kind::Tuple, {std::move(a), std::move(b)}); }
typ mk_tuple3(typ a, typ b, typ c) { return node(Kind::Tuple3, {std::move(a), std::move(b), std::move(c)}); }
typ mk_tuple4(typ a, typ b, typ c, typ d) {
  return node(Kind::Tuple4, {std::move(a), std::move(b), std::move(c), std::move(d)});
}
// The structure is held as shared const, so copies of the node share one description.
typ mk_struct(structure s) {
  auto n = std::make_shared<type_node>();
  n->kind = Kind::Struct;
  n->struct_ = std::make_shared<const structure>(std::move(s));
  return n;
}
typ mk_variant(variant v) {
  auto n = std::make_shared<type_node>();
  n->kind = Kind::Variant;
  n->variant_ = std::make_shared<const variant>(std::move(v));
  return n;
}
typ mk_abstract(abstract a) {
  auto n = std::make_shared<type_node>();
  n->kind = Kind::Abstract;
  n->abstract_ = std::make_shared<const abstract>(std::move(a));
  return n;
}

// The eight built-in names, each with a one-line description and its basic or unit type.
std::vector<def> default_types() {
  return {
      {"int", {"Native integer"}, mk_basic(basic::Int)},
      {"int32", {"32-bit integer"}, mk_basic(basic::Int32)},
      {"int64", {"64-bit integer"}, mk_basic(basic::Int64)},
      {"bool", {"Boolean"}, mk_basic(basic::Bool)},
      {"float", {"Floating-point number"}, mk_basic(basic::Float)},
      {"string", {"String"}, mk_basic(basic::String)},
      {"char", {"Char"}, mk_basic(basic::Char)},
      {"unit", {"Unit"}, mk_unit()},
  };
}

namespace detail {

std::string array_item_error(const std::string& msg, const Rpc::Value& item) {
  return "Failed to unmarshal array: " + msg + " (when unmarshalling: " + Rpc::quote(item) + ")";
}

namespace {

// Lowers ASCII letters only, so other bytes, including UTF-8, must match exactly.
char lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Only `key` is lowered, so `lowered_key` must already be lowercase. `Name` matches `name`, but
// `name` never matches `NAME`.
bool lowers_to(const std::string& key, const std::string& lowered_key) {
  if (key.size() != lowered_key.size()) return false;
  for (size_t i = 0; i < key.size(); ++i)
    if (lower_char(key[i]) != lowered_key[i]) return false;
  return true;
}

std::string lower(std::string s) {
  for (char& c : s) c = lower_char(c);
  return s;
}

// A linear search where the first matching key wins, so later duplicates are never seen; `nullptr`
// means no key matched.
const Rpc::Value* find_key(const Rpc::Pairs& pairs, const std::string& lowered_key) {
  for (const auto& [k, v] : pairs)
    if (lowers_to(k, lowered_key)) return &v;
  return nullptr;
}

// A bare string is a tag with no payload, and its payload points at a static `Null` that outlives
// the call. A two-item `Enum` headed by a string is a tag with a payload. Any other value returns
// false and leaves both out parameters untouched.
bool tag_and_payload(const Rpc::Value& v, const std::string*& tag, const Rpc::Value*& payload) {
  static const Rpc::Value null;
  if (v.is(Rpc::Value::Kind::String)) {
    tag = &v.as_string();
    payload = &null;
    return true;
  }
  if (v.is(Rpc::Value::Kind::Enum)) {
    const auto& items = v.as_enum();
    if (items.size() == 2 && items[0].is(Rpc::Value::Kind::String)) {
      tag = &items[0].as_string();
      payload = &items[1];
      return true;
    }
  }
  return false;
}

std::string unknown_tag(const std::string& name) { return "Unknown tag '" + Rpc::quote(name) + "'"; }

// Always throws; it returns nothing to its caller.
void tuple_not_enum() { throw Rpc::Failure("Marshalling a tuple should always give an Enum"); }

namespace {

// A short name of a slot's type for error texts: named types by their name, never spelled out.
std::string slot_text(const typ& t) {
  // Indexed by the cast enumerator, so the order must follow the `basic` enumeration.
  static const char* const basic_names[] = {"int", "int32", "int64", "bool", "float", "string", "char"};
  switch (t->kind) {
    case Kind::Basic: return basic_names[static_cast<int>(t->basic_kind)];
    // A date-time slot is reported as `string`.
    case Kind::DateTime: return "string";
    case Kind::Unit: return "unit";
    case Kind::Array:
    case Kind::List: return slot_text(t->parts[0]) + " list";
    case Kind::Dict: return "dict";
    case Kind::Option: return slot_text(t->parts[0]) + " option";
    case Kind::Tuple:
    case Kind::Tuple3:
    case Kind::Tuple4: {
      std::string out = "(";
      // For example, a pair of int and string gives `(int * string)`.
      for (size_t i = 0; i < t->parts.size(); ++i) out += (i ? " * " : "") + slot_text(t->parts[i]);
      return out + ")";
    }
    // Named types appear only by their name.
    case Kind::Struct: return t->struct_->name;
    case Kind::Variant: return t->variant_->name;
    case Kind::Abstract: return t->abstract_->name;
  }
  // Reached only for a kind value outside the listed cases.
  return "?";
}

// The slots of a pair's flat array form: a pair whose second part is a pair travels as one array.
std::vector<std::string> flat_slots(const typ& pair_desc) {
  std::vector<std::string> slots;
  typ t = pair_desc;
  // Walks the chain of second parts, so `(int, (string, bool))` gives `int`, `string`, `bool`. A
  // pair in the first part is not flattened and shows as one `(a * b)` slot.
  for (; t && t->kind == Kind::Tuple && t->parts.size() == 2; t = t->parts[1]) slots.push_back(slot_text(t->parts[0]));
  // The last non-pair second part fills the final slot; a null description yields no slots.
  if (t) slots.push_back(slot_text(t));
  return slots;
}

}  // namespace

size_t flat_tuple_size(const typ& pair_desc) { return flat_slots(pair_desc).size(); }

std::string tuple_count_error(const typ& pair_desc, size_t got) {
  const std::vector<std::string> slots = flat_slots(pair_desc);
  std::string form;
  for (size_t i = 0; i < slots.size(); ++i) form += (i ? ", " : "") + slots[i];
  // For `(int, (string, bool))` with 4 items, this gives "Expecting an array of 3 items [int,
  // string, bool] (nested pairs travel flat, as one array), got 4". The note appears only when
  // there are more than two slots.
  return "Too many items in a tuple! Expecting an array of " + std::to_string(slots.size()) + " items [" + form +
         "]" + (slots.size() > 2 ? " (nested pairs travel flat, as one array)" : "") + ", got " + std::to_string(got);
}

// True only for a two-part tuple whose first part is the basic string type.
bool is_string_pair(const typ& t) {
  return t && t->kind == Kind::Tuple && t->parts.size() == 2 && t->parts[0]->kind == Kind::Basic &&
         t->parts[0]->basic_kind == basic::String;
}

std::string no_value_for_key(const std::string& lowered, const std::string& struct_name) {
  return "No value found for key: '" + lowered + "' when unmarshalling '" + struct_name + "'";
}

}  // namespace detail

// Each builder pairs a description with a marshal lambda and an unmarshal lambda, both delegating
// to `ResultUnmarshallers`.
Typ<long> int_typ() {
  return make_typ<long>(
      mk_basic(basic::Int), [](const long& n) { return Rpc::Value::Int(n); },
      [](const Rpc::Value& v) { return Rpc::ResultUnmarshallers::int_of_rpc(v); });
}

// `int32` and `int64` marshal through `Value::Int` as well, never `Int32`.
Typ<int32_t> int32_typ() {
  return make_typ<int32_t>(
      mk_basic(basic::Int32), [](const int32_t& n) { return Rpc::Value::Int(n); },
      [](const Rpc::Value& v) { return Rpc::ResultUnmarshallers::int32_of_rpc(v); });
}

Typ<int64_t> int64_typ() {
  return make_typ<int64_t>(
      mk_basic(basic::Int64), [](const int64_t& n) { return Rpc::Value::Int(n); },
      [](const Rpc::Value& v) { return Rpc::ResultUnmarshallers::int64_of_rpc(v); });
}

Typ<bool> bool_typ() {
  return make_typ<bool>(
      mk_basic(basic::Bool), [](const bool& b) { return Rpc::Value::Bool(b); },
      [](const Rpc::Value& v) { return Rpc::ResultUnmarshallers::bool_of_rpc(v); });
}

Typ<double> float_typ() {
  return make_typ<double>(
      mk_basic(basic::Float), [](const double& x) { return Rpc::Value::Float(x); },
      [](const Rpc::Value& v) { return Rpc::ResultUnmarshallers::float_of_rpc(v); });
}

Typ<std::string> string_typ() {
  return make_typ<std::string>(
      mk_basic(basic::String), [](const std::string& s) { return Rpc::Value::String(s); },
      [](const Rpc::Value& v) { return Rpc::ResultUnmarshallers::string_of_rpc(v); });
}

Typ<char> char_typ() {
  return make_typ<char>(
      mk_basic(basic::Char), [](const char& c) { return Rpc::Value::Int(static_cast<unsigned char>(c)); },
      [](const Rpc::Value& v) -> Rpc::Result<char> {
        auto r = Rpc::ResultUnmarshallers::char_of_rpc(v);
        // The error text is passed on unchanged; only a successful result is narrowed to `char`.
        if (!r.ok()) return Rpc::error_msg(r.error());
        return static_cast<char>(r.value());
      });
}

Typ<unit> unit_typ() {
  return make_typ<unit>(
      mk_unit(), [](const unit&) { return Rpc::Value::Null(); },
      [](const Rpc::Value& v) { return Rpc::ResultUnmarshallers::unit_of_rpc(v); });
}

Typ<Rpc::DateTimeText> datetime_typ() {
  return make_typ<Rpc::DateTimeText>(
      mk_datetime(), [](const Rpc::DateTimeText& d) { return Rpc::Value::DateTime(d.text); },
      [](const Rpc::Value& v) -> Rpc::Result<Rpc::DateTimeText> {
        // A successful text is moved into `DateTimeText`, and an error text is passed on
        // unchanged.
        auto r = Rpc::ResultUnmarshallers::dateTime_of_rpc(v);
        if (!r.ok()) return Rpc::error_msg(r.error());
        return Rpc::DateTimeText{std::move(r).value()};
      });
}

}  // namespace Rpc::Types
