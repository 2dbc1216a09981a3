/*
 * Checks sleep: a 1 ms sleep ends normally, and a 24-hour sleep ends early with operation_aborted
 * once its task's signal is emitted.
 */
#include "async/sleep.hpp"

#include <chrono>

#include "loop.hpp"

namespace async::test {
namespace {

TEST(Sleep, EndsAfterItsDurationOrEarlyWhenCancelled) {
    Loop l;
    auto short_one = l.spawn(sleep(std::chrono::milliseconds(1)));
    auto long_one = l.spawn(sleep(std::chrono::hours(24)));
    l.drain();
    long_one->emit_cancel();
    // run_one waits for the real 1 ms timer, which a drain could return before.
    while (!short_one->done || !long_one->done)
        l.io.run_one();
    EXPECT_TRUE(short_one->ok());
    EXPECT_TRUE(is_aborted(long_one->error));
}

}  // namespace
}  // namespace async::test
