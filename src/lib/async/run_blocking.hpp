#pragma once
// async::run_blocking: runs a blocking function on a worker thread and resumes the calling
// coroutine on its own executor with the function's result or exception.
//
//     auto fd = co_await async::run_blocking([&path] { return ::open(path.c_str(), O_RDONLY); });
//
// The workers belong to the coroutine's execution context (the program's io_context): the pool
// is made on first use, grows on demand up to its thread limit (1000 unless set with
// blocking_pool() before first use), keeps idle threads for later jobs, and is shut down with the
// io_context (queued jobs are dropped, running ones are waited for).
//
// Lambdas and co_await: g++ 12 destroys an aggregate or lambda temporary created inside a
// co_await expression twice (clang is right). A lambda that captures by value anything with a
// destructor (a string, a shared_ptr) must therefore be named before the co_await:
//
//     auto job = [path] { return read_file(path); };   // not inline in the co_await
//     auto text = co_await async::run_blocking(std::move(job));
//
// Lambdas that capture only references or trivial values are safe inline.
//
// A running job cannot be interrupted: cancelling the waiting coroutine takes effect when the
// job has finished (at its next co_await). The function is moved to the worker and destroyed
// there, so it must own what it uses.

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace boost::asio {
class execution_context;
}

namespace async {

namespace detail {
struct Job {
    virtual ~Job() = default;
    virtual void run() = 0;
};
}  // namespace detail

// A thread pool that starts threads only when every thread is busy, up to max_threads; jobs
// beyond that wait in FIFO order.
class BlockingPool {
public:
    static constexpr std::size_t default_max_threads = 1000;

    explicit BlockingPool(std::size_t max_threads = default_max_threads);
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;
    // shutdown().
    ~BlockingPool();

    void submit(std::unique_ptr<detail::Job> job);
    // Drops queued jobs, waits for running ones and joins every thread; later submits throw.
    void shutdown() noexcept;

    std::size_t max_threads() const noexcept { return max_threads_; }
    // Threads started so far (they stay until shutdown).
    std::size_t thread_count() const;

private:
    struct State;
    std::size_t max_threads_;
    std::unique_ptr<State> state_;
};

// The pool of `ctx`, made on first use with `max_threads`; later calls return it unchanged.
BlockingPool& blocking_pool(boost::asio::execution_context& ctx,
                            std::size_t max_threads = BlockingPool::default_max_threads);

namespace detail {

// Runs `job` on the pool of the calling coroutine's context; completes with its exception.
boost::asio::awaitable<void> run_job(std::unique_ptr<Job> job);

template <class F>
struct FnJob final : Job {
    explicit FnJob(F f) : fn(std::move(f)) {}
    void run() override { fn(); }
    F fn;
};

}  // namespace detail

template <class F>
    requires std::invocable<F&>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        co_await detail::run_job(std::make_unique<detail::FnJob<F>>(std::move(fn)));
    } else {
        // Written on the worker; read here after the resumption (the post back orders the two).
        auto result = std::make_shared<std::optional<R>>();
        auto job = [fn = std::move(fn), result]() mutable { result->emplace(std::invoke(fn)); };
        co_await detail::run_job(std::make_unique<detail::FnJob<decltype(job)>>(std::move(job)));
        co_return std::move(**result);
    }
}

}  // namespace async
