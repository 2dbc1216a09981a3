// Process-wide settings shared by the service framework (which writes them
// from options and configuration files) and the RPC transports and servers
// (which read them). Safe to read and write from any thread.
#pragma once

#include <string>
#include <string_view>

#ifndef VELKARD_INVENTORY_PATH
#define VELKARD_INVENTORY_PATH "/etc/tavo-inventory"
#endif

namespace Settings {

// Prefix of every service queue name on the quebus.
inline constexpr std::string_view service_queue_prefix = "org.mirn.tavo.";

inline constexpr std::string_view default_switch_path = "/var/run/quebus/sock";
// The inventory file's location, fixed when the program is built.
inline constexpr std::string_view default_inventory_path = VELKARD_INVENTORY_PATH;

// Path of the quebus broker's Unix-domain socket; initially default_switch_path.
std::string switch_path();
void set_switch_path(std::string path);

// Whether calls go through the broker rather than to a URL; initially true.
bool use_switch();
void set_use_switch(bool on);

// Path of the inventory file; initially default_inventory_path.
std::string inventory_path();
void set_inventory_path(std::string path);

}  // namespace Settings
