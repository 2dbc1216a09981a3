#include "async/mutex.hpp"

namespace async {

namespace asio = boost::asio;

asio::awaitable<Mutex::Guard> Mutex::lock() {
    if (!locked_) {
        locked_ = true;
        co_return Guard(this);
    }
    // unlock() hands the lock over before it wakes us: when wait() returns, it is ours.
    co_await queue_.wait();
    co_return Guard(this);
}

std::optional<Mutex::Guard> Mutex::try_lock() noexcept {
    if (locked_)
        return std::nullopt;
    locked_ = true;
    return Guard(this);
}

void Mutex::unlock() noexcept {
    // Invariant: the queue is empty whenever the mutex is free.
    if (!queue_.wake_one())
        locked_ = false;
}

}  // namespace async
