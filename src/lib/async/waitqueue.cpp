#include "async/waitqueue.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace async::detail {

namespace asio = boost::asio;

// One suspended coroutine. It lives in the waiting coroutine's frame; the queue only links it.
// The coroutine sleeps on a timer that never expires: picking it cancels the timer, and so does
// the coroutine's own cancellation slot (timers honour per-operation cancellation). `state`
// tells the two apart once the coroutine resumes.
struct WaitQueue::Node {
    enum class State { queued, picked, abandoned };

    explicit Node(const asio::any_io_executor& ex)
        : timer(ex, asio::steady_timer::time_point::max()) {}

    void resume(State s) noexcept {
        state = s;
        queue = nullptr;
        prev = next = nullptr;
        timer.cancel();
    }

    asio::steady_timer timer;
    State state = State::queued;
    WaitQueue* queue = nullptr;
    Node* prev = nullptr;
    Node* next = nullptr;
};

WaitQueue::~WaitQueue() {
    while (Node* n = head_) {
        head_ = n->next;
        n->resume(Node::State::abandoned);
    }
    tail_ = nullptr;
    size_ = 0;
}

void WaitQueue::link(Node& n) noexcept {
    n.queue = this;
    n.prev = tail_;
    n.next = nullptr;
    if (tail_)
        tail_->next = &n;
    else
        head_ = &n;
    tail_ = &n;
    ++size_;
}

void WaitQueue::unlink(Node& n) noexcept {
    if (n.prev)
        n.prev->next = n.next;
    else
        head_ = n.next;
    if (n.next)
        n.next->prev = n.prev;
    else
        tail_ = n.prev;
    n.prev = n.next = nullptr;
    n.queue = nullptr;
    --size_;
}

bool WaitQueue::wake_one() noexcept {
    Node* n = head_;
    if (!n)
        return false;
    unlink(*n);
    n->resume(Node::State::picked);
    return true;
}

void WaitQueue::wake_all() noexcept {
    while (wake_one()) {
    }
}

asio::awaitable<void> WaitQueue::wait() {
    Node node(co_await asio::this_coro::executor);
    link(node);
    // Leaves the queue on every exit that was not a pick: cancellation, an exception thrown by
    // co_await itself, or the frame being destroyed with its loop.
    struct Leave {
        Node& n;
        ~Leave() {
            if (n.queue)
                n.queue->unlink(n);
        }
    } leave{node};

    while (node.state == Node::State::queued) {
        boost::system::error_code ec;
        co_await node.timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (node.state == Node::State::queued)  // nobody picked us: our own slot fired
            throw boost::system::system_error(asio::error::operation_aborted, "async wait cancelled");
    }
    if (node.state == Node::State::abandoned)
        throw boost::system::system_error(asio::error::operation_aborted,
                                          "async wait abandoned: the awaited object was destroyed");
}

}  // namespace async::detail
