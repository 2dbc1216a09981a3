#include "async/run_blocking.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace async {

namespace asio = boost::asio;

struct BlockingPool::State {
    mutable std::mutex m;
    std::condition_variable cv;
    std::deque<std::unique_ptr<detail::Job>> queue;
    std::vector<std::thread> threads;
    std::size_t idle = 0;
    bool stopping = false;

    void work() {
        std::unique_lock lock(m);
        for (;;) {
            ++idle;
            cv.wait(lock, [&] { return stopping || !queue.empty(); });
            --idle;
            if (stopping)
                return;
            auto job = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            job->run();  // jobs report their own failures
            job.reset();
            lock.lock();
        }
    }
};

BlockingPool::BlockingPool(std::size_t max_threads)
    : max_threads_(max_threads), state_(std::make_unique<State>()) {
    if (max_threads == 0)
        throw std::invalid_argument("BlockingPool needs at least one thread");
}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::submit(std::unique_ptr<detail::Job> job) {
    std::lock_guard lock(state_->m);
    if (state_->stopping)
        throw std::logic_error("BlockingPool: submit after shutdown");
    state_->queue.push_back(std::move(job));
    // Every idle thread will take one queued job; start a thread for the rest, within the limit.
    if (state_->queue.size() > state_->idle && state_->threads.size() < max_threads_)
        state_->threads.emplace_back([s = state_.get()] { s->work(); });
    else
        state_->cv.notify_one();
}

void BlockingPool::shutdown() noexcept {
    std::vector<std::thread> threads;
    std::deque<std::unique_ptr<detail::Job>> dropped;
    {
        std::lock_guard lock(state_->m);
        state_->stopping = true;
        threads.swap(state_->threads);
        dropped.swap(state_->queue);
    }
    state_->cv.notify_all();
    for (auto& t : threads)
        t.join();
    // Dropped jobs destroy their completion handlers here, on the thread shutting down.
}

std::size_t BlockingPool::thread_count() const {
    std::lock_guard lock(state_->m);
    return state_->threads.size();
}

namespace {

// Makes the pool a service of the execution context: it lives and dies with the io_context, and
// is shut down (threads joined) before the context's scheduler.
class PoolService : public asio::execution_context::service {
public:
    using key_type = PoolService;
    static inline asio::execution_context::id id;

    explicit PoolService(asio::execution_context& ctx,
                         std::size_t max_threads = BlockingPool::default_max_threads)
        : asio::execution_context::service(ctx), pool(max_threads) {}

    void shutdown() override { pool.shutdown(); }

    BlockingPool pool;
};

}  // namespace

BlockingPool& blocking_pool(asio::execution_context& ctx, std::size_t max_threads) {
    if (!asio::has_service<PoolService>(ctx)) {
        try {
            asio::make_service<PoolService>(ctx, max_threads);
        } catch (const asio::service_already_exists&) {
            // Another thread made it between the check and here: use that one.
        }
    }
    return asio::use_service<PoolService>(ctx).pool;
}

asio::awaitable<void> detail::run_job(std::unique_ptr<Job> job) {
    auto ex = co_await asio::this_coro::executor;
    BlockingPool& pool = blocking_pool(asio::query(ex, asio::execution::context));

    // Named, not written inside the co_await expression: see "Lambdas and co_await" in
    // run_blocking.hpp.
    auto initiate = [&pool, &job, ex](auto handler) {
        using Handler = decltype(handler);
        struct Completion final : Job {
            Completion(Handler h, std::unique_ptr<Job> j, asio::any_io_executor e)
                : handler(std::move(h)), job(std::move(j)), work(asio::make_work_guard(e)) {}
            void run() override {
                std::exception_ptr error;
                try {
                    job->run();
                } catch (...) {
                    error = std::current_exception();
                }
                job.reset();  // the function and its captures die on the worker
                auto home = asio::get_associated_executor(handler, work.get_executor());
                asio::post(home, [h = std::move(handler), error]() mutable {
                    std::move(h)(error);
                });
                work.reset();
            }
            Handler handler;
            std::unique_ptr<Job> job;
            asio::executor_work_guard<asio::any_io_executor> work;
        };
        pool.submit(std::make_unique<Completion>(std::move(handler), std::move(job), ex));
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        std::move(initiate), asio::use_awaitable);
}

asio::awaitable<void> detail::run_abandonable(std::shared_ptr<AbandonableJob> job) {
    auto ex = co_await asio::this_coro::executor;
    BlockingPool& pool = blocking_pool(asio::query(ex, asio::execution::context));

    // Named, not written inside the co_await expression: see "Lambdas and co_await" in
    // run_blocking.hpp.
    auto initiate = [&pool, &job, ex](auto handler) {
        using Handler = decltype(handler);
        using Home = asio::associated_executor_t<Handler, asio::any_io_executor>;

        // Shared by the worker and the cancellation handler; whichever settles first takes the
        // handler and posts it home.
        struct Shared {
            Shared(Handler h, std::shared_ptr<AbandonableJob> j, Home e)
                : handler(std::move(h)), job(std::move(j)), home(std::move(e)) {}
            std::mutex m;
            bool settled = false;
            bool abandoned = false;
            std::optional<Handler> handler;
            std::shared_ptr<AbandonableJob> job;
            Home home;
        };

        // The handler on its way home. If it is dropped unrun (the loop torn down), the result
        // it was to carry goes to the abandon hook, on the thread that drops it.
        struct Delivery {
            Delivery(Handler h, std::exception_ptr e, std::shared_ptr<AbandonableJob> j)
                : handler(std::move(h)), error(std::move(e)), job(std::move(j)) {}
            Delivery(Delivery&&) = default;
            ~Delivery() {
                if (job)
                    job->abandon();
            }
            void operator()() {
                auto j = std::move(job);  // delivered: the waiter takes the result
                std::move(handler)(error);
            }
            Handler handler;
            std::exception_ptr error;
            std::shared_ptr<AbandonableJob> job;  // set while a result rides along
        };

        struct OnCancel {
            std::weak_ptr<Shared> weak;
            void operator()(asio::cancellation_type) {
                auto s = weak.lock();
                if (!s)
                    return;
                std::optional<Handler> h;
                {
                    std::lock_guard lock(s->m);
                    if (s->settled)
                        return;  // the result is already on its way
                    s->settled = s->abandoned = true;
                    h.emplace(std::move(*s->handler));
                    s->handler.reset();
                }
                auto aborted = std::make_exception_ptr(boost::system::system_error(
                    asio::error::operation_aborted, "run_blocking abandoned"));
                asio::post(s->home, Delivery(std::move(*h), aborted, nullptr));
            }
        };

        struct Worker final : Job {
            Worker(std::shared_ptr<Shared> s, asio::any_io_executor e)
                : shared(std::move(s)), work(asio::make_work_guard(e)) {}
            void run() override {
                shared->job->run();
                std::optional<Handler> h;
                bool abandoned;
                {
                    std::lock_guard lock(shared->m);
                    abandoned = shared->abandoned;
                    if (!abandoned) {
                        shared->settled = true;
                        h.emplace(std::move(*shared->handler));
                        shared->handler.reset();
                    }
                }
                if (abandoned)
                    shared->job->abandon();
                else
                    asio::post(shared->home, Delivery(std::move(*h), nullptr, shared->job));
                work.reset();
            }
            std::shared_ptr<Shared> shared;
            asio::executor_work_guard<asio::any_io_executor> work;
        };

        auto home = asio::get_associated_executor(handler, ex);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto shared = std::make_shared<Shared>(std::move(handler), std::move(job), home);
        if (slot.is_connected())
            slot.template emplace<OnCancel>(OnCancel{shared});
        pool.submit(std::make_unique<Worker>(shared, ex));
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        std::move(initiate), asio::use_awaitable);
}

}  // namespace async
