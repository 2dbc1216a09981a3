#pragma once
// Cores over scripted engines and memory-only stores, on one event loop, and ways to call them:
// a local call goes through the entry's road (wrap_rpc around wrap_local_rpc around the local
// dispatcher), a remote call through wrap_rpc around the remote dispatcher.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "cluster/impl_corosync.hpp"
#include "cluster/tests/scripted_engine.hpp"
#include "host/db.hpp"
#include "host/tests/run_loop.hpp"
#include "interfaces/local_api.hpp"
#include "interfaces/remote_api.hpp"

namespace Cluster_test {

namespace asio = boost::asio;
using namespace Cluster_interface;
template <class T>
using awaitable = asio::awaitable<T>;

struct Host {
    Host(asio::io_context& io, std::string ip,
         std::chrono::steady_clock::duration limit = std::chrono::seconds(80))
        : ip(std::move(ip)), core(engine, io.get_executor(), Impl_corosync::Core::Limits{limit}),
          local(core.local_server(db)), remote(core.remote_server(db)) {}

    std::string ip;
    Scripted_engine engine;
    Db::handle db = Db::init_fake();
    Impl_corosync::Core core;
    Rpc_async::Dispatch local;
    Rpc_async::Dispatch remote;

    Rpc_async::Transport local_transport() {
        return [this](Rpc::call c) -> awaitable<Rpc::response> {
            std::function<awaitable<Rpc::response>()> act = [this, c] {
                return core.wrap_local_rpc(local, c);
            };
            Rpc::response r = co_await Impl_corosync::wrap_rpc(act);
            co_return r;
        };
    }
    Rpc_async::Transport remote_transport() {
        return [this](Rpc::call c) -> awaitable<Rpc::response> {
            std::function<awaitable<Rpc::response>()> act = [this, c] { return remote(c); };
            Rpc::response r = co_await Impl_corosync::wrap_rpc(act);
            co_return r;
        };
    }
};

inline const LocalAPI& lapi() { return local_api(); }
inline const Remote_interface::RemoteAPI& rapi() { return Remote_interface::remote_api(); }

inline Rpc_async::GenClient client_of(const Idl::Interface& i) {
    Rpc_async::GenClient c;
    c.implement(i);
    return c;
}

// Calls a method through a transport and runs the loop until it has answered.
template <class R, class... A, class... B>
Idl::result<R, error> call(asio::io_context& io, Rpc_async::Transport t,
                           const Idl::Method<R, error, A...>& m, const B&... args) {
    static_assert(sizeof...(A) == sizeof...(B));
    Rpc_async::GenClient c;
    c.implement(Idl::Interface{});
    return run_on(io, c.call(std::move(t), m, args...));
}

inline std::string msg(const error& e) { return error_message(e); }

inline cluster_config config_of(std::string name, std::vector<node> members, int64_t version) {
    return cluster_config{std::move(name), std::move(members), "a2V5", version, 20000, 1000};
}

// Founds a one-member cluster on `h` (its own address); gives the stored configuration.
inline cluster_config create_in(Host& h, asio::io_context& io) {
    auto r = call(io, h.local_transport(), lapi().create, std::string("dbg"),
                  init_config{{h.ip}, {}, {}, {}});
    EXPECT_TRUE(r.ok());
    return *h.db->record.cluster_config;
}

} // namespace Cluster_test
