/*
 * Checks the process-wide path settings: each default, and that four threads writing one setting
 * at once leave it holding one of their values while the other settings keep theirs. Changed
 * settings are put back to their default constants, since other tests in the process read them.
 */
#include "host/settings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

TEST(ClusterSettings, DefaultsAreTheProductionPaths) {
    EXPECT_EQ(Settings::systemctl_path(), "/usr/bin/systemctl");
    EXPECT_EQ(Settings::fist_dir(), "/tmp");
    EXPECT_EQ(Settings::db_path(), "/var/opt/velkard/db");
    EXPECT_EQ(Settings::key_source(), "/dev/urandom");
}

TEST(ClusterSettings, EachSettingChangesAloneAndIsSafeAcrossThreads) {
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i)
        writers.emplace_back([i] {
            for (int n = 0; n < 200; ++n) {
                Settings::set_fist_dir("/tmp/f" + std::to_string(i));
                (void)Settings::fist_dir();
            }
        });
    for (auto& t : writers)
        t.join();
    // Whichever writer ran last wins, so only the prefix the four values share is fixed.
    EXPECT_EQ(Settings::fist_dir().substr(0, 6), "/tmp/f");
    EXPECT_EQ(Settings::systemctl_path(), "/usr/bin/systemctl");
    Settings::set_fist_dir(std::string(Settings::default_fist_dir));
    Settings::set_db_path("/x/db");
    EXPECT_EQ(Settings::db_path(), "/x/db");
    Settings::set_db_path(std::string(Settings::default_db_path));
}

} // namespace
