// State collection: every test API call ends by asking each host for its local API diagnostics
// (waiting for hosts still starting up) and summarising what the lab looks like.
//
// - diagnostics_retry never fails: a host that is off gets the dummy diagnostics at once; one that
//   keeps failing until the limit gets the dummy diagnostics; one that keeps answering with
//   start-up unfinished gets its last answer; an API error gives the dummy diagnostics at once.
// - get_all_states fails only when the back end's get_digest fails. A failing digest check, and
//   a booted host whose diagnostics could not be had, become entries of the summary's errors.
// Everything runs on the caller's event loop; all hosts are polled at once.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "interfaces/cluster_interface.hpp"
#include "interfaces/test_api.hpp"
#include "lab/backend.hpp"
#include "lab/lab_state.hpp"

namespace Lab {

// Per host and per pass: how long to keep asking (on a monotonic clock from the first attempt),
// and the pause between attempts.
struct Retry_limits {
    std::chrono::steady_clock::duration limit = std::chrono::seconds(300);
    std::chrono::steady_clock::duration pause = std::chrono::seconds(1);
};

// Every field at its empty value.
Cluster_interface::diagnostics dummy_diagnostics();

// The diagnostics and, when they are the dummy ones because the host could not be asked, why.
struct Polled {
    Cluster_interface::diagnostics diagnostics;
    std::optional<std::string> failure;
};

awaitable<Polled> poll_diagnostics(std::string dbg, Test_interface::nodeidx i,
                                   std::shared_ptr<lab_node> node, Retry_limits limits = {});
awaitable<Cluster_interface::diagnostics> diagnostics_retry(std::string dbg,
                                                            Test_interface::nodeidx i,
                                                            std::shared_ptr<lab_node> node,
                                                            Retry_limits limits = {});

// Polls every host once (with its own limit) and drops the results.
awaitable<void> wait_until_reachable(std::string dbg, const lab& l, Retry_limits limits = {});

// enabled, poweroff and the digest check's failure (if any).
awaitable<Test_interface::summary> summarize(Backend& backend,
                                             const std::vector<Test_interface::node_state>& states);

awaitable<Test_interface::state> get_all_states(Backend& backend, std::string dbg, const lab& l,
                                                Retry_limits limits = {});

} // namespace Lab
