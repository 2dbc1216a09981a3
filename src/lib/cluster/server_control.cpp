/*
 * Keeps at most one host-to-host listener, run through an installable start hook as a task of its
 * own TaskGroup. Each current listener is tracked by its stop resolver, its life promise and its
 * address. run_listener resolves or fails the life promise when the hook's awaitable ends, which
 * lets stop_current await it. start, move_to and stop_current all read and write current_, and
 * cleanup signals by resolving the stop promise while leaving the listener current.
 */
#include "cluster/server_control.hpp"

#include <exception>
#include <utility>

#include "rpc/errors.hpp"
#include "service/debug.hpp"

namespace Impl_corosync {

namespace asio = boost::asio;

namespace {
const Debug::Logger control_log("impl");

// This is the default hook: it ignores its arguments and ends at once, so the listener becomes
// current but finishes immediately.
asio::awaitable<void> no_listener(Cluster_interface::address, async::OneShot<void>) { co_return; }
} // namespace

// The group's error handler drops task failures, because run_listener already logs them and passes
// them on through the life promise.
Server_control::Server_control(asio::any_io_executor ex)
    : hook_(no_listener), tasks_(std::move(ex), [](std::exception_ptr) {}) {}

// The current listener is signalled before the group is drained, so a hook that waits on its stop
// promise can end.
asio::awaitable<void> Server_control::shutdown() {
    cleanup();
    co_await tasks_.shutdown();
}

namespace {
// The listener's life: the hook's end (or failure) resolves `life`.
asio::awaitable<void> run_listener(asio::awaitable<void> listener,
                                   async::OneShot<void>::Resolver life) {
    try {
        co_await std::move(listener);
    } catch (...) {
        // Passed on to whoever stops the listener; logged now in case nobody does.
        control_log.warn("Remote API server failed: %s", Rpc::error_text(std::current_exception()));
        // Failing the life promise lets stop_current rethrow the listener's failure, and the
        // rethrow then ends the task with the error.
        life.fail(std::current_exception());
        throw;
    }
    life.resolve();
}
} // namespace

void Server_control::set_start(Start_hook hook) { hook_ = std::move(hook); }

std::optional<std::string> Server_control::current_address() const {
    if (!current_)
        return std::nullopt;
    return current_->address;
}

asio::awaitable<void> Server_control::move_to(Cluster_interface::address addr) {
    // The current listener is stopped only when it runs on a different address and its stop is not
    // already resolved. A listener that is already stopping stays, so the start that follows does
    // nothing.
    if (current_ && current_->address != addr.ipv4 && !current_->stop.resolved()) {
        // This host's address changed: members call it at the new one from now on.
        control_log.debug("Remote API server running on %s; moving it to %s", current_->address,
                          addr.ipv4);
        co_await stop_current();
    }
    co_await start(std::move(addr));
}

asio::awaitable<void> Server_control::start(Cluster_interface::address addr) {
    // A listener that is current but already signalled by cleanup also counts as current here.
    if (current_) {
        control_log.debug("Remote API server already running, doing nothing");
        co_return;
    }
    async::OneShot<void> stop;
    async::OneShot<void> life;
    control_log.debug("Starting remote API server on %s", addr.ipv4);
    // current_ is set before the task is spawned, so a second start made before the hook runs
    // still sees a current listener.
    current_ = Current{stop.resolver(), life, addr.ipv4};
    // The task owns the hook's awaitable and the promise cells; nothing refers to our frame.
    tasks_.spawn(run_listener(hook_(std::move(addr), std::move(stop)), life.resolver()));
    co_return;
}

void Server_control::cleanup() {
    if (!current_) {
        control_log.debug("cleanup: remote API server not running, not stopping accept loop");
        return;
    }
    control_log.debug("In cleanup, preparing to stop accept loop of server listening on %s",
                      current_->address);
    // resolve returns false when the promise was already resolved, for instance by an earlier
    // cleanup, which is only logged.
    if (!current_->stop.resolve())
        control_log.debug("cleanup: the stop promise of the server on %s was already resolved",
                          current_->address);
}

asio::awaitable<void> Server_control::stop_current() {
    if (!current_) {
        control_log.debug("Server already stopped, doing nothing");
        co_return;
    }
    cleanup();
    // The life promise and the address are copied out because current_ is reset below, and the
    // final log line still needs the address.
    async::OneShot<void> life = current_->life;
    std::string address = current_->address;
    std::exception_ptr failure;
    try {
        co_await life.wait();
    } catch (...) {
        failure = std::current_exception();
    }
    // The listener is forgotten even when it failed, so a later start can run again before the
    // failure is rethrown.
    current_.reset();
    if (failure)
        std::rethrow_exception(failure);
    control_log.debug("Stopped remote API server on %s", address);
}

} // namespace Impl_corosync
