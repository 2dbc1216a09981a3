#pragma once
// async::all: awaits many actions at once (calls to many hosts), one outcome per action.
//
//     std::vector<asio::awaitable<Idl::result<unit, error>>> calls;
//     for (const auto& m : members)
//         calls.push_back(client.call(transport_to(m), api.ping, dbg, token));
//     auto outcomes = co_await async::all(std::move(calls));   // std::vector<Outcome<...>>
//     for (auto& o : outcomes)
//         if (!o.ok()) log(o.error());
//
// - Every action starts as its own child coroutine (in list order, from the loop) with its own
//   cancellation signal; all() ends when the last one has ended. The outcomes stand in list
//   order: the action's value, or its failure. A failing action does not stop the others.
// - If the caller is cancelled, every action still running is sent a terminal cancellation;
//   all() waits (shielded) until each has ended, then fails with operation_aborted. No action
//   outlives the call, so actions may refer to what the caller's frame holds.
// - An empty list gives an empty vector.

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace async {

// The value of an action, or its failure.
template <class T>
class Outcome {
public:
    explicit Outcome(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    explicit Outcome(std::exception_ptr failure) : v_(std::in_place_index<1>, std::move(failure)) {}

    bool ok() const noexcept { return v_.index() == 0; }
    // The value; rethrows the failure.
    const T& value() const& {
        rethrow_failure();
        return std::get<0>(v_);
    }
    T&& value() && {
        rethrow_failure();
        return std::get<0>(std::move(v_));
    }
    // The failure; null when ok().
    std::exception_ptr error() const noexcept { return ok() ? nullptr : std::get<1>(v_); }

private:
    void rethrow_failure() const {
        if (!ok())
            std::rethrow_exception(std::get<1>(v_));
    }
    std::variant<T, std::exception_ptr> v_;
};

template <>
class Outcome<void> {
public:
    Outcome() = default;
    explicit Outcome(std::exception_ptr failure) : error_(std::move(failure)) {}

    bool ok() const noexcept { return error_ == nullptr; }
    void value() const {
        if (error_)
            std::rethrow_exception(error_);
    }
    std::exception_ptr error() const noexcept { return error_; }

private:
    std::exception_ptr error_;
};

namespace detail {

// Runs the actions as children until all have ended; gives each one's failure (null when it
// succeeded), in order.
boost::asio::awaitable<std::vector<std::exception_ptr>>
run_all(std::vector<boost::asio::awaitable<void>> actions);

template <class T>
boost::asio::awaitable<void> store_at(std::shared_ptr<std::vector<std::optional<T>>> slots,
                                      std::size_t i, boost::asio::awaitable<T> action) {
    T v = co_await std::move(action);
    (*slots)[i].emplace(std::move(v));
}

}  // namespace detail

template <class T>
boost::asio::awaitable<std::vector<Outcome<T>>>
all(std::vector<boost::asio::awaitable<T>> actions) {
    std::vector<Outcome<T>> out;
    out.reserve(actions.size());
    if constexpr (std::is_void_v<T>) {
        std::vector<std::exception_ptr> failures = co_await detail::run_all(std::move(actions));
        for (auto& f : failures)
            out.emplace_back(std::move(f));
    } else {
        auto slots = std::make_shared<std::vector<std::optional<T>>>(actions.size());
        std::vector<boost::asio::awaitable<void>> stored;
        stored.reserve(actions.size());
        for (std::size_t i = 0; i < actions.size(); ++i)
            stored.push_back(detail::store_at<T>(slots, i, std::move(actions[i])));
        std::vector<std::exception_ptr> failures = co_await detail::run_all(std::move(stored));
        for (std::size_t i = 0; i < failures.size(); ++i) {
            if (failures[i])
                out.emplace_back(std::move(failures[i]));
            else
                out.emplace_back(std::move(*(*slots)[i]));
        }
    }
    co_return out;
}

}  // namespace async
