// The simulated quorum and fencing decisions, by tables of lab snapshots.
#include <gtest/gtest.h>

#include <algorithm>

#include "lab/quorum_model.hpp"

namespace {

using namespace Quorum_model;
using Corosync_fake_types::corosync_state;

// Short names for the three corosync states keep each table row on one line.
constexpr auto Off = corosync_state::Not_running;
constexpr auto Wait = corosync_state::Waiting_for_quorum;
constexpr auto Has = corosync_state::Has_quorum;

// One host of a snapshot; hosts are named cluster1, cluster2... by position.
struct Spec {
    // Empty means the host's store names no local member: such a host is left out of every visible
    // set, its own included, and writes no line when others look for visible hosts.
    std::optional<int32_t> id;
    corosync_state state = Wait;
    std::vector<int32_t> enabled; // ids of the live configuration's enabled members
    int64_t version = 3;
    // Hosts see each other only when their authkeys are equal; cluster_name is the same "c" for
    // every host, so the key alone separates clusters.
    std::string key = "k";
    // Hosts see each other only when their partition numbers are equal; 0 is the shared default.
    long partition = 0;
    // Whether the host is in the DLM lockspace; the lock grant and check_only_host_in_lockspace
    // read this.
    bool lockspace = false;
    // Sets has_ever_seen_quorum, which need_to_fence uses to tell a host that lost quorum from one
    // that has not had it since boot.
    bool seen = false;
    bool live = true; // has a live configuration
};

// Builds one host per Spec in order, so index i is named cluster<i+1>; the same index is what the
// tests pass as self and expect back from visible_hosts.
hosts snapshot(const std::vector<Spec>& specs) {
    hosts out;
    for (size_t i = 0; i < specs.size(); ++i) {
        const Spec& s = specs[i];
        host h;
        h.id = s.id;
        h.state.name = "cluster" + std::to_string(i + 1);
        h.state.state = s.state;
        // With live false the host gets no live configuration at all, though its partition,
        // lockspace and seen flags are still copied.
        if (s.live) {
            Cluster_interface::cluster_config c;
            c.cluster_name = "c";
            c.authkey = s.key;
            c.config_version = s.version;
            for (auto id : s.enabled)
                c.enabled_members.push_back({{"0.0.0." + std::to_string(id)}, id});
            h.state.live_config = c;
        }
        h.state.partition_id = s.partition;
        h.state.in_dlm_lockspace = s.lockspace;
        h.state.has_ever_seen_quorum = s.seen;
        out.push_back(h);
    }
    return out;
}

// Exact whole-line match, for checks of one line where the full order of the log does not matter.
bool has_line(const log_lines& log, const std::string& line) {
    return std::find(log.begin(), log.end(), line) != log.end();
}

TEST(QuorumModel, VisibleHostsPerPartitionKeyAndState) {
    // Hosts 0, 1 and 3 share partition 0 and key "k"; 2 and 6 share partition 1; 4 stands alone by
    // its key; 5 lacks a node id and 7 lacks a live configuration.
    const hosts hs = snapshot({
        {.id = 1, .state = Has},                  // 0
        {.id = 2, .state = Wait},                 // 1
        {.id = 3, .state = Wait, .partition = 1}, // 2
        {.id = 4, .state = Off},                  // 3: stopped, keeps its live configuration
        {.id = 5, .state = Wait, .key = "other"}, // 4: another cluster
        {.id = std::nullopt, .state = Wait},      // 5: its store names no local member
        {.id = 7, .state = Has, .partition = 1},  // 6
        {.id = 8, .state = Off, .live = false},   // 7: never started
    });
    struct Case {
        size_t self;
        std::vector<size_t> visible;
    };
    // Visible sets are indices in ascending order; a host is among them only if it is running, has
    // a node id and shares the key and partition of the deciding host.
    const std::vector<Case> cases{
        {0, {0, 1}}, {1, {0, 1}},
        {2, {2, 6}}, {3, {0, 1}}, // a stopped host's own view (it is not among them)
        {4, {4}},    {5, {0, 1}}, // without a node id it does not see itself
        {6, {2, 6}},
    };
    for (const auto& c : cases) {
        log_lines log;
        EXPECT_EQ(visible_hosts(hs, c.self, log), c.visible) << "self " << c.self;
    }
    // A fresh log for the line count: host 5 (no node id) and host 7 (no live configuration) log
    // nothing, leaving 6 of the 8.
    log_lines log;
    visible_hosts(hs, 0, log);
    // One line per host that has a node id and a live configuration.
    EXPECT_EQ(log.size(), 6u);
    // Each line gives the other host's node id, its state name and whether its authkey equals the
    // looking host's, even for hosts that are not counted as visible.
    EXPECT_TRUE(has_line(log,
                         "cluster1: looking for visible hosts: 4 is in state Not_running, authkey "
                         "equality = true"));
    EXPECT_TRUE(has_line(
        log, "cluster1: looking for visible hosts: 5 is in state Waiting_for_quorum, authkey "
             "equality = false"));

    log.clear();
    // Host 7 has never started and has no live configuration; asking for its view must throw
    // Internal_fault rather than return a set.
    try {
        visible_hosts(hs, 7, log);
        ADD_FAILURE() << "a host without a live configuration decided";
    } catch (const Internal_fault& e) {
        EXPECT_STREQ(e.what(), "should not have no live_config when state is not Not_running");
    }
    // The fault's message is also appended to the log, as its only line.
    EXPECT_EQ(log, log_lines{"should not have no live_config when state is not Not_running"});
}

TEST(QuorumModel, QuorumTable) {
    // Each row gives the snapshot, the deciding host's index and the quorate flag and effect
    // expected for it.
    struct Case {
        std::string what;
        std::vector<Spec> hosts;
        size_t self;
        bool quorate;
        effect effect;
    };
    // Quorum holds when twice the visible count exceeds the enabled count: with e3 and 2 visible,
    // 4 > 3; with e4 and 2 visible the split is equal and the tie-breaker goes to the side that
    // sees the lowest enabled id.
    const std::vector<int32_t> e3{1, 2, 3}, e4{1, 2, 3, 4}, e2{1, 2};
    const std::vector<Case> cases{
        {"3 enabled, 2 visible: 4 > 3",
         {{.id = 1, .enabled = e3},
          {.id = 2, .enabled = e3},
          {.id = 3, .state = Off, .enabled = e3}},
         0,
         true,
         effect::has_quorum},
        {"3 enabled, 1 visible",
         {{.id = 1, .enabled = e3},
          {.id = 2, .state = Off, .enabled = e3},
          {.id = 3, .state = Off, .enabled = e3}},
         0,
         false,
         effect::waiting_for_quorum},
        {"4 enabled, 2 visible with the lowest id",
         {{.id = 1, .enabled = e4},
          {.id = 2, .enabled = e4},
          {.id = 3, .enabled = e4, .partition = 1},
          {.id = 4, .enabled = e4, .partition = 1}},
         1,
         true,
         effect::has_quorum},
        {"4 enabled, 2 visible without the lowest id",
         {{.id = 1, .enabled = e4},
          {.id = 2, .enabled = e4},
          {.id = 3, .enabled = e4, .partition = 1},
          {.id = 4, .enabled = e4, .partition = 1}},
         2,
         false,
         effect::waiting_for_quorum},
        {"2 enabled split: the lower id keeps quorum",
         {{.id = 1, .state = Has, .enabled = e2},
          {.id = 2, .state = Has, .enabled = e2, .partition = 1}},
         0,
         true,
         effect::has_quorum},
        {"2 enabled split: the higher id waits",
         {{.id = 1, .state = Has, .enabled = e2},
          {.id = 2, .state = Has, .enabled = e2, .partition = 1}},
         1,
         false,
         effect::waiting_for_quorum},
        {"2 enabled, the lowest id stopped: the tie is lost",
         {{.id = 1, .state = Off, .enabled = e2}, {.id = 2, .enabled = e2}},
         1,
         false,
         effect::waiting_for_quorum},
        {"the lowest enabled id is the smallest, not the first listed",
         {{.id = 3, .enabled = {3, 4, 1, 2}},
          {.id = 1, .enabled = {3, 4, 1, 2}},
          {.id = 2, .enabled = {3, 4, 1, 2}, .partition = 1},
          {.id = 4, .enabled = {3, 4, 1, 2}, .partition = 1}},
         0,
         true,
         effect::has_quorum},
        {"one enabled member alone: 2 > 1",
         {{.id = 1, .enabled = {1}}},
         0,
         true,
         effect::has_quorum},
        {"without its own node id a host does not count itself",
         {{.id = std::nullopt, .enabled = e4}, {.id = 2, .enabled = e4}, {.id = 3, .enabled = e4}},
         0,
         false,
         effect::waiting_for_quorum},
        {"hosts of another key do not count",
         {{.id = 1, .enabled = e3},
          {.id = 2, .enabled = e3, .key = "x"},
          {.id = 3, .enabled = e3, .key = "x"}},
         0,
         false,
         effect::waiting_for_quorum},
        {"a visible host runs a newer version: stop",
         {{.id = 1, .enabled = e2, .version = 3}, {.id = 2, .enabled = e2, .version = 4}},
         0,
         false,
         effect::force_stop},
        {"the newest version keeps running",
         {{.id = 1, .enabled = e2, .version = 3}, {.id = 2, .enabled = e2, .version = 4}},
         1,
         true,
         effect::has_quorum},
        {"a newer version out of sight does not matter",
         {{.id = 1, .enabled = e2, .version = 3},
          {.id = 2, .enabled = e2, .version = 4, .partition = 1}},
         0,
         true,
         effect::has_quorum},
        {"every version 0: not established, passes",
         {{.id = 1, .enabled = e2, .version = 0}, {.id = 2, .enabled = e2, .version = 0}},
         0,
         true,
         effect::has_quorum},
        {"a stopped host has none and stays as it is",
         {{.id = 1, .state = Off, .enabled = e2}, {.id = 2, .enabled = e2}},
         0,
         false,
         effect::none},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE labels any failure with the row's description.
        SCOPED_TRACE(c.what);
        log_lines log;
        const quorum_decision d = check_quorum(snapshot(c.hosts), c.self, log);
        EXPECT_EQ(d.quorate, c.quorate);
        EXPECT_EQ(d.effect, c.effect);
        // A host whose effect is none, the stopped one, must decide without writing a single log
        // line.
        if (c.effect == effect::none)
            EXPECT_TRUE(log.empty());
    }
}

TEST(QuorumModel, TieBreakerLogLines) {
    const std::vector<int32_t> e4{1, 2, 3, 4};
    // Host 0 sees hosts 0 and 1 in partition 0; 2 of 4 is an equal split, and node 1, the lowest
    // enabled id, is visible, so it has quorum.
    const hosts hs = snapshot({{.id = 1, .state = Has, .enabled = e4},
                               {.id = 2, .enabled = e4},
                               {.id = 3, .enabled = e4, .partition = 1},
                               {.id = 4, .state = Off, .enabled = e4, .partition = 1}});
    log_lines log;
    check_quorum(hs, 0, log);
    // The full log, in order: one visibility line per host with a node id, the stopped host 4
    // included, then the visible and enabled node ids, the count, one version line per visible
    // host, the version verdict and the tie-breaker steps.
    EXPECT_EQ(log, (log_lines{
                       "cluster1: looking for visible hosts: 1 is in state Has_quorum, authkey "
                       "equality = true",
                       "cluster1: looking for visible hosts: 2 is in state Waiting_for_quorum, "
                       "authkey equality = true",
                       "cluster1: looking for visible hosts: 3 is in state Waiting_for_quorum, "
                       "authkey equality = true",
                       "cluster1: looking for visible hosts: 4 is in state Not_running, authkey "
                       "equality = true",
                       "cluster1: visible hosts are [1, 2]",
                       "cluster1: enabled members are [1, 2, 3, 4]",
                       "cluster1: can see 2 of 4 hosts",
                       "cluster1: node 1 (cluster1) has config_version 3",
                       "cluster1: node 2 (cluster2) has config_version 3",
                       "cluster1: config_version is fine (3)",
                       "cluster1: equal split, falling back to tie-breaker",
                       "cluster1: lowest id in the cluster is 1",
                       "cluster1: lowest id visible? true",
                       "cluster1: has quorum",
                   }));
}

TEST(QuorumModel, VersionCheck) {
    struct Case {
        std::vector<Spec> hosts;
        // The value check_config_version returns; line is the last log line it writes.
        bool ok;
        std::string line; // the last line
    };
    // A visible host with a higher version fails the check; when no version is above 0 the version
    // counts as not established and the check passes; 9000000000 needs the 64-bit field.
    const std::vector<Case> cases{
        {{{.id = 1, .version = 3}, {.id = 2, .version = 4}},
         false,
         "cluster1: config_version too low -- mine is 3; highest seen is 4; corosync exiting"},
        {{{.id = 1, .version = 4}, {.id = 2, .version = 3}},
         true,
         "cluster1: config_version is fine (4)"},
        {{{.id = 1, .version = 0}, {.id = 2, .version = 0}},
         true,
         "cluster1: could not establish config_version"},
        // Versions below 0 are never the highest.
        {{{.id = 1, .version = -5}, {.id = 2, .version = -2}},
         true,
         "cluster1: could not establish config_version"},
        {{{.id = 1, .version = 9000000000}}, true, "cluster1: config_version is fine (9000000000)"},
    };
    for (const auto& c : cases) {
        const hosts hs = snapshot(c.hosts);
        // Every host is passed as visible, in index order, with host 0 deciding.
        std::vector<size_t> all(hs.size());
        for (size_t i = 0; i < all.size(); ++i)
            all[i] = i;
        log_lines log;
        // On failure the streamed last line names the row.
        EXPECT_EQ(check_config_version(hs, 0, all, log), c.ok) << c.line;
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), c.line);
    }
    // The version lines name each host.
    log_lines log;
    // The version lines follow the visible list in order: log[0] is node 1's and log[1] node 2's.
    check_config_version(snapshot(cases[0].hosts), 0, {0, 1}, log);
    EXPECT_EQ(log[1], "cluster1: node 2 (cluster2) has config_version 4");
}

TEST(QuorumModel, ApplyingEffects) {
    // apply returns the new state and leaves its argument as it was, so s is still usable in the
    // last comparison.
    Corosync_fake_types::local_config s;
    s.state = Wait;
    s.in_dlm_lockspace = true;
    // has_quorum sets the state and marks that quorum has been seen.
    const auto q = apply(s, effect::has_quorum);
    EXPECT_EQ(q.state, Has);
    EXPECT_TRUE(q.has_ever_seen_quorum);
    const auto w = apply(q, effect::waiting_for_quorum);
    EXPECT_EQ(w.state, Wait);
    EXPECT_TRUE(w.has_ever_seen_quorum); // only a boot clears it
    // force_stop stops corosync and leaves the lockspace but keeps the live configuration.
    const auto stopped = apply(w, effect::force_stop);
    EXPECT_EQ(stopped.state, Off);
    EXPECT_FALSE(stopped.in_dlm_lockspace);
    EXPECT_TRUE(stopped.live_config == s.live_config);
    // none gives back a state equal to its input.
    EXPECT_TRUE(apply(s, effect::none) == s);
}

TEST(QuorumModel, NeedToFence) {
    const std::vector<int32_t> e3{1, 2, 3};
    struct Case {
        std::string what;
        std::vector<Spec> hosts;
        bool checked;
        bool fence;
    };
    // A host must fence when it is not quorate yet has seen quorum since its last boot; a stopped
    // host is not checked at all, so its quorum decision is empty.
    const std::vector<Case> cases{
        {"had quorum, lost it through a partition",
         {{.id = 1, .state = Has, .enabled = e3, .seen = true},
          {.id = 2, .state = Has, .enabled = e3, .partition = 1},
          {.id = 3, .state = Has, .enabled = e3, .partition = 1}},
         true,
         true},
        {"the same, after its next boot (quorum not seen since)",
         {{.id = 1, .state = Wait, .enabled = e3, .seen = false},
          {.id = 2, .state = Has, .enabled = e3, .partition = 1},
          {.id = 3, .state = Has, .enabled = e3, .partition = 1}},
         true,
         false},
        {"has quorum",
         {{.id = 1, .state = Has, .enabled = e3, .seen = true}, {.id = 2, .enabled = e3}},
         true,
         false},
        {"finds quorum for the first time",
         {{.id = 1, .enabled = e3}, {.id = 2, .enabled = e3}},
         true,
         false},
        {"stopped", {{.id = 1, .state = Off, .enabled = e3, .seen = true}}, false, false},
        {"stopped for a too-old version after having seen quorum",
         {{.id = 1, .state = Has, .enabled = e3, .version = 3, .seen = true},
          {.id = 2, .state = Has, .enabled = e3, .version = 4}},
         true,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log_lines log;
        const fence_decision d = need_to_fence(snapshot(c.hosts), 0, log);
        // quorum holds the quorum decision only when one was made.
        EXPECT_EQ(d.quorum.has_value(), c.checked);
        EXPECT_EQ(d.fence, c.fence);
        // The first log line is written in every case, the verdict line only when quorum was
        // checked.
        EXPECT_EQ(log.front(), "cluster1: checking whether we need to fence");
        if (c.checked)
            EXPECT_EQ(log.back(),
                      c.fence ? "cluster1: need to fence" : "cluster1: no need to fence");
    }
    log_lines log;
    need_to_fence(snapshot(cases[0].hosts), 0, log);
    // Before its verdict the decision logs both inputs it weighs.
    EXPECT_TRUE(has_line(log, "cluster1: has_quorum=false, has_ever_seen_quorum=true"));
}

TEST(QuorumModel, LockGrant) {
    const std::vector<int32_t> e3{1, 2, 3};
    struct Case {
        std::string what;
        std::vector<Spec> hosts;
        bool granted;
    };
    // A lock goes to a host in the lockspace that is the only one there or has quorum; the
    // only-host check covers hosts in other partitions too, and a host stopped by the version
    // check gets none even when alone.
    const std::vector<Case> cases{
        {"alone in the lockspace, without quorum",
         {{.id = 1, .enabled = e3, .lockspace = true},
          {.id = 2, .state = Off, .enabled = e3},
          {.id = 3, .state = Off, .enabled = e3}},
         true},
        {"outside the lockspace, with quorum",
         {{.id = 1, .enabled = e3},
          {.id = 2, .enabled = e3, .lockspace = true},
          {.id = 3, .enabled = e3}},
         false},
        {"in the lockspace with others, with quorum",
         {{.id = 1, .enabled = e3, .lockspace = true}, {.id = 2, .enabled = e3, .lockspace = true}},
         true},
        {"in the lockspace with others, without quorum",
         {{.id = 1, .enabled = e3, .lockspace = true},
          {.id = 2, .enabled = e3, .partition = 1, .lockspace = true},
          {.id = 3, .enabled = e3, .partition = 1}},
         false},
        {"alone in the lockspace but stopped by its check for a too-old version",
         {{.id = 1, .enabled = e3, .version = 3, .lockspace = true},
          {.id = 2, .enabled = e3, .version = 4},
          {.id = 3, .enabled = e3, .version = 4}},
         false},
        {"stopped, in no lockspace", {{.id = 1, .state = Off, .enabled = e3}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log_lines log;
        EXPECT_EQ(with_cluster_lock(snapshot(c.hosts), 0, log).granted, c.granted);
        EXPECT_EQ(log.front(), "cluster1: about to try to take cluster lock");
    }
}

TEST(QuorumModel, OnlyHostInLockspaceComparesNames) {
    // True only when the host itself is in the lockspace and every other host there has the same
    // name; hosts outside the lockspace do not count.
    hosts hs = snapshot({{.id = 1, .lockspace = true}, {.id = 2, .lockspace = false}});
    EXPECT_TRUE(check_only_host_in_lockspace(hs, 0));
    EXPECT_FALSE(check_only_host_in_lockspace(hs, 1));
    hs[1].state.in_dlm_lockspace = true;
    EXPECT_FALSE(check_only_host_in_lockspace(hs, 0));
    hs[1].state.name = hs[0].state.name; // the same host under two addresses
    // Renamed to cluster1, host 1 counts as host 0 itself, so the check passes again.
    EXPECT_TRUE(check_only_host_in_lockspace(hs, 0));
}

} // namespace
