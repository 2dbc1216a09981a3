// The test driver: applies one node operation or one batch of the test API to the lab, through
// the host's local API (over its local RPC function) and the back end, then collects the state.
//
// - Every node index and cluster id a batch names, and every value with a range (Init's token
//   timings, WaitFor's seconds, the length of every list but GetFencingInfo's), is checked before
//   the batch's first action: a bad one fails the batch without changing any host.
// - GetFencingInfo takes each host once, however often it is named; a host keeps its newest
//   256 instance ids.
// - Operations started in the background (Nowait, fault-injection points) report their failure
//   through `on_async_failure`; a fault-injection task always releases its held host first.
// Everything runs on the caller's event loop; the lab is not locked (updates never span a wait).
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "interfaces/test_api.hpp"
#include "lab/backend.hpp"
#include "lab/lab_state.hpp"
#include "lab/state_collection.hpp"

namespace Lab {

struct Driver {
    boost::asio::any_io_executor ex;
    Backend& backend;
    lab& l;
    std::function<void(std::exception_ptr)> on_async_failure;
    Retry_limits limits = {};

    awaitable<void> execute_operation(Test_interface::node_operation op);
    awaitable<void> run_batch(Test_interface::run batch);

    // The test API's two methods: apply, then collect the state.
    awaitable<Test_interface::state> execute(Test_interface::node_operation op);
    awaitable<Test_interface::state> run(Test_interface::run batch);
};

// The longest list a batch may hold (hosts, partition groups, operations): four times the
// largest lab (255 hosts), room for every host and for repeats; every entry costs an action
// (a start-up, a join, an address lookup, an operation).
constexpr size_t max_list_length = 1024;

// Fails with std::invalid_argument naming the first node index, cluster id or value (with its
// field) out of range.
void check_indexes(const lab& l, const Test_interface::node_operation& op);
void check_indexes(const lab& l, const Test_interface::run& batch);

} // namespace Lab
