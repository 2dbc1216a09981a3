// What a listener's strangers make it log, on a clock of the test's: an address's first requests
// in full, within a budget of all strangers' for an interval; the rest counted, and summarized
// when the interval ends (the addresses counted most one line each, the others one line
// together); addresses forgotten after their silence, or when too many others come.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "listener/stranger_log.hpp"
#include "service/tests/sink_capture.hpp"

namespace {

using namespace std::chrono_literals;
using Stranger_log::Kind;

struct Fake_clock {
    std::shared_ptr<std::chrono::steady_clock::time_point> now =
        std::make_shared<std::chrono::steady_clock::time_point>(
            std::chrono::steady_clock::time_point{} + 1000s);
    Stranger_log::Clock clock() const {
        return [now = now] { return *now; };
    }
    void advance(std::chrono::steady_clock::duration d) const { *now += d; }
};

// A small policy, so that every bound shows in a few requests.
const Stranger_log::Policy small{
    .interval = 10s, .per_address = 2, .in_full = 3, .summaries = 2, .addresses = 4, .memory = 60s};

struct Step {
    std::chrono::seconds after; // since the step before
    std::string from;           // empty: only roll
    Kind kind = Kind::refused;
    bool in_full = false;
    std::vector<std::string> summary = {}; // written before the request (or by the roll)
};

TEST(StrangerTally, FirstRequestsInFullTheRestCountedAndSummarized) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const std::string a = "10.0.0.1", b = "10.0.0.2", c = "10.0.0.3", d = "10.0.0.4",
                      e = "10.0.0.5", f = "10.0.0.6";
    const Case cases[] = {
        {"an address's first in full, the rest counted until the interval ends",
         {{0s, a, Kind::refused, true},
          {1s, a, Kind::refused, true},
          {1s, a, Kind::refused, false},
          {1s, a, Kind::refused, false},
          {6s, "", Kind::refused, false, {}}, // 9 s: not ended yet
          {1s,
           "",
           Kind::refused,
           false,
           {"2 more calls without the token from 10.0.0.1 in the last 10 s"}}}},
        {"an address shown in full is not shown again while remembered",
         {{0s, a, Kind::refused, true},
          {0s, a, Kind::refused, true},
          {30s, a, Kind::refused, false},
          {10s,
           a,
           Kind::refused,
           false,
           {"1 more call without the token from 10.0.0.1 in the last 10 s"}}}},
        {"forgotten after its silence, an address is shown again",
         {{0s, a, Kind::refused, true},
          {0s, a, Kind::refused, true},
          {60s, a, Kind::refused, true}}},
        {"the interval's budget holds for all addresses together, and comes back with the next",
         {{0s, a, Kind::refused, true},
          {0s, b, Kind::refused, true},
          {0s, c, Kind::refused, true},
          {0s, d, Kind::refused, false},
          {0s, d, Kind::refused, false},
          {10s,
           d,
           Kind::refused,
           true,
           {"2 more calls without the token from 10.0.0.4 in the last 10 s"}}}},
        {"the budget holds for any interval's time, across an interval's end",
         {{0s, a, Kind::refused, true},
          {5s, b, Kind::refused, true},
          {0s, c, Kind::refused, true},
          {5s, d, Kind::refused, true}, // the first written 10 s before: room for one
          {0s, e, Kind::refused, false}}},
        {"the addresses counted most get a line each, the others one line together",
         {{0s, a, Kind::refused, true},
          {0s, a, Kind::refused, true},
          {0s, b, Kind::refused, true},
          {0s, b, Kind::refused, false},
          {0s, c, Kind::refused, false},
          {0s, c, Kind::refused, false},
          {0s, c, Kind::refused, false},
          {0s, d, Kind::refused, false},
          {0s, a, Kind::refused, false},
          {0s, a, Kind::refused, false},
          {12s,
           "",
           Kind::refused,
           false,
           {"3 more calls without the token from 10.0.0.3 in the last 12 s",
            "2 more calls without the token from 10.0.0.1 in the last 12 s",
            "2 more calls without the token from 2 more addresses in the last 12 s"}}}},
        {"what the counted requests were, when not all were refused calls",
         {{0s, a, Kind::refused, true},
          {0s, a, Kind::failed, true},
          {0s, a, Kind::failed, false},
          {0s, a, Kind::other, false},
          {0s, a, Kind::refused, false},
          {10s,
           "",
           Kind::refused,
           false,
           {"3 more calls without the token from 10.0.0.1 in the last 10 s (1 refused, 1 failed "
            "connection, 1 other request)"}}}},
        {"beyond the addresses remembered, the one seen longest ago is forgotten, its count kept",
         {{0s, a, Kind::refused, true},
          {0s, b, Kind::refused, true},
          {0s, c, Kind::refused, true},
          {0s, a, Kind::refused, false},
          {0s, d, Kind::refused, false},
          {0s, e, Kind::refused, false}, // b goes: seen longest ago
          {0s, f, Kind::refused, false}, // c goes
          {0s, b, Kind::refused, false}, // a goes, its count among the others'
          {10s,
           a,
           Kind::refused,
           true, // a, forgotten, is shown again
           {"1 more call without the token from 10.0.0.2 in the last 10 s",
            "1 more call without the token from 10.0.0.4 in the last 10 s",
            "3 more calls without the token from 3 more addresses in the last 10 s"}}}},
        {"nothing counted, nothing summarized",
         {{0s, a, Kind::refused, true}, {20s, "", Kind::refused, false, {}}}},
    };
    for (const Case& k : cases) {
        Fake_clock clock;
        Stranger_log::Tally tally(small, clock.clock());
        int n = 0;
        for (const Step& s : k.steps) {
            ++n;
            clock.advance(s.after);
            if (s.from.empty()) {
                EXPECT_EQ(tally.roll(), s.summary) << k.name << ", step " << n;
                continue;
            }
            Stranger_log::Verdict v = tally.admit(s.from, s.kind);
            EXPECT_EQ(v.in_full, s.in_full) << k.name << ", step " << n;
            EXPECT_EQ(v.summary, s.summary) << k.name << ", step " << n;
        }
        EXPECT_LE(tally.remembered(), small.addresses) << k.name;
    }
}

// However many strangers knock from however many addresses, an interval writes at most its
// budget of requests in full and a bounded number of summary lines; nothing is left uncounted.
TEST(StrangerTally, AFloodFromManyAddressesWritesABoundedNumberOfLines) {
    Fake_clock clock;
    Stranger_log::Tally tally({}, clock.clock());
    const auto policy = tally.policy();
    std::size_t in_full = 0, calls = 0;
    std::uint64_t summarized = 0;
    std::size_t summary_lines = 0;
    // 20 000 addresses, 5 requests each, over 30 s: more addresses than are remembered.
    for (int round = 0; round < 5; ++round) {
        for (int i = 0; i < 20000; ++i) {
            ++calls;
            auto v = tally.admit("10." + std::to_string(i / 65536) + "." +
                                     std::to_string(i / 256 % 256) + "." + std::to_string(i % 256),
                                 Kind::refused);
            in_full += v.in_full;
            summary_lines += v.summary.size();
            for (const std::string& line : v.summary)
                summarized += std::stoull(line);
        }
        clock.advance(6s);
    }
    clock.advance(10s);
    for (const std::string& line : tally.roll()) {
        ++summary_lines;
        summarized += std::stoull(line);
    }
    // Three intervals in all: at 0 s, at 12 s (the first request after 10 s) and at 24 s.
    EXPECT_LE(in_full, 3 * policy.in_full);
    EXPECT_LE(summary_lines, 3 * (policy.summaries + 1));
    EXPECT_EQ(summarized + in_full, calls);
    EXPECT_LE(tally.remembered(), policy.addresses);
}

// The log writes a head line before a request in full, and the summary when the interval ends,
// by its timer or at the next request.
TEST(StrangerLog, HeadsWhatItWritesInFullAndSummarizesTheRest) {
    boost::asio::io_context io;
    Fake_clock clock;
    Sink_capture sink;
    auto log = std::make_shared<Stranger_log::Log>(
        io.get_executor(), [](const std::string& a) { return a != "10.9.9.9"; }, small,
        clock.clock());
    EXPECT_FALSE(log->stranger("10.9.9.9"));
    EXPECT_TRUE(log->stranger("10.0.0.1"));
    EXPECT_TRUE(log->admit("10.0.0.1", Kind::refused));
    EXPECT_TRUE(log->admit("10.0.0.1", Kind::failed));
    EXPECT_FALSE(log->admit("10.0.0.1", Kind::refused));
    EXPECT_FALSE(log->admit("10.0.0.1", Kind::refused));
    log->flush(); // the interval has not ended
    clock.advance(10s);
    log->flush();
    std::vector<std::string> lines = sink.messages();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("From 10.0.0.1 without the token (1 of the 2 an address gets in "
                            "full; later ones are counted): a refused call"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("From 10.0.0.1 without the token (2 of the 2 an address gets in "
                            "full; later ones are counted): a connection that ended on a failure"),
              std::string::npos)
        << lines[1];
    EXPECT_NE(lines[2].find("2 more calls without the token from 10.0.0.1 in the last 10 s"),
              std::string::npos)
        << lines[2];
    // The timer of a log that is gone does nothing.
    EXPECT_FALSE(log->admit("10.0.0.1", Kind::refused));
    log.reset();
    io.run_for(50ms);
    EXPECT_EQ(sink.messages().size(), 3u);
}

} // namespace
