/*
 * Holds one optional recorder function for the whole process; is_important forwards a failure to
 * it, or does nothing while none is installed.
 */
#include "stdext/backtrace_hook.hpp"

#include <atomic>

namespace Backtrace_hook {
namespace {
std::atomic<Recorder> recorder{nullptr};
}  // namespace

void install(Recorder r) noexcept { recorder.store(r, std::memory_order_release); }

void is_important(std::exception_ptr e) noexcept {
  if (auto r = recorder.load(std::memory_order_acquire)) r(std::move(e));
}

}  // namespace Backtrace_hook
