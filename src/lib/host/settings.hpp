// Paths and programs the daemon touches, as process-wide settings: the defaults are the paths a
// production host uses; the entry may change them from options, and tests point them at
// temporary folders so that they run in parallel. Safe to read and write from any thread.
// Readers take a copy of the current value at each call.
#pragma once

#include <string>
#include <string_view>

namespace Settings {

inline constexpr std::string_view default_systemctl_path = "/usr/bin/systemctl";
// The fault-injection files live here: "<folder>/fist-<point>", ".completed", ".reached".
inline constexpr std::string_view default_fist_dir = "/tmp";
inline constexpr std::string_view default_db_path = "/var/opt/velkard/db";
inline constexpr std::string_view default_key_source = "/dev/urandom";

// The systemctl program that every unit command runs.
std::string systemctl_path();
void set_systemctl_path(std::string path);

// The folder of the fault-injection files (no trailing slash needed).
std::string fist_dir();
void set_fist_dir(std::string path);

// The store file of the file-backed store handle.
std::string db_path();
void set_db_path(std::string path);

// Where cluster key bytes are read from.
std::string key_source();
void set_key_source(std::string path);

} // namespace Settings
