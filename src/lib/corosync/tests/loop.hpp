// Test helper: runs coroutines on a test's own io_context.
#pragma once

#include <chrono>
#include <future>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace corosync_test {

struct Loop {
    boost::asio::io_context io;

    // Runs the loop until `a` has ended and returns its result (or raises its failure).
    template <class T>
    T run(boost::asio::awaitable<T> a) {
        auto f = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
        io.restart();
        while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            io.run_one();
        return f.get();
    }

    // Keeps running the loop until pred() holds, for at most 20 s; returns pred().
    template <class P>
    bool run_until(P pred) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        io.restart();
        while (!pred() && std::chrono::steady_clock::now() < end) {
            io.run_one_for(std::chrono::milliseconds(10));
            io.restart();
        }
        return pred();
    }
};

} // namespace corosync_test
