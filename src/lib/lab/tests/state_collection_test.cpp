// State collection over a recording back end and scripted hosts: no simulated daemon runs.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <stdexcept>
#include <variant>

#include <boost/asio/io_context.hpp>

#include "host/tests/run_loop.hpp"
#include "interfaces/local_api.hpp"
#include "lab/state_collection.hpp"
#include "lab/tests/recording_backend.hpp"
#include "rpc/rpc_async.hpp"

namespace {

using Lab_test::Recording_backend;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Cluster_interface::diagnostics;
using Cluster_interface::error;
using Test_interface::nodeidx;

// One answer of a scripted host's diagnostics: the record, the API error, or a transport failure.
struct Transport_failure {};
using Answer = std::variant<diagnostics, error, Transport_failure>;

// A host whose local API answers diagnostics from a script; the last answer repeats.
struct Scripted_host {
    // Answers are taken from the front in order. The script must not be empty, since both next()
    // and the transport check read its front.
    std::deque<Answer> script;
    // Counts every call that reaches this host, including ones that fail in transport. The tests
    // bound it to see how many passes and retries the collection made.
    int attempts = 0;

    // Both the bound handler and the returned function capture `this`, so this host must outlive
    // every use of the returned rpc.
    Lab::local_rpc rpc() {
        const auto& api = Cluster_interface::local_api();
        auto gen = std::make_shared<Rpc_async::GenServer>();
        gen->implement(api.interface);
        gen->bind(api.diagnostics,
                  [this](std::string) -> Rpc_async::Reply<decltype(api.diagnostics)> {
                      Answer a = next();
                      if (const auto* d = std::get_if<diagnostics>(&a))
                          co_return Idl::result<diagnostics, error>(*d);
                      co_return Idl::return_err(std::get<error>(a));
                  });
        auto dispatch = Rpc_async::server(gen->table());
        return [this, dispatch](Rpc::call c) -> asio::awaitable<Rpc::response> {
            ++attempts;
            // A scripted transport failure is consumed here and thrown before dispatch, so the
            // diagnostics handler only ever sees a record or an API error.
            if (std::holds_alternative<Transport_failure>(script.front())) {
                next();
                throw std::runtime_error("connection refused");
            }
            auto r = co_await dispatch(std::move(c));
            co_return r;
        };
    }
    // The last answer is never popped. For example, with {failure, failure, finished(4)}, every
    // call after the second gets finished(4).
    Answer next() {
        Answer a = script.front();
        if (script.size() > 1)
            script.pop_front();
        return a;
    }
};

// Builds a diagnostics record of a host that has finished start-up and is running. The caller
// chooses the boot count and whether the host is enabled.
diagnostics finished(long booted, bool enabled = false) {
    diagnostics d;
    d.startup_finished = true;
    d.num_times_booted = booted;
    d.is_enabled = enabled;
    d.is_running = true;
    return d;
}

// A lab of scripted hosts over the recording back end.
struct Scripted_lab {
    asio::io_context io;
    Recording_backend backend;
    Lab::lab lab;
    // Each host is held by unique_ptr so its address stays fixed as the vector grows, because each
    // node's rpc captures it.
    std::vector<std::unique_ptr<Scripted_host>> hosts;
    Lab::Retry_limits quick{50ms, 1ms};

    // Host i (from 1) answers from `script`; booted says whether the lab thinks it is on.
    void add(bool booted, std::deque<Answer> script, std::string digest = "") {
        hosts.push_back(std::make_unique<Scripted_host>());
        hosts.back()->script = std::move(script);
        auto n = std::make_shared<Lab::lab_node>();
        // Hosts are named from 1 (cluster1, cluster2, …), matching the idx and summary numbers the
        // tests expect.
        n->name = "cluster" + std::to_string(hosts.size());
        n->is_booted = booted;
        n->rpc = hosts.back()->rpc();
        lab.nodes.push_back(n);
        lab.clusters.emplace_back();
        // The digest is recorded even for powered-off hosts; the tests check that those are never
        // asked for theirs.
        backend.digests[n->name] = digest;
    }
    Test_interface::state collect() {
        return Cluster_test::run_on(io, Lab::get_all_states(backend, "test.run", lab, quick));
    }
};

// Each TEST_F body gets its own lab, back end and io_context.
struct Collection : testing::Test, Scripted_lab {};

TEST_F(Collection, PoweredOffHostGetsDummyDiagnosticsNoDigestAndItsCachedAddress) {
    add(true, {finished(1, true)}, "d1");
    add(false, {finished(9, true)}, "d2");
    // The address is set only on the powered-off node. It must come back unchanged, since that
    // host is never called.
    lab.nodes[1]->addr = Cluster_interface::address{"10.0.0.2"};
    auto st = collect();
    ASSERT_EQ(st.nodes.size(), 2u);
    EXPECT_EQ(hosts[1]->attempts, 0) << "a powered-off host is never asked";
    const auto& off = st.nodes[1];
    EXPECT_EQ(off.diagnostics, Lab::dummy_diagnostics());
    EXPECT_EQ(off.idx, 2);
    EXPECT_FALSE(off.is_booted);
    EXPECT_EQ(off.velkard_digest, std::nullopt);
    EXPECT_EQ(off.node_addr, (Cluster_interface::address{"10.0.0.2"}));
    EXPECT_EQ(st.nodes[0].diagnostics, finished(1, true));
    EXPECT_EQ(st.nodes[0].velkard_digest, std::optional<std::string>("d1"));
    // Summary lists use the 1-based idx: host 1 is enabled and host 2 is powered off.
    EXPECT_EQ(st.summary.enabled, (std::vector<long>{1}));
    EXPECT_EQ(st.summary.poweroff, (std::vector<long>{2}));
    EXPECT_TRUE(st.summary.errors.empty());
    // Two passes: the reachability wait and the collection itself.
    EXPECT_EQ(hosts[0]->attempts, 2);
}

TEST_F(Collection, DigestsOfBootedHostsAreCheckedSortedWithoutRepeats) {
    add(true, {finished(1)}, "b");
    add(true, {finished(1)}, "a");
    add(false, {finished(1)}, "c");
    // Hosts 1 and 4 share digest "b", and host 3 is off. The single check must therefore see {"a",
    // "b"}: sorted, deduplicated, and without "c".
    add(true, {finished(1)}, "b");
    collect();
    ASSERT_EQ(backend.checked.size(), 1u);
    EXPECT_EQ(backend.checked[0], (std::vector<std::optional<std::string>>{"a", "b"}));
    EXPECT_EQ(std::count(backend.calls.begin(), backend.calls.end(), "get_digest cluster3"), 0);
}

TEST_F(Collection, NoBootedHostChecksAnEmptyList) {
    add(false, {finished(1)});
    collect();
    ASSERT_EQ(backend.checked.size(), 1u);
    EXPECT_TRUE(backend.checked[0].empty());
}

TEST_F(Collection, DigestCheckFailureBecomesTheSummarysOnlyError) {
    add(true, {finished(1)}, "a");
    backend.check_failure = "digest mismatch: a vs b";
    auto st = collect();
    EXPECT_EQ(st.summary.errors, (std::vector<std::string>{"digest mismatch: a vs b"}));
}

TEST_F(Collection, GetDigestFailureFailsTheCollection) {
    add(true, {finished(1)});
    // With no digest recorded for cluster1, the back end's lookup fails; the test expects that
    // failure to leave collect() as a runtime_error.
    backend.digests.clear();
    EXPECT_THROW(collect(), std::runtime_error);
}

// One booted host's answers, per pass; what it is reported with, and whether the summary names it.
TEST_F(Collection, BootedHostOutcomes) {
    // Only the boot count is set, so start-up stays unfinished at its default. The collection
    // keeps retrying and ends with this last answer.
    diagnostics starting;
    starting.num_times_booted = 7;
    error api_error = Cluster_interface::internal_error("store unreadable");
    struct Case {
        const char* name;
        std::deque<Answer> script;
        diagnostics expected;
        std::optional<std::string> error; // the summary's entry for the host
        // The upper bound is 2 when both passes succeed at once. It grows by one per scripted
        // transport failure, and is loose (1000) where retries run until the limits stop them.
        int attempts_at_most;             // over both passes
    };
    const std::vector<Case> cases = {
        {"finished at once", {finished(3)}, finished(3), std::nullopt, 2},
        {"transport failures then finished",
         {Transport_failure{}, Transport_failure{}, finished(4)},
         finished(4),
         std::nullopt,
         4},
        {"never finishes start-up: last answer", {starting}, starting, std::nullopt, 1000},
        {"API error: dummy at once, named",
         {api_error},
         Lab::dummy_diagnostics(),
         "Host 1: Local.diagnostics returned an API error: store unreadable",
         2},
        {"never reachable: dummy, named",
         {Transport_failure{}},
         Lab::dummy_diagnostics(),
         "Host 1: connection refused",
         1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh lab per case, so attempt counts and back-end recordings never carry over between
        // cases.
        Scripted_lab f;
        f.add(true, c.script, "x");
        auto st = f.collect();
        EXPECT_EQ(st.nodes.at(0).diagnostics, c.expected);
        EXPECT_TRUE(st.nodes[0].is_booted);
        EXPECT_TRUE(st.summary.poweroff.empty());
        EXPECT_EQ(st.summary.errors,
                  c.error ? std::vector<std::string>{*c.error} : std::vector<std::string>{});
        EXPECT_LE(f.hosts[0]->attempts, c.attempts_at_most);
        // Every case makes at least one call in each of the two passes.
        EXPECT_GE(f.hosts[0]->attempts, 2);
    }
}

} // namespace
