// Scaled waits of the lab: a wait of s seconds lasts s milliseconds of real time (the simulated
// engine's sleep and the back end's). The seconds come from outside (the test API's WaitFor) or
// from the operation core, so they are checked before any arithmetic: a number from 0 to
// max_seconds; anything else (negative, NaN, infinite, too long) is refused.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace Scaled_wait {

// Twice the longest token timeout a configuration may have (1800 s): long enough to wait out
// any token timeout, and 3.6 s of real time in the lab.
constexpr double max_seconds = 3600.0;

// Nothing for a valid wait, else the refusal naming `what` and the value.
std::optional<std::string> check(const std::string& what, double seconds);

// The real time of a valid wait; std::invalid_argument with the refusal otherwise.
std::chrono::steady_clock::duration real_duration(const std::string& what, double seconds);

} // namespace Scaled_wait
