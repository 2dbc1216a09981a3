// The token's lately seen holders: held for their time after their latest note, at most the
// capacity of them, the one noted longest ago giving way.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "token_holders.hpp"

namespace {

using namespace std::chrono_literals;

// Each case builds a fresh Holders of capacity 2 and hold 60 s and plays its steps in order
// against a clock the test sets by hand; a step's checks run after its note, at the same instant.
TEST(TokenHolders, HoldsTheLatestForTheirTimeAndNoMoreThanTheCapacity) {
    struct Step {
        std::chrono::seconds at;
        const char* note; // nullptr: only look
        std::vector<std::string> held;
        std::vector<std::string> not_held;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // Capacity 2, held 60 s.
    const Case cases[] = {
        {"none noted", {{0s, nullptr, {}, {"10.0.0.1"}}}},
        {"held until its time is up",
         {{0s, "10.0.0.1", {"10.0.0.1"}, {"10.0.0.2"}},
          {59s, nullptr, {"10.0.0.1"}, {}},
          {60s, nullptr, {}, {"10.0.0.1"}}}},
        {"a new note renews it",
         {{0s, "10.0.0.1", {"10.0.0.1"}, {}},
          {50s, "10.0.0.1", {"10.0.0.1"}, {}},
          {100s, nullptr, {"10.0.0.1"}, {}},
          {110s, nullptr, {}, {"10.0.0.1"}}}},
        {"beyond the capacity the one noted longest ago gives way",
         {{0s, "10.0.0.1", {}, {}},
          {1s, "10.0.0.2", {}, {}},
          {2s, "10.0.0.1", {}, {}},
          {3s, "10.0.0.3", {"10.0.0.1", "10.0.0.3"}, {"10.0.0.2"}}}},
        {"an expired one gives way first",
         {{0s, "10.0.0.1", {}, {}},
          {30s, "10.0.0.2", {}, {}},
          {70s, "10.0.0.3", {"10.0.0.2", "10.0.0.3"}, {"10.0.0.1"}}}},
        {"addresses compare whole", {{0s, "10.0.0.1", {"10.0.0.1"}, {"10.0.0.10", "10.0.0.", ""}}}},
    };
    for (const Case& c : cases) {
        // Step times are offsets from this start, so `at` reads as seconds since the case began.
        auto now = std::chrono::steady_clock::time_point{} + 1000s;
        const auto start = now;
        // The clock reads `now` by reference, so setting `now` below moves time for the holders
        // without waiting.
        Token_holders::Holders holders(2, 60s, [&] { return now; });
        for (const Step& s : c.steps) {
            now = start + s.at;
            // In the renewing case the note at 50 s restarts the hold: at 100 s only 50 s have
            // passed, and at 110 s exactly 60 s have, which fails because holds() needs strictly
            // less than the hold.
            if (s.note)
                holders.note(s.note);
            // A failed check names the case, the step's time and the address.
            for (const auto& a : s.held)
                EXPECT_TRUE(holders.holds(a)) << c.name << " at " << s.at.count() << " s: " << a;
            for (const auto& a : s.not_held)
                EXPECT_FALSE(holders.holds(a)) << c.name << " at " << s.at.count() << " s: " << a;
        }
    }
}

} // namespace
