// The background thread of velkard's jemalloc (heap_thread.hpp), through jemalloc's mallctl.
#include "heap_thread.hpp"

#include <jemalloc/jemalloc.h>

#include <cstring>

namespace Velkard_heap {

std::string start_background_thread() {
    // The setting read at start-up (malloc_conf, or MALLOC_CONF where an operator overrides it).
    bool wanted = false;
    std::size_t size = sizeof wanted;
    if (const int e = mallctl("opt.background_thread", &wanted, &size, nullptr, 0); e != 0)
        return std::string("jemalloc's opt.background_thread: ") + std::strerror(e);
    if (!wanted)
        return {};
    bool on = true;
    if (const int e = mallctl("background_thread", nullptr, nullptr, &on, sizeof on); e != 0)
        return std::string("jemalloc's background_thread: ") + std::strerror(e);
    return {};
}

} // namespace Velkard_heap
