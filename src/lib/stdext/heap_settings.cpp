#include "stdext/heap_settings.hpp"

#include <malloc.h>

namespace Heap_settings {

void set_daemon_heap() {
    // A peer's request may take tens of MB for a moment, built on a worker thread. One heap for
    // all threads, so that the listener's trim reaches what a worker built (a worker's own heap
    // keeps its freed top), and a fixed threshold for blocks mapped apart (a sliding one rises
    // past such blocks, which then stay with the heap once freed).
    ::mallopt(M_ARENA_MAX, 1);
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

} // namespace Heap_settings
