// Test helpers: run coroutines on an io_context with a hang guard, wait on a condition by
// polling the loop, and a temporary directory for sockets.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace quebus_test {

// A hang guard, not a timing assertion: a test that needs this long is broken.
inline constexpr std::chrono::seconds hang_limit{20};

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/quebus-test-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

template <class T>
boost::asio::awaitable<void> store(boost::asio::awaitable<T> a, std::optional<T>* out) {
  out->emplace(co_await std::move(a));
}

// Runs the io_context until the awaitable has finished; gives its value or rethrows its failure.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> a) {
  bool done = false;
  std::exception_ptr failure;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  auto on_done = [&](std::exception_ptr e) {
    failure = e;
    done = true;
  };
  if constexpr (std::is_void_v<T>)
    boost::asio::co_spawn(io, std::move(a), on_done);
  else
    boost::asio::co_spawn(io, store<T>(std::move(a), &value), on_done);
  auto deadline = std::chrono::steady_clock::now() + hang_limit;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_one_until(deadline);
  }
  if (!done) throw std::runtime_error("coroutine did not finish (hang guard)");
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

// Starts the awaitable in the background; its value lands in *out (a failure fails the test).
template <class T>
void spawn(boost::asio::io_context& io, boost::asio::awaitable<T> a, std::optional<T>* out) {
  boost::asio::co_spawn(io, store<T>(std::move(a), out), [](std::exception_ptr e) {
    if (e) ADD_FAILURE() << "background coroutine failed";
  });
}

// Lets the loop run for a while (for tests that check that something does NOT happen).
inline boost::asio::awaitable<void> for_a_while(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::use_awaitable);
}

// Lets the loop run until pred() holds, looking again every millisecond.
inline boost::asio::awaitable<void> until(std::function<bool()> pred) {
  auto ex = co_await boost::asio::this_coro::executor;
  while (!pred()) {
    boost::asio::steady_timer t(ex, std::chrono::milliseconds(1));
    co_await t.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace quebus_test
