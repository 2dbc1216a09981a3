// The in-memory rendezvous: the driver's and the host's steps in every order that matters, every
// waiter released, cancelled waits, and the point table.
#include <gtest/gtest.h>

#include <stdexcept>

#include "async/tests/loop.hpp"
#include "lab/fake_signaller.hpp"

namespace {

namespace asio = boost::asio;
using namespace Fake_signaller;
using async::test::Loop;
using async::test::Task;

// Logger handed to each table the tests build.
const Debug::Logger signaller_log("fake_signaller");
// The point used by every test that does not name another one.
constexpr auto point = Fist::t::Before_stop;

// The host passing a point, as the simulated engine does: when its entry holds a record, it
// reports arrival and waits to be let go.
asio::awaitable<void> pass(const table& points, std::string host, Fist::t p,
                           std::shared_ptr<bool> stopped) {
    // With no record for p in the host's entry, the host passes at once without stopping;
    // otherwise stopped is set before arrival is signalled, then the host waits for completion.
    signal_ptr s;
    for (const auto& [q, armed] : points.get_fistpoints(host))
        if (q == p)
            s = armed;
    if (!s)
        co_return;
    *stopped = true;
    signal_fistpoint_reached(s);
    co_await wait_fistpoint_completed(s);
}

// True only when the host's entry lists p with a non-null record; a point that is not listed
// counts as disarmed.
bool is_armed(const table& points, const std::string& host, Fist::t p) {
    for (const auto& [q, armed] : points.get_fistpoints(host))
        if (q == p)
            return armed != nullptr;
    return false;
}

// One loop, plus a table in which cluster1 and cluster2 start from table::fresh(), where every
// listed point is disarmed.
struct Signaller_lab {
    Loop loop;
    table points{signaller_log};
    Signaller_lab() {
        points.set_fistpoints("cluster1", table::fresh());
        points.set_fistpoints("cluster2", table::fresh());
    }
    std::shared_ptr<Task> host_passes(std::shared_ptr<bool> stopped,
                                      const std::string& host = "cluster1") {
        return loop.spawn(pass(points, host, point, std::move(stopped)));
    }
};

// Each case gets a new lab and record, prepares the driver's wait, then applies its steps,
// draining the loop after each step so that step has fully settled before the next. Every case
// includes Reach and Wait, so both tasks always exist. For example {Arm, Disarm, Reach, Wait}: the
// host finds nothing armed and passes, while the driver's wait never ends.
TEST(FakeSignaller, Interleavings) {
    enum Step { Arm, Reach, Wait, Complete, Disarm };
    struct Case {
        std::string what;
        std::vector<Step> steps;
        bool host_stopped;
        bool host_done;
        bool driver_done;
    };
    const std::vector<Case> cases{
        {"host arrives first; disarm, then complete",
         {Arm, Reach, Wait, Disarm, Complete},
         true,
         true,
         true},
        {"driver waits first; disarm, then complete",
         {Arm, Wait, Reach, Disarm, Complete},
         true,
         true,
         true},
        {"complete, then disarm", {Arm, Reach, Wait, Complete, Disarm}, true, true, true},
        {"disarming does not let the waiting host go",
         {Arm, Reach, Wait, Disarm},
         true,
         false,
         true},
        {"completed before the host arrives: it passes at once",
         {Arm, Complete, Reach, Wait},
         true,
         true,
         true},
        {"never armed: the host does not stop", {Wait, Reach}, false, true, false},
        {"disarmed before the host arrives", {Arm, Disarm, Reach, Wait}, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Signaller_lab lab;
        const signal_ptr s = init(point, "cluster1");
        lab.loop.run(prepare_wait_fistpoint_reached(s));
        auto stopped = std::make_shared<bool>(false);
        std::shared_ptr<Task> host, driver;
        for (Step step : c.steps) {
            switch (step) {
            case Arm:
                lab.points.arm_fistpoint(s);
                break;
            case Reach:
                host = lab.host_passes(stopped);
                break;
            case Wait:
                driver = lab.loop.spawn(wait_fistpoint_reached(s));
                break;
            case Complete:
                signal_fistpoint_completed(s);
                break;
            case Disarm:
                lab.points.disarm_fistpoint(s);
                break;
            }
            lab.loop.drain();
        }
        EXPECT_EQ(*stopped, c.host_stopped);
        ASSERT_TRUE(host && driver);
        EXPECT_EQ(host->done, c.host_done);
        EXPECT_EQ(driver->done, c.driver_done);
        EXPECT_FALSE(host->error || driver->error);
    }
}

// One arrival releases both driver waits, and both host passes stay held, with two waiters on
// completed_cond; a single completion then lets both hosts go.
TEST(FakeSignaller, EveryWaiterIsReleased) {
    Signaller_lab lab;
    const signal_ptr s = init(point, "cluster1");
    lab.points.arm_fistpoint(s);
    auto d1 = lab.loop.spawn(wait_fistpoint_reached(s));
    auto d2 = lab.loop.spawn(wait_fistpoint_reached(s));
    auto stopped = std::make_shared<bool>(false);
    // Two operations of the host pass the armed point before the driver lets either go.
    auto h1 = lab.host_passes(stopped);
    auto h2 = lab.host_passes(stopped);
    lab.loop.drain();
    EXPECT_TRUE(d1->ok() && d2->ok());
    EXPECT_FALSE(h1->done || h2->done);
    EXPECT_EQ(s->completed_cond.waiting(), 2u);

    signal_fistpoint_completed(s);
    lab.loop.drain();
    EXPECT_TRUE(h1->ok());
    EXPECT_TRUE(h2->ok());
}

// Cancelling the driver's wait aborts it and removes its waiter, but the point stays armed.
TEST(FakeSignaller, CancelledDriverWait) {
    Signaller_lab lab;
    const signal_ptr s = init(point, "cluster1");
    lab.points.arm_fistpoint(s);
    auto gave_up = lab.loop.spawn(wait_fistpoint_reached(s));
    lab.loop.drain();
    lab.loop.on_loop([&] { gave_up->emit_cancel(); });
    EXPECT_TRUE(async::test::is_aborted(gave_up->error));
    EXPECT_EQ(s->reached_cond.waiting(), 0u);
    EXPECT_TRUE(is_armed(lab.points, "cluster1", point));

    // The host still stops there; a later wait sees it at once; completion lets it go.
    auto stopped = std::make_shared<bool>(false);
    auto host = lab.host_passes(stopped);
    lab.loop.drain();
    EXPECT_FALSE(host->done);
    // The host has already arrived, so this wait ends without further steps.
    auto again = lab.loop.spawn(wait_fistpoint_reached(s));
    lab.loop.drain();
    EXPECT_TRUE(again->ok());
    signal_fistpoint_completed(s);
    lab.loop.drain();
    EXPECT_TRUE(host->ok());
}

// Cancelling one held host aborts only that host; the other stays held and reached stays true.
TEST(FakeSignaller, CancelledHostWait) {
    Signaller_lab lab;
    const signal_ptr s = init(point, "cluster1");
    lab.points.arm_fistpoint(s);
    auto stopped = std::make_shared<bool>(false);
    auto timed_out = lab.host_passes(stopped);
    auto held = lab.host_passes(stopped);
    lab.loop.drain();
    lab.loop.on_loop([&] { timed_out->emit_cancel(); });
    EXPECT_TRUE(async::test::is_aborted(timed_out->error));
    EXPECT_FALSE(held->done);
    EXPECT_TRUE(s->reached);

    signal_fistpoint_completed(s);
    lab.loop.drain();
    EXPECT_TRUE(held->ok());
    // Still armed with a completed record: later passes go through at once.
    auto later = lab.host_passes(stopped);
    lab.loop.drain();
    EXPECT_TRUE(later->ok());
}

// Each host gets its own record: completing cluster2's releases only cluster2, and cluster1's
// other point, which is not armed, lets its pass through at once.
TEST(FakeSignaller, RecordsAreKeptApartPerHostAndPoint) {
    Signaller_lab lab;
    const signal_ptr on1 = init(point, "cluster1");
    const signal_ptr on2 = init(point, "cluster2");
    lab.points.arm_fistpoint(on1);
    lab.points.arm_fistpoint(on2);
    auto stopped1 = std::make_shared<bool>(false);
    auto stopped2 = std::make_shared<bool>(false);
    auto h1 = lab.host_passes(stopped1, "cluster1");
    auto h2 = lab.host_passes(stopped2, "cluster2");
    // Another point of cluster1 is not armed.
    auto other =
        lab.loop.spawn(pass(lab.points, "cluster1", Fist::t::Before_remote_cluster_lock, stopped1));
    lab.loop.drain();
    EXPECT_TRUE(other->ok());
    signal_fistpoint_completed(on2);
    lab.loop.drain();
    EXPECT_FALSE(h1->done);
    EXPECT_TRUE(h2->ok());
    signal_fistpoint_completed(on1);
    lab.loop.drain();
    EXPECT_TRUE(h1->ok());
}

TEST(FakeSignallerTable, PointsOfAHost) {
    table points(signaller_log);
    points.set_fistpoints("cluster1", table::fresh());
    // Eight points in a fixed order; index 4 is Distribute_state_before_abort, which the checks
    // below rely on.
    EXPECT_EQ(points.fistpoint_states("cluster1"),
              (std::vector<std::string>{
                  " - fistpoint Distribute_state_before_new_config -> disarmed",
                  " - fistpoint Distribute_state_before_validate -> disarmed",
                  " - fistpoint Distribute_state_before_pre_reload -> disarmed",
                  " - fistpoint Distribute_state_before_reload -> disarmed",
                  " - fistpoint Distribute_state_before_abort -> disarmed",
                  " - fistpoint Nominated_remote_eject_member -> disarmed",
                  " - fistpoint Before_remote_cluster_lock -> disarmed",
                  " - fistpoint Before_stop -> disarmed",
              }));

    // The value points have no entry: arming one changes nothing.
    points.arm_fistpoint(init(Fist::t::Sbd_timeout, "cluster1"));
    points.arm_fistpoint(init(Fist::t::Sbd_extra_options, "cluster1"));
    // Arming points with no entry leaves the list equal to a fresh one.
    EXPECT_EQ(points.get_fistpoints("cluster1"), table::fresh());

    const signal_ptr s = init(Fist::t::Distribute_state_before_abort, "cluster1");
    points.arm_fistpoint(s);
    EXPECT_EQ(points.fistpoint_states("cluster1")[4],
              " - fistpoint Distribute_state_before_abort -> armed");
    EXPECT_EQ(points.get_fistpoints("cluster1")[4].second, s);
    EXPECT_EQ(points.get_fistpoints("cluster1").size(), 8u);
    points.dump_fistpoint_states("cluster1");
    // Disarming restores the fresh list, with a null record at index 4.
    points.disarm_fistpoint(s);
    EXPECT_EQ(points.get_fistpoints("cluster1"), table::fresh());

    // A host that has no entry, such as cluster9, makes every table operation throw out_of_range.
    for (auto op : {&table::arm_fistpoint, &table::disarm_fistpoint})
        EXPECT_THROW((points.*op)(init(point, "cluster9")), std::out_of_range);
    EXPECT_THROW(points.get_fistpoints("cluster9"), std::out_of_range);
    EXPECT_THROW(points.change_fistpoint("cluster9", point, nullptr), std::out_of_range);
    EXPECT_THROW(points.dump_fistpoint_states("cluster9"), std::out_of_range);
}

} // namespace
