// Backend: everything the test driver does to the lab's hosts besides calling their local API.
// The driver is written against this interface; the one back end is the in-process lab
// (Fake::Backend below, over Fake::Lab). The instance handle of the interface is the object
// itself. Operations in slot order; each completes when the driver may rely on its effect.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "interfaces/cluster_interface.hpp"
#include "interfaces/test_api.hpp"
#include "lab/fake.hpp"
#include "lab/fake_signaller.hpp"
#include "lab/lab_state.hpp"

namespace Lab {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// The six rendezvous operations bound to one host.
struct Signaller {
    std::function<Fake_signaller::signal_ptr(Fist::t)> init;
    std::function<awaitable<void>(Fake_signaller::signal_ptr)> prepare_wait_fistpoint_reached;
    std::function<awaitable<void>(Fake_signaller::signal_ptr)> wait_fistpoint_reached;
    std::function<void(const Fake_signaller::signal_ptr&)> signal_fistpoint_completed;
    std::function<void(const Fake_signaller::signal_ptr&)> arm_fistpoint;
    std::function<void(const Fake_signaller::signal_ptr&)> disarm_fistpoint;
};

// Options of the virtual-machine mode, handed to create only.
struct Create_options {
    std::optional<std::string> vm_directory;
    std::string host, user, password, bridge;
    std::optional<std::string> digest;
};

class Backend {
public:
    virtual ~Backend() = default;
    // 1: create is the back end's construction (see Fake::Backend's constructor).
    virtual awaitable<Cluster_interface::address> change_ip(std::string host) = 0;
    virtual awaitable<void> poweron(std::vector<std::string> hosts) = 0;
    virtual awaitable<void> poweroff(std::string host) = 0;
    virtual awaitable<void> recompute_quorum() = 0;
    virtual awaitable<void> sleep(double seconds) = 0;
    virtual awaitable<void> check_node_digests(std::vector<std::optional<std::string>> digests) = 0;
    virtual awaitable<std::string> get_digest(std::string host) = 0;
    virtual awaitable<void> destroy_all(std::vector<std::string> hosts) = 0;
    virtual awaitable<void> split_network(std::vector<std::vector<std::string>> groups) = 0;
    virtual awaitable<std::vector<std::pair<Test_interface::nodeidx, Test_interface::fencing_info>>>
    get_fencing_info(std::vector<Test_interface::nodeidx> nodes, std::vector<int64_t> instance_ids,
                     double start_time) = 0;
    virtual awaitable<int64_t> get_instance_id(std::string host) = 0;
    virtual Signaller signaller(std::string host) = 0;
    virtual awaitable<void> setup() = 0;
    virtual awaitable<std::vector<local_rpc>> start(std::vector<std::string> hosts) = 0;
    virtual void configure(const std::vector<std::shared_ptr<lab_node>>& nodes) = 0;
    virtual awaitable<Cluster_interface::address> ip_of_host(std::string host) = 0;
};

} // namespace Lab

namespace Fake {

// The in-process back end: every operation on the lab it owns.
class Backend : public ::Lab::Backend {
public:
    // create: the options of the virtual-machine mode are not used.
    Backend(boost::asio::any_io_executor ex, const ::Lab::Create_options& = {}) : lab_(ex) {}
    Lab& lab() { return lab_; }

    awaitable<address> change_ip(std::string host) override { return lab_.change_ip(host); }
    awaitable<void> poweron(std::vector<std::string> hosts) override {
        lab_.poweron(hosts);
        co_return;
    }
    awaitable<void> poweroff(std::string host) override { return lab_.poweroff(host); }
    awaitable<void> recompute_quorum() override { return lab_.recompute_quorum(); }
    awaitable<void> sleep(double seconds) override { return lab_.sleep(seconds); }
    awaitable<void> check_node_digests(std::vector<std::optional<std::string>>) override {
        co_return;
    }
    awaitable<std::string> get_digest(std::string) override { co_return std::string(); }
    awaitable<void> destroy_all(std::vector<std::string> hosts) override {
        return lab_.destroy_all(hosts);
    }
    awaitable<void> split_network(std::vector<std::vector<std::string>> groups) override {
        return lab_.split_network(groups);
    }
    awaitable<std::vector<std::pair<Test_interface::nodeidx, Test_interface::fencing_info>>>
    get_fencing_info(std::vector<Test_interface::nodeidx>, std::vector<int64_t>, double) override {
        co_return std::vector<std::pair<Test_interface::nodeidx, Test_interface::fencing_info>>{};
    }
    awaitable<int64_t> get_instance_id(std::string) override { co_return -1; }
    ::Lab::Signaller signaller(std::string host) override {
        auto& points = lab_.fistpoints();
        return {
            [host](Fist::t p) { return Fake_signaller::init(p, host); },
            [](Fake_signaller::signal_ptr s) {
                return Fake_signaller::prepare_wait_fistpoint_reached(s);
            },
            [](Fake_signaller::signal_ptr s) { return Fake_signaller::wait_fistpoint_reached(s); },
            [](const Fake_signaller::signal_ptr& s) {
                Fake_signaller::signal_fistpoint_completed(s);
            },
            [&points](const Fake_signaller::signal_ptr& s) { points.arm_fistpoint(s); },
            [&points](const Fake_signaller::signal_ptr& s) { points.disarm_fistpoint(s); },
        };
    }
    awaitable<void> setup() override { co_return; }
    awaitable<std::vector<local_rpc>> start(std::vector<std::string> hosts) override {
        return lab_.start(hosts);
    }
    void configure(const std::vector<std::shared_ptr<node_record>>& nodes) override {
        lab_.configure(nodes);
    }
    awaitable<address> ip_of_host(std::string host) override { co_return lab_.ip_of_host(host); }

private:
    Lab lab_;
};

} // namespace Fake
