/*
 * Collects the lab's per-host state for the test API. poll_diagnostics asks one host's daemon for
 * its diagnostics until startup has finished or the time limit runs out, and falls back to dummy
 * diagnostics otherwise. get_all_states first polls every host at once, then polls them again
 * together with each booted host's digest. It finishes with a summary in which the back end checks
 * the distinct digests. Host failures become summary errors instead of failing the collection; a
 * failing digest request is the exception.
 */
#include "lab/state_collection.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "async/all.hpp"
#include "async/sleep.hpp"
#include "interfaces/local_api.hpp"
#include "stdext/exception_text.hpp"
#include "rpc/rpc_async.hpp"
#include "service/debug.hpp"

namespace Lab {

namespace {

// All debug lines of the collection go to the 'test' logger.
const Debug::Logger collection_log("test");

using Cluster_interface::diagnostics;
using Test_interface::nodeidx;

using Exception_text::text_of;

double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

} // namespace

// Default-constructed diagnostics, used when a host cannot give real ones.
diagnostics dummy_diagnostics() { return diagnostics{}; }

awaitable<Polled> poll_diagnostics(std::string dbg, nodeidx i, std::shared_ptr<lab_node> node,
                                   Retry_limits limits) {
    // A powered-off host is not asked and reports no failure.
    if (!node->is_booted) {
        collection_log.debug("Using dummy diagnostics for host %i because it's not powered", i);
        co_return Polled{dummy_diagnostics(), std::nullopt};
    }
    Rpc_async::GenClient client;
    client.implement(Cluster_interface::local_api().interface);
    const auto start = std::chrono::steady_clock::now();
    // Each pass makes one attempt. A thrown call or an unfinished startup becomes the fallback and
    // is retried; an API error or a finished startup returns at once.
    for (;;) {
        // Elapsed is measured before the call, so the final attempt starts at or past the limit,
        // and its result is the one returned.
        const auto elapsed = std::chrono::steady_clock::now() - start;
        collection_log.debug("Attempting Local.diagnostics on host %i... (remaining time %.3fs)", i,
                             std::abs(seconds(limits.limit) - seconds(elapsed)));
        // The fallback is rebuilt on each pass, so the last attempt's outcome, exception or
        // unfinished answer, is what gets returned.
        Polled fallback;
        std::exception_ptr failure;
        std::optional<Idl::result<diagnostics, Cluster_interface::error>> answer;
        // The answer and any exception are captured, so the branches below run outside the try
        // block.
        try {
            auto r =
                co_await client.call(node->rpc, Cluster_interface::local_api().diagnostics, dbg);
            answer.emplace(std::move(r));
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            const std::string what = text_of(failure);
            collection_log.debug("Host %i: Got exception: %s", i, what);
            fallback = Polled{dummy_diagnostics(), what};
        } else if (!answer->ok()) {
            collection_log.debug(
                "Host %i: Local.diagnostics unexpectedly returned an API error; returning "
                "dummy diagnostics",
                i);
            co_return Polled{dummy_diagnostics(),
                             "Local.diagnostics returned an API error: " +
                                 Cluster_interface::error_message(answer->error())};
        } else if (answer->value().startup_finished) {
            collection_log.debug("Host %i: startup has finished (num_times_booted=%d)", i,
                                 answer->value().num_times_booted);
            co_return Polled{std::move(*answer).value(), std::nullopt};
        } else {
            collection_log.debug("Host %i: Local.diagnostics returned startup_finished=false", i);
            fallback = Polled{std::move(*answer).value(), std::nullopt};
        }
        if (elapsed >= limits.limit) {
            collection_log.debug("Host %i: returning fallback diagnostics", i);
            co_return fallback;
        }
        co_await async::sleep(limits.pause);
    }
}

// Uses the same polling, but drops the failure text.
awaitable<diagnostics> diagnostics_retry(std::string dbg, nodeidx i, std::shared_ptr<lab_node> node,
                                         Retry_limits limits) {
    auto p = co_await poll_diagnostics(std::move(dbg), i, std::move(node), limits);
    co_return std::move(p.diagnostics);
}

awaitable<void> wait_until_reachable(std::string dbg, const lab& l, Retry_limits limits) {
    collection_log.debug("Getting all states...");
    std::vector<awaitable<Polled>> polls;
    // Hosts are numbered from 1, with element k being host k+1.
    for (size_t k = 0; k < l.nodes.size(); ++k) {
        const auto i = static_cast<nodeidx>(k + 1);
        collection_log.debug("Getting diagnostics for host %i", i);
        polls.push_back(poll_diagnostics(dbg, i, l.nodes[k], limits));
    }
    auto outcomes = co_await async::all(std::move(polls));
    (void)outcomes; // poll_diagnostics never fails
}

awaitable<Test_interface::summary>
summarize(Backend& backend, const std::vector<Test_interface::node_state>& states) {
    // The enabled list comes from each host's own diagnostics; powered-off hosts are listed and
    // give no digest.
    Test_interface::summary s;
    std::string line;
    std::vector<std::optional<std::string>> digests;
    for (const auto& n : states) {
        if (n.diagnostics.is_enabled)
            s.enabled.push_back(n.idx);
        if (!n.is_booted)
            s.poweroff.push_back(n.idx);
        else
            digests.push_back(n.velkard_digest);
        if (&n != &states.front())
            line += ",";
        // Every host, booted or not, appears in the logged line, with 'N/A' for no digest.
        line += n.velkard_digest ? *n.velkard_digest : std::string("N/A");
    }
    collection_log.debug("node digests: %s", line);
    // Sorting then unique leaves each distinct digest once, with an absent digest first: a, none,
    // a becomes none, a.
    std::sort(digests.begin(), digests.end());
    digests.erase(std::unique(digests.begin(), digests.end()), digests.end());
    std::exception_ptr failure;
    // A back-end objection becomes a summary error instead of failing the summary.
    try {
        co_await backend.check_node_digests(std::move(digests));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        s.errors.push_back(text_of(failure));
    co_return s;
}

namespace {

struct Collected {
    Test_interface::node_state state;
    std::optional<std::string> failure;
};

awaitable<Collected> collect_one(Backend& backend, std::string dbg, nodeidx i,
                                 std::shared_ptr<lab_node> node, Retry_limits limits) {
    collection_log.debug("Getting diagnostics for host %i", i);
    auto polled = co_await poll_diagnostics(std::move(dbg), i, node, limits);
    collection_log.debug("Got diagnostics for host %i (num_times_booted = %d)", i,
                         polled.diagnostics.num_times_booted);
    std::optional<std::string> digest;
    // Only booted hosts are asked for a digest.
    if (node->is_booted) {
        auto d = co_await backend.get_digest(node->name);
        digest = std::move(d);
    }
    Collected c;
    // The address is the node's cached one; no lookup is made.
    c.state = Test_interface::node_state{std::move(polled.diagnostics),
                                         i,
                                         node->fencing_info,
                                         node->addr,
                                         node->is_booted,
                                         std::move(digest)};
    c.failure = std::move(polled.failure);
    co_return c;
}

} // namespace

awaitable<Test_interface::state> get_all_states(Backend& backend, std::string dbg, const lab& l,
                                                Retry_limits limits) {
    // Waiting first gives every host its full retry window before the collection polls it again.
    co_await wait_until_reachable(dbg, l, limits);
    std::vector<awaitable<Collected>> parts;
    for (size_t k = 0; k < l.nodes.size(); ++k)
        parts.push_back(collect_one(backend, dbg, static_cast<nodeidx>(k + 1), l.nodes[k], limits));
    auto outcomes = co_await async::all(std::move(parts));
    Test_interface::state st;
    std::vector<std::string> host_errors;
    for (auto& o : outcomes) {
        auto c = std::move(o).value(); // a failing get_digest fails the collection
        // A booted host whose diagnostics could not be had is not a dead host: say why.
        if (c.failure && c.state.is_booted)
            host_errors.push_back("Host " + std::to_string(c.state.idx) + ": " + *c.failure);
        st.nodes.push_back(std::move(c.state));
    }
    // The back end's digest error comes first, then the per-host errors in host order.
    auto s = co_await summarize(backend, st.nodes);
    st.summary = std::move(s);
    for (auto& e : host_errors)
        st.summary.errors.push_back(std::move(e));
    co_return st;
}

} // namespace Lab
