#pragma once
// async::OneShot<T>: a promise that is resolved once, with its resolver.
//
//     async::OneShot<int> p;          // unresolved
//     auto r = p.resolver();          // hand this to whoever produces the value
//     r.resolve(5);                   // true; a second resolve (or fail) reports false
//     int v = co_await p.wait();      // any number of waiters, before or after the resolve
//
// OneShot and Resolver are cheap handles on one shared cell; copies see the same cell.
// fail(exception) resolves with a failure: every wait() rethrows it.
// A waiter whose cancellation slot fires fails with boost::system::system_error
// (operation_aborted) and the cell stays as it is for the others.
// Single-threaded: resolve and wait on the loop's thread.

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "async/waitqueue.hpp"

namespace async {

template <class T = void>
class OneShot {
    static_assert(std::is_void_v<T> || std::is_copy_constructible_v<T>,
                  "every waiter receives a copy of the value");

    struct Cell {
        using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;
        std::optional<Stored> value;
        std::exception_ptr error;
        detail::WaitQueue waiters;

        bool resolved() const noexcept { return value.has_value() || error != nullptr; }
    };

public:
    class Resolver {
    public:
        // Resolves with a value; false (and no change) when already resolved or failed.
        template <class U = T>
            requires(!std::is_void_v<U>)
        bool resolve(U v) const {
            if (cell_->resolved())
                return false;
            cell_->value.emplace(std::move(v));
            cell_->waiters.wake_all();
            return true;
        }
        template <class U = T>
            requires std::is_void_v<U>
        bool resolve() const {
            if (cell_->resolved())
                return false;
            cell_->value.emplace(true);
            cell_->waiters.wake_all();
            return true;
        }
        // Resolves with a failure; false (and no change) when already resolved or failed.
        // A null exception_ptr is refused with std::invalid_argument.
        bool fail(std::exception_ptr e) const {
            if (!e)
                throw std::invalid_argument("OneShot: fail() needs an exception");
            if (cell_->resolved())
                return false;
            cell_->error = std::move(e);
            cell_->waiters.wake_all();
            return true;
        }
        bool resolved() const noexcept { return cell_->resolved(); }

    private:
        friend class OneShot;
        explicit Resolver(std::shared_ptr<Cell> c) : cell_(std::move(c)) {}
        std::shared_ptr<Cell> cell_;
    };

    OneShot() : cell_(std::make_shared<Cell>()) {}

    Resolver resolver() const { return Resolver(cell_); }
    bool resolved() const noexcept { return cell_->resolved(); }
    // Number of coroutines waiting.
    std::size_t waiting() const noexcept { return cell_->waiters.size(); }

    // The value (a copy) or the failure; at once when already resolved. The returned awaitable
    // holds the cell, so it may outlive this handle.
    boost::asio::awaitable<T> wait() const { return wait_on(cell_); }

private:
    static boost::asio::awaitable<T> wait_on(std::shared_ptr<Cell> cell) {
        if (!cell->resolved())
            co_await cell->waiters.wait();
        if (cell->error)
            std::rethrow_exception(cell->error);
        if constexpr (!std::is_void_v<T>)
            co_return *cell->value;
    }

    std::shared_ptr<Cell> cell_;
};

}  // namespace async
