#pragma once
// Test fixture: one io_context driven step by step from the test body, so a test can look at the
// state between two turns of the loop without any timing.

#include <chrono>
#include <deque>
#include <future>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

namespace async::test {

namespace asio = boost::asio;

struct Task {
    bool done = false;
    std::exception_ptr error;
    asio::cancellation_signal* cancel = nullptr;

    bool ok() const { return done && !error; }
    void emit_cancel() const { cancel->emit(asio::cancellation_type::terminal); }
};

inline bool is_aborted(const std::exception_ptr& e) {
    try {
        if (e)
            std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
        return se.code() == asio::error::operation_aborted;
    } catch (...) {
    }
    return false;
}

inline std::string what(const std::exception_ptr& e) {
    try {
        if (e)
            std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    }
    return "";
}

// Runs `io` (real timers included) until `a` has ended, and returns its result or throws its
// exception. Other coroutines may still be suspended afterwards; a loop that runs dry first is a
// test's fault, and throws.
template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> a) {
    auto f = asio::co_spawn(io, std::move(a), asio::use_future);
    io.restart();
    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        if (io.run_one() == 0)
            throw std::logic_error("the loop ran dry before the awaitable ended");
    return f.get();
}

class Loop {
public:
    asio::io_context io;

    // Starts `a` as its own coroutine with its own cancellation signal.
    std::shared_ptr<Task> spawn(asio::awaitable<void> a) {
        auto t = std::make_shared<Task>();
        t->cancel = &signals_.emplace_back();
        asio::co_spawn(io, std::move(a),
                       asio::bind_cancellation_slot(t->cancel->slot(), [t](std::exception_ptr e) {
                           t->done = true;
                           t->error = e;
                       }));
        return t;
    }

    // Runs `f` as a handler of the loop (where a cancellation emitted on a spawned task's signal
    // takes effect at once instead of being dispatched later), then drains.
    template <class F>
    void on_loop(F f) {
        asio::post(io, std::move(f));
        drain();
    }

    // Runs every handler that is ready, until none is.
    void drain() {
        io.restart();
        io.poll();
    }

    // Runs the loop (real timers included) until `a` has ended, and returns its result. Other
    // coroutines may still be suspended afterwards.
    template <class T>
    T run(asio::awaitable<T> a) {
        return run_on(io, std::move(a));
    }

private:
    std::deque<asio::cancellation_signal> signals_;
};

// Lets every other ready coroutine run once.
inline asio::awaitable<void> yield() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Waits until cancelled.
inline asio::awaitable<void> forever() {
    asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await t.async_wait(asio::use_awaitable);
}

}  // namespace async::test
