// Options, configuration files, resources and the common configuration sequence.
#include "service/qelp_service.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "service/debug.hpp"
#include "stdext/unixext.hpp"
#include "stdext/variantext.hpp"

namespace Qelp_service {

namespace {

Service_settings make_settings() {
  Service_settings s;
  // The defaults come from the process's short invocation name: "foo" gives /etc/foo.conf,
  // /etc/foo.conf.d and /var/run/foo.pid. With no name, the Service_settings defaults stay.
  const char* base = program_invocation_short_name;
  if (base != nullptr && *base != '\0') {
    s.service_name = base;
    s.config = fmt::format("/etc/{}.conf", s.service_name);
    s.config_dir = fmt::format("/etc/{}.conf.d", s.service_name);
    s.pidfile = fmt::format("/var/run/{}.pid", s.service_name);
  }
  return s;
}

// This module's logger; its component name is the service name.
Debug::Logger& qelp_service_logger() {
  // The component name is fixed on first use, so a later set_service_name does not rename this
  // logger.
  static Debug::Logger l(settings().service_name.empty() ? std::string("service") : settings().service_name);
  return l;
}

std::string join(const std::vector<std::string>& v, const std::string& sep) {
  std::string r;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) r += sep;
    r += v[i];
  }
  return r;
}

// Splits at every separator; empty pieces are kept.
std::vector<std::string> split_keep(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto p = s.find(sep, start);
    if (p == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

bool path_exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

std::string concat_path(const std::string& dir, const std::string& name) {
  // An empty directory, such as an empty PATH element, leaves the bare name, which stat then
  // resolves against the current directory.
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace

Service_settings& settings() {
  // Options capture references into this one object, so every reader and writer of settings shares
  // it from the first call on.
  static Service_settings s = make_settings();
  return s;
}

Syslog::level loglevel() { return settings().loglevel; }

void set_service_name(const std::string& name) {
  // All three paths are rewritten from the name, overwriting any values set earlier; options
  // parsed afterwards can still change them.
  auto& s = settings();
  s.service_name = name;
  s.config = fmt::format("/etc/{}.conf", name);
  s.config_dir = fmt::format("/etc/{}.conf.d", name);
  s.pidfile = fmt::format("/var/run/{}.pid", name);
}

// ---------------------------------------------------------------------------------------------
// Conversions

bool bool_of_string(const std::string& s) {
  // The match is exact and case-sensitive: "True", "1" and "" all throw std::invalid_argument.
  if (s == "true") return true;
  if (s == "false") return false;
  throw std::invalid_argument("bool_of_string");
}

std::string string_of_bool(bool b) { return b ? "true" : "false"; }

std::int64_t int_of_string(const std::string& s) {
  const auto fail = [] { return Failure("int_of_string"); };
  std::size_t i = 0;
  bool neg = false;
  // A sign is optional. A base prefix needs a '0' and one more character, so "0" alone stays
  // decimal, while "0x" alone leaves no digit and fails at the first-digit check.
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  unsigned base = 10;
  if (i + 1 < s.size() && s[i] == '0') {
    switch (s[i + 1]) {
      case 'x': case 'X': base = 16; break;
      case 'o': case 'O': base = 8; break;
      case 'b': case 'B': base = 2; break;
      default: break;
    }
    if (base != 10) i += 2;
  }
  const auto digit = [base](char c) -> int {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    // Letters count only within the base, so '8' in octal or 'a' in decimal gives -1 and fails the
    // parse.
    return d >= 0 && static_cast<unsigned>(d) < base ? d : -1;
  };
  // The first character after sign and prefix must be a digit, so "_1" and "0x_f" fail, while
  // later underscores are skipped ("1_000" gives 1000).
  if (i >= s.size() || digit(s[i]) < 0) throw fail();
  // Decimal values must fit the signed range; prefixed ones may use all 64 bits.
  const std::uint64_t limit = base == 10 ? (neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1)
                                         : std::numeric_limits<std::uint64_t>::max();
  std::uint64_t acc = 0;
  for (; i < s.size(); ++i) {
    if (s[i] == '_') continue;
    const int d = digit(s[i]);
    if (d < 0) throw fail();
    // Tests acc * base + d > limit without overflowing. For decimal, "9223372036854775808" fails,
    // but "-9223372036854775808" passes because the negative limit is 2^63.
    if (acc > (limit - static_cast<std::uint64_t>(d)) / base) throw fail();
    acc = acc * base + static_cast<std::uint64_t>(d);
  }
  const auto v = static_cast<std::int64_t>(acc);  // two's complement wrap for prefixed values
  // Negation is done on the unsigned value, modulo 2^64: "0xFFFFFFFFFFFFFFFF" gives -1, and "-0x1"
  // gives -1.
  return neg ? static_cast<std::int64_t>(0 - acc) : v;
}

double float_of_string(const std::string& s) {
  std::string t;
  t.reserve(s.size());
  for (char c : s)
    if (c != '_') t += c;
  // Leading whitespace is refused here because strtod would otherwise skip it.
  if (t.empty() || std::isspace(static_cast<unsigned char>(t[0]))) throw Failure("float_of_string");
  errno = 0;
  char* end = nullptr;
  const double d = std::strtod(t.c_str(), &end);
  // The whole text must be consumed, so "1.5x" fails; strtod's own forms such as "inf", "nan" and
  // hex floats are accepted.
  if (end != t.c_str() + t.size()) throw Failure("float_of_string");
  return d;
}

// fmt's "{}" gives the shortest text that reads back to the same double.
std::string string_of_float(double d) { return fmt::format("{}", d); }

// ---------------------------------------------------------------------------------------------
// Option constructors

Option flag_option(std::string key, bool& var, std::string doc) {
  // The flag's action can only set the variable to true. Like every constructor here, it captures
  // var by reference, so the variable must outlive the Option.
  return Option{std::move(key), Unit{[&var] { var = true; }}, [&var] { return string_of_bool(var); }, std::move(doc)};
}

Option bool_option(std::string key, bool& var, std::string doc) {
  return Option{std::move(key), Set{&var}, [&var] { return string_of_bool(var); }, std::move(doc)};
}

Option string_option(std::string key, std::string& var, std::string doc) {
  return Option{std::move(key), Set_string{&var}, [&var] { return var; }, std::move(doc)};
}

Option int_option(std::string key, std::int64_t& var, std::string doc) {
  return Option{std::move(key), Set_int{&var}, [&var] { return std::to_string(var); }, std::move(doc)};
}

Option float_option(std::string key, double& var, std::string doc) {
  return Option{std::move(key), Set_float{&var}, [&var] { return string_of_float(var); }, std::move(doc)};
}

// ---------------------------------------------------------------------------------------------
// Common options

namespace {

void apply_disable_logging_for(const std::string& text) {
  qelp_service_logger().debug("Parsing [%s]", text);
  try {
    // Empty pieces from repeated spaces are skipped. A failure is logged and dropped, unlike
    // parse, which rethrows.
    for (const auto& c : split_keep(text, ' '))
      if (!c.empty()) Debug::disable(c);
  } catch (const std::exception& e) {
    qelp_service_logger().error("Processing disabled-logging-for = %s: %s", text, e.what());
  }
}

std::string show_disabled_modules() {
  // std::greater sorts the component names in descending byte order, and the set drops duplicates.
  std::set<std::string, std::greater<>> names;
  for (const auto& [component, level] : Debug::disabled_modules()) names.insert(component);
  return join(std::vector<std::string>(names.begin(), names.end()), " ");
}

void apply_loglevel(const std::string& text) {
  qelp_service_logger().debug("Parsing [%s]", text);
  try {
    const auto l = Syslog::level_of_string(text);
    // The setting changes only after the level text parses, so on error both the setting and the
    // debug level stay as they were.
    settings().loglevel = l;
    Debug::set_level(l);
  } catch (const std::exception& e) {
    qelp_service_logger().error("Processing loglevel = %s: %s", text, e.what());
  }
}

}  // namespace

std::vector<Option> common_options() {
  auto& s = settings();
  return {
      {"use-switch", Bool{[](bool b) { ::Settings::set_use_switch(b); }},
       [] { return string_of_bool(::Settings::use_switch()); }, "true if the quebus is to be enabled"},
      {"switch-path", String{[](const std::string& p) { ::Settings::set_switch_path(p); }},
       [] { return ::Settings::switch_path(); },
       "Unix domain socket path on localhost where the quebus is listening"},
      {"search-path",
       String{[&s](const std::string& v) {
         // New pieces go before the existing path: with ["/a"] already set, "b:c" gives ["b", "c",
         // "/a"], and each further assignment prepends again.
         auto pieces = split_keep(v, ':');
         pieces.insert(pieces.end(), s.search_path.begin(), s.search_path.end());
         s.search_path = std::move(pieces);
       }},
       [&s] { return join(s.search_path, ":"); }, "Search path for resources"},
      {"pidfile", Set_string{&s.pidfile}, [&s] { return s.pidfile; }, "Filename to write process PID"},
      {"log", Set_string{&s.log}, [&s] { return s.log; }, "Where to write log messages"},
      {"daemon", Bool{[&s](bool b) { s.daemon = b; }}, [&s] { return string_of_bool(s.daemon); },
       "True if we are to daemonise"},
      {"disable-logging-for", String{apply_disable_logging_for}, show_disabled_modules,
       "A space-separated list of debug modules to suppress logging from"},
      {"loglevel", String{apply_loglevel}, [&s] { return std::string(Syslog::string_of_level(s.loglevel)); },
       "Log level"},
      {"inventory", String{[](const std::string& p) { ::Settings::set_inventory_path(p); }},
       [] { return ::Settings::inventory_path(); }, "Location of the inventory file"},
      {"config", Set_string{&s.config}, [&s] { return s.config; }, "Location of configuration file"},
      {"config-dir", Set_string{&s.config_dir}, [&s] { return s.config_dir; },
       "Location of directory containing configuration file fragments"},
  };
}

// ---------------------------------------------------------------------------------------------
// Configuration files

std::optional<std::pair<std::string, std::string>> parse_line(const std::string& line_in) {
  // Everything from the first '#' is dropped, including a '#' inside quotes.
  std::string line = line_in.substr(0, line_in.find('#'));
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
  const auto is_sep = [](char c) { return c == ' ' || c == '\t' || c == '\\'; };
  const auto in_word = [&](char c) { return c != '=' && !is_sep(c); };
  std::size_t i = 0;
  const std::size_t n = line.size();
  // The key is the first word followed by optional separators and '='; other words are skipped.
  // Example: "a b=c" gives ("b", "c"), and "  port = '80'" gives ("port", "80"). A line with no
  // such word gives nullopt.
  while (i < n) {
    if (!in_word(line[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < n && in_word(line[i])) ++i;
    std::size_t j = i;
    while (j < n && is_sep(line[j])) ++j;
    if (j < n && line[j] == '=') {
      std::string key = line.substr(start, i - start);
      ++j;
      while (j < n && is_sep(line[j])) ++j;
      std::string value = line.substr(j);
      // Quotes are removed only when the same quote character starts and ends the value; inner
      // spaces stay.
      if (value.size() >= 2 && value.front() == value.back() && (value.front() == '"' || value.front() == '\''))
        value = value.substr(1, value.size() - 2);
      return std::make_pair(std::move(key), std::move(value));
    }
    i = j;
  }
  return std::nullopt;
}

void apply(const std::string& value, const Kind& kind) {
  // Conversion errors from bool_of_string, int_of_string and float_of_string propagate to the
  // caller.
  std::visit(Variantext::overloaded{
                 // A flag in a file: "true" sets it, "false" leaves it as it is.
                 [&](const Unit& k) {
                   if (bool_of_string(value) && k.action) k.action();
                 },
                 [&](const Bool& k) { k.fn(bool_of_string(value)); },
                 [&](const Set& k) { *k.var = bool_of_string(value); },
                 [&](const Clear& k) { *k.var = !bool_of_string(value); },
                 [&](const String& k) { k.fn(value); },
                 [&](const Set_string& k) { *k.var = value; },
                 [&](const Int& k) { k.fn(int_of_string(value)); },
                 [&](const Set_int& k) { *k.var = int_of_string(value); },
                 [&](const Float& k) { k.fn(float_of_string(value)); },
                 [&](const Set_float& k) { *k.var = float_of_string(value); },
             },
             kind);
}

void parse(const std::string& filename, const std::vector<Option>& options) {
  Unixext::with_input_channel(filename, [&](Unixext::In_channel& ch) {
    std::string line;
    while (ch.input_line(line)) {
      const auto kv = parse_line(line);
      if (!kv) continue;
      // For duplicate keys, only the first matching option is applied; keys that match no option
      // are ignored.
      const auto it = std::find_if(options.begin(), options.end(), [&](const Option& o) { return o.key == kv->first; });
      if (it == options.end()) continue;
      try {
        apply(kv->second, it->kind);
      } catch (const std::exception& e) {
        qelp_service_logger().error("%s: cannot apply %s = '%s': %s", filename, kv->first, kv->second, e.what());
        // The error is logged with the file name and rethrown, so the rest of that file and any
        // later files are not read.
        throw;
      }
    }
  });
}

void dump(const std::vector<Option>& options) {
  // An option without a current getter is shown with an empty value.
  for (const auto& o : options) qelp_service_logger().debug("%s = %s (%s)", o.key, o.current ? o.current() : std::string(), o.doc);
}

void read_config_file(const std::vector<Option>& options) {
  const auto& s = settings();
  // The main file is read first, then every directory entry other than "." and ".." in sorted
  // order. Each apply assigns again, so the last file naming a key decides its value. A missing
  // directory is skipped.
  if (path_exists(s.config)) parse(s.config, options);
  const std::string dir = s.config_dir;
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());  // byte order
  for (const auto& n : names) parse(concat_path(dir, n), options);
}

std::string canonicalise(const std::string& name) {
  // Absolute names are returned unchanged.
  if (!name.empty() && name[0] == '/') return name;
  const char* path_env = std::getenv("PATH");
  if (path_env == nullptr) throw Failure(fmt::format("Failed to find {}: PATH is not set", name));
  auto dirs = split_keep(path_env, ':');
  const auto& sp = settings().search_path;
  // PATH directories are searched before the search_path option.
  dirs.insert(dirs.end(), sp.begin(), sp.end());
  for (const auto& d : dirs) {
    const std::string candidate = concat_path(d, name);
    if (path_exists(candidate)) {
      qelp_service_logger().info("Found '%s' at '%s'", name, candidate);
      return candidate;
    }
  }
  // When nothing matches, the name comes back as given after a warning; only an unset PATH throws.
  qelp_service_logger().warn("Failed to find %s on $PATH ( = %s) or search_path option ( = %s)", name, path_env, join(sp, ":"));
  return name;
}

// ---------------------------------------------------------------------------------------------
// The common sequence

namespace {

void check_essential(const std::vector<Resource>& resources, const std::vector<std::string>& argv) {
  for (const auto& r : resources) {
    if (!r.essential) continue;
    int mode = F_OK;
    // Every resource checks existence (F_OK), and each listed permission adds its access() bit.
    for (const auto p : r.perms) {
      switch (p) {
        case Perm::read: mode |= R_OK; break;
        case Perm::write: mode |= W_OK; break;
        case Perm::execute: mode |= X_OK; break;
        case Perm::exists: break;
      }
    }
    if (::access(r.path->c_str(), mode) == 0) continue;
    std::vector<std::string> args;
    const std::string prefix = "--" + r.name;
    // Arguments beginning with "--" and the resource name are dropped, so the suggested command
    // line does not repeat the failing setting.
    for (const auto& a : argv)
      if (a.rfind(prefix, 0) != 0) args.push_back(a);
    const std::vector<std::string> lines{
        "Cannot access " + *r.path,
        fmt::format("Please either add to {}", settings().config),
        fmt::format("  {}=<{}>", r.name, r.description),
        "or add a command-line argument",
        fmt::format("  {} --{}=<{}>", join(args, " "), r.name, r.description),
    };
    for (const auto& l : lines) qelp_service_logger().error("%s", l);
    // The first inaccessible essential resource stops the sequence; the same lines are logged and
    // joined into the Failure text.
    throw Failure(join(lines, "\n"));
  }
}

}  // namespace

void configure_common(const std::vector<Option>& options, const std::vector<Resource>& resources,
                      const std::vector<std::string>& argv, const Cmdline_parser& cmdline) {
  // Logs are initialised, then the option list is built: the common options, the caller's options,
  // and one option per resource whose setter canonicalises the value. The command line is applied
  // before the files are read, so it can choose config and config-dir, but a file naming the same
  // key overwrites the command-line value. Resource paths are canonicalised again to cover
  // defaults that never went through a setter, then checked. SIGPIPE is ignored last.
  Debug::init_logs();

  std::vector<Option> full = common_options();
  full.insert(full.end(), options.begin(), options.end());
  for (const auto& r : resources) {
    std::string* path = r.path;
    full.push_back(Option{r.name, String{[path](const std::string& v) { *path = canonicalise(v); }},
                          [path] { return *path; }, r.description});
  }

  std::vector<std::string> keys;
  for (const auto& o : full) keys.push_back(o.key);
  std::set<std::string> seen;
  for (const auto& k : keys)
    if (!seen.insert(k).second)
      qelp_service_logger().warn("Duplicate configuration keys in Qelp_service.configure: %s in [ %s ]", k, join(keys, "; "));

  cmdline(full);
  read_config_file(full);
  for (const auto& r : resources) *r.path = canonicalise(*r.path);
  dump(full);
  check_essential(resources, argv);
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace Qelp_service
