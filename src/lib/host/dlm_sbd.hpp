// Dlm_sbd: every time limit of the daemon, derived from the sbd watchdog timeout so that no
// operation waits longer than fencing allows.
//
//   sbd_timeout          5 s, or the Sbd_timeout override (an integer from 1 to 3600)
//   self_fence_timeout   2 x sbd_timeout                       (10 s)
//   operation_limit      2 x self_fence_timeout + 60           (80 s)
//   fast limit           sbd_timeout / 2                       (2.5 s)
//   extra sbd options    " " + the Sbd_extra_options override, or empty
//
// The overrides come from the armed files of the two value points (Real_signaller). The values
// are read once, by init() at start-up or at the first use, and stay fixed for the life of the
// process.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "async/timeout.hpp"

namespace Dlm_sbd {

inline constexpr int default_sbd_timeout = 5;
inline constexpr int max_sbd_timeout = 3600;

struct Timeouts {
    int sbd_timeout = default_sbd_timeout;
    std::string extra_sbd_options; // empty, or a blank followed by the override

    int self_fence_timeout() const { return 2 * sbd_timeout; }
    int operation_limit() const { return 2 * self_fence_timeout() + 60; }
    std::chrono::duration<double> fast_limit() const {
        return std::chrono::duration<double>(sbd_timeout / 2.0);
    }
    bool operator==(const Timeouts&) const = default;
};

// The Sbd_timeout override: decimal digits with an optional sign, nothing else, from 1 to 3600.
// Anything else throws std::invalid_argument.
int parse_sbd_timeout(const std::string& line);

// The Sbd_extra_options override: every character one of [-A-Za-z0-9 _=.]. Anything else is
// logged at warn level and throws std::invalid_argument. Returns the blank-prefixed options.
std::string parse_extra_options(const std::string& line);

// Reads both overrides now (blocking: a few small file reads).
Timeouts read_overrides();

// Fixes the process's values from the override files; later calls do nothing. Call it at
// start-up, before the event loop runs.
void init();
// The process's values (read on first use when init() was not called).
const Timeouts& timeouts();

namespace detail {
void log_timed_out(std::chrono::steady_clock::duration elapsed);

template <class F>
auto limited(std::chrono::steady_clock::duration limit, F action, bool log)
    -> std::invoke_result_t<F&> {
    using T = typename std::invoke_result_t<F&>::value_type;
    const auto started = std::chrono::steady_clock::now();
    try {
        if constexpr (std::is_void_v<T>) {
            co_await async::with_timeout(limit, std::move(action));
        } else {
            T value = co_await async::with_timeout(limit, std::move(action));
            co_return value;
        }
    } catch (const async::Timeout&) {
        if (log)
            log_timed_out(std::chrono::steady_clock::now() - started);
        throw;
    }
}
} // namespace detail

// Runs `action()` (a callable returning an awaitable) under operation_limit x multiplier
// seconds. At the limit the action is cancelled, "Operation timed out after %.3fs" is logged at
// warn level, and the call fails with async::Timeout. Other failures pass through unchanged.
template <class F>
auto with_timeout(F action, int multiplier = 1) -> std::invoke_result_t<F&> {
    const auto limit = std::chrono::seconds(timeouts().operation_limit() * multiplier);
    return detail::limited(limit, std::move(action), true);
}

// As with_timeout, under sbd_timeout / 2 seconds and without a log line.
template <class F>
auto with_fast_timeout(F action) -> std::invoke_result_t<F&> {
    const auto limit =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeouts().fast_limit());
    return detail::limited(limit, std::move(action), false);
}

} // namespace Dlm_sbd
