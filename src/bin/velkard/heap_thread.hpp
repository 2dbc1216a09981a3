#pragma once
// velkard's heap in the process that serves: jemalloc's background thread, which gives freed
// pages back to the system, does not survive fork() (a forked child starts with it off).
// start_background_thread() turns it on in the calling process when the heap's settings ask for
// it, and returns the empty text, or what failed. Where velkard has no jemalloc (the sanitizer
// builds), it does nothing.

#include <string>

namespace Velkard_heap {

std::string start_background_thread();

} // namespace Velkard_heap
