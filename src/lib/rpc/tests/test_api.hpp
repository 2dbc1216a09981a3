// A small interface for the server and client tests: named, optional, positional and mixed
// parameters, a declared error with its own error kind, and a unit result.
#pragma once

#include <variant>

#include "rpc/idl.hpp"

namespace test_api {

using namespace Rpc::Types;

using error = std::variant<std::string, std::string>;  // InternalError, Unix_error
// Both alternatives are std::string, so a variant cannot be built from a string directly;
// std::in_place_index<0> picks the InternalError alternative, which is tag 0 in error_def below.
inline error internal_error(std::string m) { return error(std::in_place_index<0>, std::move(m)); }

struct Api {
  // Interface metadata: the name Test, a one-line description and version 1.0.0, with the second
  // member left empty.
  Idl::Interface interface{"Test", std::nullopt, {"A small interface for tests"}, {1, 0, 0}};

  // The error type is published under the name t. alt<0> and alt<1> bind each tag name to the
  // variant index it reads and writes, so the two string alternatives stay apart on the wire.
  Def<error> error_def = named("t", {},
                               variant_of<error>("error", {}, alt<0>("InternalError", string_typ()),
                                                 alt<1>("Unix_error", string_typ()))
                                   .ty());
  // One error description, shared by the returning clause of every method below.
  Idl::Error_desc<error> err = Idl::Error::Make(error_def);

  Def<std::string> dbg_def = named("debug_info", {"An uninterpreted string associated with the operation."}, string_typ());
  Idl::Param::t<std::string> dbg = Idl::Param::mk("dbg", dbg_def, lines{"An uninterpreted string to associate with the operation."});
  Idl::Param::t<std::string> token = Idl::Param::mk("token", named("token", {"A secret"}, string_typ()));
  Idl::Param::t<std::optional<std::string>> name = Idl::Param::mk("name", named("name", {}, option(string_typ())));
  Idl::Param::t<std::vector<long>> numbers = Idl::Param::mk("numbers", named("numbers", {}, list(int_typ())));
  Idl::Param::t<unit> unit_p = Idl::Param::mk("unit", named("named_unit", {}, unit_typ()), lines{"unit"});
  Idl::Param::t<std::string> text_result = Idl::Param::mk("text", named("text", {}, string_typ()));
  Idl::Param::t<long> int_result = Idl::Param::mk("sum", named("int", {"Native integer"}, int_typ()));
  // With no name, the parameter is positional. It reuses the type name int from int_result, whose
  // parameter is named sum.
  Idl::Param::t<long> pos_int = Idl::Param::mk(std::nullopt, named("int", {"Native integer"}, int_typ()));
  // Positional and string-keyed: dict(int_typ()) is held as a list of name and count pairs.
  Idl::Param::t<std::vector<std::pair<std::string, long>>> pos_dict =
      Idl::Param::mk(std::nullopt, named("counts", {"Counts by name"}, dict(int_typ())));

  // join(dbg, token, name?, numbers) -> text
  Idl::Method<std::string, error, std::string, std::string, std::optional<std::string>, std::vector<long>> join =
      Idl::declare("join", {"Joins the arguments", "into one text"}, Idl::returning(text_result, err), dbg, token, name,
                   numbers);
  // greet(name?) -> text
  Idl::Method<std::string, error, std::optional<std::string>> greet =
      Idl::declare("greet", {"Greets"}, Idl::returning(text_result, err), name);
  // fail(dbg) -> unit, answering the declared error
  Idl::Method<unit, error, std::string> fail = Idl::declare("fail", {"Fails"}, Idl::returning(unit_p, err), dbg);
  // nothing(dbg) -> unit
  Idl::Method<unit, error, std::string> nothing = Idl::declare("nothing", {"Does nothing"}, Idl::returning(unit_p, err), dbg);
  // total(counts) -> sum, positional only
  Idl::Method<long, error, std::vector<std::pair<std::string, long>>> total =
      Idl::declare("total", {"Adds the counts"}, Idl::returning(int_result, err), pos_dict);
  // add(int, unit) -> sum, positional only
  Idl::Method<long, error, long, unit> add_unit =
      Idl::declare("add-unit", {"Adds one"}, Idl::returning(int_result, err), pos_int,
                   Idl::Param::mk(std::nullopt, named("unit", {}, unit_typ())));
  // mixed(dbg, int) -> text: a named and a positional parameter
  Idl::Method<std::string, error, std::string, long> mixed =
      Idl::declare("mixed", {"Named and positional"}, Idl::returning(text_result, err), dbg, pos_int);

  // Method infos in declaration order. A method declared above appears in this list only once it
  // is named here.
  std::vector<Idl::method_info> methods() const {
    return {join.info(), greet.info(), fail.info(), nothing.info(), total.info(), add_unit.info(), mixed.info()};
  }
};

// The Api is built once, on the first call, as a function-local static; every caller shares that
// one const instance.
inline const Api& api() {
  static const Api a;
  return a;
}

}  // namespace test_api
