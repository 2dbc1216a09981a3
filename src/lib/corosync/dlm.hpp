// Asynchronous access to the distributed lock manager: join or leave a lockspace, run an action
// while a lockspace is open, and run an action while holding a lock on a named resource.
//
//   Dlm::Binding dlm(Dlm::real_api());
//   co_await dlm.join("velkard-lockspace");
//   auto r = co_await dlm.with_lockspace("velkard-lockspace", [&](Dlm::Handle ls) {
//       return dlm.with_lock(ls, {.mode = Dlm::Mode::EX, .try_ = true}, "velkard-lock", action);
//   });
//
// Every libdlm call runs on the worker pool (async::run_blocking). A failing call raises
// Unixext::Unix_error naming the libdlm function and the lockspace or resource (code, call,
// argument); a conversion to the requested mode that fails raises Lock_refused, a Unix_error.
//
// Releasing is never lost: a handle or lock whose holder is cancelled or abandoned is released
// by a clean-up job on the worker pool (in the order they were given up: a lock before its
// lockspace); closing a lockspace first runs the clean-ups given up before it. A failure to close
// or unlock after the action is logged at error level and does not change the action's outcome.
// The action given a lockspace handle must have ended all its work on the handle when it ends.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "corosync/dlm_api.hpp"
#include "stdext/unixext.hpp"

namespace async {
class BlockingPool;
}

namespace Dlm {

// The conversion of a lock to its requested mode failed (refused, timed out, or any error of
// that request): code, "dlm_ls_lockx" or "dlm_ls_lockx.sb_status", the resource name.
class Lock_refused : public Unixext::Unix_error {
public:
    using Unixext::Unix_error::Unix_error;
};

// A lock request that libdlm returned from while its block still reads EINPROG.
class Still_pending : public std::runtime_error {
public:
    explicit Still_pending(const std::string& resource);
};

struct Lock_options {
    Mode mode = Mode::EX;
    // Refuse at once (LKF_NOQUEUE) instead of queueing behind other holders.
    bool try_ = false;
    // Seconds; passed to libdlm in centiseconds with LKF_TIMEOUT.
    std::optional<double> timeout;
};

namespace detail {

// Blocking clean-ups, run on the worker pool one at a time in the order given.
class Releases : public std::enable_shared_from_this<Releases> {
public:
    void push(async::BlockingPool& pool, std::function<void()> release);
    // Runs the clean-ups given so far on this (worker) thread, in order. Blocking.
    void run_pending();

private:
    void drain();
    struct State;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Runs its release as a clean-up job unless dismissed first.
class Release_guard {
public:
    Release_guard(std::shared_ptr<Releases> releases, async::BlockingPool& pool,
                  std::function<void()> release)
        : releases_(std::move(releases)), pool_(&pool), release_(std::move(release)) {}
    Release_guard(const Release_guard&) = delete;
    Release_guard& operator=(const Release_guard&) = delete;
    ~Release_guard();
    void dismiss() { release_ = nullptr; }

private:
    std::shared_ptr<Releases> releases_;
    async::BlockingPool* pool_;
    std::function<void()> release_;
};

boost::asio::awaitable<async::BlockingPool*> current_pool();

} // namespace detail

class Binding {
public:
    explicit Binding(std::shared_ptr<Api> api);

    // Opens the lockspace, or creates it (mode) when it cannot be opened; closes the handle.
    boost::asio::awaitable<void> join(std::string name, mode_t mode = 0600);
    // Opens the lockspace and releases it (force: even with locks held).
    boost::asio::awaitable<void> leave(std::string name, bool force = false);

    // action(Handle) -> awaitable<R>, run with the lockspace open; closed however it ends.
    template <class F>
    auto with_lockspace(std::string name, F action) -> std::invoke_result_t<F&, Handle>;

    // action() -> awaitable<R>, run while the lock on resource is held in opts.mode.
    template <class F>
    auto with_lock(Handle ls, Lock_options opts, std::string resource, F action)
        -> std::invoke_result_t<F&>;

    // The steps, for the templates above.
    boost::asio::awaitable<Handle> open_(std::string name);
    // Closes the handle; a failure is logged, not raised.
    boost::asio::awaitable<void> close_logged(Handle ls, detail::Release_guard& guard);
    // The null-mode lock; fills lksb.
    boost::asio::awaitable<void> lock_null(Handle ls, std::shared_ptr<Lksb> lksb,
                                           const std::string& resource);
    // The conversion to the requested mode; raises Lock_refused.
    boost::asio::awaitable<void> convert(Handle ls, std::shared_ptr<Lksb> lksb,
                                         const Lock_options& opts, const std::string& resource);
    // Unlocks; a failure is logged, not raised.
    boost::asio::awaitable<void> unlock_logged(Handle ls, std::shared_ptr<Lksb> lksb,
                                               const std::string& resource,
                                               detail::Release_guard& guard);

    std::function<void()> closer(Handle ls) const;
    std::function<void()> unlocker(Handle ls, std::shared_ptr<Lksb> lksb,
                                   std::string resource) const;
    const std::shared_ptr<detail::Releases>& releases() const { return releases_; }

private:
    std::shared_ptr<Api> api_;
    std::shared_ptr<detail::Releases> releases_;
};

namespace detail {
template <class R>
struct Outcome {
    std::optional<R> value;
    R take() { return std::move(*value); }
};
template <>
struct Outcome<void> {
    bool value = false;
    void take() {}
};
template <class A>
struct awaitable_value;
template <class T>
struct awaitable_value<boost::asio::awaitable<T>> {
    using type = T;
};
} // namespace detail

template <class F>
auto Binding::with_lockspace(std::string name, F action) -> std::invoke_result_t<F&, Handle> {
    using R = typename detail::awaitable_value<std::invoke_result_t<F&, Handle>>::type;
    auto* pool = co_await detail::current_pool();
    Handle ls = co_await open_(name);
    detail::Release_guard guard(releases_, *pool, closer(ls));
    detail::Outcome<R> outcome;
    std::exception_ptr failure;
    try {
        if constexpr (std::is_void_v<R>) {
            co_await action(ls);
        } else {
            auto v = co_await action(ls);
            outcome.value.emplace(std::move(v));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    co_await close_logged(ls, guard);
    if (failure)
        std::rethrow_exception(failure);
    co_return outcome.take();
}

template <class F>
auto Binding::with_lock(Handle ls, Lock_options opts, std::string resource, F action)
    -> std::invoke_result_t<F&> {
    using R = typename detail::awaitable_value<std::invoke_result_t<F&>>::type;
    auto* pool = co_await detail::current_pool();
    // Stays allocated until the unlock has completed: every job holds it.
    auto lksb = std::make_shared<Lksb>();
    co_await lock_null(ls, lksb, resource);
    detail::Release_guard guard(releases_, *pool, unlocker(ls, lksb, resource));
    detail::Outcome<R> outcome;
    std::exception_ptr failure;
    try {
        co_await convert(ls, lksb, opts, resource);
        if constexpr (std::is_void_v<R>) {
            co_await action();
        } else {
            auto v = co_await action();
            outcome.value.emplace(std::move(v));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    co_await unlock_logged(ls, lksb, resource, guard);
    if (failure)
        std::rethrow_exception(failure);
    co_return outcome.take();
}

} // namespace Dlm
