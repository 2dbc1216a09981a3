// The real engine over the stand-in tools and the in-process DLM: reload retries, start,
// read-back through the tools, the boot record, the lockspace and the cluster lock.
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/sleep.hpp"
#include "async/timeout.hpp"
#include "corosync/base64.hpp"
#include "corosync/corosync_real.hpp"
#include "corosync/paths.hpp"
#include "fake_dlm.hpp"
#include "host/db.hpp"
#include "loop.hpp"
#include "sample_config.hpp"
#include "standin.hpp"
#include "stdext/unixext.hpp"

namespace {

using boost::asio::awaitable;
using Cluster_interface::address;
using Cluster_interface::cluster_config;
using Cluster_interface::node;
using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

// Built from the same argument each time, so two calls give configurations that compare equal.
cluster_config config() { return corosync_test::sample_config('\x11'); }

// Builds the engine over the fake DLM with instant pauses. The engine's pause counts each call and
// runs the on_pause hook, so a test can count retries and act between them. Members are
// initialised in declaration order, so fake, pauses and on_pause must come before engine, whose
// options() reads them.
struct DriverTest : ::testing::Test {
    corosync_test::Standin_host host;
    corosync_test::Loop loop;
    std::shared_ptr<Dlm::test::Fake_dlm> fake = std::make_shared<Dlm::test::Fake_dlm>();
    int pauses = 0;
    std::function<void()> on_pause;
    Corosync_real::Driver engine{options()};
    Db::handle db = Db::init_fake();

    Corosync_real::Options options() {
        Corosync_real::Options o;
        o.dlm = fake;
        o.pause = [this](std::chrono::steady_clock::duration) -> awaitable<void> {
            ++pauses;
            if (on_pause)
                on_pause();
            co_return;
        };
        o.services.hard_kill_delay = 20ms;
        // retry_pause is also made instant, but it is not counted in pauses.
        o.services.retry_pause = [](std::chrono::steady_clock::duration) -> awaitable<void> {
            co_return;
        };
        return o;
    }
    // Reads a fixture file from the folder named by COROSYNC_FIXTURES.
    std::string fixture(const std::string& name) {
        return corosync_test::Standin_host::read(std::string(COROSYNC_FIXTURES) + "/" + name);
    }
};

TEST_F(DriverTest, ReloadRetriesTryAgainWithABlackBoxDumpEachTime) {
    host.knob("cfgtool.codes", "6\n6\n0\n");
    loop.run(engine.reload(db));
    EXPECT_EQ(host.log(), (Lines{"corosync-cfgtool -R", "corosync-blackbox ", "corosync-cfgtool -R",
                                 "corosync-blackbox ", "corosync-cfgtool -R"}));
    EXPECT_EQ(pauses, 2);

    host.clear_log();
    host.knob("cfgtool.codes", "7\n");
    EXPECT_THROW(loop.run(engine.reload(db)), Systemio::Run);
    EXPECT_EQ(host.log(), (Lines{"corosync-cfgtool -R"}));
}

TEST_F(DriverTest, StartStopsWhenTheConfigurationTestFails) {
    // A failing `corosync -t` ends start before any other tool runs or any DLM call is made.
    host.knob("corosync.rc", "8");
    EXPECT_ANY_THROW(loop.run(engine.start(db)));
    EXPECT_EQ(host.log(), (Lines{"corosync -t"}));
    EXPECT_TRUE(fake->calls().empty());
}

// The open fails with errno 0 and the create with ENOTCONN, so the first join fails; after one
// pause the second join succeeds. The lockspace name is taken from the store field, not the
// default.
TEST_F(DriverTest, StartRunsEverythingAndJoinsTheLockspace) {
    host.knob("quorumtool.out", "Quorate: Yes\n");
    // The DLM is not up at first: the join is tried again.
    fake->fail_next("open_lockspace", {.ret = -1, .err = 0});
    fake->fail_next("create_lockspace", {.ret = -1, .err = ENOTCONN});
    Db::set(*db, Db::Fields::lockspace, std::string("ls-from-store"));
    loop.run(engine.start(db));
    auto log = host.log();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0], "corosync -t");
    // These units appear somewhere in the log, in no fixed order.
    EXPECT_NE(std::find(log.begin(), log.end(), "systemctl enable sbd"), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "systemctl start velkard-shutdown"), log.end());
    EXPECT_TRUE(fake->has_lockspace("ls-from-store"));
    EXPECT_EQ(pauses, 1);
    EXPECT_TRUE(loop.run(engine.is_running(db)));

    // A normal stop leaves the lockspace and stops the units.
    loop.run(engine.stop(false, db));
    EXPECT_FALSE(fake->has_lockspace("ls-from-store"));
    EXPECT_FALSE(loop.run(engine.is_running(db)));
}

// Setting a pair writes the configuration with the local address; setting nullopt wipes it, so the
// next read returns nothing.
TEST_F(DriverTest, WriteThenReadBackAndWipe) {
    EXPECT_FALSE(loop.run(engine.get_next_cluster_config(db)));
    loop.run(engine.set_cluster_config(db, std::pair{config(), address{"10.0.0.1"}}));
    auto next = loop.run(engine.get_next_cluster_config(db));
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, config());
    loop.run(engine.set_cluster_config(db, std::nullopt));
    EXPECT_FALSE(loop.run(engine.get_next_cluster_config(db)));
}

TEST_F(DriverTest, LiveConfigurationFromTheTool) {
    // Exit code 1, with the stderr from the three-node fixture, still yields a configuration with
    // three members.
    host.knob("cmapctl.out", fixture("cmapctl-three-nodes.out"));
    host.knob("cmapctl.err", fixture("cmapctl-three-nodes.err"));
    host.knob("cmapctl.rc", "1");
    auto live = loop.run(engine.get_live_cluster_config(db));
    ASSERT_TRUE(live);
    EXPECT_EQ(live->enabled_members.size(), 3u);
    auto args = host.log().at(0);
    EXPECT_EQ(std::count(args.begin(), args.end(), ' '), 37); // the tool, -g, 36 keys

    // With the same exit code 1, this stderr, or a missing-key message, yields no configuration.
    // Exit 0 with output yields one; empty output yields none.
    host.knob("cmapctl.err", fixture("cmapctl-down.err"));
    EXPECT_FALSE(loop.run(engine.get_live_cluster_config(db)));
    host.knob("cmapctl.err", "Can't get key totem.token_coefficient. Error CS_ERR_NOT_EXIST\n");
    EXPECT_FALSE(loop.run(engine.get_live_cluster_config(db)));
    host.knob("cmapctl.rc", "0");
    host.knob("cmapctl.err", "");
    EXPECT_TRUE(loop.run(engine.get_live_cluster_config(db)));
    host.knob("cmapctl.out", "");
    EXPECT_FALSE(loop.run(engine.get_live_cluster_config(db)));
}

TEST_F(DriverTest, BootRecord) {
    // A boot line is the whole seconds since the epoch, a dot and a newline.
    EXPECT_EQ(Corosync_real::boot_line(
                  std::chrono::system_clock::time_point(std::chrono::seconds(1765650000))),
              "1765650000.\n");
    EXPECT_EQ(Corosync_real::count_lines(""), 0);
    // Lines are split on newlines, keeping the empty middle line and the unterminated last one, so
    // the count is 3; an empty text counts 0.
    EXPECT_EQ(Corosync_real::count_lines("1.\n\n2."), 3);
    EXPECT_EQ(loop.run(engine.get_num_times_booted(db)), 0);
    // The folder must exist before the record can be written. Each record_boot appends one line,
    // so two calls count 2.
    std::filesystem::create_directories(host.root + "/var/opt/velkard");
    loop.run(engine.record_boot(db));
    loop.run(engine.record_boot(db));
    EXPECT_EQ(loop.run(engine.get_num_times_booted(db)), 2);
    auto text = host.read(Corosync_real::paths().boot_record);
    EXPECT_TRUE(std::regex_match(text, std::regex("([0-9]{10}\\.\n){2}"))) << text;
}

TEST_F(DriverTest, AnUnreadableBootRecordFailsTheCount) {
    // Only a missing record counts as no boots; a record that cannot be read is a failure.
    const std::string path = Corosync_real::paths().boot_record;
    std::filesystem::create_directories(path); // a folder where the record should be
    try {
        loop.run(engine.get_num_times_booted(db));
        ADD_FAILURE() << "counted an unreadable boot record";
    } catch (const Unixext::Unix_error& e) {
        // Reading a directory fails with EISDIR, and the error carries the record path.
        EXPECT_EQ(e.code(), EISDIR);
        EXPECT_EQ(e.arg(), path);
    }
}

// With no lockspace, stop_cluster_lock returns without error; with the default lockspace, it
// removes it.
TEST_F(DriverTest, LeavingTheLockspace) {
    // Nothing to leave: the first release already finds no lockspace.
    loop.run(engine.stop_cluster_lock(db));
    fake->add_lockspace(Corosync_real::default_lockspace);
    loop.run(engine.stop_cluster_lock(db));
    EXPECT_FALSE(fake->has_lockspace(Corosync_real::default_lockspace));

    // Still there after the leave loop ended.
    fake->add_lockspace(Corosync_real::default_lockspace);
    // The injected ENOENT makes the driver believe the lockspace is gone while the fake still has
    // it. The check that follows the loop then reports the failure.
    fake->fail_next("open_lockspace", {.ret = -1, .err = ENOENT});
    try {
        loop.run(engine.stop_cluster_lock(db));
        ADD_FAILURE();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "did not successfully leave lockspace");
    }
    EXPECT_TRUE(fake->wait_all_released());
}

TEST_F(DriverTest, ClusterLock) {
    // No lockspace: the open's error, which callers answer as "Cannot open lockspace".
    int runs = 0;
    Engine::Action count = [&runs]() -> awaitable<void> {
        ++runs;
        co_return;
    };
    try {
        loop.run(engine.with_cluster_lock(db, count));
        ADD_FAILURE();
    } catch (const Unixext::Unix_error& e) {
        EXPECT_EQ(e.call(), "dlm_open_lockspace");
        EXPECT_EQ(e.code(), ENOENT);
    }
    EXPECT_EQ(runs, 0);

    fake->add_lockspace(Corosync_real::default_lockspace);
    loop.run(engine.with_cluster_lock(db, count));
    EXPECT_EQ(runs, 1);

    // Held by another host, which lets go at the second pause: refused twice, then taken.
    Dlm::Lksb other;
    // A second handle opened straight on the fake takes mode 5 on the driver's resource. The 12 is
    // the length of "velkard-lock".
    auto h = fake->open_lockspace(Corosync_real::default_lockspace);
    ASSERT_EQ(fake->ls_lockx(h, 5, &other, Dlm::LKF_WAIT, "velkard-lock", 12, nullptr), 0);
    // The hook runs inside the driver's pause, so the other holder lets go between lock attempts.
    on_pause = [&] {
        if (pauses == 2) {
            fake->ls_unlock_wait(h, other.sb_lkid, 0, &other);
            fake->close_lockspace(h);
        }
    };
    runs = 0;
    loop.run(engine.with_cluster_lock(db, count));
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(pauses, 2);
    // Clearing the hook keeps later pauses from touching the closed handle h.
    on_pause = nullptr;

    // An action failing with EAGAIN of its own runs once and its failure passes.
    runs = 0;
    pauses = 0;
    // The driver must pass this Lock_refused through instead of retrying: one run and no pause.
    Engine::Action again = [&runs]() -> awaitable<void> {
        ++runs;
        throw Dlm::Lock_refused(EAGAIN, "dlm_ls_lockx", "inner");
        co_return;
    };
    EXPECT_THROW(loop.run(engine.with_cluster_lock(db, again)), Dlm::Lock_refused);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(pauses, 0);
    EXPECT_TRUE(fake->wait_all_released());
}

// At the time limit the action is cancelled, and its lock is given back before the lockspace
// is closed.
TEST_F(DriverTest, ClusterLockTimeLimit) {
    fake->add_lockspace(Corosync_real::default_lockspace);
    auto o = options();
    // Only this separate driver has a lock limit; the fixture's engine has none.
    o.lock_limit = 50ms;
    Corosync_real::Driver limited(o);
    Engine::Action forever = []() -> awaitable<void> { co_await async::sleep(1h); };
    EXPECT_THROW(loop.run(limited.with_cluster_lock(db, forever)), async::Timeout);
    EXPECT_TRUE(loop.run_until([&] { return fake->open_handles() == 0; }));
    EXPECT_EQ(fake->held_locks(), 0);
    auto calls = fake->calls();
    // The release must come before the close, or the lock would be left behind on a closed handle.
    auto unlock = std::find_if(calls.begin(), calls.end(),
                               [](const auto& c) { return c.starts_with("ls_unlock_wait"); });
    auto close = std::find(calls.begin(), calls.end(), "close_lockspace");
    EXPECT_NE(unlock, calls.end());
    EXPECT_LT(unlock, close);
}

} // namespace
