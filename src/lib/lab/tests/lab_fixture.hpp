// A lab of N simulated hosts on the test's own event loop, every host powered on in the driver's
// view, with helpers to call a host's local API and read its stored state.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "host/tests/run_loop.hpp"
#include "interfaces/local_api.hpp"
#include "lab/fake.hpp"

namespace Lab_test {

namespace asio = boost::asio;
using namespace Cluster_interface;

class Lab_fixture : public testing::Test {
public:
    void make(int n, Impl_corosync::Core::Limits limits = {std::chrono::seconds(80)}) {
        lab = std::make_unique<Fake::Lab>(io->get_executor(), limits);
        std::vector<std::string> names;
        for (int i = 1; i <= n; ++i)
            names.push_back("cluster" + std::to_string(i));
        rpcs = run(lab->start(names));
        for (const auto& name : names) {
            auto node = std::make_shared<Lab::lab_node>();
            node->name = name;
            node->is_booted = true;
            nodes.push_back(node);
        }
        lab->configure(nodes);
    }
    void TearDown() override {
        if (lab)
            run(lab->shutdown());
        // The loop's pending work refers to the lab: it goes first.
        io.reset();
        lab.reset();
    }

    template <class T>
    T run(asio::awaitable<T> a) {
        return Cluster_test::run_on(*io, std::move(a));
    }
    void run(asio::awaitable<void> a) { Cluster_test::run_on(*io, std::move(a)); }

    // A local API call on host i (from 1), as the driver makes it.
    template <class R, class... A, class... B>
    Idl::result<R, error> local(int i, const Idl::Method<R, error, A...>& m, const B&... args) {
        Rpc_async::GenClient c;
        c.implement(Idl::Interface{});
        return run(c.call(rpcs.at(i - 1), m, args...));
    }
    std::string name(int i) { return "cluster" + std::to_string(i); }
    address addr(int i) { return lab->ip_of_host(name(i)); }
    Db::handle db(int i) { return lab->host(name(i)).db; }

    // Creates the cluster on host 1; its token.
    std::string create() {
        auto r = local(1, local_api().create, std::string("create"),
                       Cluster_interface::init_config{addr(1), {}, {}, {}});
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : error_message(r.error()));
        return r.ok() ? r.value() : "";
    }
    Idl::result<unit, error> join(int i, const std::string& token, std::vector<int> existing) {
        addresslist via;
        for (int e : existing)
            via.push_back(addr(e));
        return local(i, local_api().join, std::string("join"), token, addr(i), via);
    }
    std::vector<nodeid> enabled_ids(int i) {
        std::vector<nodeid> out;
        for (const auto& n : db(i)->record.cluster_config->enabled_members)
            out.push_back(n.id);
        return out;
    }

    std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
    std::unique_ptr<Fake::Lab> lab;
    std::vector<std::shared_ptr<Lab::lab_node>> nodes;
    std::vector<Fake::local_rpc> rpcs;
};

} // namespace Lab_test
