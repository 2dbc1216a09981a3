#pragma once
// EngineContract: what the operation core relies on at its call sites, as a value-parameterised
// GoogleTest suite that every Engine implementation runs. A test binary includes this header once
// and instantiates the suite with a factory for its engine:
//
//   INSTANTIATE_TEST_SUITE_P(Simulated, EngineContract,
//                            testing::Values(Cluster_test::Engine_factory{[] { return ...; }}));
//
// The factory gives a fresh fixture per test: the engine, the store it is used with, this host's
// address, an address nobody answers on, and the event loop the operations run on.
// Include it in ONE file of a test binary: it defines the tests.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "cluster/engine.hpp"
#include "host/db.hpp"
#include "host/fist.hpp"
#include "host/tests/run_loop.hpp"
#include "stdext/unixext.hpp"

namespace Cluster_test {

struct Engine_fixture {
    virtual ~Engine_fixture() = default;
    virtual Engine& engine() = 0;
    virtual Db::handle db() = 0;
    // This host's address in the configurations written.
    virtual Cluster_interface::address self() = 0;
    // An address with no host-to-host listener.
    virtual Cluster_interface::address unreachable() = 0;
    virtual boost::asio::io_context& io() = 0;
    // Whether get_live_cluster_config reads back what the engine runs (a stand-in may answer
    // from a fixed file instead).
    virtual bool reads_back_live_config() { return true; }
};

struct Engine_factory {
    std::function<std::unique_ptr<Engine_fixture>()> make;
};

class EngineContract : public testing::TestWithParam<Engine_factory> {
protected:
    void SetUp() override { f = GetParam().make(); }
    Engine& engine() { return f->engine(); }
    template <class T>
    T run(boost::asio::awaitable<T> a) {
        return run_on(f->io(), std::move(a));
    }
    void run(boost::asio::awaitable<void> a) { run_on(f->io(), std::move(a)); }

    Cluster_interface::cluster_config config(int64_t version) {
        return Cluster_interface::cluster_config{
            "contract", {{f->self(), 1}}, "a2V5", version, 20000, 1000};
    }

    std::unique_ptr<Engine_fixture> f;
};

TEST_P(EngineContract, NextConfigIsWhatWasLastWritten) {
    auto written = config(3);
    run(engine().set_cluster_config(f->db(), std::pair{written, f->self()}));
    EXPECT_EQ(run(engine().get_next_cluster_config(f->db())), written);
    auto newer = config(4);
    run(engine().set_cluster_config(f->db(), std::pair{newer, f->self()}));
    EXPECT_EQ(run(engine().get_next_cluster_config(f->db())), newer);
    run(engine().set_cluster_config(f->db(), std::nullopt));
    EXPECT_EQ(run(engine().get_next_cluster_config(f->db())), std::nullopt);
}

TEST_P(EngineContract, StartRunsAndStopEndsTheEngine) {
    run(engine().set_cluster_config(f->db(), std::pair{config(1), f->self()}));
    run(engine().start(f->db()));
    EXPECT_TRUE(run(engine().is_running(f->db())));
    // A start of a running engine is normal operation.
    run(engine().start(f->db()));
    EXPECT_TRUE(run(engine().is_running(f->db())));
    run(engine().stop(false, f->db()));
    EXPECT_FALSE(run(engine().is_running(f->db())));
    EXPECT_EQ(run(engine().get_live_cluster_config(f->db())), std::nullopt);
    run(engine().stop(true, f->db()));
    EXPECT_FALSE(run(engine().is_running(f->db())));
}

// The core brings a running engine to another configuration by restarting it, or through a
// reload: a start leaves it on the one it runs.
TEST_P(EngineContract, AStartOfARunningEngineKeepsTheConfigurationItRuns) {
    if (!f->reads_back_live_config())
        GTEST_SKIP() << "this engine's live configuration is a stand-in's fixed answer";
    run(engine().set_cluster_config(f->db(), std::pair{config(1), f->self()}));
    run(engine().start(f->db()));
    run(engine().set_cluster_config(f->db(), std::pair{config(2), f->self()}));
    run(engine().start(f->db()));
    auto live = run(engine().get_live_cluster_config(f->db()));
    ASSERT_TRUE(live);
    EXPECT_EQ(live->config_version, 1);
    run(engine().reload(f->db()));
    live = run(engine().get_live_cluster_config(f->db()));
    ASSERT_TRUE(live);
    EXPECT_EQ(live->config_version, 2);
    run(engine().stop(false, f->db()));
    run(engine().start(f->db()));
    live = run(engine().get_live_cluster_config(f->db()));
    ASSERT_TRUE(live);
    EXPECT_EQ(live->config_version, 2);
}

TEST_P(EngineContract, WithClusterLockRunsItsActionOnceAndPassesItsFailureOn) {
    int runs = 0;
    Engine::Action once = [&runs]() -> boost::asio::awaitable<void> {
        ++runs;
        co_return;
    };
    run(engine().with_cluster_lock(f->db(), once));
    EXPECT_EQ(runs, 1);
    Engine::Action failing = [&runs]() -> boost::asio::awaitable<void> {
        ++runs;
        throw std::runtime_error("body failed");
        co_return;
    };
    try {
        run(engine().with_cluster_lock(f->db(), failing));
        ADD_FAILURE() << "the action's failure was not passed on";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "body failed");
    }
    EXPECT_EQ(runs, 2);
    // The lock was released: it can be taken again.
    run(engine().with_cluster_lock(f->db(), once));
    EXPECT_EQ(runs, 3);
}

TEST_P(EngineContract, UnarmedFaultPointsReturnAtOnce) {
    for (auto p : {Fist::t::Distribute_state_before_new_config, Fist::t::Before_stop,
                   Fist::t::Before_remote_cluster_lock, Fist::t::Nominated_remote_eject_member})
        run(engine().check_fistpoint(f->db(), p));
}

TEST_P(EngineContract, BootsAreCounted) {
    int64_t before = run(engine().get_num_times_booted(f->db()));
    run(engine().record_boot(f->db()));
    EXPECT_EQ(run(engine().get_num_times_booted(f->db())), before + 1);
}

TEST_P(EngineContract, KeysAreFreshBytes) {
    std::string a = run(engine().generate_authkey());
    std::string b = run(engine().generate_authkey());
    EXPECT_GE(a.size(), 16u);
    EXPECT_NE(a, b);
}

TEST_P(EngineContract, AHostNobodyAnswersOnIsASystemError) {
    Rpc::call c{"ping", {}};
    try {
        run(engine().rpcfn(f->db(), f->unreachable(), c));
        ADD_FAILURE() << "a call to nobody succeeded";
    } catch (const Unixext::Unix_error& e) {
        EXPECT_EQ(e.code(), ECONNREFUSED);
    }
}

TEST_P(EngineContract, SleepEnds) { run(engine().sleep(0.0)); }

} // namespace Cluster_test
