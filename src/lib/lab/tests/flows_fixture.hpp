// A lab driven the way velkard-test drives it: the test driver over the in-process back end, with
// the driver's own lab records. Each test starts from a destroyed lab; `settle` runs the loop
// until no host-to-host call or start-up is left running, and `collect` asks every host for its
// diagnostics, so checks see the state every host reached, not only the caller's answer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "host/tests/run_loop.hpp"
#include "interfaces/local_api.hpp"
#include "lab/backend.hpp"
#include "lab/driver.hpp"
#include "service/debug.hpp"

namespace Lab_test {

namespace asio = boost::asio;
namespace TI = Test_interface;
using namespace Cluster_interface;

inline TI::node_operation op(TI::nodeidx i, TI::operation o) { return {i, std::move(o)}; }

class Flows : public testing::Test {
public:
    // A lab of `n` hosts; destroyed, hosts `on` powered on and started up.
    void make(int n, std::vector<TI::nodeidx> on) {
        // FLOWS_LOG=1 copies every log line to standard output, for a failing scenario.
        if (std::getenv("FLOWS_LOG"))
            Debug::set_stdout(true);
        backend = std::make_unique<Fake::Backend>(io->get_executor());
        std::vector<std::string> names;
        for (int i = 1; i <= n; ++i)
            names.push_back("cluster" + std::to_string(i));
        auto rpcs = run(backend->start(names));
        for (int i = 0; i < n; ++i) {
            auto node = std::make_shared<::Lab::lab_node>();
            node->name = names[i];
            node->rpc = rpcs[i];
            Fake::Backend* b = backend.get();
            node->get_addr = [b, name = names[i]] { return b->ip_of_host(name); };
            state.nodes.push_back(node);
            state.clusters.emplace_back();
        }
        backend->configure(state.nodes);
        driver = std::make_unique<::Lab::Driver>(::Lab::Driver{
            io->get_executor(), *backend, state,
            [this](std::exception_ptr e) { async_failures.push_back(e); },
            ::Lab::Retry_limits{std::chrono::seconds(20), std::chrono::milliseconds(1)}});
        batch(TI::Run::DestroyAll{});
        batch(TI::Run::Poweron_multi{on});
    }
    void TearDown() override {
        if (backend)
            run(backend->lab().shutdown());
        for (const auto& e : async_failures)
            ADD_FAILURE() << "background operation failed: " << Impl_corosync::string_of_exn(e);
        // The loop's pending work refers to the lab: it goes first.
        io.reset();
        driver.reset();
        backend.reset();
    }

    template <class T>
    T run(asio::awaitable<T> a) {
        return Cluster_test::run_on(*io, std::move(a));
    }
    void run(asio::awaitable<void> a) { Cluster_test::run_on(*io, std::move(a)); }

    // One batch of the test API, then the lab settled and every host's state collected.
    void batch(TI::run b) {
        run(driver->run_batch(std::move(b)));
        settle();
    }
    // One operation that must fail; the failure's text.
    std::string refused(TI::node_operation o) {
        std::string text;
        try {
            run(driver->execute_operation(std::move(o)));
            ADD_FAILURE() << "the operation succeeded";
        } catch (const std::exception& e) {
            text = e.what();
        }
        settle();
        return text;
    }
    // Runs the loop until the lab's tasks (host-to-host handlers, start-ups) have all ended,
    // for at most 20 s; then collects every host's diagnostics.
    void settle() {
        io->restart();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (backend->lab().tasks().size() > 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the lab did not settle: " << backend->lab().tasks().size()
                              << " tasks still run";
                break;
            }
            io->run_one_for(std::chrono::milliseconds(50));
        }
        collected = run(::Lab::get_all_states(
            *backend, "settle", state, {std::chrono::seconds(20), std::chrono::milliseconds(1)}));
        EXPECT_TRUE(collected.summary.errors.empty())
            << testing::PrintToString(collected.summary.errors);
    }

    std::string name(int i) const { return "cluster" + std::to_string(i); }
    Fake::Lab& lab() { return backend->lab(); }
    Db::handle db(int i) { return lab().host(name(i)).db; }
    const Db::db& record(int i) { return db(i)->record; }
    address addr(int i) { return lab().ip_of_host(name(i)); }
    const diagnostics& diag(int i) { return collected.nodes.at(i - 1).diagnostics; }
    bool running(int i) { return run(lab().engine().is_running(db(i))); }
    bool quorate(int i) { return run(lab().engine().is_quorate(db(i))); }
    std::vector<nodeid> enabled_ids(int i) {
        std::vector<nodeid> out;
        for (const auto& n : record(i).cluster_config->enabled_members)
            out.push_back(n.id);
        return out;
    }

    std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
    std::unique_ptr<Fake::Backend> backend;
    ::Lab::lab state;
    std::unique_ptr<::Lab::Driver> driver;
    std::vector<std::exception_ptr> async_failures;
    TI::state collected;
};

} // namespace Lab_test
