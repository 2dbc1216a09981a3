/*
 * Checks a lab wait's seconds and turns them into real time, one millisecond per second.
 */
#include "lab/scaled_wait.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace Scaled_wait {

std::optional<std::string> check(const std::string& what, double seconds) {
    // NaN fails both comparisons, so it is refused along with negatives and infinities.
    if (seconds >= 0 && seconds <= max_seconds)
        return std::nullopt;
    return fmt::format("{} must be a number of seconds from 0 to {}: {}", what, max_seconds,
                       seconds);
}

std::chrono::steady_clock::duration real_duration(const std::string& what, double seconds) {
    if (auto refusal = check(what, seconds))
        throw std::invalid_argument(*refusal);
    // The seconds are read as milliseconds: 2.5 s becomes 2.5 ms.
    const auto scaled = std::chrono::duration<double, std::milli>(seconds);
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(scaled);
}

} // namespace Scaled_wait
