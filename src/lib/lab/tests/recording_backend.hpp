// A back end that records the calls made to it, for driver and state-collection tests that run
// without hosts. get_digest and check_node_digests are scripted.
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/fist.hpp"
#include "lab/backend.hpp"

namespace Lab_test {

using Test_interface::nodeidx;

// Records the calls made (name and the host or hosts); get_digest and check_node_digests are
// scripted.
struct Recording_backend : Lab::Backend {
    std::map<std::string, std::string> digests; // host -> digest; absent: get_digest fails
    // When set, check_node_digests records its call and argument and then throws runtime_error
    // with this text.
    std::optional<std::string> check_failure;
    // Each argument passed to check_node_digests, in call order.
    std::vector<std::vector<std::optional<std::string>>> checked;
    // One string per recorded call, in order, such as "poweron a b" or "get_digest a"; setup,
    // start, configure and ip_of_host add nothing.
    std::vector<std::string> calls;
    // get_instance_id returns this and then increments it, so successive calls yield 100, 101,
    // 102.
    int64_t next_instance_id = 100;

    // Prefixes every element with a space, so {a, b} gives " a b" and an empty list gives an empty
    // string.
    static std::string join(const std::vector<std::string>& xs) {
        std::string out;
        for (const auto& x : xs)
            out += " " + x;
        return out;
    }

    Lab::awaitable<Cluster_interface::address> change_ip(std::string h) override {
        calls.push_back("change_ip " + h);
        co_return Cluster_interface::address{};
    }
    Lab::awaitable<void> poweron(std::vector<std::string> hs) override {
        calls.push_back("poweron" + join(hs));
        co_return;
    }
    Lab::awaitable<void> poweroff(std::string h) override {
        calls.push_back("poweroff " + h);
        co_return;
    }
    Lab::awaitable<void> recompute_quorum() override {
        calls.push_back("recompute_quorum");
        co_return;
    }
    Lab::awaitable<void> sleep(double) override {
        calls.push_back("sleep");
        co_return;
    }
    Lab::awaitable<void> check_node_digests(std::vector<std::optional<std::string>> d) override {
        calls.push_back("check_node_digests");
        checked.push_back(d);
        if (check_failure)
            throw std::runtime_error(*check_failure);
        co_return;
    }
    Lab::awaitable<std::string> get_digest(std::string h) override {
        // The call is recorded before the lookup, so a failing get_digest still shows in calls.
        calls.push_back("get_digest " + h);
        auto it = digests.find(h);
        if (it == digests.end())
            throw std::runtime_error("no digest for " + h);
        co_return it->second;
    }
    Lab::awaitable<void> destroy_all(std::vector<std::string>) override {
        calls.push_back("destroy_all");
        co_return;
    }
    Lab::awaitable<void> split_network(std::vector<std::vector<std::string>> gs) override {
        std::string c = "split_network";
        for (const auto& g : gs)
            c += " [" + join(g).substr(1) + "]";
        calls.push_back(c);
        co_return;
    }
    Lab::awaitable<std::vector<std::pair<nodeidx, Test_interface::fencing_info>>>
    get_fencing_info(std::vector<nodeidx>, std::vector<int64_t> ids, double) override {
        // Only the ids are recorded, not the other two arguments, and no fencing info is returned.
        std::string c = "get_fencing_info";
        for (auto id : ids)
            c += " " + std::to_string(id);
        calls.push_back(c);
        co_return std::vector<std::pair<nodeidx, Test_interface::fencing_info>>{};
    }
    Lab::awaitable<int64_t> get_instance_id(std::string h) override {
        calls.push_back("get_instance_id " + h);
        co_return next_instance_id++;
    }
    // Records each rendezvous step; the point counts as reached at once.
    Lab::Signaller signaller(std::string h) override {
        // The recording handlers capture this, so the Signaller must not outlive the backend; only
        // init does real work, delegating to Fake_signaller with the host name.
        return {
            [h](Fist::t p) { return Fake_signaller::init(p, h); },
            [this](Fake_signaller::signal_ptr) -> Lab::awaitable<void> {
                calls.push_back("prepare_wait_fistpoint_reached");
                co_return;
            },
            [this](Fake_signaller::signal_ptr) -> Lab::awaitable<void> {
                calls.push_back("wait_fistpoint_reached");
                co_return;
            },
            [this](const Fake_signaller::signal_ptr&) {
                calls.push_back("signal_fistpoint_completed");
            },
            [this](const Fake_signaller::signal_ptr&) { calls.push_back("arm_fistpoint"); },
            [this](const Fake_signaller::signal_ptr&) { calls.push_back("disarm_fistpoint"); },
        };
    }
    // The remaining overrides do nothing and record nothing, so they never show in calls.
    Lab::awaitable<void> setup() override { co_return; }
    Lab::awaitable<std::vector<Lab::local_rpc>> start(std::vector<std::string>) override {
        co_return std::vector<Lab::local_rpc>{};
    }
    void configure(const std::vector<std::shared_ptr<Lab::lab_node>>&) override {}
    Lab::awaitable<Cluster_interface::address> ip_of_host(std::string) override {
        co_return Cluster_interface::address{};
    }
};

} // namespace Lab_test
