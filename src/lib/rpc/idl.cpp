/*
 * Builds the IDL's error kinds and wire names, and extracts arguments when unmarshalling calls.
 * get_arg removes one argument and returns the shorter call. Arg_cursor walks the same call in
 * place, marking named members as used. server binds a method table once and then dispatches by
 * wire name. DefaultError supplies the stock error type and its mapping to and from
 * InternalErrorExn.
 */
#include "rpc/idl.hpp"

namespace Idl {

MarshalError::MarshalError(std::string message)
    : Rpc::Error("Idl.MarshalError", {message}), message_(std::move(message)) {}

UnknownMethod::UnknownMethod(std::string method)
    : Rpc::Error("Idl.UnknownMethod", {Rpc::quote(method)}), method_(std::move(method)) {}

UnboundImplementation::UnboundImplementation(std::vector<std::string> methods)
    : Rpc::Error("Idl.UnboundImplementation", {Rpc::Opaque{}}), methods_(std::move(methods)) {}

NoDescription::NoDescription() : Rpc::Error("Idl.NoDescription", {}) {}

std::string get_wire_name(const std::optional<Interface>& iface, const std::string& method) {
  // With namespace "Store" and method "get" the wire name is "Store.get"; with no interface or no
  // namespace it is the bare method name.
  if (iface && iface->namespace_) return *iface->namespace_ + "." + method;
  return method;
}

bool method_info::has_named_params() const {
  return std::any_of(params.begin(), params.end(), [](const param_info& p) { return p.name.has_value(); });
}

Rpc::Result<arg_and_rest> get_arg(const Rpc::call& call, bool has_named, const std::optional<std::string>& name,
                                  bool is_option) {
  const Rpc::List& ps = call.params;
  const char* const need_dict = "Marshalling error: Expecting dict as first argument when named parameters exist";
  // In named mode the call must start with a dict; any unnamed parameters follow it.
  if (has_named) {
    if (ps.empty() || !ps[0].is(Rpc::Value::Kind::Dict)) return Rpc::error_msg(need_dict);
    if (name) {
      Rpc::Pairs same, others;
      // Members are split by name, and the first match becomes the argument. Later duplicates stay
      // in the rest, placed ahead of the other members. For example, [{"a":1,"b":2}] asked for "b"
      // yields 2 and rest [{"a":1}].
      for (const auto& p : ps[0].as_dict()) (p.first == *name ? same : others).push_back(p);
      if (same.empty()) {
        // An absent optional yields Enum({}) and returns the call unchanged. A present optional is
        // wrapped as a one-element Enum.
        if (is_option) return arg_and_rest{Rpc::Value::Enum({}), call};
        return Rpc::error_msg("Expecting named argument '" + *name + "'");
      }
      Rpc::Value arg = std::move(same.front().second);
      Rpc::Pairs left(std::make_move_iterator(same.begin() + 1), std::make_move_iterator(same.end()));
      left.insert(left.end(), std::make_move_iterator(others.begin()), std::make_move_iterator(others.end()));
      Rpc::List rest{Rpc::Value::Dict(std::move(left))};
      rest.insert(rest.end(), ps.begin() + 1, ps.end());
      if (is_option) arg = Rpc::Value::Enum({std::move(arg)});
      return arg_and_rest{std::move(arg), Rpc::call{call.name, std::move(rest)}};
    }
    // An unnamed parameter in named mode is taken from index 1, which keeps the dict at the front
    // for later named lookups.
    if (ps.size() < 2) return Rpc::error_msg("Incorrect number of arguments");
    Rpc::List rest{ps[0]};
    rest.insert(rest.end(), ps.begin() + 2, ps.end());
    return arg_and_rest{ps[1], Rpc::call{call.name, std::move(rest)}};
  }
  if (ps.empty()) return Rpc::error_msg("Incorrect number of arguments");
  return arg_and_rest{ps[0], Rpc::call{call.name, Rpc::List(ps.begin() + 1, ps.end())}};
}

namespace detail {

Rpc::Result<const Rpc::Value*> Arg_cursor::next(const std::optional<std::string>& name, bool is_option) {
  const Rpc::List& ps = call_.params;
  if (has_named_) {
    if (ps.empty() || !ps[0].is(Rpc::Value::Kind::Dict))
      return Rpc::error_msg("Marshalling error: Expecting dict as first argument when named parameters exist");
    if (name) {
      const Rpc::Pairs& pairs = ps[0].as_dict();
      // taken_ grows to the dict's size on the first named lookup. Marking a member means a
      // repeated name yields the next member with that name, not the same one again.
      taken_.resize(pairs.size(), false);
      for (size_t k = 0; k < pairs.size(); ++k) {
        if (taken_[k] || pairs[k].first != *name) continue;
        taken_[k] = true;
        if (!is_option) return &pairs[k].second;
        // Option values are new Enum values, so they are stored in made_ and the pointer refers
        // there instead of into the call.
        made_.push_back(Rpc::Value::Enum({pairs[k].second}));
        return &made_.back();
      }
      if (!is_option) return Rpc::error_msg("Expecting named argument '" + *name + "'");
      made_.push_back(Rpc::Value::Enum({}));
      return &made_.back();
    }
  }
  // Unnamed parameters, and every parameter outside named mode, advance the shared positional
  // counter next_.
  if (next_ >= ps.size()) return Rpc::error_msg("Incorrect number of arguments");
  return &ps[next_++];
}

}  // namespace detail

Dispatch server(const Method_table<Handler>& table) {
  // Handlers are bound once here. The returned function keeps its own copy and only looks up the
  // name on each call.
  auto handlers = bound_handlers(table);
  return [handlers](const Rpc::call& c) -> Rpc::response {
    auto it = handlers->find(c.name);
    if (it == handlers->end()) throw UnknownMethod(c.name);
    return it->second(c);
  };
}

namespace DefaultError {

InternalErrorExn::InternalErrorExn(std::string message)
    : Rpc::Error("Idl.DefaultError.InternalErrorExn", {message}), message_(std::move(message)) {}

const Def<t>& def() {
  // The static is initialised once, on the first call, even when callers run concurrently.
  static const Def<t> d = [] {
    using namespace Rpc::Types;
    const Rpc::Version::t v1{1, 0, 0};
    auto v = variant_of<t>(
        "t", {}, Variant_options<t>{t{"Unknown error tag!"}, v1, tag_matching::exact},
        tag_of<t>(
            "InternalError", string_typ(), [](const t& x) { return std::optional<std::string>(x.internal_error); },
            [](std::string m) { return t{std::move(m)}; }, {"Internal Error"}, v1));
    return named("default_error", {"Errors declared as part of the interface"}, v.ty());
  }();
  return d;
}

const Error_desc<t>& error() {
  static const Error_desc<t> e{
      def(), [](const t& x) { return std::make_exception_ptr(InternalErrorExn(x.internal_error)); },
      [](const std::exception_ptr& p) -> std::optional<t> {
        // The pointer is rethrown to test its type. Only InternalErrorExn maps back and anything
        // else gives nullopt, so t{"x"} round-trips through InternalErrorExn("x").
        try {
          std::rethrow_exception(p);
        } catch (const InternalErrorExn& x) {
          return t{x.message()};
        } catch (...) {
        }
        return std::nullopt;
      }};
  return e;
}

}  // namespace DefaultError

}  // namespace Idl
