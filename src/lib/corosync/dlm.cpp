/*
 * Binds the DLM library calls behind Dlm::Api to coroutines. Each blocking call runs as one job on
 * the blocking pool of the awaiting executor, with errno read on that thread right after the call.
 * Results the awaiting coroutine never collects, and handles or locks that must be given back,
 * become clean-up functions on a per-binding Releases queue. That queue is drained one at a time
 * on the pool, or by close_logged before a lockspace is closed. A Release_guard queues its
 * clean-up unless dismissed, so a handle stays covered on failure paths until it is handed on;
 * lockspace creation and release are serialised process-wide by one mutex.
 */
#include "corosync/dlm.hpp"

#include <cerrno>
#include <deque>
#include <mutex>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "async/run_blocking.hpp"
#include "rpc/errors.hpp"
#include "rpc/rpc.hpp"
#include "service/debug.hpp"

namespace Dlm {

namespace asio = boost::asio;

namespace {

const Debug::Logger& dlm_logger() {
    static const Debug::Logger log("corosync");
    return log;
}

// Held around every lockspace creation and release of this process.
std::mutex module_mutex;

// errno is stored beside the result inside the job because it is per thread and would be lost once
// the job's thread moved on.
struct Handle_result {
    Handle handle = nullptr;
    int err = 0;
};
struct Status_result {
    int ret = 0;
    int err = 0;
};

// The result of one call, shared by the waiting coroutine and the job. A result that the
// coroutine never took (it was abandoned while the call ran) goes to on_abandon, on whichever
// thread lets go of it last.
template <class T>
struct Late {
    std::optional<T> value;
    // Set only after the awaiting coroutine resumed with the value; until then, destroying a Late
    // that holds a value means the result was abandoned.
    bool taken = false;
    std::function<void(const T&)> on_abandon;
    // The job and the coroutine each hold the Late. If the coroutine is destroyed while the job
    // runs, the job's copy is the last one, and on_abandon runs on the pool thread once the result
    // is in. A failing on_abandon is logged, never thrown from the destructor.
    ~Late() {
        if (value && !taken && on_abandon) {
            try {
                on_abandon(*value);
            } catch (...) {
                Debug::log_backtrace(std::current_exception());
            }
        }
    }
};

// Runs call() as one job: errno cleared first, the result and errno recorded after.
template <class T, class Call>
asio::awaitable<T> run_call(Call call, std::function<void(const T&)> on_abandon = nullptr) {
    auto late = std::make_shared<Late<T>>();
    late->on_abandon = std::move(on_abandon);
    auto job = [call = std::move(call), late]() mutable { late->value.emplace(call()); };
    co_await async::run_blocking(std::move(job));
    late->taken = true;
    co_return *late->value;
}

Handle handle_check(const Handle_result& r, const char* f, const std::string& label) {
    if (r.handle)
        return r.handle;
    // A null handle is an error even when errno stayed 0: {nullptr, 0} raises ENOSYS and {nullptr,
    // ENOENT} raises ENOENT.
    throw Unixext::Unix_error(r.err == 0 ? ENOSYS : r.err, f, label);
}

void status_check(const Status_result& r, const char* f, const std::string& label) {
    if (r.ret == 0)
        return;
    // -1 is the failure value with errno set; any other nonzero value, say 3, becomes an
    // Rpc::Failure naming it.
    if (r.ret == -1)
        throw Unixext::Unix_error(r.err, f, label);
    throw Rpc::Failure(fmt::format("Unknown return value {}", r.ret));
}

// A completed request's status: errno values, also when given negated as the kernel reports them.
int status_code(int sb_status) { return sb_status < 0 ? -sb_status : sb_status; }

} // namespace

Still_pending::Still_pending(const std::string& resource)
    : std::runtime_error(fmt::format(
          "Lock request on {} still pending after dlm_ls_lockx returned (EINPROG)", resource)) {}

// ---- clean-ups --------------------------------------------------------------------------------

struct detail::Releases::State {
    // Held while a clean-up runs: one at a time, in the order given.
    std::mutex running_one;
    // m guards queue and running. running is true from the moment a drain job is submitted until
    // that job finds the queue empty.
    std::mutex m;
    std::deque<std::function<void()>> queue;
    bool running = false;
};

namespace {
void run_logged(const std::function<void()>& release) {
    try {
        release();
    } catch (...) {
        dlm_logger().error("DLM clean-up failed: %s", Rpc::error_text(std::current_exception()));
    }
}
} // namespace

// Runs queued clean-ups on the calling thread until the queue is empty, first in first out. Taking
// running_one for each keeps them from overlapping a drain job's.
void detail::Releases::run_pending() {
    for (;;) {
        std::lock_guard one(state_->running_one);
        std::function<void()> next;
        {
            std::lock_guard lock(state_->m);
            if (state_->queue.empty())
                return;
            next = std::move(state_->queue.front());
            state_->queue.pop_front();
        }
        run_logged(next);
    }
}

void detail::Releases::push(async::BlockingPool& pool, std::function<void()> release) {
    auto state = state_;
    {
        std::lock_guard lock(state->m);
        state->queue.push_back(std::move(release));
        // A drain already submitted will reach this entry, so only the first push after the queue
        // emptied submits a new job.
        if (state->running)
            return;
        state->running = true;
    }
    auto drain = [state] {
        for (;;) {
            std::lock_guard one(state->running_one);
            std::function<void()> next;
            {
                std::lock_guard lock(state->m);
                // running is cleared under m in the same step that finds the queue empty. A push
                // racing with this end therefore starts a fresh drain instead of being left
                // behind.
                if (state->queue.empty()) {
                    state->running = false;
                    return;
                }
                next = std::move(state->queue.front());
                state->queue.pop_front();
            }
            run_logged(next);
        }
    };
    try {
        pool.submit(std::make_unique<async::detail::FnJob<decltype(drain)>>(std::move(drain)));
    } catch (...) {
        // The pool is shut down (the program is ending): nothing can run the clean-ups.
        std::lock_guard lock(state->m);
        state->running = false;
        dlm_logger().error("DLM clean-up not run: %s", Rpc::error_text(std::current_exception()));
    }
}

detail::Release_guard::~Release_guard() {
    // A dismissed guard holds no release, so nothing is queued.
    if (release_)
        releases_->push(*pool_, std::move(release_));
}

asio::awaitable<async::BlockingPool*> detail::current_pool() {
    auto ex = co_await asio::this_coro::executor;
    // The pool belongs to the execution context of the awaiting coroutine's executor, so clean-ups
    // go to the same pool the call ran on.
    co_return &async::blocking_pool(asio::query(ex, asio::execution::context));
}

// ---- the binding ------------------------------------------------------------------------------

Binding::Binding(std::shared_ptr<Api> api)
    : api_(std::move(api)), releases_(std::make_shared<detail::Releases>()) {}

std::function<void()> Binding::closer(Handle ls) const {
    return [api = api_, ls] {
        errno = 0;
        Status_result r{api->close_lockspace(ls), errno};
        status_check(r, "dlm_close_lockspace", "");
    };
}

std::function<void()> Binding::unlocker(Handle ls, std::shared_ptr<Lksb> lksb,
                                        std::string resource) const {
    return [api = api_, ls, lksb, resource] {
        errno = 0;
        Status_result r{api->ls_unlock_wait(ls, lksb->sb_lkid, 0, lksb.get()), errno};
        status_check(r, "dlm_ls_unlock_wait", resource);
    };
}

asio::awaitable<Handle> Binding::open_(std::string name) {
    auto* pool = co_await detail::current_pool();
    auto call = [api = api_, name] {
        errno = 0;
        Handle h = api->open_lockspace(name.c_str());
        return Handle_result{h, errno};
    };
    // A handle opened after the awaiting coroutine was abandoned is closed through the clean-up
    // queue.
    std::function<void(const Handle_result&)> abandon = [releases = releases_, pool,
                                                         api = api_](const Handle_result& r) {
        if (r.handle)
            releases->push(*pool, [api, h = r.handle] { api->close_lockspace(h); });
    };
    auto opened = co_await run_call<Handle_result>(std::move(call), std::move(abandon));
    Handle ls = handle_check(opened, "dlm_open_lockspace", name);
    // From here the guard owns the handle. Only the dismiss after a successful pthread init hands
    // it to the caller.
    detail::Release_guard guard(releases_, *pool, closer(ls));
    auto init = [api = api_, ls] {
        errno = 0;
        int ret = api->ls_pthread_init(ls);
        return Status_result{ret, errno};
    };
    auto inited = co_await run_call<Status_result>(std::move(init));
    // On failure the guard closes the handle.
    status_check(inited, "dlm_ls_pthread_init", name);
    guard.dismiss();
    co_return ls;
}

asio::awaitable<void> Binding::close_logged(Handle ls, detail::Release_guard& guard) {
    // Running pending releases first means locks given up on this lockspace are unlocked while its
    // handle is still open.
    auto call = [api = api_, ls, releases = releases_] {
        // Locks given up on this lockspace are released before it is closed.
        releases->run_pending();
        errno = 0;
        int ret = api->close_lockspace(ls);
        return Status_result{ret, errno};
    };
    auto r = co_await run_call<Status_result>(std::move(call));
    // The guard is dismissed once the close was tried, whatever its result, so the handle is never
    // closed twice; a failed close is only logged.
    guard.dismiss();
    try {
        status_check(r, "dlm_close_lockspace", "");
    } catch (...) {
        dlm_logger().error("Closing the lockspace failed (the operation's outcome stands): %s",
                           Rpc::error_text(std::current_exception()));
    }
}

asio::awaitable<void> Binding::join(std::string name, mode_t mode) {
    auto* pool = co_await detail::current_pool();
    Handle ls = nullptr;
    std::exception_ptr open_failure;
    // Any Unix_error from opening, not only ENOENT, leads to creating the lockspace with mode;
    // other exception types propagate.
    try {
        ls = co_await open_(name);
    } catch (const Unixext::Unix_error&) {
        open_failure = std::current_exception();
    }
    if (open_failure) {
        auto call = [api = api_, name, mode] {
            std::lock_guard lock(module_mutex);
            errno = 0;
            Handle h = api->create_lockspace(name.c_str(), mode);
            return Handle_result{h, errno};
        };
        std::function<void(const Handle_result&)> abandon = [releases = releases_, pool,
                                                             api = api_](const Handle_result& r) {
            if (r.handle)
                releases->push(*pool, [api, h = r.handle] { api->close_lockspace(h); });
        };
        auto created = co_await run_call<Handle_result>(std::move(call), std::move(abandon));
        ls = handle_check(created, "dlm_create_lockspace", name);
    }
    // join only makes sure the lockspace exists: the handle is closed again before returning.
    detail::Release_guard guard(releases_, *pool, closer(ls));
    co_await close_logged(ls, guard);
}

asio::awaitable<void> Binding::leave(std::string name, bool force) {
    auto* pool = co_await detail::current_pool();
    // A lockspace that cannot be opened raises here, which is how dlm_leave sees ENOENT once it is
    // gone.
    Handle ls = co_await open_(name);
    detail::Release_guard guard(releases_, *pool, closer(ls));
    auto call = [api = api_, name, ls, force] {
        // The same mutex as creation, so a release never overlaps a create in this process.
        std::lock_guard lock(module_mutex);
        errno = 0;
        int ret = api->release_lockspace(name.c_str(), ls, force ? 1 : 0);
        return Status_result{ret, errno};
    };
    auto r = co_await run_call<Status_result>(std::move(call));
    // Released: the handle is gone. Not released: the guard closes it.
    if (r.ret == 0)
        guard.dismiss();
    status_check(r, "dlm_release_lockspace", name);
}

asio::awaitable<void> Binding::lock_null(Handle ls, std::shared_ptr<Lksb> lksb,
                                         const std::string& resource) {
    auto* pool = co_await detail::current_pool();
    auto call = [api = api_, ls, lksb, resource] {
        errno = 0;
        int ret =
            api->ls_lockx(ls, static_cast<uint32_t>(Mode::NL), lksb.get(), LKF_WAIT | LKF_EXPEDITE,
                          resource.data(), static_cast<unsigned>(resource.size()), nullptr);
        return Status_result{ret, errno};
    };
    // A lock granted after its requester was abandoned is given back.
    std::function<void(const Status_result&)> abandon =
        [releases = releases_, pool,
         unlock = unlocker(ls, lksb, resource)](const Status_result& r) {
            // Only a request the call accepted (ret 0) has a lock to give back.
            if (r.ret == 0)
                releases->push(*pool, unlock);
        };
    auto r = co_await run_call<Status_result>(std::move(call), std::move(abandon));
    status_check(r, "dlm_ls_lockx", resource);
    // The request may still be granted later, so an unlock is queued and the caller gets
    // Still_pending.
    if (lksb->sb_status == EINPROG) {
        // The request may still be granted: give it back once it can be.
        releases_->push(*pool, unlocker(ls, lksb, resource));
        throw Still_pending(resource);
    }
    if (lksb->sb_status != 0)
        throw Unixext::Unix_error(status_code(lksb->sb_status), "dlm_ls_lockx.sb_status", resource);
}

asio::awaitable<void> Binding::convert(Handle ls, std::shared_ptr<Lksb> lksb,
                                       const Lock_options& opts, const std::string& resource) {
    uint32_t flags = LKF_CONVERT | LKF_WAIT;
    if (opts.try_)
        flags |= LKF_NOQUEUE;
    std::optional<uint64_t> centis;
    if (opts.timeout) {
        flags |= LKF_TIMEOUT;
        // Seconds become centiseconds by truncation, e.g. 2.5 gives 250 and 0.004 gives 0. centis
        // is captured by the job, so the pointer passed to the call stays valid.
        centis = static_cast<uint64_t>(*opts.timeout * 100);
    }
    auto call = [api = api_, ls, lksb, resource, mode = opts.mode, flags, centis]() mutable {
        errno = 0;
        int ret =
            api->ls_lockx(ls, static_cast<uint32_t>(mode), lksb.get(), flags, resource.data(),
                          static_cast<unsigned>(resource.size()), centis ? &*centis : nullptr);
        return Status_result{ret, errno};
    };
    auto r = co_await run_call<Status_result>(std::move(call));
    // Refusals are raised as Lock_refused, not Unix_error, so with_cluster_lock can tell a busy
    // lock from other failures. That is why -1 is checked before status_check.
    if (r.ret == -1)
        throw Lock_refused(r.err, "dlm_ls_lockx", resource);
    status_check(r, "dlm_ls_lockx", resource);
    if (lksb->sb_status == EINPROG)
        throw Still_pending(resource);
    if (lksb->sb_status != 0)
        throw Lock_refused(status_code(lksb->sb_status), "dlm_ls_lockx.sb_status", resource);
}

asio::awaitable<void> Binding::unlock_logged(Handle ls, std::shared_ptr<Lksb> lksb,
                                             const std::string& resource,
                                             detail::Release_guard& guard) {
    auto call = [api = api_, ls, lksb] {
        errno = 0;
        int ret = api->ls_unlock_wait(ls, lksb->sb_lkid, 0, lksb.get());
        return Status_result{ret, errno};
    };
    auto r = co_await run_call<Status_result>(std::move(call));
    // As in close_logged, the guard is dismissed once the unlock was tried, and a failure is only
    // logged.
    guard.dismiss();
    try {
        status_check(r, "dlm_ls_unlock_wait", resource);
    } catch (...) {
        dlm_logger().error("Unlocking %s failed (the operation's outcome stands): %s", resource,
                           Rpc::error_text(std::current_exception()));
    }
}

} // namespace Dlm
