/*
 * Checks the settings defaults and setters, restoring the defaults at the end so other tests see
 * them, and the per-thread numbers Thread_id hands out.
 */
#include "stdext/settings.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "stdext/thread_id.hpp"

namespace {

TEST(Settings, DefaultsAndUpdates) {
  EXPECT_EQ(Settings::service_queue_prefix, "org.mirn.tavo.");
  EXPECT_EQ(Settings::switch_path(), "/var/run/quebus/sock");
  EXPECT_TRUE(Settings::use_switch());
  EXPECT_EQ(Settings::inventory_path(), Settings::default_inventory_path);

  Settings::set_switch_path("/tmp/q.sock");
  Settings::set_use_switch(false);
  Settings::set_inventory_path("/tmp/inv");
  EXPECT_EQ(Settings::switch_path(), "/tmp/q.sock");
  EXPECT_FALSE(Settings::use_switch());
  EXPECT_EQ(Settings::inventory_path(), "/tmp/inv");
  Settings::set_switch_path(std::string(Settings::default_switch_path));
  Settings::set_use_switch(true);
  Settings::set_inventory_path(std::string(Settings::default_inventory_path));
}

// The main thread is 0; each new thread gets a larger number, and repeated calls in one thread
// agree.
TEST(ThreadId, MainIsZeroOthersCountUpAndStayStable) {
  EXPECT_EQ(Thread_id::self(), 0);
  int a = -1, a2 = -2, b = -1;
  std::thread([&] {
    a = Thread_id::self();
    a2 = Thread_id::self();
  }).join();
  std::thread([&] { b = Thread_id::self(); }).join();
  EXPECT_GT(a, 0);
  EXPECT_EQ(a, a2);
  // b's thread started after a's ended, so its number is higher.
  EXPECT_GT(b, a);
}

}  // namespace
