// A seat's clock: its age is its time at the table by the wall clock, whatever was credited; waits
// for the daemon are credited up to the limit and no further, so a head's deadline moved on by
// what the waits earned never passes twice its limit.

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "listener/seat_clock.hpp"

namespace {

using namespace std::chrono_literals;
using Https_server::Seat_clock;
using Time = Seat_clock::Clock::time_point;

TEST(SeatClock, WaitsForTheDaemonAreCreditedUpToTheLimitInAll) {
    struct Case {
        const char* what;
        std::vector<Seat_clock::Clock::duration> waits;
        std::vector<Seat_clock::Clock::duration> earned;
        Seat_clock::Clock::duration held_at_30s; // seated at 0, limit 10 s
    };
    const Case cases[] = {
        {"no wait: all its time is its peer's", {}, {}, 30s},
        {"waits within the limit are all credited", {2s, 3s}, {2s, 3s}, 30s},
        {"the wait that crosses the limit earns what is left; later ones nothing",
         {6s, 6s, 1s},
         {6s, 4s, 0s},
         30s},
        {"a wait past the whole limit at once earns the limit", {40s}, {10s}, 30s},
        {"a negative wait earns nothing", {-5s, 1s}, {0s, 1s}, 30s},
    };
    for (const auto& c : cases) {
        Seat_clock clock(Time{}, 10s);
        Time deadline = Time{} + 10s; // a head limit of 10 s
        std::vector<Seat_clock::Clock::duration> earned;
        for (auto w : c.waits) {
            earned.push_back(clock.credit(w));
            deadline += earned.back();
        }
        EXPECT_EQ(earned, c.earned) << c.what;
        EXPECT_EQ(clock.held(Time{} + 30s), c.held_at_30s) << c.what;
        EXPECT_LE(deadline, Time{} + 20s) << c.what;
    }
}

} // namespace
