// The configuration layer every service program links: common options, the service's own
// options and resources, the command line, configuration files, daemonising and the pidfile.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "service/syslog.hpp"
#include "stdext/settings.hpp"

namespace Qelp_service {

// A failure carrying a message ("int_of_string", "Failed to parse command-line arguments"...).
class Failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------------------------
// Settings

// Prefix of every service queue name on the quebus.
inline constexpr std::string_view service_queue_prefix = ::Settings::service_queue_prefix;

// The process-wide settings of the framework. They start from the program's base name
// (argument 0): config "/etc/%s.conf", config_dir "/etc/%s.conf.d", pidfile "/var/run/%s.pid".
// Configuration runs once on the start-up thread; nothing here is locked.
struct Service_settings {
  std::string service_name;
  std::string config;
  std::string config_dir;
  std::string pidfile;
  std::vector<std::string> search_path;
  std::string log = "syslog:daemon";
  Syslog::level loglevel = Syslog::level::debug;
  bool daemon = false;
};

// The one instance, created on first use.
Service_settings& settings();

// The current value of the loglevel setting.
Syslog::level loglevel();

// Sets the service name and the three default paths derived from it (used by tests and by
// configure2 when the program was started without a usable argument 0).
void set_service_name(const std::string& name);

// ---------------------------------------------------------------------------------------------
// Options

// How a text value is applied to an option.
struct Unit { std::function<void()> action; };           // a flag: runs the action when given
struct Bool { std::function<void(bool)> fn; };
struct Set { bool* var; };
struct Clear { bool* var; };                             // stores the negated value
struct String { std::function<void(const std::string&)> fn; };
struct Set_string { std::string* var; };
struct Int { std::function<void(std::int64_t)> fn; };
struct Set_int { std::int64_t* var; };
struct Float { std::function<void(double)> fn; };
struct Set_float { double* var; };
using Kind = std::variant<Unit, Bool, Set, Clear, String, Set_string, Int, Set_int, Float, Set_float>;

struct Option {
  std::string key;                      // "--key" on the command line, "key=" in files
  Kind kind;
  std::function<std::string()> current; // the option's current value as text
  std::string doc;                      // one line of documentation
};

// Convenience constructors for the common shapes.
// A flag: "--key" on the command line sets var; in a file "key=true" sets it, "key=false" leaves it.
Option flag_option(std::string key, bool& var, std::string doc);
Option bool_option(std::string key, bool& var, std::string doc);            // Set
Option string_option(std::string key, std::string& var, std::string doc);   // Set_string
Option int_option(std::string key, std::int64_t& var, std::string doc);     // Set_int
Option float_option(std::string key, double& var, std::string doc);         // Set_float

enum class Perm { read, write, execute, exists };

// A named file the service needs; contributes the option (name, String kind locating the value).
struct Resource {
  std::string name;
  std::string description;
  bool essential = false;
  std::string* path = nullptr;  // updated in place
  std::vector<Perm> perms;      // empty: existence
};

// The common options, in their fixed order.
std::vector<Option> common_options();

// ---------------------------------------------------------------------------------------------
// Value conversions shared by files and the command line.

bool bool_of_string(const std::string& s);            // "true"/"false"; else std::invalid_argument("bool_of_string")
std::int64_t int_of_string(const std::string& s);     // else Failure("int_of_string")
double float_of_string(const std::string& s);         // else Failure("float_of_string")
std::string string_of_bool(bool b);
std::string string_of_float(double d);

// ---------------------------------------------------------------------------------------------
// Configuration files

// One configuration line: the key and value, or nothing for blank, comment and malformed lines.
std::optional<std::pair<std::string, std::string>> parse_line(const std::string& line);

// Applies a text value read from a configuration file to an option of the given kind.
void apply(const std::string& value, const Kind& kind);

// Reads one configuration file and applies its lines to the options.
void parse(const std::string& filename, const std::vector<Option>& options);

// Logs every option's current value at debug.
void dump(const std::vector<Option>& options);

// Reads the configuration file and then the fragment directory, in byte order of names.
void read_config_file(const std::vector<Option>& options);

// Locates a resource on $PATH then on the search path.
std::string canonicalise(const std::string& name);

// The command-line parser hook of configure_common: given the full option list.
using Cmdline_parser = std::function<void(const std::vector<Option>&)>;

// The common sequence: options, duplicate check, command line, files, resources, dump,
// essential check, SIGPIPE ignored. Throws on failure.
void configure_common(const std::vector<Option>& options, const std::vector<Resource>& resources,
                      const std::vector<std::string>& argv, const Cmdline_parser& cmdline);

// ---------------------------------------------------------------------------------------------
// Command line and manual page

// The outcome of configure2: success, or an error carrying a message.
struct Config_result {
  std::optional<std::string> error;
  explicit operator bool() const { return !error; }
};

// Parses the command line (long options "--key=value" or "--key value"; a value beginning with
// '-' needs the "=" form; a flag is "--key" alone), then reads the
// configuration file and fragments (file values win), locates and checks the resources.
// "--help[=plain|groff]" prints the manual page and "--version" the version, and both exit 0.
// Every failure comes back as the error result; the caller reports "Error: %s" and exits 1.
Config_result configure2(int argc, const char* const* argv, const std::string& name, const std::string& version,
                         const std::string& doc, std::vector<Option> options = {},
                         std::vector<Resource> resources = {});

// The older entry: single-dash options, no manual page; exits 1 on a failure.
void configure(int argc, const char* const* argv, std::vector<Option> options = {},
               std::vector<Resource> resources = {});

// ---------------------------------------------------------------------------------------------
// Daemonising

bool have_daemonized();

// Detaches: fork, setsid, fork, start function, chdir "/", pidfile, descriptors 0-2 to /dev/null.
// Returns in the final background process only. The started process exits 0 only once the final
// process is ready; when a step fails it prints the error on standard error and exits 1.
void daemonize(const std::function<void()>& start = {});

// daemonize when the daemon setting is true; otherwise runs the start function, if any, here.
void maybe_daemonize(const std::function<void()>& start = {});

void pidfile_write(const std::string& path);
void mkdir_rec(const std::string& dir, unsigned mode);

}  // namespace Qelp_service
