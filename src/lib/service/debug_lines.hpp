// Debug::output_log_lines: several lines of one component and level in one go, as cheap as
// possible for a caller that produces many at once (the lab's quorum decisions). Each line is
// exactly what output_log would make of it (its own layout, timestamp and system-log message);
// the standard-output copies of all of them go out in one write.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "service/syslog.hpp"

namespace Debug {

void output_log_lines(std::string_view component, Syslog::level l, std::string_view word,
                      const std::vector<std::string>& messages) noexcept;

} // namespace Debug
