// The local operations that take this host out of the running cluster through another enabled
// member: "leave" (the host is forgotten), "disable" (the host stays a known member) and the
// clean shutdown, the disable of the host's shutdown path, which retries every second until the
// core's stop has begun here.
//
// The member that ejects this host distributes the change to every previously enabled member,
// this host included, and asks this host to stop ("stop") before it reloads; so leave and disable
// do not stop the engine here themselves when another member does the eject. When they do stop
// it here, the stop is shielded: the stop wakes a clean shutdown, which then cancels the loop
// that runs the stop, and an engine stop must not be cut short half-way.
#include <boost/asio/this_coro.hpp>

#include "async/shield.hpp"
#include "async/sleep.hpp"
#include "async/task_group.hpp"
#include "cluster/impl_corosync.hpp"
#include "cluster/impl_corosync_state.hpp"

namespace Impl_corosync {

namespace asio = boost::asio;
using Cluster_interface::internal_error;

namespace {

// The pause between two attempts of a clean shutdown's disable.
constexpr std::chrono::seconds clean_shutdown_retry{1};

// The enabled members other than `me`, in stored order: the hosts that may eject this one.
std::vector<node> other_enabled(const cluster_config& config, nodeid me) {
    std::vector<node> out;
    for (const auto& n : config.enabled_members)
        if (n.id != me)
            out.push_back(n);
    return out;
}

// What the background loop of one clean shutdown tells its request.
struct Shutdown_state {
    // The stop condition was broadcast while the loop still ran.
    bool stop_seen = false;
    // The store holds a configuration but lacks what a disable needs; the engine was stopped here
    // and the request answers this failure.
    std::optional<std::string> problem;
};

bool cancelled(const asio::cancellation_state& cs) {
    return cs.cancelled() != asio::cancellation_type::none;
}

// The loop's last line when its request cancels it.
void log_loop_stopped(const Shutdown_state& state, const std::string& last_failure) {
    if (state.stop_seen)
        impl_log().debug("clean shutdown: the stop has begun; stopped the disable loop");
    else
        impl_log().warn("clean shutdown: the request ended before the stop began; stopped "
                        "retrying the disable (last attempt: %s)",
                        last_failure);
}

// The clean shutdown's disable, retried every second until it goes through. Runs as a child of its
// request, which cancels it when the request ends; it never outlives the request (and so never
// runs without the request's local-API mutex).
awaitable<void> disable_until_done(Core& core, Db::handle db, std::string dbg,
                                   std::shared_ptr<Shutdown_state> state) {
    for (;;) {
        std::exception_ptr failure;
        bool missing_key = false;
        try {
            co_await core.perform_disable(db, dbg);
            impl_log().debug("clean shutdown: the disable went through");
            co_return;
        } catch (const Db::Not_found_in_db&) {
            missing_key = true;
            failure = std::current_exception();
        } catch (...) {
            failure = std::current_exception();
        }
        asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
        if (cancelled(cs)) {
            log_loop_stopped(*state, string_of_exn(failure));
            co_return;
        }
        if (missing_key) {
            if (!Db::find(*db, Db::Fields::cluster_config)) {
                // No cluster: nothing to take this host out of.
                core.stop_condition().broadcast();
                co_return;
            }
            // A configuration without what a disable needs: the host cannot be taken out of the
            // enabled members, so at least its engine stops here; the request reports it.
            const std::string why = string_of_exn(failure);
            impl_log().error("clean shutdown: a cluster configuration is stored but %s; stopping "
                             "the engine here, this host stays among the enabled members",
                             why);
            state->problem = "clean shutdown: cannot disable this host (" + why +
                             "); its engine was stopped here but it stays among the cluster's "
                             "enabled members";
            std::exception_ptr stop_failure;
            try {
                co_await async::shielded(core.stop(false, db));
            } catch (...) {
                stop_failure = std::current_exception();
            }
            if (stop_failure)
                impl_log().error("clean shutdown: stopping the engine failed: %s",
                                 string_of_exn(stop_failure));
            core.stop_condition().broadcast();
            co_return;
        }
        const std::string why = string_of_exn(failure);
        impl_log().warn("Failed to disable (%s), retrying ...", why);
        bool paused = false;
        try {
            co_await async::sleep(clean_shutdown_retry);
            paused = true;
        } catch (...) {
            // Only a cancellation ends the pause early.
        }
        if (!paused) {
            log_loop_stopped(*state, why);
            co_return;
        }
    }
}

} // namespace

awaitable<result<unit>> Core::leave(Db::handle db, std::string dbg) {
    async::Mutex::Guard guard = co_await enter_local(dbg);
    impl_log().debug("leave: checking for existing cluster_config");
    const std::optional<cluster_config> stored = Db::find(*db, Db::Fields::cluster_config);
    if (!stored) {
        impl_log().debug("leave: could not get cluster_config; assuming we're not in a cluster");
        co_return unit{};
    }
    const nodeid me = Db::get_nodeid_now(*db, selfmember_of_db(*db));
    std::vector<node> others = other_enabled(*stored, me);
    if (others.empty())
        co_return Idl::return_err(internal_error("The last node in the cluster cannot leave"));
    // The lockspace is left before the eject is asked for, so a failed eject leaves this host
    // running but out of the lockspace: it can no longer coordinate a change for others until
    // its engine restarts.
    co_await engine_stop_cluster_lock(db);
    const std::string token = token_of_db(*db);
    co_await retry_eject(db, dbg, token, true, me, std::move(others));
    impl_log().debug("leave: Remote.eject succeeded");
    auto forget = [](Db::handle h) {
        forget_cluster(*h);
        return ready();
    };
    co_await Db::with_transaction(db, forget);
    co_return unit{};
}

awaitable<void> Core::perform_disable(Db::handle db, std::string dbg) {
    impl_log().debug("disable: stop local services...");
    const cluster_config config = cluster_config_of_db(*db);
    const bool running = co_await engine_.is_running(db);
    if (!running) {
        impl_log().debug("disable: already not enabled");
        co_await async::shielded(stop(false, db));
        co_return;
    }
    const nodeid me = Db::get_nodeid_now(*db, selfmember_of_db(*db));
    std::vector<node> others = other_enabled(config, me);
    if (others.empty()) {
        // The configuration keeps this host enabled, so a later enable resumes with it.
        impl_log().debug("Last node: stopping corosync, but not changing configuration");
        co_await async::shielded(stop(false, db));
        co_return;
    }
    // As in leave: out of the lockspace first, so a failed eject leaves the host running but out
    // of the lockspace.
    co_await engine_stop_cluster_lock(db);
    const std::string token = token_of_db(*db);
    co_await retry_eject(db, dbg, token, false, me, std::move(others));
    impl_log().debug("disable: Remote.eject succeeded");
}

awaitable<result<unit>> Core::disable(Db::handle db, std::string dbg) {
    async::Mutex::Guard guard = co_await enter_local(dbg);
    if (dbg == "clean-shutdown")
        co_await clean_shutdown(db, dbg);
    else
        co_await perform_disable(db, dbg);
    co_return unit{};
}

awaitable<void> Core::clean_shutdown(Db::handle db, std::string dbg) {
    // Interest in the stop first: a stop that begins while the first attempt runs completes the
    // call.
    const async::Condition::Ticket since = stop_condition_.ticket();
    auto state = std::make_shared<Shutdown_state>();
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    async::TaskGroup loop(ex, [](std::exception_ptr e) {
        impl_log().error("clean shutdown: the disable loop failed: %s", string_of_exn(e));
    });
    loop.spawn([this, db, dbg, state] { return disable_until_done(*this, db, dbg, state); });
    // The loop ends with this request, whichever way the request ends (the stop, the local time
    // limit, a cancellation): it is cancelled and waited for before the request lets its
    // local-API mutex go.
    auto stopped = [this, since, state]() -> awaitable<void> {
        co_await stop_condition_.wait(since);
        state->stop_seen = true;
    };
    co_await async::with_cleanup(stopped(), [&loop] { return loop.shutdown(); });
    if (state->problem)
        throw Rpc::Failure(*state->problem);
}

} // namespace Impl_corosync
