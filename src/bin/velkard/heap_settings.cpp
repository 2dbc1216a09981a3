// velkard's heap: jemalloc (linked into velkard only, never into the sanitizer build, whose
// allocator is its own), configured by the string below, which jemalloc reads before the
// process's first allocation. The settings are process-wide and fixed for the process's life;
// the benchmark that measures reading in velkard's heap links this file too, and the one that
// compares heaps gives this string to the jemalloc it preloads. A forked child starts without the
// background thread; heap_thread.cpp starts it again in the process that serves.
//
// Why jemalloc and not the C library's heap: a peer's large body takes tens of MB for a moment,
// built on a worker thread and spread over the heap. The C library gives such memory back only
// through malloc_trim, which walks the whole heap under the lock of the arena it trims (18 to
// 74 ms for a 90 MB heap; every allocation of the event loop waits meanwhile), and cannot be
// made to trim in bounded steps. jemalloc gives freed pages back from background threads, a batch
// of extents at a time, without holding the locks that allocations take for the length of the
// pass.

// - background_thread: freed pages are given back by jemalloc's own threads, not by the event
//   loop's allocations or frees.
// - oversize_threshold 2 MiB: a block of 2 MiB or more (the vectors of a costly 1 MiB body's
//   values, built on a worker, grow through 2, 4, 8 MiB and more) comes from an arena of its own
//   and goes back as it is freed, by the thread that frees it (a worker), instead of staying
//   dirty for the decay time beside the next body's: peak RSS under 1 MiB bodies of costly calls
//   152 MB instead of 168 MB (8 MiB, jemalloc's default).
// - narenas 2: the loop and the workers spread over two arenas, not four per core; fewer arenas
//   hold fewer dirty pages and partly used extents at once (with eight, 158 to 168 MB at the
//   peak above).
// - dirty_decay_ms: pages freed and not reused go back to the system over about a second (the
//   curve starts at once), so the memory of a burst comes back soon after it, while a page
//   freed and taken again within a call's reading costs no page fault.
// - muzzy_decay_ms 0: pages go back with MADV_DONTNEED, not MADV_FREE, so that what is given
//   back leaves the resident size at once (MADV_FREE pages stay counted until the kernel needs
//   them).
// jemalloc's other defaults hold: small blocks from a cache of each thread's, large ones from
// extents that decay in the same way.
extern "C" {
// NOLINTNEXTLINE: jemalloc's documented hook, read once by the allocator.
const char* malloc_conf = "background_thread:true,narenas:2,oversize_threshold:2097152,"
                          "dirty_decay_ms:1000,muzzy_decay_ms:0";
}
