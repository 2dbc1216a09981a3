#pragma once
// Runs awaitables to their end on a test's event loop.

#include <boost/asio/awaitable.hpp>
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
using async::test::run_on;

} // namespace Cluster_test
