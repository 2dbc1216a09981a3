// The coroutine flavour of servers and clients (daemons: one io_context, calls interleave only
// where an implementation waits). Header-only; a target that includes it links `async`.
//
//   Rpc_async::GenServer gen;
//   gen.implement(api.interface);
//   gen.declare(api.join);                                   // every declared method...
//   gen.bind(api.join, [&](std::string dbg, ...) -> asio::awaitable<Idl::result<unit, error>> {...});
//   Rpc_async::Dispatch dispatch = Rpc_async::server(gen.table());
//   Rpc::response r = co_await dispatch(call);   // UnknownMethod is thrown before any await
//
//   Rpc_async::GenClient client;  client.implement(api.interface);
//   auto r = co_await client.call(transport, api.join, dbg, token, ...);   // Idl::result<R, E>
#pragma once

#include <boost/asio/awaitable.hpp>

#include "rpc/idl.hpp"

namespace Rpc_async {

namespace asio = boost::asio;

using Handler = std::function<asio::awaitable<Rpc::response>(Rpc::call)>;
using Dispatch = std::function<asio::awaitable<Rpc::response>(Rpc::call)>;
using Transport = std::function<asio::awaitable<Rpc::response>(Rpc::call)>;

namespace detail {

template <class R, class E, class... A>
struct Bound {
  Idl::Method<R, E, A...> method;
  std::function<asio::awaitable<Idl::result<R, E>>(A...)> impl;
};

// Parameters by value: the frame owns the call and the bound implementation for its whole life.
template <class R, class E, class... A>
asio::awaitable<Rpc::response> run(std::shared_ptr<const Bound<R, E, A...>> b, Rpc::call c) {
  std::tuple<A...> args = Idl::extract_args(b->method, c);
  // The awaitable is named before it is awaited (one co_await per statement on a named value).
  asio::awaitable<Idl::result<R, E>> pending = std::apply(b->impl, std::move(args));
  Idl::result<R, E> r = co_await std::move(pending);
  co_return Idl::response_of_result(b->method.result_param, b->method.error, r);
}

template <class R, class E>
asio::awaitable<Idl::result<R, E>> finish(Transport rpc, Rpc::call c, Idl::Param::t<R> result_param,
                                          Idl::Error_desc<E> error) {
  asio::awaitable<Rpc::response> pending = rpc(std::move(c));
  Rpc::response resp = co_await std::move(pending);
  co_return Idl::decode_response(result_param, error, false, resp);
}

}  // namespace detail

// Implementations take the arguments as values and give asio::awaitable<Idl::result<R, E>>;
// MarshalError and whatever an implementation throws fail the dispatch's awaitable.
class GenServer : public Idl::Server_base<Handler> {
 public:
  template <class R, class E, class... A, class F>
  void bind(const Idl::Method<R, E, A...>& m, F impl) {
    auto b = std::make_shared<const detail::Bound<R, E, A...>>(detail::Bound<R, E, A...>{m, std::move(impl)});
    add(m.name, [b](Rpc::call c) { return detail::run<R, E, A...>(b, std::move(c)); });
  }
};

// The dispatch function; throws UnboundImplementation when a declared method has no
// implementation. A call whose name has no handler throws UnknownMethod at once, before the
// caller awaits anything.
inline Dispatch server(const Idl::Method_table<Handler>& table) {
  auto handlers = Idl::bound_handlers(table);
  return [handlers](Rpc::call c) -> asio::awaitable<Rpc::response> {
    auto it = handlers->find(c.name);
    if (it == handlers->end()) throw Idl::UnknownMethod(c.name);
    return it->second(std::move(c));
  };
}

// Declared errors come back as the error side of the result; MarshalError and transport
// failures fail the awaitable.
class GenClient {
 public:
  void implement(const Idl::Interface& iface) { iface_ = iface; }

  template <class R, class E, class... A>
  asio::awaitable<Idl::result<R, E>> call(Transport rpc, const Idl::Method<R, E, A...>& m,
                                          const std::type_identity_t<A>&... args) const {
    return detail::finish<R, E>(std::move(rpc), Idl::make_call(iface_, m, args...), m.result_param, m.error);
  }

 private:
  std::optional<Idl::Interface> iface_;
};

}  // namespace Rpc_async
