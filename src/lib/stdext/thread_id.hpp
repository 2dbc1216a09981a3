// Small process-wide thread numbers: the main thread is 0, every other
// thread gets the next number the first time it asks. Log lines and the
// per-thread backtrace tables are keyed by these numbers.
#pragma once

namespace Thread_id {

// The calling thread's number; stable for the thread's whole life.
int self() noexcept;

}  // namespace Thread_id
