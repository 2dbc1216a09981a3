#include "cluster/self_test.hpp"

#include <stdexcept>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "async/timeout.hpp"
#include "cluster/impl_corosync_state.hpp"
#include "interfaces/remote_api.hpp"
#include "rpc/jsonrpc.hpp"
#include "service/debug.hpp"

namespace Self_test {

namespace asio = boost::asio;
using Cluster_interface::address;
using Cluster_interface::error;
using Cluster_interface::unit;

namespace {

const Debug::Logger& log() {
    static const Debug::Logger logger("ringd");
    return logger;
}

// The duration is printed as seconds with three decimals, so 2.5 seconds gives "2.500".
std::string seconds_of(std::chrono::steady_clock::duration d) {
    return fmt::format("{:.3f}", std::chrono::duration<double>(d).count());
}

// Parameters by value: the frame owns everything it uses.
asio::awaitable<Idl::result<unit, error>> ask_self_test(Rpc_async::Transport loopback,
                                                        std::string token) {
    // A fresh client is built for each call and implements the remote API's interface before it
    // calls self_test with the "self-test" debug tag and the token.
    const auto& api = Remote_interface::remote_api();
    Rpc_async::GenClient client;
    client.implement(api.interface);
    auto pending = client.call(loopback, api.self_test, std::string("self-test"), token);
    Idl::result<unit, error> r = co_await std::move(pending);
    co_return r;
}

} // namespace

// test_ comes from self_test_store, which the header describes as a memory-only store with a
// freshly drawn token.
Run::Run(Impl_corosync::Core& core, Db::handle real)
    : core_(core), real_(std::move(real)), test_(Impl_corosync::self_test_store()) {}

Rpc_async::Dispatch Run::listener_dispatch() const {
    return core_.remote_server(own_start_ ? test_ : real_);
}

asio::awaitable<void> Run::run(Rpc_async::Transport loopback) {
    std::exception_ptr failure;
    std::string why;
    try {
        // Only async::Timeout is caught here and becomes the reason; any other failure of the
        // recovery leaves run as it is.
        std::function<asio::awaitable<void>()> startup = [this] { return core_.on_startup(real_); };
        auto recovering = core_.with_timeout<void>(5, std::move(startup));
        co_await std::move(recovering);
    } catch (const async::Timeout&) {
        why = "start-up recovery did not end within " + seconds_of(core_.limits().operation * 5) +
              "s";
    }
    // An empty reason means the recovery ended within its bound.
    if (why.empty()) {
        log().debug("Calling start_server ... ");
        // The flag is cleared again before a start failure is rethrown, so later starts serve the
        // real store whatever happened.
        own_start_ = true;
        try {
            auto starting = core_.server_control().start(address{"127.0.0.1"});
            co_await std::move(starting);
        } catch (...) {
            failure = std::current_exception();
        }
        own_start_ = false;
        if (failure)
            std::rethrow_exception(failure);
        // Let the listener's task run once before calling it.
        auto ex = co_await asio::this_coro::executor;
        // Posting to the executor and awaiting it yields once, letting the spawned listener task
        // begin before the call is sent.
        co_await asio::post(ex, asio::use_awaitable);

        // The token is read from the test store, which is the store this listener serves, so a
        // working listener vouches for the call.
        const std::string token = Impl_corosync::token_of_db(*test_);
        log().debug("sending self-test query");
        std::function<asio::awaitable<Idl::result<unit, error>>()> ask = [loopback, token] {
            return ask_self_test(loopback, token);
        };
        std::optional<Idl::result<unit, error>> answer;
        try {
            auto asking = core_.with_timeout<Idl::result<unit, error>>(1, std::move(ask));
            Idl::result<unit, error> r = co_await std::move(asking);
            answer.emplace(std::move(r));
        } catch (...) {
            why = Impl_corosync::string_of_exn(std::current_exception());
        }
        // "corosync is not running" counts as a pass, as does success. Any other error is turned
        // into its JSON-RPC text to serve as the reason.
        if (answer) {
            if (answer->ok() ||
                answer->error() == Cluster_interface::error(Cluster_interface::internal_error(
                                       "corosync is not running"))) {
                log().debug("Got reply from self-test");
                co_return;
            }
            why = Jsonrpc::to_string(Impl_corosync::rpc_of_error(answer->error()));
        }
    }
    // Every failure path ends here: a timed-out recovery, a thrown call, or a refused answer.
    log().debug("self-test failed: %s", why);
    auto stopping = core_.server_control().stop_current();
    co_await std::move(stopping);
    throw std::runtime_error("self-test failed: " + why);
}

} // namespace Self_test
