/*
 * Holds the operation core's coroutine templates: running an action with or without the local
 * mutex, bounding an action by a multiple of the operation limit, and trying members in turn until
 * one succeeds. find_first_success catches what each attempt throws and turns it into an error, so
 * one failing member does not end the search.
 */
#pragma once
// The templates of Impl_corosync::Core (included by impl_corosync.hpp only).

#include <type_traits>

#include "host/dlm_sbd.hpp"
#include "service/debug.hpp"

namespace Impl_corosync {

// The logger of the operation core ("impl").
const Debug::Logger& impl_log();

template <class F>
auto Core::maybe_with_mutex(bool with_mutex, F action) -> decltype(action()) {
    using T = typename decltype(action())::value_type;
    // The guard lives in this frame until the action completes, so the mutex is held across the
    // whole action and let go on return or throw.
    std::optional<async::Mutex::Guard> guard;
    if (with_mutex) {
        async::Mutex::Guard g = co_await local_mutex_.lock();
        guard.emplace(std::move(g));
    }
    auto pending = action();
    // A void action is only awaited; any other hands its value back through co_return.
    if constexpr (std::is_void_v<T>) {
        co_await std::move(pending);
    } else {
        T r = co_await std::move(pending);
        co_return r;
    }
}

// The multiplier scales the core's operation limit, so 5 gives a call five times the single limit.
template <class T>
awaitable<T> Core::with_timeout(int multiplier, std::function<awaitable<T>()> action) {
    // The fencing module's time limit, over this core's (injectable) operation limit.
    return Dlm_sbd::detail::limited(limits_.operation * multiplier, std::move(action), true);
}

template <class T>
awaitable<Idl::result<T, std::vector<error>>>
Core::find_first_success(attempt<T> f, std::vector<Cluster_interface::address> members) {
    std::vector<error> errors; // the most recent first
    for (const auto& member : members) {
        std::optional<result<T>> outcome;
        std::exception_ptr failure;
        try {
            awaitable<result<T>> pending = f(member);
            result<T> r = co_await std::move(pending);
            outcome.emplace(std::move(r));
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            impl_log().debug("find_first_success: f threw an exception: %s",
                             string_of_exn(failure));
            // An exception counts as a failed member, and the next one is tried.
            errors.insert(errors.begin(), error_of_exn(failure));
            continue;
        }
        if (outcome->ok())
            co_return std::move(*outcome).value();
        errors.insert(errors.begin(), outcome->error());
    }
    impl_log().debug("find_first_success: ran out of hosts to try. All errors: %s ",
                     string_of_errors(errors));
    // The summary goes in front, so front() is it: if members a then b both fail, the list reads
    // summary, b's error, a's error.
    errors.insert(errors.begin(),
                  Cluster_interface::internal_error("No existing member contactable"));
    co_return Idl::return_err(std::move(errors));
}

} // namespace Impl_corosync
