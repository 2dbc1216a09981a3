// Lets code below the backtrace recorder mark a failure it passes on as
// important (its trace is recorded for later logging). The recorder installs
// itself here when it is linked in; until then marking does nothing, which is
// exactly right because without the recorder no thread has a table to record in.
#pragma once

#include <exception>

namespace Backtrace_hook {

using Recorder = void (*)(std::exception_ptr) noexcept;

void install(Recorder r) noexcept;

// Marks the failure as important for backtrace recording; never throws.
void is_important(std::exception_ptr e) noexcept;

}  // namespace Backtrace_hook
