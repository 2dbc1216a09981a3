#include "stdext/thread_id.hpp"

#include <atomic>

namespace Thread_id {
namespace {

std::atomic<int> next_id{0};

int assign() noexcept { return next_id.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

int self() noexcept {
  thread_local const int id = assign();
  return id;
}

namespace {
// Static initialisation runs on the main thread before main(): it takes 0.
[[maybe_unused]] const int main_thread_id = self();
}  // namespace

}  // namespace Thread_id
