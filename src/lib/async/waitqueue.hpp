#pragma once
// A FIFO queue of suspended coroutines, the building block of Mutex, Condition and OneShot.
// Single-threaded: every call happens on the thread that runs the waiting coroutines' loop.

#include <cstddef>

#include <boost/asio/awaitable.hpp>

namespace async::detail {

class WaitQueue {
public:
    WaitQueue() = default;
    WaitQueue(const WaitQueue&) = delete;
    WaitQueue& operator=(const WaitQueue&) = delete;
    // Waiters still queued fail with boost::system::system_error (operation_aborted).
    ~WaitQueue();

    // Suspends the calling coroutine at the back of the queue until wake_one() or wake_all()
    // picks it. If the coroutine's cancellation slot fires first, it leaves the queue (the
    // others keep their places) and fails with system_error(operation_aborted). A waiter that
    // was already picked when the cancellation arrives returns normally: whatever the pick
    // handed over (a lock, a broadcast) is its own.
    boost::asio::awaitable<void> wait();

    // Picks the oldest waiter; false when nobody waits. The waiter resumes later, from the loop,
    // never inside this call.
    bool wake_one() noexcept;
    // Picks every waiter queued now.
    void wake_all() noexcept;

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

private:
    struct Node;
    void link(Node& n) noexcept;
    void unlink(Node& n) noexcept;

    Node* head_ = nullptr;
    Node* tail_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace async::detail
