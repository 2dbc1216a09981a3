#pragma once
// The daemon's self-test: after the start-up recovery, the host-to-host listener is started on
// 127.0.0.1 and called once with "self-test"; a success, or "corosync is not running", passes.
//
// The self-test never touches the host's token, and peers are only ever answered from the real
// store: the listener the recovery starts on the cluster address serves the real store; only the
// self-test's own listener on the loopback address serves a memory-only store holding a freshly
// drawn token (Impl_corosync::self_test_store), and that token is the one the self-test sends.
// On a host whose recovery already started the listener, the start on 127.0.0.1 does nothing,
// the call finds no listener and the self-test fails.
//
// It ends in bounded time: the recovery runs under five times the operation limit (a rejoin that
// keeps failing retries without end), the call under the operation limit.
//
//   Self_test::Run run(core, real_db);
//   core.server_control().set_start([&run, ...](address a, stop) {
//       return serve(run.listener_dispatch(), a, std::move(stop)); });
//   co_await run.run(transport_to_loopback);   // fails with "self-test failed: ..."

#include <boost/asio/awaitable.hpp>

#include "cluster/impl_corosync.hpp"
#include "host/db.hpp"
#include "rpc/rpc_async.hpp"

namespace Self_test {

class Run {
public:
    Run(Impl_corosync::Core& core, Db::handle real);

    // What the host-to-host listener serves when it starts now: the self-test store during the
    // self-test's own start, the real store at any other time. (Not wrapped in wrap_rpc.)
    Rpc_async::Dispatch listener_dispatch() const;
    Db::handle test_store() const { return test_; }

    // Runs the start-up recovery on the real store, then the self-test call through `loopback`
    // (a transport to 127.0.0.1). On success logs "Got reply from self-test" and ends with the
    // listener still current (the caller signals and stops it). On failure the listener is
    // stopped and the call fails with std::runtime_error "self-test failed: ...".
    boost::asio::awaitable<void> run(Rpc_async::Transport loopback);

private:
    Impl_corosync::Core& core_;
    Db::handle real_;
    Db::handle test_;
    bool own_start_ = false;
};

} // namespace Self_test
