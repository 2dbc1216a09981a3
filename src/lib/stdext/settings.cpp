/*
 * Stores the settings: both paths in one mutex-guarded struct, handed out as copies so a later set
 * does not change a value a caller already holds, and the use-switch flag in an atomic.
 */
#include "stdext/settings.hpp"

#include <atomic>
#include <mutex>

namespace Settings {
namespace {

// Function-local so that the settings are usable from other static initialisers.
struct Texts {
  std::mutex mutex;
  std::string switch_path{default_switch_path};
  std::string inventory_path{default_inventory_path};
};

Texts& texts() {
  // Built on the first call, so a static initialiser elsewhere sees the defaults rather than an
  // unconstructed string.
  static Texts t;
  return t;
}

std::atomic<bool> use_switch_value{true};

}  // namespace

std::string switch_path() {
  auto& t = texts();
  std::lock_guard lock(t.mutex);
  return t.switch_path;
}

void set_switch_path(std::string path) {
  auto& t = texts();
  std::lock_guard lock(t.mutex);
  t.switch_path = std::move(path);
}

bool use_switch() { return use_switch_value.load(); }
void set_use_switch(bool on) { use_switch_value.store(on); }

std::string inventory_path() {
  auto& t = texts();
  std::lock_guard lock(t.mutex);
  return t.inventory_path;
}

void set_inventory_path(std::string path) {
  auto& t = texts();
  std::lock_guard lock(t.mutex);
  t.inventory_path = std::move(path);
}

}  // namespace Settings
