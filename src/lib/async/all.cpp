#include "async/all.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/condition.hpp"
#include "async/shield.hpp"

namespace async {

namespace asio = boost::asio;

namespace {

struct Children {
    explicit Children(std::size_t n)
        : signals(std::make_unique<asio::cancellation_signal[]>(n)), running(n, true), failures(n),
          left(n) {}

    void cancel_running() noexcept {
        for (std::size_t i = 0; i < running.size(); ++i)
            if (running[i])
                signals[i].emit(asio::cancellation_type::terminal);
    }

    std::unique_ptr<asio::cancellation_signal[]> signals;  // each child's cancellation chain
    std::vector<bool> running;
    std::vector<std::exception_ptr> failures;
    std::size_t left;
    Condition ended;  // broadcast when the last child ends
};

asio::awaitable<void> wait_all(std::shared_ptr<Children> c) {
    while (c->left > 0)
        co_await c->ended.wait();
}

// The cleanup of a cancelled caller (nothing to do after a normal end).
asio::awaitable<void> cancel_and_drain(std::shared_ptr<Children> c) {
    c->cancel_running();
    co_await wait_all(c);
}

}  // namespace

asio::awaitable<std::vector<std::exception_ptr>>
detail::run_all(std::vector<asio::awaitable<void>> actions) {
    auto ex = co_await asio::this_coro::executor;
    auto c = std::make_shared<Children>(actions.size());
    for (std::size_t i = 0; i < actions.size(); ++i) {
        auto on_end = [c, i, ex](std::exception_ptr e) {
            c->running[i] = false;
            c->failures[i] = std::move(e);
            if (--c->left == 0)
                c->ended.broadcast();
            // Inside the child's last step its frame still points into signals[i]: keep the
            // signals until a later turn.
            asio::post(ex, [keep = c] {});
        };
        asio::co_spawn(ex, std::move(actions[i]),
                       asio::bind_cancellation_slot(c->signals[i].slot(), std::move(on_end)));
    }
    // Named before the co_await (see run_blocking.hpp on lambdas and co_await).
    auto cleanup = [c] { return cancel_and_drain(c); };
    asio::awaitable<void> body = wait_all(c);
    co_await with_cleanup(std::move(body), std::move(cleanup));
    co_return std::move(c->failures);
}

}  // namespace async
