#include "stdext/heap_settings.hpp"

#include <malloc.h>

namespace Heap_settings {

void set_daemon_heap() {
    // A peer's request may take tens of MB for a moment, built on a worker thread. One heap for
    // all threads, so that the listener's trim (malloc_trim a moment after a connection closes or
    // a large body is answered) reaches what a worker built: a worker's own heap would keep its
    // freed top.
    ::mallopt(M_ARENA_MAX, 1);
    // Blocks from 2 MiB up are mapped apart and unmapped when freed, at once: such blocks come only
    // from bodies well over 64 KiB, such as the vector of half a million values of a costly 1 MiB
    // body. Everything reading a call of up to 64 KiB needs stays under it (at most 1.3 MB in one
    // block: 32K values), so that such a call, read before its token is known, costs no mapping,
    // page faults and unmapping. The threshold
    // is fixed: a sliding one rises past large blocks, which then stay with the heap once freed.
    ::mallopt(M_MMAP_THRESHOLD, 2 * 1024 * 1024);
    // A freed top of the heap is given back at once from 8 MiB up, and kept under that, for the
    // next call to reuse without page faults (a call of up to 64 KiB takes a few MB at most). What
    // stays (that top, and holes below live blocks) goes back with the listener's trim.
    ::mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
}

} // namespace Heap_settings
