#include "service/inventory.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <mutex>

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "stdext/settings.hpp"
#include "stdext/unixext.hpp"

namespace Inventory {

namespace {

// The table: for each key its values, oldest first; the last one is the visible one.
// Keys keep the order in which they first appeared, so the file is rewritten stably.
struct Table {
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>> values;

  void clear() {
    order.clear();
    values.clear();
  }
  void add(const std::string& key, std::string value) {
    auto [it, fresh] = values.try_emplace(key);
    if (fresh) order.push_back(key);
    it->second.push_back(std::move(value));
  }
  const std::string* find(const std::string& key) const {
    const auto it = values.find(key);
    return it == values.end() || it->second.empty() ? nullptr : &it->second.back();
  }
  void remove_visible(const std::string& key) {
    const auto it = values.find(key);
    if (it == values.end()) return;
    it->second.pop_back();
    if (it->second.empty()) {
      values.erase(it);
      std::erase(order, key);
    }
  }
  // Every binding, hidden ones included, ordered so that string_of_table (which reverses)
  // writes each key's hidden values before its visible one: reading the file back then
  // sees exactly what lookups see now.
  std::vector<Entry> bindings() const {
    std::vector<Entry> file_order;
    for (const auto& k : order)
      for (const auto& v : values.at(k)) file_order.emplace_back(k, v);
    return {file_order.rbegin(), file_order.rend()};
  }
};

struct State {
  std::mutex mutex;
  bool loaded = false;
  Table table;
};

State& state() {
  static State s;
  return s;
}

std::string fresh_uuid() {
  static thread_local boost::uuids::random_generator gen;
  return boost::uuids::to_string(gen());
}

bool missing(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The mutex is held by the caller.
void read_locked(State& s) {
  const std::string path = Settings::inventory_path();
  if (missing(path)) Unixext::write_bytes_to_file(path, string_of_table(minimum_default_entries()));
  Unixext::file_lines_iter(
      [&s](const std::string& line) {
        if (auto e = parse_inventory_entry(line)) s.table.add(e->first, std::move(e->second));
      },
      path);
  s.loaded = true;
}

void reread_locked(State& s) {
  s.table.clear();
  s.loaded = false;
  read_locked(s);
}

// Writes the table back, then reads the file again, so the table holds what the file says
// (values come back trimmed, as every later reader of the file sees them).
void write_locked(State& s) {
  try {
    Unixext::write_bytes_to_file(Settings::inventory_path(), string_of_table(s.table.bindings()));
  } catch (...) {
    // The file kept its old content: forget the change so the next lookup reads the file.
    s.table.clear();
    s.loaded = false;
    throw;
  }
  reread_locked(s);
}

bool has_any(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != std::string_view::npos; }

}  // namespace

std::vector<Entry> minimum_default_entries() {
  return {
      {std::string(installation_uuid), fresh_uuid()},
      {std::string(host_uuid), fresh_uuid()},
      {std::string(management_interface), ""},
      {std::string(management_address_type), "IPv4"},
      {std::string(build_number), "0"},
  };
}

std::string strip_quotes(const std::string& s) {
  if (s.size() >= 2 && s.front() == '\'' && s.back() == '\'') return s.substr(1, s.size() - 2);
  return s;
}

std::optional<Entry> parse_inventory_entry(const std::string& line) {
  const auto eq = line.find('=');
  if (eq == std::string::npos) return std::nullopt;
  std::string value = strip_quotes(line.substr(eq + 1));
  constexpr std::string_view ws = " \t\n\r\f";
  const auto first = value.find_first_not_of(ws);
  if (first == std::string::npos) {
    value.clear();
  } else {
    value = value.substr(first, value.find_last_not_of(ws) - first + 1);
  }
  return Entry{line.substr(0, eq), std::move(value)};
}

std::string string_of_table(const std::vector<Entry>& entries) {
  std::string out;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) out += it->first + "='" + it->second + "'\n";
  return out;
}

std::string lookup(std::string_view key, const std::optional<std::string>& default_value) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.loaded) read_locked(s);
  if (const std::string* v = s.table.find(std::string(key))) return *v;
  if (default_value) return *default_value;
  throw Missing_inventory_key(std::string(key));
}

void update(std::string_view key, const std::string& value) {
  if (key.empty() || has_any(key, "=\r\n"))
    throw std::invalid_argument("Inventory.update: invalid key '" + std::string(key) + "'");
  if (has_any(value, "\r\n"))
    throw std::invalid_argument("Inventory.update: the value of " + std::string(key) + " holds a line break");
  auto& s = state();
  std::lock_guard lock(s.mutex);
  reread_locked(s);
  const std::string k(key);
  s.table.remove_visible(k);
  s.table.add(k, value);
  write_locked(s);
}

void remove(std::string_view key) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  reread_locked(s);
  s.table.remove_visible(std::string(key));
  write_locked(s);
}

void read_inventory() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  read_locked(s);
}

void reread_inventory() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  reread_locked(s);
}

}  // namespace Inventory
