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
//
// With an abandon hook, the wait is promptly cancellable:
//
//     auto lock = co_await async::run_blocking(
//         [ls] { return dlm_lock(ls, name); },                       // owns what it uses
//         [ls](Lock late) { dlm_unlock(ls, late); });                // a result nobody awaits
//
// - A cancellation of the waiting coroutine resumes it at once with
//   boost::system::system_error(operation_aborted); the job runs on to its end regardless.
// - A result that the job produces after its waiter gave up goes to `on_abandon(std::move(r))`
//   (on_abandon() for a void job) on the worker thread, so a late handle can be released there,
//   blocking if need be; it is never destroyed on the loop thread. A late exception has nothing
//   to release and is dropped. If the loop is torn down before a finished job's result could be
//   delivered, on_abandon gets it on the thread destroying the io_context.
// - Exactly one of the two happens for every result: the waiter gets it, or on_abandon does.
// - Because the waiter may be gone while the job runs, `fn` and `on_abandon` must own what they
//   use: no references into the caller's frame. on_abandon must not throw (it ends the program).
// - Without a cancellation, the waiter gets the result or the job's exception as above.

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

namespace detail {

// A job whose waiter may give up. run() and abandon() are called on the worker; run() keeps the
// outcome for the waiter, abandon() hands a kept value to the abandon hook.
struct AbandonableJob {
    virtual ~AbandonableJob() = default;
    virtual void run() noexcept = 0;
    virtual void abandon() noexcept = 0;
};

// Runs `job` on the pool; completes when it has run, or at once with operation_aborted when the
// calling coroutine is cancelled first (the job then calls abandon() when it has run).
boost::asio::awaitable<void> run_abandonable(std::shared_ptr<AbandonableJob> job);

template <class R, class F, class A>
struct AbandonFn final : AbandonableJob {
    using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;

    AbandonFn(F f, A a) : fn(std::move(f)), on_abandon(std::move(a)) {}

    void run() noexcept override {
        try {
            if constexpr (std::is_void_v<R>) {
                std::invoke(*fn);
                value.emplace(true);
            } else {
                value.emplace(std::invoke(*fn));
            }
        } catch (...) {
            error = std::current_exception();
        }
        fn.reset();  // the function and its captures die on the worker
    }

    void abandon() noexcept override {
        if (value) {
            if constexpr (std::is_void_v<R>)
                std::invoke(*on_abandon);
            else
                std::invoke(*on_abandon, std::move(*value));
            value.reset();
        }
        on_abandon.reset();
    }

    R take() {
        if (error)
            std::rethrow_exception(error);
        if constexpr (!std::is_void_v<R>)
            return std::move(*value);
    }

    std::optional<F> fn;
    std::optional<A> on_abandon;
    std::optional<Stored> value;
    std::exception_ptr error;
};

template <class A, class R>
concept AbandonHook = (std::is_void_v<R> && std::invocable<A&>) ||
                      (!std::is_void_v<R> && std::invocable<A&, std::add_rvalue_reference_t<R>>);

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

// The promptly cancellable form: see "With an abandon hook" above.
template <class F, class A>
    requires std::invocable<F&> && detail::AbandonHook<A, std::invoke_result_t<F&>>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn, A on_abandon) {
    using R = std::invoke_result_t<F&>;
    auto job = std::make_shared<detail::AbandonFn<R, F, A>>(std::move(fn), std::move(on_abandon));
    co_await detail::run_abandonable(job);
    co_return job->take();
}

}  // namespace async
