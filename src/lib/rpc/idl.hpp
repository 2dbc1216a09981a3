// Interface declarations, and the blocking server and client made from them.
//
// An interface is declared once, as data: an Interface description and one Method per method
// (wire name, documentation lines, parameters, result, error). The same declaration gives
//  - a server: Idl::GenServer (blocking) or Rpc_async::GenServer (rpc/rpc_async.hpp, coroutines
//    on an io_context) with an implementation bound to every method, turned into a dispatch
//    function by server();
//  - client stubs: Idl::GenClient::call (blocking transport) or Rpc_async::GenClient::call;
//  - introspection: Method::info() lists the method's wire name, documentation and parameters
//    untyped (names, descriptions, type descriptions), for the command line and documentation.
//
// Declaring (parameters are Param::t<T> over a Def<T> of rpc/types.hpp):
//
//   const auto dbg  = Idl::Param::mk("dbg", debug_info_def, Rpc::Types::lines{"An uninterpreted string..."});
//   const auto unit = Idl::Param::mk("unit", named_unit_def);
//   const auto join = Idl::declare("join", {"Adds a node..."}, Idl::returning(unit, err), dbg, token, new_member);
//   // join is an Idl::Method<unit, error, std::string, std::string, address>
//
// The shared, pure pieces (used by both flavours): get_arg, extract_args, response_of_result,
// make_call, decode_response.
#pragma once

#include <algorithm>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "rpc/errors.hpp"
#include "rpc/rpc.hpp"
#include "rpc/types.hpp"

namespace Idl {

using Rpc::Types::Def;
using Rpc::Types::lines;

// ---------------------------------------------------------------------------------------------
// Errors raised by the interface layer

// An argument cannot be taken off a call or unmarshalled (server), or a result or error cannot
// be unmarshalled (client).
class MarshalError : public Rpc::Error {
 public:
  explicit MarshalError(std::string message);
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// A dispatch got a call whose name has no bound handler.
class UnknownMethod : public Rpc::Error {
 public:
  explicit UnknownMethod(std::string method);
  const std::string& method() const { return method_; }

 private:
  std::string method_;
};

// A server was built while declared methods still lack an implementation.
class UnboundImplementation : public Rpc::Error {
 public:
  explicit UnboundImplementation(std::vector<std::string> methods);
  const std::vector<std::string>& methods() const { return methods_; }

 private:
  std::vector<std::string> methods_;
};

// An implementation was bound before the server recorded the interface description.
class NoDescription : public Rpc::Error {
 public:
  NoDescription();
};

// ---------------------------------------------------------------------------------------------
// Descriptions

struct Interface {
  std::string name;
  std::optional<std::string> namespace_;
  lines description;
  Rpc::Version::t version{1, 0, 0};
};

// The name a method travels under: "namespace.method", or the bare name without a namespace
// (or without an interface description).
std::string get_wire_name(const std::optional<Interface>& iface, const std::string& method);

// A parameter, untyped.
struct param_info {
  std::optional<std::string> name;  // absent: positional
  lines description;
  Rpc::Types::def typedef_;
  std::optional<Rpc::Version::t> version;

  bool is_optional() const { return Rpc::Types::is_option(typedef_.ty); }
};

namespace Param {

template <class T>
struct t {
  std::optional<std::string> name;
  lines description;
  Def<T> typedef_;
  std::optional<Rpc::Version::t> version;

  param_info info() const { return param_info{name, description, typedef_.untyped(), version}; }
};

// A parameter over a Def; without a description it takes the Def's lines.
template <class T>
t<T> mk(std::optional<std::string> name, const Def<T>& def, std::optional<lines> description = std::nullopt,
        std::optional<Rpc::Version::t> version = std::nullopt) {
  return t<T>{std::move(name), description ? std::move(*description) : def.description, def, version};
}

}  // namespace Param

// An error description: the error type's Def, a raiser that makes an error object of the
// error's own kind, and a matcher that recognises raised error objects.
template <class E>
struct Error_desc {
  Def<E> def;
  std::function<std::exception_ptr(const E&)> raiser;
  std::function<std::optional<E>(const std::exception_ptr&)> matcher;
};

namespace Error {

// The error kind of one application of Make: carries one value of E; its text is
// "IDL Error: <debug text of the marshalled value>".
template <class E>
class Exn : public Rpc::Error {
 public:
  Exn(const Def<E>& def, E value)
      : Rpc::Error("Idl.Error.Make(" + def.name + ").Exn", {Rpc::Opaque{}},
                   "IDL Error: " + Rpc::to_string(def.marshal(value))),
        value_(std::move(value)) {}
  const E& value() const { return value_; }

 private:
  E value_;
};

// internal_error_of maps any other raised error object to an error value, or to nothing.
template <class E>
Error_desc<E> Make(const Def<E>& def,
                   std::function<std::optional<E>(const std::exception_ptr&)> internal_error_of =
                       [](const std::exception_ptr&) { return std::optional<E>{}; }) {
  Error_desc<E> d;
  d.def = def;
  d.raiser = [def](const E& value) { return std::make_exception_ptr(Exn<E>(def, value)); };
  d.matcher = [internal_error_of](const std::exception_ptr& e) -> std::optional<E> {
    try {
      std::rethrow_exception(e);
    } catch (const Exn<E>& x) {
      return x.value();
    } catch (...) {
    }
    return internal_error_of(e);
  };
  return d;
}

}  // namespace Error

// A ready-made error for interfaces without an error type of their own: the single case
// InternalError carrying a message. Its tag is matched exactly (no case folding).
namespace DefaultError {

struct t {
  std::string internal_error;  // the message of the case InternalError
  bool operator==(const t&) const = default;
};

class InternalErrorExn : public Rpc::Error {
 public:
  explicit InternalErrorExn(std::string message);
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

const Def<t>& def();             // "default_error"
const Error_desc<t>& error();    // raiser: InternalErrorExn; matcher: InternalErrorExn only

}  // namespace DefaultError

// ---------------------------------------------------------------------------------------------
// Results of implementations and clients: the method's result, or its declared error.

template <class E>
struct Declared_error {
  E error;
};

template <class E>
Declared_error<std::decay_t<E>> return_err(E&& e) {
  return Declared_error<std::decay_t<E>>{std::forward<E>(e)};
}

template <class R, class E>
class result {
 public:
  // A success holding R{} (asio's co_spawn needs a default-constructible result).
  result()
    requires std::is_default_constructible_v<R>
  = default;
  template <class U>
    requires(std::is_constructible_v<R, U &&> && !std::is_same_v<std::remove_cvref_t<U>, result>)
  result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
  result(Declared_error<E> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool ok() const { return v_.index() == 0; }
  const R& value() const& { return std::get<0>(v_); }
  R&& value() && { return std::get<0>(std::move(v_)); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }
  bool operator==(const result&) const = default;

 private:
  std::variant<R, E> v_;
};

// ---------------------------------------------------------------------------------------------
// Methods

template <class R, class E>
struct Returning {
  Param::t<R> result_param;
  Error_desc<E> error;
};

template <class R, class E>
Returning<R, E> returning(const Param::t<R>& result_param, const Error_desc<E>& error) {
  return Returning<R, E>{result_param, error};
}

// A method, untyped.
struct method_info {
  std::string name;  // the bare name; the wire name is get_wire_name(interface, name)
  lines description;
  std::vector<param_info> params;  // signature order
  param_info result_param;
  Rpc::Types::def error;

  bool has_named_params() const;
};

template <class R, class E, class... A>
struct Method {
  using result_type = R;
  using error_type = E;

  std::string name;
  lines description;
  std::tuple<Param::t<A>...> params;
  Param::t<R> result_param;
  Error_desc<E> error;

  bool has_named_params() const {
    return std::apply([](const auto&... p) { return (false || ... || p.name.has_value()); }, params);
  }
  method_info info() const {
    return method_info{name, description, std::apply([](const auto&... p) { return std::vector<param_info>{p.info()...}; }, params),
                       result_param.info(), error.def.untyped()};
  }
};

// What implementations and clients of method M give: its result or its declared error (M may be
// cv-qualified or a reference, so decltype(api.create) does).
template <class M>
using result_of = result<typename std::remove_cvref_t<M>::result_type, typename std::remove_cvref_t<M>::error_type>;

template <class R, class E, class... A>
Method<R, E, A...> declare(std::string name, lines description, const Returning<R, E>& ret, const Param::t<A>&... params) {
  return Method<R, E, A...>{std::move(name), std::move(description), std::make_tuple(params...), ret.result_param, ret.error};
}

// ---------------------------------------------------------------------------------------------
// Argument extraction and replies (shared by every flavour)

struct arg_and_rest {
  Rpc::Value arg;
  Rpc::call rest;
};

// Takes one parameter's raw value off a call. With named parameters the first value must be the
// Dict of named arguments (keys compared exactly); an optional named argument comes back as an
// Enum of zero or one item. Gives the value and the call left, or an error message.
Rpc::Result<arg_and_rest> get_arg(const Rpc::call& call, bool has_named, const std::optional<std::string>& name,
                                  bool is_option);

namespace detail {

// Reads a call's arguments in place, one parameter after another, as repeated get_arg would:
// a named parameter takes the first pair of that name not taken yet, a positional one the next
// positional value. The call must outlive the cursor and the values it gives.
class Arg_cursor {
 public:
  Arg_cursor(const Rpc::call& call, bool has_named) : call_(call), has_named_(has_named), next_(has_named ? 1 : 0) {}

  // The value of the next parameter (an optional one as an Enum of zero or one item), or the
  // error message get_arg gives.
  Rpc::Result<const Rpc::Value*> next(const std::optional<std::string>& name, bool is_option);

 private:
  const Rpc::call& call_;
  bool has_named_;
  size_t next_;                 // the next positional value
  std::vector<bool> taken_;     // pairs of the named-argument Dict already taken
  std::deque<Rpc::Value> made_;  // option wrappers, kept until the cursor goes
};

template <class... A, size_t... I>
std::tuple<A...> extract_args(const std::tuple<Param::t<A>...>& params, bool has_named, const Rpc::call& call,
                              std::index_sequence<I...>) {
  std::tuple<std::optional<A>...> slots;
  Arg_cursor cursor(call, has_named);
  auto one = [&](auto idx) {
    constexpr size_t i = decltype(idx)::value;
    const auto& p = std::get<i>(params);
    auto got = cursor.next(p.name, Rpc::Types::is_option(p.typedef_.desc));
    if (!got.ok()) throw MarshalError(got.error());
    auto v = p.typedef_.unmarshal(*got.value());
    if (!v.ok()) throw MarshalError(v.error());
    std::get<i>(slots).emplace(std::move(v).value());
  };
  (one(std::integral_constant<size_t, I>{}), ...);
  return std::tuple<A...>(std::move(*std::get<I>(slots))...);
}
}  // namespace detail

// Every argument of the method, in signature order; the first failure throws MarshalError.
// Values that no parameter asks for are ignored.
template <class R, class E, class... A>
std::tuple<A...> extract_args(const Method<R, E, A...>& m, const Rpc::call& call) {
  return detail::extract_args(m.params, m.has_named_params(), call, std::index_sequence_for<A...>{});
}

// success(result marshalled) or failure(declared error marshalled).
template <class R, class E>
Rpc::response response_of_result(const Param::t<R>& result_param, const Error_desc<E>& error, const result<R, E>& r) {
  if (r.ok()) return Rpc::success(result_param.typedef_.marshal(r.value()));
  return Rpc::failure(error.def.marshal(r.error()));
}

// The call of a method: named arguments in one Dict (last declared first; absent optional
// arguments left out, present ones unwrapped) as the first value, then the positional values.
template <class R, class E, class... A>
Rpc::call make_call(const std::optional<Interface>& iface, const Method<R, E, A...>& m, const std::type_identity_t<A>&... args) {
  Rpc::Pairs named;
  Rpc::List positional;
  bool has_named = false;
  auto one = [&](const auto& p, const auto& x) {
    Rpc::Value v = p.typedef_.marshal(x);
    if (!p.name) {
      positional.push_back(std::move(v));
      return;
    }
    has_named = true;
    if (Rpc::Types::is_option(p.typedef_.desc)) {
      if (v.is(Rpc::Value::Kind::Enum) && v.as_enum().size() == 1) named.emplace_back(*p.name, v.as_enum()[0]);
      return;
    }
    named.emplace_back(*p.name, std::move(v));
  };
  std::apply([&](const auto&... p) { (one(p, args), ...); }, m.params);
  Rpc::List params;
  if (has_named) {
    std::reverse(named.begin(), named.end());
    params.push_back(Rpc::Value::Dict(std::move(named)));
  }
  for (auto& v : positional) params.push_back(std::move(v));
  return Rpc::call{get_wire_name(iface, m.name), std::move(params)};
}

// The method's result or declared error from a reply. An undecodable reply throws MarshalError;
// when strict, a declared error is thrown as the error object its raiser makes.
template <class R, class E>
result<R, E> decode_response(const Param::t<R>& result_param, const Error_desc<E>& error, bool strict,
                             const Rpc::response& resp) {
  if (resp.success) {
    auto v = result_param.typedef_.unmarshal(resp.contents);
    if (!v.ok()) throw MarshalError(v.error());
    return result<R, E>(std::move(v).value());
  }
  auto e = error.def.unmarshal(resp.contents);
  if (!e.ok()) throw MarshalError(e.error());
  if (strict) std::rethrow_exception(error.raiser(e.value()));
  return result<R, E>(return_err(std::move(e).value()));
}

// ---------------------------------------------------------------------------------------------
// Method tables (one per server; filled at start-up, read-only afterwards)

template <class Handler>
struct Method_table {
  std::unordered_map<std::string, Handler> handlers;  // by wire name
  std::vector<std::string> unbound;                   // declared bare names still without handler
};

// Every entry of every table, table by table.
template <class Handler>
Method_table<Handler> combine(const std::vector<Method_table<Handler>>& tables) {
  Method_table<Handler> out;
  out.handlers.reserve(16);
  for (const auto& t : tables) {
    for (const auto& [k, h] : t.handlers) out.handlers.insert_or_assign(k, h);
    out.unbound.insert(out.unbound.end(), t.unbound.begin(), t.unbound.end());
  }
  return out;
}

// The state both server flavours share: the description and the method table.
template <class Handler>
class Server_base {
 public:
  // Records the description; gives the method table.
  Method_table<Handler>& implement(const Interface& iface) {
    iface_ = iface;
    return table_;
  }
  // Marks a method as declared: server() refuses to start until it is bound.
  void declare(const std::string& name) { table_.unbound.push_back(name); }
  template <class R, class E, class... A>
  void declare(const Method<R, E, A...>& m) {
    declare(m.name);
  }
  const Method_table<Handler>& table() const { return table_; }
  const std::optional<Interface>& interface() const { return iface_; }

 protected:
  void add(const std::string& name, Handler h) {
    if (!iface_) throw NoDescription();
    auto it = std::find(table_.unbound.rbegin(), table_.unbound.rend(), name);
    if (it != table_.unbound.rend()) table_.unbound.erase(std::next(it).base());
    table_.handlers.insert_or_assign(get_wire_name(iface_, name), std::move(h));
  }

 private:
  std::optional<Interface> iface_;
  Method_table<Handler> table_;
};

// The bound handlers of a complete table, or UnboundImplementation naming the unbound methods.
template <class Handler>
std::shared_ptr<const std::unordered_map<std::string, Handler>> bound_handlers(const Method_table<Handler>& t) {
  if (!t.unbound.empty()) throw UnboundImplementation(t.unbound);
  return std::make_shared<const std::unordered_map<std::string, Handler>>(t.handlers);
}

// ---------------------------------------------------------------------------------------------
// The blocking flavour

using Handler = std::function<Rpc::response(const Rpc::call&)>;
using Dispatch = std::function<Rpc::response(const Rpc::call&)>;

// Implementations take the arguments as values and give result<R, E>; any error they throw,
// and MarshalError for a call whose arguments do not read, reaches the dispatch's caller.
class GenServer : public Server_base<Handler> {
 public:
  template <class R, class E, class... A, class F>
  void bind(const Method<R, E, A...>& m, F impl) {
    std::function<result<R, E>(A...)> fn(std::move(impl));
    add(m.name, [m, fn](const Rpc::call& c) -> Rpc::response {
      result<R, E> r = std::apply(fn, extract_args(m, c));
      return response_of_result(m.result_param, m.error, r);
    });
  }
};

// The dispatch function: UnknownMethod for a name without handler. Throws UnboundImplementation
// when a declared method has no implementation.
Dispatch server(const Method_table<Handler>& table);

using Transport = std::function<Rpc::response(const Rpc::call&)>;

class GenClient {
 public:
  void implement(const Interface& iface) { iface_ = iface; }
  // Declared errors are thrown (as their raiser's error object) instead of returned.
  void make_strict() { strict_ = true; }

  // Marshals the arguments, calls the transport, decodes the reply. Transport failures pass
  // through; an undecodable reply throws MarshalError.
  template <class R, class E, class... A>
  result<R, E> call(const Transport& rpc, const Method<R, E, A...>& m, const std::type_identity_t<A>&... args) const {
    Rpc::response resp = rpc(make_call(iface_, m, args...));
    return decode_response(m.result_param, m.error, strict_, resp);
  }

 private:
  std::optional<Interface> iface_;
  bool strict_ = false;
};

// ---------------------------------------------------------------------------------------------
// The exception-raising flavour: implementations give their result value directly and signal a
// declared error by throwing it; calls give the result value and throw declared errors.

namespace Raising {

// A thrown error that the method's error matcher recognises is answered as a failure response
// carrying it; any other error (MarshalError included) reaches the dispatch's caller unchanged.
// The table serves through Idl::server and merges through Idl::combine, as the blocking flavour's.
class GenServer : public Server_base<Handler> {
 public:
  template <class R, class E, class... A, class F>
  void bind(const Method<R, E, A...>& m, F impl) {
    std::function<R(A...)> fn(std::move(impl));
    add(m.name, [m, fn](const Rpc::call& c) -> Rpc::response {
      try {
        R r = std::apply(fn, extract_args(m, c));
        return Rpc::success(m.result_param.typedef_.marshal(r));
      } catch (...) {
        std::optional<E> e = m.error.matcher(std::current_exception());
        if (!e) throw;
        return Rpc::failure(m.error.def.marshal(*e));
      }
    });
  }
};

// Stubs over one transport fixed at construction: the result value, or the declared error thrown
// as the object its raiser makes; MarshalError when a reply does not read.
class GenClient {
 public:
  explicit GenClient(Transport rpc) : rpc_(std::move(rpc)) {}
  void implement(const Interface& iface) { iface_ = iface; }

  template <class R, class E, class... A>
  R call(const Method<R, E, A...>& m, const std::type_identity_t<A>&... args) const {
    Rpc::response resp = rpc_(make_call(iface_, m, args...));
    return decode_response(m.result_param, m.error, true, resp).value();
  }

 private:
  Transport rpc_;
  std::optional<Interface> iface_;
};

}  // namespace Raising

}  // namespace Idl
