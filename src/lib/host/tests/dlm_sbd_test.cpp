/*
 * Tests how Dlm_sbd reads its SBD timeout and extra options from override files in the fist
 * directory, and how it derives its other limits from that timeout. It also tests how its limited
 * helper applies a deadline. The fixture points the fist directory at a fresh temporary directory
 * for each test and restores the default afterwards, so override files never leak between tests or
 * into the real directory.
 */
#include "host/dlm_sbd.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "async/sleep.hpp"
#include "async/tests/loop.hpp"
#include "host/settings.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using cluster_test::TempDir;

class DlmSbd : public ::testing::Test {
protected:
    TempDir dir;
    void SetUp() override { Settings::set_fist_dir(dir.path()); }
    void TearDown() override { Settings::set_fist_dir(std::string(Settings::default_fist_dir)); }
};

// The default timeout is 5. For an accepted value s, self-fence is 2s, the operation limit is 4s +
// 60 and the fast limit is s / 2; s = 3 gives 6, 72 and 1.5. Rejected timeout text falls back to
// 5, and 3600 is accepted while 99999 is not. Accepted options come back with one leading space,
// and rejected ones come back empty.
TEST_F(DlmSbd, LimitsFromTheOverrideFiles) {
    struct Case {
        const char* name;
        std::optional<std::string> timeout_file, options_file;
        int sbd, self_fence, operation;
        double fast;
        std::string extra;
    };
    const Case cases[] = {
        {"no overrides", {}, {}, 5, 10, 80, 2.5, ""},
        {"timeout 3", "3\n", {}, 3, 6, 72, 1.5, ""},
        {"timeout 3, later lines ignored", "3\n9\n", {}, 3, 6, 72, 1.5, ""},
        {"timeout with a plus sign", "+4", {}, 4, 8, 76, 2.0, ""},
        {"largest timeout", "3600", {}, 3600, 7200, 14460, 1800.0, ""},
        {"zero rejected", "0\n", {}, 5, 10, 80, 2.5, ""},
        {"negative rejected", "-3\n", {}, 5, 10, 80, 2.5, ""},
        {"unit suffix rejected", "5s\n", {}, 5, 10, 80, 2.5, ""},
        {"too large rejected", "99999\n", {}, 5, 10, 80, 2.5, ""},
        {"huge rejected", "99999999999999999999999", {}, 5, 10, 80, 2.5, ""},
        {"blank rejected", " 3\n", {}, 5, 10, 80, 2.5, ""},
        {"empty file", "", {}, 5, 10, 80, 2.5, ""},
        {"extra options", {}, "-v\n", 5, 10, 80, 2.5, " -v"},
        {"extra options, all allowed characters",
         {},
         "-W x_Y=1.5 -Z9",
         5,
         10,
         80,
         2.5,
         " -W x_Y=1.5 -Z9"},
        {"empty extra options line", {}, "\n", 5, 10, 80, 2.5, " "},
        {"shell text rejected", {}, "-v; rm -rf /\n", 5, 10, 80, 2.5, ""},
        {"quote rejected", {}, "-v \"x\"", 5, 10, 80, 2.5, ""},
        {"both", "3", "-v", 3, 6, 72, 1.5, " -v"},
    };
    // Both files are removed first so a case never sees the previous case's overrides. remove does
    // nothing when the file is absent.
    for (const auto& c : cases) {
        std::filesystem::remove((dir / "fist-Sbd_timeout"));
        std::filesystem::remove((dir / "fist-Sbd_extra_options"));
        if (c.timeout_file)
            cluster_test::spit((dir / "fist-Sbd_timeout"), *c.timeout_file);
        if (c.options_file)
            cluster_test::spit((dir / "fist-Sbd_extra_options"), *c.options_file);
        auto t = Dlm_sbd::read_overrides();
        EXPECT_EQ(t.sbd_timeout, c.sbd) << c.name;
        EXPECT_EQ(t.self_fence_timeout(), c.self_fence) << c.name;
        EXPECT_EQ(t.operation_limit(), c.operation) << c.name;
        EXPECT_EQ(t.fast_limit().count(), c.fast) << c.name;
        EXPECT_EQ(t.extra_sbd_options, c.extra) << c.name;
    }
}

// A timeout file that is a symlink to valid content is treated as absent, and so is an options
// path that is a directory.
TEST_F(DlmSbd, SymlinkedOverrideIsIgnored) {
    cluster_test::spit((dir / "target"), "3\n");
    std::filesystem::create_symlink((dir / "target"), (dir / "fist-Sbd_timeout"));
    EXPECT_EQ(Dlm_sbd::read_overrides().sbd_timeout, 5);
    std::filesystem::create_directory((dir / "fist-Sbd_extra_options"));
    EXPECT_EQ(Dlm_sbd::read_overrides().extra_sbd_options, "");
}

// Changing the owner to another uid and gid needs root, so the test skips otherwise. A timeout
// file not owned by the caller is ignored.
TEST_F(DlmSbd, OverrideOwnedBySomeoneElseIsIgnored) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file away";
    cluster_test::spit((dir / "fist-Sbd_timeout"), "3\n");
    ASSERT_EQ(::chown((dir / "fist-Sbd_timeout").c_str(), 65534, 65534), 0);
    EXPECT_EQ(Dlm_sbd::read_overrides().sbd_timeout, 5);
}

// limited raises async::Timeout when the body outlasts the limit and returns the body's value when
// it finishes in time. It lets the body's own exception through unchanged.
TEST(DlmSbdLimit, TimesOutOrPassesTheResultThrough) {
    async::test::Loop loop;
    auto body = []() -> asio::awaitable<std::string> {
        std::string seen;
        try {
            co_await Dlm_sbd::detail::limited(
                20ms, [] { return async::sleep(1h); }, true);
        } catch (const async::Timeout&) {
            seen += "timeout;";
        }
        auto value = co_await Dlm_sbd::detail::limited(
            1h, []() -> asio::awaitable<int> { co_return 7; }, true);
        seen += std::to_string(value) + ";";
        try {
            co_await Dlm_sbd::detail::limited(
                1h,
                []() -> asio::awaitable<void> {
                    throw std::runtime_error("own failure");
                    co_return;
                },
                true);
        } catch (const std::runtime_error& e) {
            seen += e.what();
        }
        co_return seen;
    };
    EXPECT_EQ(loop.run(body()), "timeout;7;own failure");
}

} // namespace
