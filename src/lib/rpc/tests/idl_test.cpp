// Argument extraction, server dispatch, client calls and error texts of the interface layer.
#include <gtest/gtest.h>

#include "rpc/errors.hpp"
#include "rpc/idl.hpp"
#include "rpc/jsonrpc.hpp"
#include "test_api.hpp"
#include "values.hpp"

namespace {

using test_api::api;
using test_api::error;
using Rpc::Types::unit;
using V = Rpc::Value;

using namespace test_values;

// ---------------------------------------------------------------------------------------------
// get_arg

TEST(IdlGetArg, Table) {
  // One get_arg call: an arg means success with that value and rest, no arg means error holds the
  // exact message.
  struct Case {
    const char* what;
    Rpc::List params;
    bool has_named;
    std::optional<std::string> name;
    bool is_option;
    std::optional<V> arg;  // nothing: an error
    Rpc::List rest;
    std::string error;
  };
  // The first case shows the taken pair removed and the remaining ("a", I(3)) moved ahead of "b"
  // in the rest's dict, with I(9) untouched.
  const Case cases[] = {
      {"named: first match taken, same-key pairs kept first", {D({{"b", I(1)}, {"a", I(2)}, {"a", I(3)}}), I(9)}, true, "a", false,
       I(2), {D({{"a", I(3)}, {"b", I(1)}}), I(9)}, ""},
      {"named optional present wraps", {D({{"a", S("x")}})}, true, "a", true, E({S("x")}), {D({})}, ""},
      {"named optional absent", {D({{"b", I(1)}})}, true, "a", true, E({}), {D({{"b", I(1)}})}, ""},
      {"named missing", {D({{"A", I(1)}})}, true, "a", false, std::nullopt, {},
       "Expecting named argument 'a'"},
      {"named, no params", {}, true, "a", false, std::nullopt, {},
       "Marshalling error: Expecting dict as first argument when named parameters exist"},
      {"named, enum first", {E({})}, true, "a", true, std::nullopt, {},
       "Marshalling error: Expecting dict as first argument when named parameters exist"},
      {"positional among named", {D({}), I(1), I(2)}, true, std::nullopt, false, I(1), {D({}), I(2)}, ""},
      {"positional among named, missing", {D({})}, true, std::nullopt, false, std::nullopt, {},
       "Incorrect number of arguments"},
      {"positional among named, no dict", {I(1), I(2)}, true, std::nullopt, false, std::nullopt, {},
       "Marshalling error: Expecting dict as first argument when named parameters exist"},
      {"positional only takes a dict too", {D({{"a", I(1)}}), I(2)}, false, std::nullopt, false, D({{"a", I(1)}}), {I(2)},
       ""},
      {"positional only, empty", {}, false, std::nullopt, false, std::nullopt, {}, "Incorrect number of arguments"},
  };
  for (const auto& c : cases) {
    // A call named "m" is built per case; on success both the value and the remaining call are
    // compared.
    auto r = Idl::get_arg(Rpc::call{"m", c.params}, c.has_named, c.name, c.is_option);
    if (c.arg) {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
      EXPECT_EQ(r.value().arg, *c.arg) << c.what;
      EXPECT_EQ(r.value().rest, (Rpc::call{"m", c.rest})) << c.what;
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
    }
  }
}

// The in-place cursor gives, parameter after parameter, what get_arg gives on the call it leaves.
TEST(IdlArgCursor, MatchesRepeatedGetArg) {
  struct Param {
    std::optional<std::string> name;
    bool is_option;
  };
  struct Case {
    const char* what;
    Rpc::List params;
    bool has_named;
    std::vector<Param> wanted;
  };
  const Case cases[] = {
      {"named, duplicate keys and positional", {D({{"b", I(1)}, {"a", I(2)}, {"a", I(3)}}), I(9), I(8)}, true,
       {{"a", false}, {std::nullopt, false}, {"a", false}, {"b", false}, {std::nullopt, false}}},
      {"named options present and absent", {D({{"a", S("x")}})}, true, {{"a", true}, {"a", true}, {"c", true}}},
      {"named missing after taken", {D({{"a", I(1)}})}, true, {{"a", false}, {"a", false}}},
      {"named, no dict", {I(1), I(2)}, true, {{std::nullopt, false}}},
      {"positional, runs out", {I(1), D({}), I(3)}, false,
       {{std::nullopt, false}, {std::nullopt, false}, {std::nullopt, false}, {std::nullopt, false}}},
  };
  // get_arg is fed the rest it returned last time, while the cursor keeps its own place in the one
  // call. Both must agree on success, value and error text.
  for (const auto& c : cases) {
    const Rpc::call call{"m", c.params};
    Idl::detail::Arg_cursor cursor(call, c.has_named);
    Rpc::call rest = call;
    for (size_t k = 0; k < c.wanted.size(); ++k) {
      const auto& p = c.wanted[k];
      auto want = Idl::get_arg(rest, c.has_named, p.name, p.is_option);
      auto got = cursor.next(p.name, p.is_option);
      ASSERT_EQ(got.ok(), want.ok()) << c.what << ", parameter " << k;
      if (!want.ok()) {
        EXPECT_EQ(got.error(), want.error()) << c.what << ", parameter " << k;
        // Both stop at the first error, since get_arg leaves no rest to go on from.
        break;
      }
      EXPECT_EQ(*got.value(), want.value().arg) << c.what << ", parameter " << k;
      rest = want.value().rest;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Server dispatch

struct Server {
  // Counts implementation runs, so tests can tell whether dispatch reached a binding.
  int runs = 0;
  Idl::Dispatch dispatch;

  // A given ns becomes the interface's namespace and so the prefix of every wire name.
  explicit Server(std::optional<std::string> ns = std::nullopt) {
    const auto& a = api();
    Idl::GenServer gen;
    auto iface = a.interface;
    iface.namespace_ = ns;
    gen.implement(iface);
    // Every method is declared, so server() would throw UnboundImplementation for any declared
    // method left without a binding.
    for (const auto& m : a.methods()) gen.declare(m.name);
    // The lambda's parameters follow the method's parameters in order, with the optional name as
    // std::optional.
    gen.bind(a.join, [this](std::string dbg, std::string token, std::optional<std::string> name,
                            std::vector<long> numbers) -> Idl::result<std::string, error> {
      ++runs;
      return dbg + "/" + token + "/" + name.value_or("-") + "/" + std::to_string(numbers.size());
    });
    gen.bind(a.greet, [this](std::optional<std::string> name) -> Idl::result<std::string, error> {
      ++runs;
      return "hello " + name.value_or("nobody");
    });
    gen.bind(a.fail, [this](std::string dbg) -> Idl::result<unit, error> {
      ++runs;
      // A declared error returned here reaches the caller as a failure response, not an exception.
      return Idl::return_err(test_api::internal_error("failed: " + dbg));
    });
    gen.bind(a.nothing, [this](std::string) -> Idl::result<unit, error> {
      ++runs;
      return unit{};
    });
    gen.bind(a.total, [this](std::vector<std::pair<std::string, long>> counts) -> Idl::result<long, error> {
      ++runs;
      long sum = 0;
      for (const auto& [k, n] : counts) sum += n;
      return sum;
    });
    gen.bind(a.add_unit, [this](long n, unit) -> Idl::result<long, error> {
      ++runs;
      return n + 1;
    });
    gen.bind(a.mixed, [this](std::string d, long n) -> Idl::result<std::string, error> {
      ++runs;
      return d + std::to_string(n);
    });
    // The bound lambdas capture this, so a copied or moved Server would still count runs in the
    // original.
    dispatch = Idl::server(gen.table());
  }
};

// Each refusal must be a MarshalError with the exact message, and its error_text must equal
// render_error of Idl.MarshalError with that message.
TEST(IdlServer, RefusedCallsNeverReachTheImplementation) {
  struct Case {
    std::string method;
    Rpc::List params;
    std::string message;
  };
  // Covers a missing or non-dict first parameter, missing or misspelt keys (matching is case
  // sensitive), wrong element and argument types, too few positional values and a dict after a
  // positional value.
  const Case cases[] = {
      {"join", {}, "Marshalling error: Expecting dict as first argument when named parameters exist"},
      {"join", {E({S("a")})}, "Marshalling error: Expecting dict as first argument when named parameters exist"},
      {"join", {D({{"dbg", S("d")}, {"token", S("t")}})}, "Expecting named argument 'numbers'"},
      {"join", {D({{"DBG", S("d")}, {"token", S("t")}, {"numbers", E({})}})}, "Expecting named argument 'dbg'"},
      {"join", {D({{"dbg", S("d")}, {"token", S("t")}, {"numbers", E({I(1), S("x")})}})},
       "Failed to unmarshal array: Expected int, got string 'x' (when unmarshalling: S(x))"},
      {"join", {D({{"dbg", I(1)}, {"token", I(2)}, {"numbers", E({})}})}, "Expected string, got 'I(1)'"},
      {"greet", {D({{"name", V::Null()}})}, "Expected string, got 'N'"},
      {"greet", {}, "Marshalling error: Expecting dict as first argument when named parameters exist"},
      {"total", {}, "Incorrect number of arguments"},
      {"add-unit", {I(1)}, "Incorrect number of arguments"},
      {"add-unit", {I(1), I(2)}, "Expected unit, got 'I(2)'"},
      {"mixed", {D({{"dbg", S("d")}})}, "Incorrect number of arguments"},
      {"mixed", {I(5), D({{"dbg", S("d")}})}, "Marshalling error: Expecting dict as first argument when named parameters exist"},
  };
  for (const auto& c : cases) {
    // A fresh Server per case makes runs count that case alone.
    Server s;
    try {
      s.dispatch(Rpc::call{c.method, c.params});
      ADD_FAILURE() << c.method << " " << c.message << ": no error";
    } catch (const Idl::MarshalError& e) {
      EXPECT_EQ(e.message(), c.message) << c.method;
      EXPECT_EQ(Rpc::error_text(std::current_exception()), Rpc::render_error("Idl.MarshalError", {c.message}));
    }
    // Arguments are read before the implementation runs, so no refused call may increment runs.
    EXPECT_EQ(s.runs, 0) << c.method << " " << c.message;
  }
}

TEST(IdlServer, Answers) {
  struct Case {
    std::string method;
    Rpc::List params;
    Rpc::response want;
  };
  // Keys may come in any order. greet with an empty dict gets no name. A declared error comes back
  // as Rpc::failure of [tag, message], and a unit result comes back as Null. total reads its dict
  // positionally and ignores the trailing string.
  const Case cases[] = {
      {"join", {D({{"numbers", E({I(1), I(2)})}, {"token", S("t")}, {"dbg", S("d")}})}, Rpc::success(S("d/t/-/2"))},
      // Extra keys and extra values are ignored; key order does not matter.
      {"join", {D({{"dbg", S("d")}, {"x", I(0)}, {"token", S("t")}, {"name", S("n")}, {"numbers", E({})}}), I(7)},
       Rpc::success(S("d/t/n/0"))},
      {"greet", {D({})}, Rpc::success(S("hello nobody"))},
      {"greet", {D({{"name", S("ann")}})}, Rpc::success(S("hello ann"))},
      {"fail", {D({{"dbg", S("x")}})}, Rpc::failure(E({S("InternalError"), S("failed: x")}))},
      {"nothing", {D({{"dbg", S("x")}})}, Rpc::success(V::Null())},
      {"total", {D({{"a", I(1)}, {"b", I(2)}}), S("ignored")}, Rpc::success(I(3))},
      {"add-unit", {I(41), V::Null()}, Rpc::success(I(42))},
      {"mixed", {D({{"dbg", S("d")}}), I(5)}, Rpc::success(S("d5"))},
  };
  for (const auto& c : cases) {
    Server s;
    EXPECT_EQ(s.dispatch(Rpc::call{c.method, c.params}), c.want) << c.method;
    // Each answer must come from exactly one implementation run.
    EXPECT_EQ(s.runs, 1) << c.method;
  }
}

TEST(IdlServer, UnknownMethod) {
  Server s;
  try {
    // An unknown method is thrown as UnknownMethod rather than answered with a failure response.
    s.dispatch(Rpc::call{"nosuch", {}});
    FAIL();
  } catch (const Idl::UnknownMethod& e) {
    EXPECT_EQ(e.method(), "nosuch");
    EXPECT_EQ(Rpc::error_text(std::current_exception()), "Idl.UnknownMethod(\"nosuch\")");
  }
}

TEST(IdlServer, NamespaceGivesWireNames) {
  // With a namespace only the prefixed name dispatches, and the bare name is unknown.
  Server s("ns");
  EXPECT_EQ(s.dispatch(Rpc::call{"ns.greet", {D({})}}), Rpc::success(S("hello nobody")));
  EXPECT_THROW(s.dispatch(Rpc::call{"greet", {D({})}}), Idl::UnknownMethod);
}

TEST(IdlServer, UnboundImplementationAndNoDescription) {
  const auto& a = api();
  Idl::GenServer gen;
  auto impl = [](std::string) -> Idl::result<unit, error> { return unit{}; };
  // Binding before implement fails with NoDescription.
  EXPECT_THROW(gen.bind(a.fail, impl), Idl::NoDescription);
  try {
    // Bound again only to read that exception's error text.
    gen.bind(a.fail, impl);
  } catch (...) {
    EXPECT_EQ(Rpc::error_text(std::current_exception()), "Idl.NoDescription");
  }
  gen.implement(a.interface);
  gen.declare(a.fail);
  gen.declare(a.nothing);
  gen.declare(a.greet);
  gen.bind(a.fail, impl);
  gen.bind(a.nothing, impl);
  try {
    Idl::server(gen.table());
    FAIL();
  } catch (const Idl::UnboundImplementation& e) {
    EXPECT_EQ(e.methods(), std::vector<std::string>{"greet"});
    // error_text shows the method list as "_".
    EXPECT_EQ(Rpc::error_text(std::current_exception()), "Idl.UnboundImplementation(_)");
  }
}

TEST(IdlServer, CombineMergesTables) {
  const auto& a = api();
  Idl::GenServer g1, g2;
  g1.implement(a.interface);
  g2.implement(a.interface);
  g1.bind(a.nothing, [](std::string) -> Idl::result<unit, error> { return unit{}; });
  g2.bind(a.greet, [](std::optional<std::string>) -> Idl::result<std::string, error> { return std::string("hi"); });
  // Neither generator declares methods, so each table holds one binding and combine joins them
  // into one dispatch.
  auto d = Idl::server(Idl::combine<Idl::Handler>({g1.table(), g2.table()}));
  EXPECT_EQ(d(Rpc::call{"greet", {D({})}}), Rpc::success(S("hi")));
  EXPECT_EQ(d(Rpc::call{"nothing", {D({{"dbg", S("")}})}}), Rpc::success(V::Null()));
}

TEST(IdlServer, ImplementationFailuresReachTheCaller) {
  const auto& a = api();
  Idl::GenServer gen;
  gen.implement(a.interface);
  gen.bind(a.nothing, [](std::string) -> Idl::result<unit, error> { throw std::runtime_error("disk on fire"); });
  auto d = Idl::server(gen.table());
  try {
    d(Rpc::call{"nothing", {D({{"dbg", S("")}})}});
    FAIL();
  } catch (...) {
    // A std::runtime_error leaves the implementation and dispatch as it is, and error_text renders
    // it as Failure with its message.
    EXPECT_EQ(Rpc::error_text(std::current_exception()), "Failure(\"disk on fire\")");
  }
}

// ---------------------------------------------------------------------------------------------
// Client calls

TEST(IdlClient, CallShapes) {
  const auto& a = api();
  std::optional<Idl::Interface> iface = a.interface;
  // Named parameters go into one dict, last parameter first (numbers, name, token, dbg), and an
  // absent optional is left out.
  EXPECT_EQ(Idl::make_call(iface, a.join, "d", "t", std::nullopt, {1}),
            (Rpc::call{"join", {D({{"numbers", E({I(1)})}, {"token", S("t")}, {"dbg", S("d")}})}}));
  EXPECT_EQ(Idl::make_call(iface, a.join, "d", "t", "n", {}),
            (Rpc::call{"join", {D({{"numbers", E({})}, {"name", S("n")}, {"token", S("t")}, {"dbg", S("d")}})}}));
  EXPECT_EQ(Idl::make_call(iface, a.greet, std::nullopt), (Rpc::call{"greet", {D({})}}));
  // Positional parameters go in order, a unit as Null; mixed puts its named dict first and the
  // positional value after it.
  EXPECT_EQ(Idl::make_call(iface, a.add_unit, 3, unit{}), (Rpc::call{"add-unit", {I(3), V::Null()}}));
  EXPECT_EQ(Idl::make_call(iface, a.mixed, "d", 4), (Rpc::call{"mixed", {D({{"dbg", S("d")}}), I(4)}}));
  // Without an interface the bare name is used; setting a namespace prefixes it with "cluster.".
  EXPECT_EQ(Idl::make_call(std::nullopt, a.greet, std::nullopt).name, "greet");
  iface->namespace_ = "cluster";
  EXPECT_EQ(Idl::make_call(iface, a.greet, std::nullopt).name, "cluster.greet");
}

TEST(IdlClient, DecodesRepliesAndDeclaredErrors) {
  const auto& a = api();
  Rpc::response reply = Rpc::success(S("ok"));
  // The transport captures reply by reference, so each assignment to reply changes the next
  // answer.
  auto transport = [&](const Rpc::call&) { return reply; };
  Idl::GenClient client;
  client.implement(a.interface);

  EXPECT_EQ(client.call(transport, a.greet, std::nullopt).value(), "ok");

  // A success of the wrong type is thrown as MarshalError, not returned as an error result.
  reply = Rpc::success(I(1));
  try {
    client.call(transport, a.greet, std::nullopt);
    FAIL();
  } catch (const Idl::MarshalError& e) {
    EXPECT_EQ(e.message(), "Expected string, got 'I(1)'");
  }

  // A failure that decodes as the declared error comes back as the result's error.
  reply = Rpc::failure(E({S("InternalError"), S("m")}));
  auto declared = client.call(transport, a.greet, std::nullopt);
  ASSERT_FALSE(declared.ok());
  EXPECT_EQ(declared.error(), test_api::internal_error("m"));

  // A failure that does not decode as the declared error throws MarshalError.
  reply = Rpc::failure(S("bogus"));
  EXPECT_THROW(client.call(transport, a.greet, std::nullopt), Idl::MarshalError);

  // From here on, declared errors are thrown as Idl::Error::Exn<error> instead of returned.
  client.make_strict();
  reply = Rpc::failure(E({S("InternalError"), S("m")}));
  try {
    client.call(transport, a.greet, std::nullopt);
    FAIL();
  } catch (const Idl::Error::Exn<error>& e) {
    EXPECT_EQ(e.value(), test_api::internal_error("m"));
    EXPECT_EQ(Rpc::error_text(std::current_exception()), "IDL Error: [S(InternalError);S(m)]");
    // The error's matcher recognises this exception and recovers the value.
    EXPECT_EQ(a.err.matcher(std::current_exception()), test_api::internal_error("m"));
  }
  EXPECT_EQ(a.err.matcher(std::make_exception_ptr(std::runtime_error("x"))), std::nullopt);
  // The matcher rejects other kinds, including DefaultError's InternalErrorExn, despite the same
  // tag name.
  EXPECT_EQ(a.err.matcher(std::make_exception_ptr(Idl::DefaultError::InternalErrorExn("x"))), std::nullopt);

  // Transport failures pass through unchanged.
  auto broken = [](const Rpc::call&) -> Rpc::response { throw std::runtime_error("connection refused"); };
  EXPECT_THROW(client.call(broken, a.greet, std::nullopt), std::runtime_error);
}

// The exception-raising flavour: implementations give plain values and throw declared errors.
TEST(IdlRaising, ServerAnswersDeclaredErrorsAndPassesOthersOn) {
  const auto& a = api();
  int runs = 0;
  Idl::Raising::GenServer g;
  g.implement(a.interface);
  g.bind(a.greet, [&](std::optional<std::string> name) {
    ++runs;
    // raiser gives an exception_ptr, and rethrowing it is how a raising implementation signals a
    // declared error.
    if (!name) std::rethrow_exception(a.err.raiser(test_api::internal_error("who?")));
    if (*name == "crash") throw std::runtime_error("boom");
    return "hello " + *name;
  });
  Idl::Dispatch d = Idl::server(g.table());

  EXPECT_EQ(d(Rpc::call{"greet", {D({{"name", S("ann")}})}}), Rpc::success(S("hello ann")));
  // The declared error becomes a failure response carrying its tag and message.
  EXPECT_EQ(d(Rpc::call{"greet", {D({})}}), Rpc::failure(E({S("InternalError"), S("who?")})));
  // Exceptions that are not declared errors propagate out of dispatch.
  EXPECT_THROW(d(Rpc::call{"greet", {D({{"name", S("crash")}})}}), std::runtime_error);
  EXPECT_EQ(runs, 3);
  // A call whose arguments do not read never reaches the implementation; the matcher does not
  // recognise MarshalError, so it reaches the caller.
  EXPECT_THROW(d(Rpc::call{"greet", {D({{"name", I(1)}})}}), Idl::MarshalError);
  EXPECT_EQ(runs, 3);
  EXPECT_THROW(d(Rpc::call{"nosuch", {}}), Idl::UnknownMethod);

  // The client over the same dispatch: plain values, declared errors thrown as their own kind.
  Idl::Raising::GenClient client(d);
  client.implement(a.interface);
  EXPECT_EQ(client.call(a.greet, std::optional<std::string>("bob")), "hello bob");
  try {
    client.call(a.greet, std::nullopt);
    FAIL();
  } catch (const Idl::Error::Exn<error>& e) {
    EXPECT_EQ(e.value(), test_api::internal_error("who?"));
  }
}

TEST(IdlDescriptions, IntrospectionAndDefaults) {
  const auto& a = api();
  // Without an interface, or with one that has no namespace, the wire name is the bare method
  // name.
  EXPECT_EQ(Idl::get_wire_name(std::nullopt, "join"), "join");
  EXPECT_EQ(Idl::get_wire_name(a.interface, "join"), "join");
  Idl::Interface ns = a.interface;
  ns.namespace_ = "cluster";
  EXPECT_EQ(Idl::get_wire_name(ns, "join"), "cluster.join");

  // info() exposes description lines, parameters in declaration order with their typedefs, the
  // result parameter and the error name.
  auto info = a.join.info();
  EXPECT_EQ(info.name, "join");
  EXPECT_EQ(info.description, (Idl::lines{"Joins the arguments", "into one text"}));
  ASSERT_EQ(info.params.size(), 4u);
  EXPECT_EQ(info.params[0].name, "dbg");
  EXPECT_EQ(info.params[0].description, Idl::lines{"An uninterpreted string to associate with the operation."});
  EXPECT_EQ(info.params[0].typedef_.name, "debug_info");
  EXPECT_EQ(info.params[1].description, Idl::lines{"A secret"});  // copied from the def
  EXPECT_TRUE(info.params[2].is_optional());
  EXPECT_EQ(info.params[3].typedef_.ty->kind, Rpc::Types::Kind::List);
  EXPECT_EQ(info.result_param.name, "text");
  EXPECT_EQ(info.error.name, "t");
  EXPECT_TRUE(info.has_named_params());
  // total has no named parameters, and its only parameter has no name of its own, only its
  // typedef's name.
  EXPECT_FALSE(a.total.info().has_named_params());
  EXPECT_FALSE(a.total.info().params[0].name);
  EXPECT_EQ(a.total.info().params[0].typedef_.name, "counts");
}

TEST(IdlDefaultError, ExactTagAndItsOwnErrorKind) {
  const auto& d = Idl::DefaultError::def();
  EXPECT_EQ(d.name, "default_error");
  EXPECT_EQ(d.description, Idl::lines{"Errors declared as part of the interface"});
  EXPECT_EQ(d.desc->variant_->name, "t");
  EXPECT_EQ(d.desc->variant_->tags[0].description, Idl::lines{"Internal Error"});
  // A record with message "m" marshals as [InternalError, m].
  EXPECT_EQ(d.marshal({"m"}), E({S("InternalError"), S("m")}));
  EXPECT_EQ(d.unmarshal(E({S("InternalError"), S("m")})).value(), Idl::DefaultError::t{"m"});
  // Tags match case sensitively, and an unknown tag gives an error result rather than an
  // exception.
  EXPECT_EQ(d.unmarshal(E({S("internalerror"), S("m")})).error(), "Unknown tag 'internalerror'");

  const auto& err = Idl::DefaultError::error();
  // raiser yields an exception_ptr whose text names the exception with its message, and matcher
  // turns it back into the value.
  auto raised = err.raiser({"boom"});
  EXPECT_EQ(Rpc::error_text(raised), "Idl.DefaultError.InternalErrorExn(\"boom\")");
  EXPECT_EQ(err.matcher(raised), Idl::DefaultError::t{"boom"});
  EXPECT_EQ(err.matcher(std::make_exception_ptr(std::runtime_error("x"))), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// Error texts

TEST(ErrorText, Rules) {
  struct Custom : Rpc::Error {
    // Carries a string, an int64, a double and an Opaque argument.
    Custom() : Rpc::Error("Tavo_cluster.Db.Not_found_in_db", {std::string("to\"k\\en\n\x01"), int64_t{-3}, 1.5, Rpc::Opaque{}}) {}
  };
  // Arguments are comma separated. In the string, the quote, backslash and newline are escaped and
  // byte 0x01 becomes a backslash with three digits. The Opaque prints as _.
  EXPECT_EQ(Rpc::error_text(std::make_exception_ptr(Custom())),
            "Tavo_cluster.Db.Not_found_in_db(\"to\\\"k\\\\en\\n\\001\", -3, 1.5, _)");
  EXPECT_EQ(Rpc::error_text(std::make_exception_ptr(Rpc::Failure("bad"))), "Failure(\"bad\")");
  EXPECT_EQ(Rpc::error_text(std::make_exception_ptr(std::invalid_argument("arg"))), "Invalid_argument(\"arg\")");
  // A thrown non-exception value prints as Unknown_exception, and a null exception_ptr prints as
  // No_exception.
  EXPECT_EQ(Rpc::error_text(std::make_exception_ptr(42)), "Unknown_exception");
  EXPECT_EQ(Rpc::error_text(std::exception_ptr{}), "No_exception");
}

// A std::exception type the built-in rules do not know, used to reach the registered printer.
struct Foreign : std::exception {
  const char* what() const noexcept override { return "foreign"; }
};

TEST(ErrorText, RegisteredPrinterComesFirst) {
  // The printer answers only for Foreign and returns nullopt otherwise, so the runtime_error below
  // still gets the default text.
  Rpc::register_error_printer([](const std::exception& e) -> std::optional<std::string> {
    if (dynamic_cast<const Foreign*>(&e)) return "Foreign.Kind";
    return std::nullopt;
  });
  EXPECT_EQ(Rpc::error_text(std::make_exception_ptr(Foreign())), "Foreign.Kind");
  EXPECT_EQ(Rpc::error_text(std::make_exception_ptr(std::runtime_error("x"))), "Failure(\"x\")");
}

// ---------------------------------------------------------------------------------------------
// Loopback: client stub, JSON-RPC text, server dispatch, text back, decoded result.

TEST(IdlLoopback, BlockingClientThroughJsonRpcText) {
  Server s;
  std::vector<std::string> wire;
  // The call is written as a JSON-RPC request and parsed back, then dispatched. The response is
  // written with the request's id and parsed again, and both texts are kept in wire.
  Idl::Transport transport = [&](const Rpc::call& c) {
    std::string request = Jsonrpc::string_of_call(c);
    wire.push_back(request);
    auto parsed = Jsonrpc::version_id_and_call_of_string(request);
    std::string reply = Jsonrpc::string_of_response(s.dispatch(parsed.call), parsed.id);
    wire.push_back(reply);
    return Jsonrpc::response_of_string(reply);
  };
  Idl::GenClient client;
  client.implement(api().interface);

  // The embedded quote in the token survives the whole round trip.
  EXPECT_EQ(client.call(transport, api().join, "d", "t\"q", "n", {1, 2, 3}).value(), "d/t\"q/n/3");
  ASSERT_EQ(wire.size(), 2u);
  // params hold one object, keys in the client's order, with the quote escaped as \".
  EXPECT_NE(wire[0].find(R"("params":[{"numbers":[1,2,3],"name":"n","token":"t\"q","dbg":"d"}])"), std::string::npos)
      << wire[0];

  auto failed = client.call(transport, api().fail, "x");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), test_api::internal_error("failed: x"));
  EXPECT_TRUE(client.call(transport, api().nothing, "x").ok());
  EXPECT_EQ(client.call(transport, api().total, {{"a", 2}, {"b", 5}}).value(), 7);
  EXPECT_EQ(client.call(transport, api().add_unit, 9, unit{}).value(), 10);
  EXPECT_EQ(client.call(transport, api().mixed, "m", -1).value(), "m-1");
  // Six calls, each reaching exactly one implementation.
  EXPECT_EQ(s.runs, 6);
}

}  // namespace
