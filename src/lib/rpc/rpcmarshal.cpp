/*
 * Renders a type description as type-expression text by recursing over its tree.
 */
#include "rpc/rpcmarshal.hpp"

namespace Rpcmarshal {

using Rpc::Types::basic;
using Rpc::Types::Kind;

namespace {

std::string basic_text(basic b) {
  switch (b) {
    case basic::Int: return "int";
    case basic::Int32: return "int32";
    case basic::Int64: return "int64";
    case basic::Bool: return "bool";
    case basic::Float: return "float";
    case basic::String: return "string";
    case basic::Char: return "char";
  }
  return "?";
}

std::string join(const std::vector<std::string>& xs, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < xs.size(); ++i) {
    if (i) out += sep;
    out += xs[i];
  }
  return out;
}

}  // namespace

std::string typ_to_text(const Rpc::Types::typ& t) {
  const auto& p = t->parts;
  switch (t->kind) {
    case Kind::Basic: return basic_text(t->basic_kind);
    // DateTime prints as "string", the same text as a String.
    case Kind::DateTime: return "string";
    case Kind::Unit: return "unit";
    case Kind::Array:
    case Kind::List: return typ_to_text(p[0]) + " list";
    // A dictionary prints as a pair list: Int keys with string values give "(int * string) list".
    case Kind::Dict: return "(" + basic_text(t->basic_kind) + " * " + typ_to_text(p[0]) + ") list";
    case Kind::Option: return typ_to_text(p[0]) + " option";
    case Kind::Tuple:
    case Kind::Tuple3:
    case Kind::Tuple4: {
      std::vector<std::string> parts;
      for (const auto& x : p) parts.push_back(typ_to_text(x));
      return "(" + join(parts, " * ") + ")";
    }
    case Kind::Struct: {
      std::vector<std::string> fields;
      // Every field ends in ";", giving "{ a: int; b: string; }".
      for (const auto& f : t->struct_->fields) fields.push_back(f.name + ": " + typ_to_text(f.ty) + ";");
      return "{ " + join(fields, " ") + " }";
    }
    case Kind::Variant: {
      std::vector<std::string> tags;
      for (const auto& g : t->variant_->tags)
        tags.push_back("| " + g.name + " (" + typ_to_text(g.contents) + ") (** " + join(g.description, " ") + " *)");
      return join(tags, " ");
    }
    case Kind::Abstract: return "<abstract>";
  }
  return "?";
}

}  // namespace Rpcmarshal
