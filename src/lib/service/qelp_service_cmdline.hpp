// The long-option command line of configure2 and its manual page.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "service/qelp_service.hpp"

namespace Qelp_service {

// Where the last paragraph of every manual page sends bug reports.
inline constexpr const char* bug_report_location = "the issue tracker of the velkard project";

// One option's part of the command line.
struct Term {
  std::string key;
  bool takes_value = true;  // false for flags ("--key" alone)
  std::string docv;         // placeholder of the value: BOOL, INT, NUM or STRING
  std::string absent;       // the default text, shown in the manual page
  std::string doc;
  // Throws when a given text does not convert; returns a description of the expected value.
  std::function<void(const std::string&)> check;
  // Applies the given text, or the default when absent (a flag only runs when given).
  std::function<void(const std::optional<std::string>&)> run;
};

struct Command {
  std::string name;
  std::string version;
  std::string doc;
  std::vector<Term> terms;  // in option-list order
};

// Builds one term; the option's current value is read once, now, as the default. A default
// that does not convert throws the conversion's error.
Term term_of_option(const Option& option);

Command command_of(const std::string& name, const std::string& version, const std::string& doc,
                   const std::vector<Option>& options);

enum class Eval_outcome { parsed, help, version, error };

// Evaluates the command against the arguments (argument 0 excluded). Help and version texts go
// to out, the parser's error messages to err. On `parsed` every term has been applied in order.
Eval_outcome eval(const Command& cmd, const std::vector<std::string>& args, std::ostream& out,
                  std::ostream& err);

// The manual page, as plain text or as groff source.
std::string manpage_plain(const Command& cmd);
std::string manpage_groff(const Command& cmd);

}  // namespace Qelp_service
