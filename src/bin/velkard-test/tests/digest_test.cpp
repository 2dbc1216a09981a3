// The daemon digest of the virtual-machine mode.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "digest.hpp"
#include "test_support/temp_dir.hpp"

namespace {

TEST(VelkardTestDigest, IsTheMd5OfTheDaemonProgramUnderTheFolder) {
    cluster_test::TempDir dir;
    EXPECT_EQ(Faketest::daemon_digest(std::nullopt), std::nullopt);
    EXPECT_EQ(Faketest::daemon_digest(dir.path()), std::nullopt);
    // A folder in place of the program is no program.
    std::filesystem::create_directories(dir.path() + "/pesk/sbin/velkard");
    EXPECT_EQ(Faketest::daemon_digest(dir.path()), std::nullopt);
    std::filesystem::remove(dir.path() + "/pesk/sbin/velkard");
    std::ofstream(dir.path() + "/pesk/sbin/velkard") << "abc";
    EXPECT_EQ(Faketest::daemon_digest(dir.path()), "900150983cd24fb0d6963f7d28e17f72");
    // Larger than one read.
    std::ofstream(dir.path() + "/big") << std::string(200000, 'a');
    EXPECT_EQ(Faketest::md5_of_file(dir.path() + "/big").size(), 32u);
    EXPECT_THROW(Faketest::md5_of_file(dir.path() + "/missing"), std::runtime_error);
}

} // namespace
