// The driver over a recording back end and recording hosts: what it calls, in which order, with
// which arguments, and what it refuses. No simulated daemon runs.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <limits>

#include "host/tests/run_loop.hpp"
#include "interfaces/local_api.hpp"
#include "lab/driver.hpp"
#include "lab/tests/recording_backend.hpp"
#include "rpc/rpc_async.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace Test_interface;
namespace CI = Cluster_interface;
using R = Idl::result<CI::unit, CI::error>;

std::string addrs(const CI::addresslist& as) {
    std::string out;
    for (const auto& a : as)
        out += (out.empty() ? "" : ",") + a.ipv4;
    return out;
}

// Hosts whose local API records every call into one shared list; `failing` makes a method fail.
struct Recording_hosts {
    // All four hosts append here in call order, each entry prefixed "hostN ", so the tests can
    // check the order across hosts.
    std::vector<std::string> calls;
    // Compared with the host prefix plus the call's first word, so "host2 disable" refuses every
    // disable on host2 whatever its arguments.
    std::string failing; // "hostN method"

    // Builds one host's local API server: each bound method records its call through rec, then
    // either fails with internal_error("refused") or succeeds.
    Lab::local_rpc rpc(int i) {
        const auto& api = CI::local_api();
        auto gen = std::make_shared<Rpc_async::GenServer>();
        gen->implement(api.interface);
        const std::string h = "host" + std::to_string(i) + " ";
        // The text up to the first space is the method name; when there is no space, find gives
        // npos and substr keeps the whole string.
        auto rec = [this, h](std::string c) -> std::optional<CI::error> {
            calls.push_back(h + c);
            if (failing == h + c.substr(0, c.find(' ')))
                return CI::internal_error("refused");
            return std::nullopt;
        };
        // Records the local address and both optional millisecond values, writing -1 for one that
        // is absent; on success the token "tok" is returned, which later joins pass on.
        gen->bind(api.create,
                  [rec](std::string, CI::init_config c) -> Rpc_async::Reply<decltype(api.create)> {
                      if (auto e = rec("create " + c.local_ip.ipv4 + " " +
                                       std::to_string(c.token_timeout_ms.value_or(-1)) + " " +
                                       std::to_string(c.token_coefficient_ms.value_or(-1))))
                          co_return Idl::return_err(*e);
                      co_return std::string("tok");
                  });
        // Shared by every method whose reply is a unit, so recording and refusing behave the same
        // for each of them.
        auto unit_call = [rec](std::string c) -> asio::awaitable<R> {
            if (auto e = rec(c))
                co_return Idl::return_err(*e);
            co_return R(CI::unit{});
        };
        gen->bind(api.destroy, [unit_call](std::string) { return unit_call("destroy"); });
        gen->bind(api.leave, [unit_call](std::string) { return unit_call("leave"); });
        gen->bind(api.disable, [unit_call](std::string) { return unit_call("disable"); });
        gen->bind(api.enable, [unit_call](std::string, CI::init_config c) {
            return unit_call("enable " + c.local_ip.ipv4);
        });
        gen->bind(api.join,
                  [unit_call](std::string, std::string tok, CI::address a, CI::addresslist ex) {
                      return unit_call("join " + tok + " " + a.ipv4 + " [" + addrs(ex) + "]");
                  });
        gen->bind(api.declare_changed_addrs, [unit_call](std::string, CI::addresslist as) {
            return unit_call("declare_changed_addrs [" + addrs(as) + "]");
        });
        gen->bind(api.declare_dead, [unit_call](std::string, CI::addresslist as) {
            return unit_call("declare_dead [" + addrs(as) + "]");
        });
        // Diagnostics are not recorded and always report start-up finished, so state collection
        // after each call accepts the first answer and adds nothing to calls.
        gen->bind(api.diagnostics, [](std::string) -> Rpc_async::Reply<decltype(api.diagnostics)> {
            CI::diagnostics d;
            d.startup_finished = true;
            co_return d;
        });
        return Rpc_async::server(gen->table());
    }
};

struct Driver_test : testing::Test {
    asio::io_context io;
    Lab_test::Recording_backend backend;
    Recording_hosts hosts;
    Lab::lab lab;
    std::vector<std::exception_ptr> async_failures;
    // The failure callback pushes "reported" into the back end's calls, so the fault-injection
    // test can check where the report falls among back-end steps. The 10ms limit and 1ms pause
    // keep any polling short.
    Lab::Driver driver{io.get_executor(), backend, lab,
                       [this](std::exception_ptr e) {
                           backend.calls.push_back("reported");
                           async_failures.push_back(e);
                       },
                       Lab::Retry_limits{10ms, 1ms}};

    void SetUp() override {
        for (int i = 1; i <= 4; ++i) {
            auto n = std::make_shared<Lab::lab_node>();
            n->name = "cluster" + std::to_string(i);
            n->rpc = hosts.rpc(i);
            n->get_addr = [i]() -> asio::awaitable<CI::address> {
                co_return CI::address{"10.0.0." + std::to_string(i)};
            };
            lab.nodes.push_back(n);
            lab.clusters.emplace_back();
            backend.digests[n->name] = "";
        }
    }
    // Both helpers drive the driver's coroutine on io until it returns its state; a thrown error
    // reaches the test.
    state run(Test_interface::run b) { return Cluster_test::run_on(io, driver.run(std::move(b))); }
    state exec(node_operation op) {
        return Cluster_test::run_on(io, driver.execute(std::move(op)));
    }
};

TEST_F(Driver_test, PoweronInitJoinsInOrderWithNewestFirstAddresses) {
    run(Run::Poweron_multi{{1, 2, 3}});
    EXPECT_EQ(backend.calls, (std::vector<std::string>{
                                 "poweron cluster1 cluster2 cluster3", "get_instance_id cluster1",
                                 "get_instance_id cluster2", "get_instance_id cluster3",
                                 "recompute_quorum", "get_digest cluster1", "get_digest cluster2",
                                 "get_digest cluster3", "check_node_digests"}));
    EXPECT_EQ(lab.nodes[0]->instance_ids, (std::vector<int64_t>{100}));
    // The host is already booted, so no back-end call is made and no instance id is added.
    exec({1, Op::Poweron{}}); // already on: nothing called
    run(Run::Poweron_multi{{1}});
    EXPECT_EQ(lab.nodes[0]->instance_ids, (std::vector<int64_t>{103, 100}));

    auto st = exec({1, Op::Init{{0, {1, 3, 2, 1}, 2.0009, 1.5}}});
    EXPECT_EQ(hosts.calls, (std::vector<std::string>{
                               "host1 create 10.0.0.1 2000 1500",
                               "host3 join tok 10.0.0.3 [10.0.0.1]",
                               "host2 join tok 10.0.0.2 [10.0.0.3,10.0.0.1]",
                           }));
    EXPECT_EQ(lab.clusters[0].members, (std::vector<long>{2, 3, 1}));
    EXPECT_EQ(st.summary.poweroff, (std::vector<long>{4}));

    backend.calls.clear();
    exec({1, Op::GetFencingInfo{{1, 2}}});
    // Fencing info lists host 1's ids (103 100) and then host 2's (101).
    EXPECT_EQ(backend.calls.at(0), "get_fencing_info 103 100 101");
}

// For groups {1,2} and {3}, the groups reach split_network in reverse order, and so do the names
// within each group.
TEST_F(Driver_test, NetworkPartitionReversesGroupsAndNames) {
    exec({1, Op::NetworkPartition{{{1, 2}, {3}}}});
    EXPECT_EQ(backend.calls.at(0), "split_network [cluster3] [cluster2 cluster1]");
    EXPECT_EQ(backend.calls.at(1), "recompute_quorum");
}

// Each batch holds one bad index, in some cases after a valid first operation, and each must throw
// invalid_argument before anything runs: afterwards no back-end or host call has been made and no
// host is booted.
TEST_F(Driver_test, BadIndexesAreRefusedBeforeAnyAction) {
    const std::vector<Test_interface::run> bad = {
        Run::Operation{{0, Op::Poweron{}}},
        Run::Operation{{5, Op::Poweron{}}},
        Run::Sequence{{{1, Op::Poweron{}}, {2, Op::Join{4}}}},
        Run::Sequence{{{1, Op::Poweron{}}, {1, Op::Init{{-1, {}, 1, 1}}}}},
        Run::Poweron_multi{{1, 5}},
        Run::Parallel{{{1, Op::Poweron{}}, {2, Op::NetworkPartition{{{1}, {0}}}}}},
    };
    for (const auto& b : bad) {
        EXPECT_THROW(run(b), std::invalid_argument);
    }
    EXPECT_TRUE(backend.calls.empty());
    EXPECT_TRUE(hosts.calls.empty());
    for (const auto& n : lab.nodes)
        EXPECT_FALSE(n->is_booted);
}

// Values with a range are refused, naming the field, before the batch's first action.
TEST_F(Driver_test, BadValuesAreRefusedBeforeAnyAction) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    auto init = [](double timeout, double coefficient) {
        return Op::Init{{0, {1}, timeout, coefficient}};
    };
    struct Case {
        operation op;
        std::string message_start;
    };
    const std::string timeout = "Init token_timeout must be a number of seconds from 0 to ";
    const std::string coefficient = "Init token_coefficient must be a number of seconds from 0 to ";
    const std::string wait = "WaitFor must be a number of seconds from 0 to 3600: ";
    // A timeout of 9.3e15 s is 9.3e18 ms, past the int64 maximum of about 9.22e18, so it is
    // refused; -0.001 and each non-finite value are refused too.
    const std::vector<Case> cases{
        {init(1e300, 1), timeout},     {init(-1e300, 1), timeout},     {init(9.3e15, 1), timeout},
        {init(nan, 1), timeout},       {init(inf, 1), timeout},        {init(-inf, 1), timeout},
        {init(-0.001, 1), timeout},    {init(2, 1e300), coefficient},  {init(2, -1), coefficient},
        {init(2, nan), coefficient},   {init(2, 9.3e15), coefficient}, {Op::WaitFor{-1}, wait},
        {Op::WaitFor{nan}, wait},      {Op::WaitFor{1e300}, wait},     {Op::WaitFor{1e10}, wait},
        {Op::WaitFor{3600.001}, wait}, {Op::WaitFor{-inf}, wait},
    };
    struct Batch_case {
        Test_interface::run batch;
        std::string message_start;
    };
    std::vector<Batch_case> bad;
    for (const auto& c : cases)
        bad.push_back({Run::Sequence{{{1, Op::Poweron{}}, {1, c.op}}}, c.message_start});
    // Lists one entry too long, each refused naming its field.
    const std::vector<nodeidx> hosts_too_many(Lab::max_list_length + 1, 1);
    const std::vector<node_operation> ops_too_many(Lab::max_list_length + 1, {1, Op::Poweron{}});
    const std::vector<std::vector<nodeidx>> groups_too_many(Lab::max_list_length + 1, {1});
    // 512 entries each; two copies plus {3} reach 1025 hosts spread over only three groups, so the
    // host total is checked apart from the group count.
    const std::vector<nodeidx> half(Lab::max_list_length / 2, 2);
    const std::vector<Batch_case> too_long{
        {Run::Poweron_multi{hosts_too_many}, "Poweron_multi lists 1025 hosts; at most 1024"},
        {Run::Operation{{1, Op::Init{{0, hosts_too_many, 1, 1}}}},
         "Init nodeidxs lists 1025 hosts; at most 1024"},
        {Run::Operation{{1, Op::DeclareDead{0, hosts_too_many}}},
         "DeclareDead lists 1025 hosts; at most 1024"},
        {Run::Operation{{1, Op::DeclareChangedIP{hosts_too_many}}},
         "DeclareChangedIP lists 1025 hosts; at most 1024"},
        {Run::Operation{{1, Op::NetworkPartition{groups_too_many}}},
         "NetworkPartition lists 1025 groups; at most 1024"},
        {Run::Operation{{1, Op::NetworkPartition{{half, half, {3}}}}},
         "NetworkPartition lists 1025 hosts; at most 1024"},
        {Run::Parallel{ops_too_many}, "Parallel lists 1025 operations; at most 1024"},
        {Run::Sequence{ops_too_many}, "Sequence lists 1025 operations; at most 1024"},
        {Run::FistPoint{2, "Before_stop", ops_too_many},
         "FistPoint lists 1025 operations; at most 1024"},
        {Run::Nowait{{1, Op::DeclareDead{0, hosts_too_many}}},
         "DeclareDead lists 1025 hosts; at most 1024"},
    };
    bad.insert(bad.end(), too_long.begin(), too_long.end());
    for (size_t i = 0; i < bad.size(); ++i) {
        SCOPED_TRACE(i);
        try {
            run(bad[i].batch);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with(bad[i].message_start)) << e.what();
        }
    }
    EXPECT_TRUE(backend.calls.empty());
    EXPECT_TRUE(hosts.calls.empty());

    // The edges pass: a coefficient of 0, the largest timeout whose milliseconds fit, the
    // longest wait and the longest lists.
    run(Run::Poweron_multi{std::vector<nodeidx>(Lab::max_list_length, 1)});
    run(Run::Sequence{std::vector<node_operation>(Lab::max_list_length, {1, Op::WaitFor{0}})});
    exec({1, Op::NetworkPartition{{half, half}}});
    exec({1, init(9.2e15, 0)});
    // 9.2e15 s becomes 9200000000000000000 ms, which still fits in int64.
    EXPECT_EQ(hosts.calls.at(0), "host1 create 10.0.0.1 9200000000000000000 0");
    exec({1, Op::WaitFor{3600}});
    exec({1, Op::WaitFor{0}});
}

// Every power-on adds an instance id, keeping the newest 256; GetFencingInfo takes each host
// once, however often it is named.
TEST_F(Driver_test, InstanceIdsAreBoundedAndFencingInfoTakesEachHostOnce) {
    // One batch powers host 1 on 300 times, giving ids 100 to 399; host 2 then gets 400.
    run(Run::Poweron_multi{std::vector<nodeidx>(300, 1)});
    run(Run::Poweron_multi{{2}});
    const auto& ids = lab.nodes[0]->instance_ids;
    ASSERT_EQ(ids.size(), 256u);
    EXPECT_EQ(ids.front(), 399);
    // Only the newest 256 are kept, from 399 down to 399 - 255 = 144.
    EXPECT_EQ(ids.back(), 144);

    backend.calls.clear();
    exec({1, Op::GetFencingInfo{{2, 2, 2}}});
    EXPECT_EQ(backend.calls.at(0), "get_fencing_info 400");
    backend.calls.clear();
    // Host 2 comes first and host 1 second; the final 2 is a repeat and adds nothing, so the call
    // lists 400 followed by host 1's 256 ids.
    std::vector<nodeidx> many(10000, 2);
    many.push_back(1);
    many.push_back(2);
    exec({1, Op::GetFencingInfo{many}});
    std::string expected = "get_fencing_info 400";
    for (int64_t id : ids)
        expected += " " + std::to_string(id);
    EXPECT_EQ(backend.calls.at(0), expected);
}

TEST_F(Driver_test, BatchOutcomes) {
    run(Run::Poweron_multi{{1, 2}});
    hosts.failing = "host2 disable";
    // ExpectFail of a success fails; of a failure succeeds.
    try {
        // Host 1's disable succeeds, so ExpectFail throws with this message; host 2's disable is
        // refused, so ExpectFail of it returns normally.
        run(Run::ExpectFail{{1, Op::Disable{}}});
        ADD_FAILURE() << "ExpectFail of a success succeeded";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "Expected operation to fail, but it succeeded");
    }
    EXPECT_NO_THROW(run(Run::ExpectFail{{2, Op::Disable{}}}));
    // Parallel: the failure is reported, the other operation's effect stays.
    hosts.calls.clear();
    try {
        // Host 2's refused disable surfaces as the RPC error text, while host 1's destroy still
        // runs and leaves it unbooted.
        run(Run::Parallel{{{2, Op::Disable{}}, {1, Op::Destroy{}}}});
        ADD_FAILURE() << "Parallel hid a failure";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "RPC call failed: [\"InternalError\",\"refused\"]");
    }
    EXPECT_FALSE(lab.nodes[0]->is_booted);
    EXPECT_THROW(run(Run::Dump{}), std::runtime_error);
}

// A failing operation at a fault-injection point: the held host is released before the failure
// is reported, and the call that armed the point succeeds.
TEST_F(Driver_test, FaultInjectionPointReleasesItsHostWhenAnOperationFails) {
    run(Run::Poweron_multi{{1, 2}});
    hosts.failing = "host2 disable";
    backend.calls.clear();
    // Arms the point on host 1 and runs host 2's failing disable in the background; the call
    // itself returns normally.
    run(Run::FistPoint{1, "distribute_state_before_reload", {{2, Op::Disable{}}}});
    io.restart();
    // run_on stops once the driver's call returns, so the loop is restarted to let the background
    // task finish and report.
    io.run(); // lets the background task end
    std::vector<std::string> steps;
    for (const auto& c : backend.calls)
        if (c.find("fistpoint") != std::string::npos || c == "reported")
            steps.push_back(c);
    // The host is let go (disarm, then signal completion) before the failure reaches the callback,
    // and it is reported once.
    EXPECT_EQ(steps, (std::vector<std::string>{"prepare_wait_fistpoint_reached", "arm_fistpoint",
                                               "wait_fistpoint_reached", "disarm_fistpoint",
                                               "signal_fistpoint_completed", "reported"}));
    EXPECT_EQ(async_failures.size(), 1u);

    backend.calls.clear();
    // The point name is also accepted with a capital first letter; an operation list that is empty
    // still makes disarm_fistpoint the first back-end call.
    run(Run::FistPoint{1, "Distribute_state_before_reload", {}});
    EXPECT_EQ(backend.calls.at(0), "disarm_fistpoint");
    EXPECT_THROW(run(Run::FistPoint{1, "no_such_point", {}}), std::exception);
}

} // namespace
