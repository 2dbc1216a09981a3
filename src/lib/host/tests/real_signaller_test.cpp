#include "host/real_signaller.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "async/tests/loop.hpp"
#include "async/timeout.hpp"
#include "host/settings.hpp"
#include "service/tests/sink_capture.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cluster_test::TempDir;
using Fist::t;

// Number of inotify instances this process holds.
int inotify_fds() {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = fs::read_symlink(e.path(), ec);
        if (!ec && target.string() == "anon_inode:inotify")
            ++n;
    }
    return n;
}

class RealSignaller : public ::testing::Test {
protected:
    TempDir dir;
    async::test::Loop loop;
    Real_signaller::File_signaller harness;

    void SetUp() override { Settings::set_fist_dir(dir.path()); }
    void TearDown() override { Settings::set_fist_dir(std::string(Settings::default_fist_dir)); }

    bool exists(const std::string& name) const {
        return fs::exists(fs::symlink_status((dir / name)));
    }

    // Runs the loop until `done()` or a bounded number of turns.
    template <class P>
    void run_until(P done) {
        for (int i = 0; i < 1000 && !done(); ++i) {
            loop.io.restart();
            loop.io.run_one_for(10ms);
        }
    }
};

TEST_F(RealSignaller, FileNames) {
    auto f = Real_signaller::filenames_of_fp(t::Before_stop);
    EXPECT_EQ(f.armed, (dir / "fist-Before_stop"));
    EXPECT_EQ(f.completed, (dir / "fist-Before_stop.completed"));
    EXPECT_EQ(f.reached, (dir / "fist-Before_stop.reached"));
}

TEST_F(RealSignaller, DaemonReachesAndHarnessReleasesThroughTheSixOperations) {
    auto signal = harness.init(t::Before_stop, "localhost");
    loop.run(signal->arm_fistpoint());
    loop.run(signal->prepare_wait_fistpoint_reached());
    EXPECT_TRUE(exists("fist-Before_stop"));
    EXPECT_TRUE(exists("fist-Before_stop.reached"));

    const int before = inotify_fds();
    auto daemon = loop.spawn(Real_signaller::check_fistpoint(t::Before_stop));
    loop.run(signal->wait_fistpoint_reached());
    EXPECT_FALSE(exists("fist-Before_stop.reached"));
    EXPECT_TRUE(exists("fist-Before_stop.completed"));
    // The daemon removes the reached file before it watches the completed one: let it get to
    // its watch (its inotify instance appears together with the watch).
    run_until([&] { return inotify_fds() == before + 1 || daemon->done; });
    ASSERT_FALSE(daemon->done) << async::test::what(daemon->error);
    ASSERT_EQ(inotify_fds(), before + 1);

    // Removing the armed file does not release the daemon.
    loop.run(signal->disarm_fistpoint());
    loop.drain();
    EXPECT_FALSE(daemon->done);

    loop.run(signal->signal_fistpoint_completed());
    run_until([&] { return daemon->done; });
    EXPECT_TRUE(daemon->ok()) << async::test::what(daemon->error);
    EXPECT_FALSE(exists("fist-Before_stop"));
    EXPECT_FALSE(exists("fist-Before_stop.completed"));
    EXPECT_EQ(inotify_fds(), before);
}

TEST_F(RealSignaller, NotArmedGoesOnAtOnceAndTouchesNothing) {
    cluster_test::spit((dir / "fist-Before_stop.reached"), "");
    loop.run(Real_signaller::check_fistpoint(t::Before_stop));
    EXPECT_TRUE(exists("fist-Before_stop.reached"));
    EXPECT_FALSE(exists("fist-Before_stop.completed"));
}

TEST_F(RealSignaller, ArmedWithoutReachedFileFails) {
    loop.run(harness.init(t::Before_stop, "")->arm_fistpoint());
    auto body = []() -> asio::awaitable<std::string> {
        try {
            co_await Real_signaller::check_fistpoint(t::Before_stop);
        } catch (const std::exception& e) {
            co_return e.what();
        }
        co_return "went on";
    };
    EXPECT_EQ(loop.run(body()),
              "Error: file " + (dir / "fist-Before_stop.reached") + " didn't exist!");
    EXPECT_TRUE(exists("fist-Before_stop.completed"));
}

TEST_F(RealSignaller, SymlinkedArmedFileIsIgnored) {
    cluster_test::spit((dir / "elsewhere"), "");
    fs::create_symlink((dir / "elsewhere"), (dir / "fist-Before_stop"));
    cluster_test::spit((dir / "fist-Before_stop.reached"), "");
    loop.run(Real_signaller::check_fistpoint(t::Before_stop));
    EXPECT_TRUE(exists("fist-Before_stop.reached"));
    EXPECT_FALSE(exists("fist-Before_stop.completed"));
}

TEST_F(RealSignaller, CompletedFileIsNeverWrittenThroughASymlink) {
    loop.run(harness.init(t::Before_stop, "")->arm_fistpoint());
    cluster_test::spit((dir / "fist-Before_stop.reached"), "");
    cluster_test::spit((dir / "victim"), "keep");
    fs::create_symlink((dir / "victim"), (dir / "fist-Before_stop.completed"));
    Sink_capture sink;
    auto daemon = loop.spawn(Real_signaller::check_fistpoint(t::Before_stop));
    // Released only once the daemon watches the completed file: it adds its watch right after
    // saying it waits, without yielding to the loop in between.
    auto waiting = [&] {
        for (const auto& m : sink.messages())
            if (m.find("Locally waiting for file") != std::string::npos)
                return true;
        return false;
    };
    run_until([&] { return waiting() || daemon->done; });
    // The planted link was replaced by a file of our own; its target is untouched.
    EXPECT_EQ(cluster_test::slurp((dir / "victim")), "keep") << async::test::what(daemon->error);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status((dir / "fist-Before_stop.completed"))));
    fs::remove((dir / "fist-Before_stop.completed"));
    run_until([&] { return daemon->done; });
    EXPECT_TRUE(daemon->ok()) << async::test::what(daemon->error);
}

TEST_F(RealSignaller, WaiterCancelledByATimeOutLeavesNoInotifyDescriptor) {
    auto signal = harness.init(t::Before_stop, "");
    loop.run(signal->arm_fistpoint());
    loop.run(signal->prepare_wait_fistpoint_reached());
    auto files = Real_signaller::init(t::Before_stop);
    loop.run(Real_signaller::signal_fistpoint_reached(files));
    const int before = inotify_fds();
    // The waiter adds its watch in its first step, before its time-out can fire.
    auto body = [files]() -> asio::awaitable<std::string> {
        auto wait = [files] { return Real_signaller::wait_fistpoint_completed(files); };
        try {
            co_await async::with_timeout(100ms, std::move(wait));
        } catch (const async::Timeout& e) {
            co_return e.what();
        }
        co_return "released";
    };
    EXPECT_EQ(loop.run(body()), "Timed out after 0.100s");
    // The cancelled waiter unwinds on the loop after the time-out has been reported.
    run_until([&] { return inotify_fds() == before; });
    EXPECT_EQ(inotify_fds(), before);
}

} // namespace
