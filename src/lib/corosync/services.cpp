/*
 * Implements the service-list operations on top of three coroutine helpers. all runs jobs together
 * through a TaskGroup, first_of races two jobs and cancels the other, and forever keeps a job
 * pending. create, wipe and status build one Job per file, folder or unit and hand them to all;
 * start and stop walk the list forwards or backwards, one awaited service at a time. A start that
 * passes its limit dumps the black box and force-stops that service before failing. stop_one races
 * the systemd stop against a signal sequence.
 */
#include "corosync/services.hpp"

#include <exception>
#include <memory>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "async/oneshot.hpp"
#include "async/sleep.hpp"
#include "async/task_group.hpp"
#include "async/timeout.hpp"
#include "corosync/paths.hpp"
#include "host/systemio_files.hpp"
#include "rpc/errors.hpp"
#include "rpc/rpc.hpp"
#include "service/debug.hpp"

namespace Services {

namespace asio = boost::asio;
using Job = std::function<asio::awaitable<void>()>;

namespace {

const Debug::Logger& services_logger() {
    static const Debug::Logger log("velkard-services");
    return log;
}

// Runs every job at once; once all have ended, raises the first failure.
asio::awaitable<void> all(std::vector<Job> jobs) {
    auto ex = co_await asio::this_coro::executor;
    async::TaskGroup group(ex);
    for (auto& j : jobs)
        group.spawn(std::move(j));
    co_await group.wait();
}

// Runs both jobs at once; the first to end, with a value or a failure, decides, and the other
// is cancelled (it unwinds on its own).
asio::awaitable<void> first_of(Job a, Job b) {
    auto ex = co_await asio::this_coro::executor;
    async::OneShot<void> done;
    // Both completion handlers share this one resolver, so whichever job ends first settles the
    // OneShot with a value or its exception.
    auto finish = [r = done.resolver()](std::exception_ptr e) {
        if (e)
            r.fail(e);
        else
            r.resolve();
    };
    // The signals live on the heap and each handler holds its own, because a spawned job can still
    // be unwinding after first_of returns and its slot must stay valid.
    auto sa = std::make_shared<asio::cancellation_signal>();
    auto sb = std::make_shared<asio::cancellation_signal>();
    asio::co_spawn(ex, std::move(a),
                   asio::bind_cancellation_slot(sa->slot(),
                                                [finish, sa](std::exception_ptr e) { finish(e); }));
    asio::co_spawn(ex, std::move(b),
                   asio::bind_cancellation_slot(sb->slot(),
                                                [finish, sb](std::exception_ptr e) { finish(e); }));
    std::exception_ptr failure;
    try {
        // A failure of the deciding job is held rather than thrown at once, so that both
        // cancellations are sent first.
        co_await done.wait();
    } catch (...) {
        failure = std::current_exception();
    }
    // Cancellation goes to both jobs because which one ended is not tracked.
    sa->emit(asio::cancellation_type::terminal);
    sb->emit(asio::cancellation_type::terminal);
    if (failure)
        std::rethrow_exception(failure);
}

// Never completes on its own, so a job that ends with it can only finish through cancellation or
// an earlier failure.
asio::awaitable<void> forever() {
    for (;;)
        co_await async::sleep(std::chrono::hours(24));
}

asio::awaitable<void> stop_one(bool force, const service& s, Timing timing) {
    // Requires a service with a systemd_unit; the optional is dereferenced without a check.
    const std::string unit = *s.systemd_unit;
    Job stopping = [unit]() { return Systemio::stop(unit); };
    // Sends the first signal at once and, only on a forced stop of a hard_kill service, the second
    // after hard_kill_delay. It then waits forever, so first_of is decided by the stop job or by a
    // failure of either job.
    Job signalling = [unit, kill = force && s.hard_kill,
                      delay = timing.hard_kill_delay]() -> asio::awaitable<void> {
        co_await Systemio::send_signal(false, unit);
        if (kill) {
            co_await async::sleep(delay);
            co_await Systemio::send_signal(true, unit);
        }
        co_await forever();
    };
    co_await first_of(std::move(stopping), std::move(signalling));
}

// Names the unit when there is one, e.g. "start service corosync"; a service without a unit only
// has hooks to run.
std::string operation_name(const service& s) {
    return s.systemd_unit ? fmt::format("start service {}", *s.systemd_unit)
                          : std::string("execute service pre/post actions");
}

// Takes the service by value so its hooks and commands live in the coroutine frame, even when
// start hands this body to with_timeout.
asio::awaitable<void> start_body(service s, Timing timing) {
    if (s.pre_start)
        co_await s.pre_start();
    if (s.systemd_unit)
        co_await Systemio::start(*s.systemd_unit);
    for (const auto& cmd : s.post_start) {
        auto once = [cmd]() { return Systemio::run_cmd(cmd); };
        // The commands run in list order, each through Systemio::retry with default_retries and
        // timing.retry_pause; a command that still fails ends the start.
        co_await Systemio::retry(std::move(once), Systemio::default_retries, timing.retry_pause);
    }
}

} // namespace

asio::awaitable<void> create(const std::vector<service>& list,
                             const Cluster_interface::cluster_config& config,
                             const Cluster_interface::address& local) {
    struct Generated {
        std::string path, text;
        bool secret;
    };
    std::vector<Generated> files;
    for (const auto& s : list)
        for (const auto& f : s.files)
            files.push_back({f.path, f.generate(config, local), f.secret});
    std::vector<Job> writes;
    for (auto& f : files) {
        // Each job takes its path and text by move and runs on its own copy, independent of the
        // loop that built it.
        writes.push_back([f = std::move(f)]() -> asio::awaitable<void> {
            if (!f.secret)
                services_logger().debug("Setting %s to %s", f.path, f.text);
            co_await Systemio::atomic_replace(f.path, f.text);
        });
    }
    co_await all(std::move(writes));
}

asio::awaitable<void> wipe(const std::vector<service>& list) {
    std::vector<Job> removals;
    for (const auto& s : list) {
        for (const auto& f : s.files)
            removals.push_back([p = f.path]() { return Systemio::remove_file(p); });
        for (const auto& d : s.dirs)
            removals.push_back([d]() { return Systemio::remove_files_below(d); });
    }
    co_await all(std::move(removals));
}

asio::awaitable<void> dump_blackbox(Timing timing) {
    // Any failure, the timeout included, is caught and only logged, so a dump never changes the
    // outcome for the caller.
    std::exception_ptr failure;
    try {
        auto dump = []() -> asio::awaitable<void> {
            co_await Systemio::run({Corosync_real::paths().blackbox});
        };
        co_await async::with_timeout(timing.blackbox_limit, std::move(dump));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        services_logger().debug("Failed to dump corosync black box: %s", Rpc::error_text(failure));
}

asio::awaitable<void> start(const std::vector<service>& list, Timing timing) {
    for (const auto& s : list) {
        // Without a limit the body runs unguarded and its failures pass straight to the caller.
        if (!s.start_timeout) {
            co_await start_body(s, timing);
            continue;
        }
        // start_timeout is seconds as a double and is converted to steady_clock ticks; e.g. 2 × a
        // 60 s self-fence time gives a 120 s limit.
        auto limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(*s.start_timeout));
        // Only async::Timeout is caught; any other failure of the body propagates and ends the
        // walk with no clean-up. The timeout is recorded in a flag, and the clean-up runs after
        // the try block, because co_await cannot appear inside a catch handler.
        bool timed_out = false;
        try {
            auto body = [s, timing]() { return start_body(s, timing); };
            co_await async::with_timeout(limit, std::move(body));
        } catch (const async::Timeout&) {
            timed_out = true;
        }
        if (!timed_out)
            continue;
        // A clean-up failure is only logged, so the error raised is always the timeout message
        // below.
        std::exception_ptr cleanup_failure;
        try {
            co_await dump_blackbox(timing);
            co_await stop_one(true, s, timing);
        } catch (...) {
            cleanup_failure = std::current_exception();
        }
        if (cleanup_failure)
            services_logger().debug("on_timeout failed: %s", Rpc::error_text(cleanup_failure));
        throw Rpc::Failure(fmt::format("Failed to {}: timed out", operation_name(s)));
    }
}

asio::awaitable<void> stop(bool force, const std::vector<service>& list, Timing timing) {
    // Reverse iteration stops later services before the ones they were started after; services
    // without a unit are skipped.
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        if (it->systemd_unit)
            co_await stop_one(force, *it, timing);
}

asio::awaitable<std::vector<std::pair<std::string, bool>>>
status(const std::vector<service>& list) {
    // Every query job shares the result vector through a shared_ptr and writes only its own index,
    // so the concurrent writes never overlap. Each entry starts as false.
    auto result = std::make_shared<std::vector<std::pair<std::string, bool>>>();
    for (const auto& s : list)
        if (s.systemd_unit)
            result->emplace_back(*s.systemd_unit, false);
    std::vector<Job> queries;
    for (std::size_t i = 0; i < result->size(); ++i)
        queries.push_back([result, i]() -> asio::awaitable<void> {
            bool active = co_await Systemio::is_active((*result)[i].first);
            (*result)[i].second = active;
        });
    co_await all(std::move(queries));
    // The vector is returned by copy once every query has ended.
    co_return *result;
}

} // namespace Services
