#include "cluster/server_control.hpp"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "service/debug.hpp"

namespace Impl_corosync {

namespace asio = boost::asio;

namespace {
const Debug::Logger log("impl");

asio::awaitable<void> no_listener(Cluster_interface::address, async::OneShot<void>) { co_return; }
} // namespace

Server_control::Server_control(asio::any_io_executor ex) : ex_(std::move(ex)), hook_(no_listener) {}

void Server_control::set_start(Start_hook hook) { hook_ = std::move(hook); }

std::optional<std::string> Server_control::current_address() const {
    if (!current_)
        return std::nullopt;
    return current_->address;
}

asio::awaitable<void> Server_control::start(Cluster_interface::address addr) {
    if (current_) {
        log.debug("Remote API server already running, doing nothing");
        co_return;
    }
    async::OneShot<void> stop;
    async::OneShot<void> life;
    log.debug("Starting remote API server on %s", addr.ipv4);
    current_ = Current{stop.resolver(), life, addr.ipv4};
    // The task owns the hook's copy and the promise cells; nothing here refers to our frame.
    auto done = [resolver = life.resolver()](std::exception_ptr e) {
        if (e)
            resolver.fail(e);
        else
            resolver.resolve();
    };
    asio::co_spawn(ex_, hook_(std::move(addr), std::move(stop)), std::move(done));
    co_return;
}

void Server_control::cleanup() {
    if (!current_) {
        log.debug("cleanup: remote API server not running, not stopping accept loop");
        return;
    }
    log.debug("In cleanup, preparing to stop accept loop of server listening on %s",
              current_->address);
    if (!current_->stop.resolve())
        log.debug("cleanup: the stop promise of the server on %s was already resolved",
                  current_->address);
}

asio::awaitable<void> Server_control::stop_current() {
    if (!current_) {
        log.debug("Server already stopped, doing nothing");
        co_return;
    }
    cleanup();
    async::OneShot<void> life = current_->life;
    std::string address = current_->address;
    std::exception_ptr failure;
    try {
        co_await life.wait();
    } catch (...) {
        failure = std::current_exception();
    }
    current_.reset();
    if (failure)
        std::rethrow_exception(failure);
    log.debug("Stopped remote API server on %s", address);
}

} // namespace Impl_corosync
