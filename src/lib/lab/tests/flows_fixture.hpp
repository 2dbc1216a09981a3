// A lab driven the way velkard-test drives it: the test driver over the in-process back end, with
// the driver's own lab records. Each test starts from a destroyed lab; `settle` runs the loop
// until no host-to-host call or start-up is left running, and `collect` asks every host for its
// diagnostics, so checks see the state every host reached, not only the caller's answer.
// `step` runs one batch of a schedule and checks the state after it as the lab runner does (no
// two configurations under one version, `splits`).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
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

    // A fresh loop and lab records for the next case of a table (`make` comes next).
    void reset() {
        TearDown();
        io = std::make_unique<asio::io_context>();
        state = {};
        async_failures.clear();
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
    // for at most 20 s; then collects every host's diagnostics. `looping`: that many start-ups
    // are known to retry without end (each is one task while it waits for its next attempt).
    void settle(size_t looping = 0) {
        io->restart();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (backend->lab().tasks().size() > looping) {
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

    // One batch that may fail: "ok" or the failure's text. The lab is settled afterwards.
    std::string attempt(TI::run b, size_t looping = 0) {
        std::string text = "ok";
        try {
            run(driver->run_batch(std::move(b)));
        } catch (const std::exception& e) {
            text = e.what();
        }
        settle(looping);
        return text;
    }
    // What breaks "one configuration per version" in the collected state, as the lab runner
    // judges it: two hosts running different enabled members under one version (each running
    // host that its own live configuration lists), or holding them saved (each host with no
    // change pending that its own saved configuration enables). One configuration beside the
    // form a start-up recovery left of it (the same members without the recovering host, saved
    // by that host) is allowed.
    std::vector<std::string> splits() const {
        std::vector<std::string> out;
        auto ids = [](const cluster_config& c) {
            std::vector<nodeid> v;
            for (const auto& n : c.enabled_members)
                v.push_back(n.id);
            std::sort(v.begin(), v.end());
            return v;
        };
        // Saved configurations that leave out the host that saved them: (version, members, host).
        std::vector<std::tuple<int64_t, std::vector<nodeid>, nodeid>> repairs;
        for (const auto& n : collected.nodes) {
            const diagnostics& d = n.diagnostics;
            if (!n.is_booted || !d.config_valid || !d.saved_cluster_config || !d.node_id)
                continue;
            const std::vector<nodeid> members = ids(*d.saved_cluster_config);
            if (!members.empty() &&
                std::find(members.begin(), members.end(), *d.node_id) == members.end())
                repairs.emplace_back(d.saved_cluster_config->config_version, members, *d.node_id);
        }
        auto repaired = [&](int64_t version, std::vector<nodeid> a, std::vector<nodeid> b) {
            if (a.size() > b.size())
                std::swap(a, b);
            for (const auto& [v, members, host] : repairs) {
                std::vector<nodeid> with = members;
                with.push_back(host);
                std::sort(with.begin(), with.end());
                if (v == version && a == members && b == with)
                    return true;
            }
            return false;
        };
        for (const bool live : {true, false}) {
            std::map<int64_t, std::pair<int, std::vector<nodeid>>> seen;
            for (size_t i = 0; i < collected.nodes.size(); ++i) {
                const auto& n = collected.nodes[i];
                const diagnostics& d = n.diagnostics;
                const auto& c = live ? d.live_cluster_config : d.saved_cluster_config;
                if (!n.is_booted || !c || !d.node_id)
                    continue;
                const std::vector<nodeid> members = ids(*c);
                const bool listed =
                    std::find(members.begin(), members.end(), *d.node_id) != members.end();
                if (live ? !(d.is_running && listed) : !(d.config_valid && d.is_enabled))
                    continue;
                const int host = static_cast<int>(i) + 1;
                const auto [it, fresh] = seen.emplace(c->config_version, std::pair{host, members});
                if (!fresh && it->second.second != members &&
                    !repaired(c->config_version, it->second.second, members))
                    out.push_back("hosts " + std::to_string(it->second.first) + " and " +
                                  std::to_string(host) + (live ? " run" : " hold saved") + " v" +
                                  std::to_string(c->config_version) + " with different members");
            }
        }
        return out;
    }

    // One step of a schedule: the batch (which may fail), then the state after it must keep one
    // configuration per version. With FLOWS_STEPS set, every step and the hosts after it are
    // printed. The batch's answer: "ok" or its failure's text.
    std::string step(const std::string& what, TI::run b, size_t looping = 0) {
        const std::string answer = attempt(std::move(b), looping);
        SCOPED_TRACE(what);
        EXPECT_EQ(splits(), std::vector<std::string>{}) << "answer: " << answer << "\n"
                                                        << hosts_line();
        if (std::getenv("FLOWS_STEPS"))
            std::cout << what << ": " << answer << " (" << backend->lab().tasks().size()
                      << " tasks)\n    " << hosts_line() << std::endl;
        return answer;
    }
    // A fault-injection point armed on `host` with the operations to run there, the change that
    // reaches it as a step, then the point disarmed.
    std::string fault(const std::string& what, TI::run change, TI::nodeidx host,
                      const std::string& point, std::vector<TI::node_operation> there,
                      size_t looping = 0) {
        batch(Test_interface::Run::FistPoint{host, point, std::move(there)});
        const std::string answer = step(what, std::move(change), looping);
        batch(Test_interface::Run::FistPoint{host, point, {}});
        return answer;
    }
    static TI::run one(TI::nodeidx i, TI::operation o) {
        return Test_interface::Run::Operation{op(i, std::move(o))};
    }
    // The network made whole again, and the given hosts powered on.
    TI::run mend(std::vector<TI::nodeidx> on) const {
        std::vector<TI::nodeidx> all;
        for (size_t i = 1; i <= state.nodes.size(); ++i)
            all.push_back(static_cast<TI::nodeidx>(i));
        std::vector<TI::node_operation> ops{op(1, Test_interface::Op::NetworkPartition{{all}})};
        for (TI::nodeidx i : on)
            ops.push_back(op(i, Test_interface::Op::Poweron{}));
        return Test_interface::Run::Sequence{ops};
    }

    // Every host of the collected state in one line, as the lab runner prints it:
    // "h1 run q en id=1 live=v5 [1, 3] saved=v5 [1, 3]; h2 off; ...".
    std::string hosts_line() const {
        auto desc = [](const std::optional<cluster_config>& c) {
            if (!c)
                return std::string("none");
            std::string ids;
            for (const auto& n : c->enabled_members)
                ids += (ids.empty() ? "" : ", ") + std::to_string(n.id);
            return "v" + std::to_string(c->config_version) + " [" + ids + "]";
        };
        std::string out;
        for (size_t i = 0; i < collected.nodes.size(); ++i) {
            const auto& n = collected.nodes[i];
            const diagnostics& d = n.diagnostics;
            out += (out.empty() ? "h" : "; h") + std::to_string(i + 1);
            if (!n.is_booted) {
                out += " off";
                continue;
            }
            out += std::string(d.is_running ? " run" : " stop") + (d.is_quorate ? " q" : "") +
                   (d.is_enabled ? " en" : "") + (d.config_valid ? "" : " INVALID") +
                   " id=" + (d.node_id ? std::to_string(*d.node_id) : "None") +
                   " live=" + desc(d.live_cluster_config) +
                   " saved=" + desc(d.saved_cluster_config);
        }
        return out;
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
