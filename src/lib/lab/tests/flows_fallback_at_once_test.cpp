// Declare-dead fallbacks at once: several disabled hosts, each of which declared the last running
// member dead while its engine was down, take part again at the same moment (by "enable" or by
// their start-ups). Each hands its configuration to the others while they hand theirs to it. A
// host whose store took another's newer configuration during its own fallback follows that one;
// every host whose request or start-up ended with success runs, all of them one configuration.
#include <algorithm>

#include "lab/tests/flows_fixture.hpp"

namespace {

using namespace Lab_test;
namespace Op = Test_interface::Op;
namespace Run = Test_interface::Run;

class AtOnce : public Flows {};

TEST_F(AtOnce, FallbacksAtOnceEndOnOneRunningConfiguration) {
    struct Case {
        std::vector<TI::nodeidx> hosts; // the marked hosts, in the order of the batch
        bool by_startup;                // power-cycled at once, else enabled at once
    };
    const std::vector<Case> cases{
        {{2, 3}, false},    {{3, 2}, false},    {{2, 3}, true},
        {{2, 3, 4}, false}, {{4, 3, 2}, false}, {{2, 3, 4}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.hosts) + (c.by_startup ? " started" : " enabled"));
        reset();
        make(5, {1, 2, 3, 4, 5});
        // Host 1 (A) creates the cluster of all the marked hosts; they disable, A is powered off.
        std::vector<TI::nodeidx> sorted = c.hosts;
        std::sort(sorted.begin(), sorted.end());
        batch(Run::Operation{op(1, Op::Init{{0, sorted, 30.0, 1.0}})});
        for (TI::nodeidx h : sorted)
            step("disables", one(h, Op::Disable{}));
        step("A powered off", one(1, Op::Poweroff{}));
        // A failed enable (A is off) leaves each host's listener up, so that the others reach it.
        for (TI::nodeidx h : sorted)
            EXPECT_NE(step("enabled, which fails", one(h, Op::Enable{})), "ok");
        for (TI::nodeidx h : sorted)
            step("declares A dead, its engine stopped", one(h, Op::DeclareDead{0, {1}}));
        // Each declaration took its host's next version: one more declaration (of A again, which
        // names no member now) raises the lower ones, until all hold one version.
        for (int round = 0; round < 12; ++round) {
            int64_t top = 0;
            for (TI::nodeidx h : sorted)
                top = std::max(top, record(h).cluster_config->config_version);
            const auto low = std::find_if(sorted.begin(), sorted.end(), [&](TI::nodeidx h) {
                return record(h).cluster_config->config_version < top;
            });
            if (low == sorted.end())
                break;
            step("declares A dead again", one(*low, Op::DeclareDead{0, {1}}));
        }
        for (TI::nodeidx h : sorted)
            ASSERT_TRUE(record(h).local_declared_someone_dead.value_or(false)) << hosts_line();

        std::string answer;
        if (c.by_startup) {
            for (TI::nodeidx h : sorted)
                step("powered off", one(h, Op::Poweroff{}));
            // A start-up that fails retries without end.
            answer = step("powered on at once", Run::Poweron_multi{c.hosts}, c.hosts.size());
        } else {
            std::vector<TI::node_operation> enables;
            for (TI::nodeidx h : c.hosts)
                enables.push_back(op(h, Op::Enable{}));
            answer = step("enabled at once", Run::Parallel{enables});
        }
        step("a while", one(5, Op::WaitFor{200.0}), c.by_startup ? c.hosts.size() : 0);
        // Every host whose request or start-up answered ok runs, on one configuration.
        std::vector<int> ok;
        for (TI::nodeidx h : sorted)
            if (c.by_startup ? diag(h).startup_finished : answer == "ok")
                ok.push_back(h);
        for (int h : ok) {
            SCOPED_TRACE(name(h));
            EXPECT_TRUE(running(h)) << answer << "\n" << hosts_line();
            EXPECT_EQ(diag(h).live_cluster_config, diag(ok.front()).live_cluster_config);
        }
        // One of them at least comes back: the cluster does not stay down.
        EXPECT_TRUE(std::any_of(sorted.begin(), sorted.end(), [&](int h) { return running(h); }))
            << answer << "\n"
            << hosts_line();
    }
}

} // namespace
