#pragma once
// Server_control: the one host-to-host listener of an operation core.
//
// The entry installs a start hook (set_start): given an address and a stop promise, it serves the
// remote API on that address until the promise resolves, and its awaitable ends when the listener
// has stopped. start(addr) runs the hook as its own task unless a listener is current;
// move_to(addr) does the same for this host's own address, stopping first a current listener
// that runs on another address and is not stopping (the host's address changed);
// cleanup() resolves the current listener's stop promise (the listener stays current); and
// stop_current() does cleanup, waits for the listener to end and forgets it, passing on a
// failure of the listener.
//
//   no listener -> start -> current -> cleanup (signal or stop_current) -> stopping, still current
//   -> the listener ends inside stop_current -> no listener
//
// A listener stopped by cleanup alone stays current, so a later start does nothing until
// stop_current has run. The listener runs as a task of this object's group (shutdown drains it).
// Everything runs on the event loop.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/oneshot.hpp"
#include "async/task_group.hpp"
#include "interfaces/cluster_interface.hpp"

namespace Impl_corosync {

class Server_control {
public:
    using Start_hook = std::function<boost::asio::awaitable<void>(Cluster_interface::address,
                                                                  async::OneShot<void> stop)>;

    // Listener tasks run on `ex`. The initial hook does nothing and ends at once.
    explicit Server_control(boost::asio::any_io_executor ex);
    Server_control(const Server_control&) = delete;
    Server_control& operator=(const Server_control&) = delete;

    void set_start(Start_hook hook);
    boost::asio::awaitable<void> start(Cluster_interface::address addr);
    boost::asio::awaitable<void> move_to(Cluster_interface::address addr);
    boost::asio::awaitable<void> stop_current();
    // Resolves the current listener's stop promise (a signal, or stop_current).
    void cleanup();

    // Cancels the listener task, if any, and waits until it has ended: the owner drains this
    // before it is destroyed. Later starts fail.
    boost::asio::awaitable<void> shutdown();

    // The address of the current listener, if any.
    std::optional<std::string> current_address() const;

private:
    struct Current {
        async::OneShot<void>::Resolver stop;
        async::OneShot<void> life;
        std::string address;
    };

    Start_hook hook_;
    async::TaskGroup tasks_;
    std::optional<Current> current_;
};

} // namespace Impl_corosync
