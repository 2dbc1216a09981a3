// The host-to-host listener control: one listener at a time, stopped by its stop promise, and a
// listener's failure passed to whoever stops it.
#include <gtest/gtest.h>

#include <stdexcept>

#include "cluster/server_control.hpp"
#include "host/tests/run_loop.hpp"

namespace {

namespace asio = boost::asio;
using Cluster_interface::address;
using Impl_corosync::Server_control;

struct Listeners {
    std::vector<std::string> started; // addresses, in start order
    int ended = 0;
    bool fail_on_stop = false;

    Server_control::Start_hook hook() {
        return [this](address a, async::OneShot<void> stop) -> asio::awaitable<void> {
            started.push_back(a.ipv4);
            co_await stop.wait();
            ++ended;
            if (fail_on_stop)
                throw std::runtime_error("listener failed on " + a.ipv4);
        };
    }
};

// One listener at a time: a start does nothing while one is current; a move to another address
// (this host's address changed) stops it and starts one there; after a signal nothing starts, nor
// moves, until stop_current.
TEST(ServerControl, StartsOneListenerAndMovesItToANewAddress) {
    asio::io_context io;
    Listeners l;
    Server_control sc(io.get_executor());
    sc.set_start(l.hook());
    Cluster_test::run_on(io, sc.start(address{"10.0.0.1"}));
    Cluster_test::run_on(io, sc.start(address{"10.0.0.2"}));   // already running: nothing
    Cluster_test::run_on(io, sc.move_to(address{"10.0.0.1"})); // there already: nothing
    io.restart();
    io.poll();
    EXPECT_EQ(l.started, std::vector<std::string>{"10.0.0.1"});
    EXPECT_EQ(sc.current_address(), "10.0.0.1");

    Cluster_test::run_on(io, sc.move_to(address{"10.0.0.2"}));
    io.restart();
    io.poll();
    EXPECT_EQ(l.started, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
    EXPECT_EQ(l.ended, 1);
    EXPECT_EQ(sc.current_address(), "10.0.0.2");

    // A signal stops the accept loop, but the listener stays current until stop_current: no
    // start, on any address, brings one up meanwhile.
    sc.cleanup();
    io.restart();
    io.poll();
    EXPECT_EQ(l.ended, 2);
    Cluster_test::run_on(io, sc.start(address{"10.0.0.3"}));
    Cluster_test::run_on(io, sc.move_to(address{"10.0.0.3"}));
    EXPECT_EQ(l.started.size(), 2u);

    Cluster_test::run_on(io, sc.stop_current());
    EXPECT_EQ(sc.current_address(), std::nullopt);
    Cluster_test::run_on(io, sc.start(address{"10.0.0.3"}));
    io.restart();
    io.poll();
    EXPECT_EQ(l.started, (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "10.0.0.3"}));
    Cluster_test::run_on(io, sc.stop_current());
    EXPECT_EQ(l.ended, 3);
}

TEST(ServerControl, StopWithoutListenerReturnsAtOnce) {
    asio::io_context io;
    Server_control sc(io.get_executor());
    Cluster_test::run_on(io, sc.stop_current());
    sc.cleanup(); // nothing current: only logged
    EXPECT_EQ(sc.current_address(), std::nullopt);
}

TEST(ServerControl, AFailingListenerFailsStopCurrentAndIsForgotten) {
    asio::io_context io;
    Listeners l;
    l.fail_on_stop = true;
    Server_control sc(io.get_executor());
    sc.set_start(l.hook());
    Cluster_test::run_on(io, sc.start(address{"10.0.0.1"}));
    try {
        Cluster_test::run_on(io, sc.stop_current());
        ADD_FAILURE() << "the listener's failure was lost";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "listener failed on 10.0.0.1");
    }
    EXPECT_EQ(sc.current_address(), std::nullopt);
    // A listener that fails at once (say, its port is taken) is current until stopped.
    Server_control::Start_hook broken = [](address, async::OneShot<void>) -> asio::awaitable<void> {
        throw std::runtime_error("bind: Address already in use");
        co_return;
    };
    sc.set_start(broken);
    Cluster_test::run_on(io, sc.start(address{"10.0.0.3"}));
    EXPECT_EQ(sc.current_address(), "10.0.0.3");
    EXPECT_THROW(Cluster_test::run_on(io, sc.stop_current()), std::runtime_error);
    EXPECT_EQ(sc.current_address(), std::nullopt);
}

} // namespace
