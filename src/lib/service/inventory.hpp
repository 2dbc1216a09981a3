// The host inventory: a small file of KEY='value' lines describing the installation.
// Read on first use, answered from memory, rewritten whole on update or removal.
// Every operation serialises on one mutex and may be called from any thread.
// The file's location is Settings::inventory_path() (the "inventory" option).
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Inventory {

inline constexpr std::string_view installation_uuid = "INSTALLATION_UUID";
inline constexpr std::string_view host_uuid = "HOST_UUID";
inline constexpr std::string_view management_interface = "MANAGEMENT_INTERFACE";
inline constexpr std::string_view management_address_type = "MANAGEMENT_ADDRESS_TYPE";
inline constexpr std::string_view build_number = "BUILD_NUMBER";
inline constexpr std::string_view current_interfaces = "CURRENT_INTERFACES";
inline constexpr std::string_view oem_manufacturer = "OEM_MANUFACTURER";
inline constexpr std::string_view oem_model = "OEM_MODEL";
inline constexpr std::string_view oem_build_number = "OEM_BUILD_NUMBER";
inline constexpr std::string_view machine_serial_number = "MACHINE_SERIAL_NUMBER";
inline constexpr std::string_view machine_serial_name = "MACHINE_SERIAL_NAME";
inline constexpr std::string_view tls_proxy_idle_timeout = "TLS_PROXY_IDLE_TIMEOUT";
inline constexpr std::string_view tls_proxy_legacy = "TLS_PROXY_LEGACY";

using Entry = std::pair<std::string, std::string>;

// A lookup of an absent key without a default.
class Missing_inventory_key : public std::runtime_error {
 public:
  explicit Missing_inventory_key(std::string key)
      : std::runtime_error("Inventory.Missing_inventory_key(\"" + key + "\")"), key(std::move(key)) {}
  std::string key;
};

// The entries a new file gets: two fresh random UUIDs, an empty management interface,
// "IPv4" and build number "0", in that order.
std::vector<Entry> minimum_default_entries();

// Removes one pair of enclosing apostrophes.
std::string strip_quotes(const std::string& s);
// One line: the key before the first '=', the value after it unquoted then trimmed.
std::optional<Entry> parse_inventory_entry(const std::string& line);
// One "%s='%s'\n" line per entry, in the reverse of the given order.
std::string string_of_table(const std::vector<Entry>& entries);

// The key's value; the default when absent; else throws Missing_inventory_key.
std::string lookup(std::string_view key, const std::optional<std::string>& default_value = std::nullopt);
// Replaces (or adds) the key's value and rewrites the file. A key holding '=', CR or LF, or a
// value holding CR or LF, is refused with std::invalid_argument.
void update(std::string_view key, const std::string& value);
// Removes the key's value (an older value of the same key becomes visible) and rewrites the file.
void remove(std::string_view key);
// Reads the file into the table (created with the default entries when missing).
void read_inventory();
// Empties the table and reads the file again.
void reread_inventory();

}  // namespace Inventory
