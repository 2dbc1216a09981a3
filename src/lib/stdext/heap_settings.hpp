// The C library heap's settings of velkard's process. Call set_daemon_heap() once, first thing in
// main, before any other thread exists: the settings are process-wide and cannot be undone.
// Benchmarks call it too (in a process of their own) to measure the daemon's real settings.
#pragma once

namespace Heap_settings {

// Sets the heap as velkard runs it; see the definition for each setting and why.
void set_daemon_heap();

} // namespace Heap_settings
