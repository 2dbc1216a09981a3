// velkard's heap without jemalloc (the sanitizer builds): no background thread to start.
#include "heap_thread.hpp"

namespace Velkard_heap {

std::string start_background_thread() { return {}; }

} // namespace Velkard_heap
