#include "async/loop_lag.hpp"

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

namespace async::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

struct Seen {
    std::string line;
    steady::duration at; // since the watch started
};

// Runs a loop watched by a LoopLag for `run_for`, blocking it (as a long step would) for each
// of `stalls` at its offset from the start; returns the lines reported, with when they came.
std::vector<Seen> watch(LoopLag::Settings settings,
                        std::vector<std::pair<steady::duration, steady::duration>> stalls,
                        steady::duration run_for) {
    asio::io_context io;
    std::vector<Seen> seen;
    const auto t0 = steady::now();
    LoopLag lag(
        io.get_executor(),
        [&](const std::string& l) {
            seen.push_back({l, steady::now() - t0});
        },
        settings);
    std::vector<std::unique_ptr<asio::steady_timer>> timers;
    for (auto [at, length] : stalls) {
        auto& t = timers.emplace_back(std::make_unique<asio::steady_timer>(io, t0 + at));
        t->async_wait(
            [length](const boost::system::error_code&) { std::this_thread::sleep_for(length); });
    }
    io.run_for(run_for - (steady::now() - t0));
    return seen;
}

long stalled_ms(const std::string& line, const std::string& window) {
    std::smatch m;
    const std::regex form("Event loop stalled for up to ([0-9]+) ms in the last " + window + " s");
    if (!std::regex_match(line, m, form))
        return -1;
    return std::stol(m[1]);
}

TEST(LoopLag, TheLineHasTheTextTheLogIsSearchedFor) {
    EXPECT_EQ(LoopLag::line(37900us, 10s), "Event loop stalled for up to 37 ms in the last 10 s");
}

// Two stalls in one window: one line, at the window's end, with the longer one.
TEST(LoopLag, AWindowWithStallsGetsOneLineWithTheLongest) {
    const LoopLag::Settings s{.period = 10ms, .window = 1s, .threshold = 100ms};
    auto seen = watch(s, {{100ms, 150ms}, {400ms, 300ms}}, 1600ms);
    ASSERT_EQ(seen.size(), 1u);
    const long ms = stalled_ms(seen[0].line, "1");
    EXPECT_GE(ms, 290) << seen[0].line;  // the timer's turn may come up to a period into a stall
    EXPECT_LT(ms, 5000) << seen[0].line; // a generous bound: the test's machine may be loaded
    EXPECT_GE(seen[0].at, 1s);
}

// A stall in every window's worth of turns: never more than a line a window.
TEST(LoopLag, StallsOneAfterAnotherAreReportedOncePerWindow) {
    const LoopLag::Settings s{.period = 10ms, .window = 1s, .threshold = 50ms};
    std::vector<std::pair<steady::duration, steady::duration>> stalls;
    for (int i = 0; i < 13; ++i)
        stalls.emplace_back(i * 200ms, 80ms);
    // Each window begins at the turn that ended the last, late by as much as a stall or a busy
    // machine makes it: the second line may come well after 2 s, a fourth not before 4 s.
    auto seen = watch(s, stalls, 3500ms);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_LE(seen.size(), 3u);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_GE(stalled_ms(seen[i].line, "1"), 70) << seen[i].line;
        if (i > 0)
            EXPECT_GE(seen[i].at - seen[i - 1].at, s.window - s.period); // a tick's jitter
    }
}

TEST(LoopLag, StallsBelowTheThresholdAreNotReported) {
    const LoopLag::Settings s{.period = 10ms, .window = 1s, .threshold = 1s};
    auto seen = watch(s, {{100ms, 100ms}}, 1200ms);
    EXPECT_TRUE(seen.empty()) << seen.front().line;
}

// A stopped watch leaves nothing on the loop, which then runs dry.
TEST(LoopLag, StoppedItHoldsNoWorkOnTheLoop) {
    asio::io_context io;
    int lines = 0;
    LoopLag lag(io.get_executor(), [&](const std::string&) { ++lines; },
                {.period = 1ms, .window = 1ms, .threshold = 0ms});
    io.run_for(50ms);
    lag.stop();
    io.restart();
    io.run_for(5s); // returns at once when the cancelled wait was the last work
    EXPECT_TRUE(io.stopped());
    EXPECT_GT(lines, 0);
}

} // namespace
} // namespace async::test
