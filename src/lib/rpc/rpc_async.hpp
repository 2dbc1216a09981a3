// The coroutine flavour of servers and clients (daemons: one io_context, calls interleave only
// where an implementation waits). Header-only; a target that includes it links `async`.
//
//   Rpc_async::GenServer gen;
//   gen.implement(api.interface);
//   for (const auto& m : api.methods()) gen.declare(m.name);   // every declared method...
//   gen.bind(api.join, core, &Core::join, db);   // ...bound: a member function (db passed first)
//   gen.bind(api.ping, [&](std::string dbg) -> Rpc_async::Reply<decltype(api.ping)> {...});
//   Rpc_async::Dispatch dispatch = Rpc_async::server(gen.table());
//   Rpc::response r = co_await dispatch(call);
//
//   Rpc_async::GenClient client;  client.implement(api.interface);
//   auto r = co_await client.call(transport, api.join, dbg, token, ...);   // Idl::result<R, E>
//
// Reply<M> is what an implementation of the method M gives: asio::awaitable<Idl::result<R, E>>
// with M's result and error types, so a core declares its handlers from the declaration
// (`Rpc_async::Reply<decltype(LocalAPI::create)> create(std::string dbg, init_config c);`).
//
// The dispatch has one failure path: its awaitable. Calling the dispatch never throws; awaiting
// it gives the response or fails with
//  - Idl::UnknownMethod for a name without a handler,
//  - Idl::MarshalError for arguments that do not read (the implementation does not run),
//  - whatever the implementation throws or fails with that the method's error matcher does not
//    recognise (the cluster API's matcher recognises only its own raised error kind, so every
//    other exception reaches the caller, which maps it at its RPC boundary).
// An exception that the matcher recognises is answered as a failure response carrying the error
// value, as the blocking Raising flavour does; so is a declared error the implementation
// returns. A dispatch whose own coroutine was cancelled fails as cancelled, matcher or not.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "rpc/idl.hpp"

namespace Rpc_async {

namespace asio = boost::asio;

using Handler = std::function<asio::awaitable<Rpc::response>(Rpc::call)>;
using Dispatch = std::function<asio::awaitable<Rpc::response>(Rpc::call)>;
using Transport = std::function<asio::awaitable<Rpc::response>(Rpc::call)>;

// What an implementation of method M gives (M: an Idl::Method, cv-qualified or a reference).
template <class M>
using Reply = asio::awaitable<Idl::result_of<M>>;

namespace detail {

template <class R, class E, class... A>
struct Bound {
    Idl::Method<R, E, A...> method;
    std::function<asio::awaitable<Idl::result<R, E>>(A...)> impl;
};

inline bool is_aborted(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
        return se.code() == asio::error::operation_aborted;
    } catch (...) {
    }
    return false;
}

// Parameters by value: the frame owns the call and the bound implementation for its whole life.
template <class R, class E, class... A>
asio::awaitable<Rpc::response> run(std::shared_ptr<const Bound<R, E, A...>> b, Rpc::call c) {
    std::tuple<A...> args = Idl::extract_args(b->method, c);  // MarshalError ends the call here
    std::optional<Idl::result<R, E>> r;
    std::exception_ptr failure;
    try {
        // Named before it is awaited (one co_await per statement on a named value).
        asio::awaitable<Idl::result<R, E>> pending = std::apply(b->impl, std::move(args));
        Idl::result<R, E> got = co_await std::move(pending);
        r.emplace(std::move(got));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (is_aborted(failure)) {
            asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
            if (cs.cancelled() != asio::cancellation_type::none)
                std::rethrow_exception(failure);
        }
        std::optional<E> e = b->method.error.matcher(failure);
        if (!e)
            std::rethrow_exception(failure);
        co_return Rpc::failure(b->method.error.def.marshal(*e));
    }
    co_return Idl::response_of_result(b->method.result_param, b->method.error, *r);
}

inline asio::awaitable<Rpc::response>
dispatch(std::shared_ptr<const std::unordered_map<std::string, Handler>> handlers, Rpc::call c) {
    auto it = handlers->find(c.name);
    if (it == handlers->end())
        throw Idl::UnknownMethod(c.name);
    asio::awaitable<Rpc::response> pending = it->second(std::move(c));
    Rpc::response resp = co_await std::move(pending);
    co_return resp;
}

template <class R, class E>
asio::awaitable<Idl::result<R, E>> finish(Transport rpc, Rpc::call c, Idl::Param::t<R> result_param,
                                          Idl::Error_desc<E> error) {
    asio::awaitable<Rpc::response> pending = rpc(std::move(c));
    Rpc::response resp = co_await std::move(pending);
    co_return Idl::decode_response(result_param, error, false, resp);
}

}  // namespace detail

// Implementations take the arguments as values and give Reply<method>: the result, or the
// declared error (Idl::return_err), or a thrown error that the method's matcher recognises.
class GenServer : public Idl::Server_base<Handler> {
public:
    template <class R, class E, class... A, class F>
    void bind(const Idl::Method<R, E, A...>& m, F impl) {
        static_assert(std::is_invocable_r_v<asio::awaitable<Idl::result<R, E>>, F&, A...>,
                      "the implementation must take the method's arguments and give "
                      "Rpc_async::Reply<method>");
        using B = detail::Bound<R, E, A...>;
        auto b = std::make_shared<const B>(B{m, std::move(impl)});
        add(m.name, [b](Rpc::call c) { return detail::run<R, E, A...>(b, std::move(c)); });
    }

    // A member function of `obj` (a pointer, smart pointer or reference_wrapper), given the
    // `leading` values (the store handle, say) before the method's arguments.
    template <class R, class E, class... A, class Obj, class Fn, class... Lead>
        requires std::is_member_function_pointer_v<Fn>
    void bind(const Idl::Method<R, E, A...>& m, Obj obj, Fn fn, Lead... leading) {
        bind(m, std::bind_front(fn, std::move(obj), std::move(leading)...));
    }
};

// The dispatch function; throws UnboundImplementation when a declared method has no
// implementation. Every failure of a call comes through the awaitable (see the file's head).
inline Dispatch server(const Idl::Method_table<Handler>& table) {
    auto handlers = Idl::bound_handlers(table);
    return [handlers](Rpc::call c) { return detail::dispatch(handlers, std::move(c)); };
}

// Declared errors come back as the error side of the result; MarshalError and transport
// failures fail the awaitable.
class GenClient {
public:
    void implement(const Idl::Interface& iface) { iface_ = iface; }

    template <class R, class E, class... A>
    asio::awaitable<Idl::result<R, E>> call(Transport rpc, const Idl::Method<R, E, A...>& m,
                                            const std::type_identity_t<A>&... args) const {
        return detail::finish<R, E>(std::move(rpc), Idl::make_call(iface_, m, args...),
                                    m.result_param, m.error);
    }

    // The same call to many peers: `make` marshals the arguments once, `send` sends a copy of
    // the made call and decodes the answer as `call` does.
    template <class R, class E, class... A>
    Rpc::call make(const Idl::Method<R, E, A...>& m, const std::type_identity_t<A>&... args) const {
        return Idl::make_call(iface_, m, args...);
    }
    template <class R, class E, class... A>
    asio::awaitable<Idl::result<R, E>> send(Transport rpc, const Idl::Method<R, E, A...>& m,
                                            Rpc::call made) const {
        return detail::finish<R, E>(std::move(rpc), std::move(made), m.result_param, m.error);
    }

private:
    std::optional<Idl::Interface> iface_;
};

}  // namespace Rpc_async
