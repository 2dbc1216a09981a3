#include "async/task_group.hpp"

#include <list>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "async/condition.hpp"
#include "async/shield.hpp"

namespace async {

namespace asio = boost::asio;

namespace {

struct Child {
    asio::cancellation_signal signal;  // the child's whole cancellation chain lives here
    bool cancelled = false;
    std::list<std::shared_ptr<Child>>::iterator pos;
};

bool is_aborted(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
        return se.code() == asio::error::operation_aborted;
    } catch (...) {
    }
    return false;
}

}  // namespace

struct TaskGroup::State {
    State(asio::any_io_executor e, FailureHandler f) : ex(std::move(e)), on_failure(std::move(f)) {}

    asio::any_io_executor ex;
    FailureHandler on_failure;
    std::list<std::shared_ptr<Child>> live;
    bool closed = false;
    std::exception_ptr first_failure;
    Condition emptied;  // broadcast whenever the last running child ends

    void cancel_all() noexcept {
        // A copy: an emit runs cancellation handlers, which must not find the list changing
        // under the loop (they complete through the loop, but stay safe if one does not).
        std::vector<std::shared_ptr<Child>> now(live.begin(), live.end());
        for (auto& c : now) {
            c->cancelled = true;
            c->signal.emit(asio::cancellation_type::terminal);
        }
    }
};

TaskGroup::TaskGroup(asio::any_io_executor ex, FailureHandler on_failure)
    : state_(std::make_shared<State>(std::move(ex), std::move(on_failure))) {}

TaskGroup::~TaskGroup() {
    state_->closed = true;
    state_->cancel_all();
}

void TaskGroup::spawn(asio::awaitable<void> child) {
    if (state_->closed)
        throw std::logic_error("TaskGroup: spawn after close");
    auto c = std::make_shared<Child>();
    c->pos = state_->live.insert(state_->live.end(), c);
    auto on_end = [s = state_, c](std::exception_ptr e) mutable {
        s->live.erase(c->pos);
        if (e && !(c->cancelled && is_aborted(e))) {
            if (s->on_failure)
                s->on_failure(e);
            else if (!s->first_failure)
                s->first_failure = e;
        }
        if (s->live.empty())
            s->emptied.broadcast();
        // This runs inside the child's last step, while its frame (whose cancellation state
        // points into c->signal) is still being torn down: free the signal from a later turn.
        auto later = s->ex;
        asio::post(later, [keep = std::move(c), s = std::move(s)] {});
    };
    asio::co_spawn(state_->ex, std::move(child),
                   asio::bind_cancellation_slot(c->signal.slot(), std::move(on_end)));
}

void TaskGroup::cancel_all() noexcept { state_->cancel_all(); }

void TaskGroup::close() noexcept { state_->closed = true; }

asio::awaitable<void> TaskGroup::wait() { return wait_on(state_); }

asio::awaitable<void> TaskGroup::shutdown() {
    close();
    cancel_all();
    return shielded(wait_on(state_));
}

asio::awaitable<void> TaskGroup::wait_on(std::shared_ptr<State> s) {
    while (!s->live.empty())
        co_await s->emptied.wait();
    if (auto f = std::exchange(s->first_failure, nullptr))
        std::rethrow_exception(f);
}

std::size_t TaskGroup::size() const noexcept { return state_->live.size(); }

bool TaskGroup::closed() const noexcept { return state_->closed; }

}  // namespace async
