// A stand-in broker served by an io_context on a thread of its own, for tests whose code under
// test blocks (the blocking client, the blocking servers) and so cannot share the broker's loop.
#pragma once

#include <future>
#include <memory>
#include <thread>
#include <type_traits>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "broker.hpp"

namespace Quebus_broker {

class Broker_thread {
 public:
  Broker_thread() : work(boost::asio::make_work_guard(io)), io_thread([this] { io.run(); }) {}
  ~Broker_thread() { stop_thread(); }
  Broker_thread(const Broker_thread&) = delete;
  Broker_thread& operator=(const Broker_thread&) = delete;

  // Makes the broker on the loop and starts it.
  void start_broker(Options o) {
    on_io([&] {
      broker = std::make_unique<Broker>(io.get_executor(), std::move(o));
      broker->start();
    });
  }

  // Ends the broker on its loop, then the loop and its thread. A second call does nothing.
  void stop_thread() {
    if (!io_thread.joinable()) return;
    on_io([this] { broker.reset(); });
    work.reset();
    io_thread.join();
  }

  // Runs f on the loop's thread and gives its result.
  template <class F>
  std::invoke_result_t<F> on_io(F f) {
    std::packaged_task<std::invoke_result_t<F>()> task(std::move(f));
    auto result = task.get_future();
    boost::asio::post(io, [&task] { task(); });
    return result.get();
  }

  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  std::thread io_thread;
  std::unique_ptr<Broker> broker;  // touched on the loop's thread only
};

}  // namespace Quebus_broker
