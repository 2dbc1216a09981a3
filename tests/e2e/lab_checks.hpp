// Shorthands for the end-to-end tests: building test API operations, forming a cluster in a
// running velkard-test, and checking what one host's state says about it.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "rpc/jsonrpc.hpp"

namespace E2e {

namespace Op = Test_interface::Op;
namespace Run = Test_interface::Run;
using Test_interface::node_operation;
using Test_interface::node_state;
using Test_interface::state;

inline node_operation on(long idx, Test_interface::operation o) { return {idx, std::move(o)}; }

inline Test_interface::run sequence(std::vector<node_operation> ops) {
    return Run::Sequence{std::move(ops)};
}

// Init of cluster 0 from the first of `idxs`, with the other hosts joining.
inline node_operation init(std::vector<long> idxs) {
    Test_interface::init_config c;
    c.cluster_id = 0;
    c.nodeidxs = idxs;
    c.token_timeout = 2.0;
    c.token_coefficient = 1.0;
    return on(idxs.at(0), Op::Init{c});
}

inline const node_state& host(const state& s, long idx) { return s.nodes.at(idx - 1); }

// The node ids of a member list, sorted.
inline std::vector<long> ids(const std::vector<Cluster_interface::node>& nodes) {
    std::vector<long> out;
    for (const auto& n : nodes)
        out.push_back(n.id);
    std::sort(out.begin(), out.end());
    return out;
}

// What one host of the lab should report.
struct Expected {
    bool booted = true;
    bool running = false;
    bool quorate = false;
    bool enabled = false;
    // The saved configuration's version and enabled node ids; absent: no saved configuration.
    std::optional<int64_t> version;
    std::vector<long> enabled_ids;
    // The ids of the stored member list; absent: no member list.
    std::optional<std::vector<long>> member_ids;
};

// Checks one host's node_state against `e`. A running host's live configuration must be the
// saved one; secrets never show.
inline void expect_host(const state& s, long idx, const Expected& e) {
    SCOPED_TRACE("host " + std::to_string(idx));
    const node_state& n = host(s, idx);
    const auto& d = n.diagnostics;
    EXPECT_EQ(n.idx, idx);
    EXPECT_EQ(n.is_booted, e.booted);
    if (e.booted)
        EXPECT_TRUE(d.startup_finished);
    EXPECT_EQ(d.is_running, e.running);
    EXPECT_EQ(d.is_quorate, e.quorate);
    EXPECT_EQ(d.is_enabled, e.enabled);
    // A powered-off host shows the dummy diagnostics: nothing valid, no token.
    EXPECT_EQ(d.config_valid, e.booted);
    EXPECT_EQ(d.token, e.booted ? std::optional<std::string>("(Value filtered)") : std::nullopt);
    ASSERT_EQ(d.saved_cluster_config.has_value(), e.version.has_value());
    if (e.version) {
        EXPECT_EQ(d.saved_cluster_config->config_version, *e.version);
        EXPECT_EQ(ids(d.saved_cluster_config->enabled_members), e.enabled_ids);
        EXPECT_EQ(d.saved_cluster_config->authkey, "(Value filtered)");
    }
    if (e.running) {
        ASSERT_TRUE(d.live_cluster_config);
        EXPECT_EQ(d.live_cluster_config, d.saved_cluster_config);
    }
    ASSERT_EQ(d.all_members.has_value(), e.member_ids.has_value());
    if (e.member_ids)
        EXPECT_EQ(ids(*d.all_members), *e.member_ids);
}

// A running, quorate, enabled member holding configuration `version` with these members.
inline Expected member(int64_t version, std::vector<long> enabled, std::vector<long> all) {
    return {true, true, true, true, version, std::move(enabled), std::move(all)};
}
// A powered-on host that takes no part in any cluster.
inline Expected outsider() { return {true, false, false, false, std::nullopt, {}, std::nullopt}; }
// A powered-off host: the dummy diagnostics.
inline Expected powered_off() {
    return {false, false, false, false, std::nullopt, {}, std::nullopt};
}

inline void expect_summary(const state& s, std::vector<long> enabled, std::vector<long> poweroff) {
    EXPECT_EQ(s.summary.enabled, enabled);
    EXPECT_EQ(s.summary.poweroff, poweroff);
    EXPECT_EQ(s.summary.errors, std::vector<std::string>{});
}

// Repeats an empty batch until `ready` holds for the answered state (at most `tries` calls,
// `pause` apart), for effects that the daemon finishes in the background (a fenced host's new
// boot); gives the last state.
inline state settle(Test_daemon& d, const std::function<bool(const state&)>& ready, int tries = 40,
                    std::chrono::milliseconds pause = 250ms) {
    state s = d.run(sequence({})).state();
    for (int i = 1; i < tries && !ready(s); ++i) {
        std::this_thread::sleep_for(pause);
        s = d.run(sequence({})).state();
    }
    return s;
}

} // namespace E2e
