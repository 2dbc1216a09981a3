#pragma once
// async::Mutex: a mutex for coroutines of one event loop.
//
// - FIFO: waiters get the lock in the order they asked; an unlock hands the lock straight to the
//   oldest waiter, so a newcomer cannot overtake the queue.
// - Not re-entrant: a coroutine that holds the lock and asks again waits forever.
// - Cancellable wait: a waiter whose cancellation slot fires (with_timeout, a parallel group)
//   leaves the queue and fails with boost::system::system_error(operation_aborted); the other
//   waiters keep their order.
// - The lock is held by a Guard and released when the Guard is destroyed, on every path:
//   normal return, exception, and the unwinding of a cancelled coroutine.
//
// Destroying the Mutex while it is locked (a Guard alive, waiters queued) is a bug, caught by an
// assertion in debug builds; in release builds queued waiters of a destroyed Mutex fail with
// operation_aborted. Owners whose coroutines may hold a Guard drain them first (TaskGroup).

#include <cassert>
#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/waitqueue.hpp"

namespace async {

class Mutex {
public:
    class [[nodiscard]] Guard {
    public:
        Guard() noexcept = default;
        Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
        Guard& operator=(Guard&& o) noexcept {
            if (this != &o) {
                unlock();
                m_ = std::exchange(o.m_, nullptr);
            }
            return *this;
        }
        ~Guard() { unlock(); }

        // Releases early; later calls and the destructor do nothing.
        void unlock() noexcept {
            if (m_)
                std::exchange(m_, nullptr)->unlock();
        }
        bool owns_lock() const noexcept { return m_ != nullptr; }

    private:
        friend class Mutex;
        explicit Guard(Mutex* m) noexcept : m_(m) {}
        Mutex* m_ = nullptr;
    };

    Mutex() = default;
    ~Mutex() { assert(!locked_ && "async::Mutex destroyed while locked"); }
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // Waits for the lock (at once when it is free).
    boost::asio::awaitable<Guard> lock();

    // The lock when it is free now, else nothing.
    std::optional<Guard> try_lock() noexcept;

    // Runs `f()` (a callable returning an awaitable) holding the lock; the lock is released when
    // the awaitable ends, whether it succeeded or failed. `f` is kept in this coroutine's frame,
    // so its captures live as long as the call.
    template <class F>
    auto with_lock(F f) -> boost::asio::awaitable<typename std::invoke_result_t<F&>::value_type> {
        auto guard = co_await lock();
        co_return co_await f();
    }

    bool locked() const noexcept { return locked_; }
    // Number of coroutines queued for the lock.
    std::size_t waiting() const noexcept { return queue_.size(); }

private:
    void unlock() noexcept;

    bool locked_ = false;
    detail::WaitQueue queue_;
};

}  // namespace async
