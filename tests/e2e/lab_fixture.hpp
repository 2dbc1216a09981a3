// A test with its own velkard-test process: started with the fixture's host count, stopped with
// SIGTERM at the end (which must end it with status 0, with no failure of background work
// reported); on a failure its last output is shown.
#pragma once

#include <signal.h>

#include <iostream>
#include <optional>

#include <gtest/gtest.h>

#include "lab_checks.hpp"

namespace E2e {

class Lab_test : public ::testing::Test {
protected:
    // Hosts in the lab.
    virtual int hosts() const { return 4; }

    void SetUp() override {
        daemon.emplace(std::vector<std::string>{"-n", std::to_string(hosts())});
    }

    void TearDown() override {
        if (!daemon)
            return;
        // Work nobody waited for (a fenced host's new start-up, a fault-injection task) must
        // not have failed either.
        const std::string err = daemon->err();
        if (const auto at = err.find("Asynchronous exception"); at != std::string::npos)
            ADD_FAILURE() << clipped(err.substr(at, 2000));
        const std::optional<int> status = daemon->stop();
        EXPECT_EQ(status, std::optional<int>(0)) << "velkard-test did not end with 0 on SIGTERM";
        if (HasFailure())
            std::cerr << "--- velkard-test standard error (end):\n"
                      << clipped(tail(daemon->err(), 20)) << "\n--- standard output (end):\n"
                      << clipped(tail(daemon->out(), 20)) << "\n";
        daemon.reset();
    }

    // Powers all hosts on and forms cluster 0 of hosts 1 to 3; host 4 stays outside. Checks
    // the formation: ids in join order, version 3 everywhere.
    state form_three() {
        std::vector<long> all;
        for (long i = 1; i <= hosts(); ++i)
            all.push_back(i);
        daemon->run(Run::Poweron_multi{all}).state();
        const state s = daemon->execute(init({1, 2, 3})).state();
        for (long i = 1; i <= 3; ++i) {
            EXPECT_EQ(host(s, i).diagnostics.node_id, std::optional<int32_t>(i)) << "host " << i;
            expect_host(s, i, member(3, {1, 2, 3}, {1, 2, 3}));
        }
        return s;
    }

    std::optional<Test_daemon> daemon;
};

} // namespace E2e
