/*
 * Keeps the process-wide paths in one object built on first use and guarded by a mutex. Each
 * getter copies its field under the lock, and each setter moves a new value in under it. Pointers
 * to members select the field, so all four settings share one get and one put.
 */
#include "host/settings.hpp"

#include <mutex>

namespace Settings {
namespace {

// Function-local so that the settings are usable from other static initialisers.
struct Paths {
    std::mutex mutex;
    std::string systemctl{default_systemctl_path};
    std::string fist_dir{default_fist_dir};
    std::string db{default_db_path};
    std::string key_source{default_key_source};
};

Paths& paths() {
    // A function-local static is constructed on first call, and that construction is thread-safe.
    static Paths p;
    return p;
}

// Returns a copy, so the caller's string stays valid while another thread sets the same field.
std::string get(std::string Paths::*field) {
    auto& p = paths();
    std::lock_guard lock(p.mutex);
    return p.*field;
}

void put(std::string Paths::*field, std::string value) {
    auto& p = paths();
    std::lock_guard lock(p.mutex);
    // The value was taken by value and is moved in, so a caller passing a temporary copies the
    // string only once.
    p.*field = std::move(value);
}

} // namespace

std::string systemctl_path() { return get(&Paths::systemctl); }
void set_systemctl_path(std::string path) { put(&Paths::systemctl, std::move(path)); }

std::string fist_dir() { return get(&Paths::fist_dir); }
void set_fist_dir(std::string path) { put(&Paths::fist_dir, std::move(path)); }

std::string db_path() { return get(&Paths::db); }
void set_db_path(std::string path) { put(&Paths::db, std::move(path)); }

std::string key_source() { return get(&Paths::key_source); }
void set_key_source(std::string path) { put(&Paths::key_source, std::move(path)); }

} // namespace Settings
