/*
 * Keeps one process-wide Paths record behind a mutex. Readers get a copy, and writers replace
 * either the whole record or only the boot record under the same lock.
 */
#include "corosync/paths.hpp"

#include <mutex>

namespace Corosync_real {

namespace {
std::mutex m;
Paths& current() {
    static Paths p;
    return p;
}
} // namespace

Paths paths() {
    std::lock_guard l(m);
    return current();
}

void set_paths(Paths p) {
    std::lock_guard l(m);
    current() = std::move(p);
}

void set_boot_path(std::string path) {
    std::lock_guard l(m);
    current().boot_record = std::move(path);
}

} // namespace Corosync_real
