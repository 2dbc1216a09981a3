#pragma once
// Runs awaitables to their end on a test's event loop.

#include <exception>
#include <optional>
#include <stdexcept>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "async/tests/loop.hpp"

namespace Cluster_test {

// Runs one awaitable to its end on a loop of its own.
template <class T>
T run(boost::asio::awaitable<T> a) {
    async::test::Loop loop;
    return loop.run(std::move(a));
}

// Runs one awaitable to its end on `io`; other tasks run meanwhile and may stay pending.
template <class T>
T run_on(boost::asio::io_context& io, boost::asio::awaitable<T> a) {
    std::optional<T> out;
    std::exception_ptr failure;
    bool done = false;
    boost::asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
        done = true;
        failure = e;
        if (!e)
            out.emplace(std::move(v));
    });
    io.restart();
    while (!done && io.run_one() > 0) {
    }
    if (!done)
        throw std::logic_error("the loop ran dry before the awaitable ended");
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*out);
}

inline void run_on(boost::asio::io_context& io, boost::asio::awaitable<void> a) {
    std::exception_ptr failure;
    bool done = false;
    boost::asio::co_spawn(io, std::move(a), [&](std::exception_ptr e) {
        done = true;
        failure = e;
    });
    io.restart();
    while (!done && io.run_one() > 0) {
    }
    if (!done)
        throw std::logic_error("the loop ran dry before the awaitable ended");
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace Cluster_test
