// A command line of sub-commands: PROGRAM COMMAND [OPTION]... ARGUMENT..., with help pages.
//
//  - A command name may be abbreviated to any prefix that names one command only (an exact
//    name always wins); so may a long option name ("--js" for "--json").
//  - Options may stand anywhere after the command name, as "--name=value" or "--name value";
//    after "--" every word is an argument. A word that starts with "-" and a digit is an
//    argument (a negative number), not an option.
//  - Every command takes --help (its help page) and --version; the bare program takes them too,
//    and without any word shows its help page.
//  - Errors (unknown or ambiguous names, a missing or surplus argument, an option without its
//    value) are reported on the error stream with a usage line and a hint.
//
// The command's run function gets the parsed command line; an exception it throws is reported
// as "PROGRAM: <what>" (a Usage_error with the usage line and hint too), and the outcome is an
// error.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Cli {

// A command line that cannot be used: reported with the usage line and a hint.
class Usage_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Positional {
    std::string docv;
    std::string doc;
    std::string form; // shown after the name in help pages, e.g. "JSON object"; may be empty
    bool optional = false;
};

struct Option {
    std::string name;                // long name, without the dashes
    std::optional<std::string> docv; // the value's placeholder; none: a flag
    std::string doc;
    std::optional<std::string> absent; // the default shown in help pages
};

// A parsed command line: the options given (by full name; a flag's value is empty) and the
// positional arguments in order. A repeated option keeps its last value.
struct Parsed {
    std::map<std::string, std::string> options;
    std::vector<std::string> args;

    bool has(const std::string& option) const { return options.count(option) != 0; }
};

struct Command {
    std::string name;
    std::string doc;
    std::vector<Positional> args;
    std::vector<Option> options;
    // Gives the exit status. Runs only when the number of arguments fits `args`.
    std::function<int(const Parsed&)> run;
    // Sections of this command's own help page, before the program's: (title, paragraphs).
    std::vector<std::pair<std::string, std::vector<std::string>>> sections = {};
};

struct Program {
    std::string name;
    std::string version;
    std::string doc;
    std::vector<Command> commands; // listed in help pages in this order
    // Extra sections of every help page: (title, paragraphs).
    std::vector<std::pair<std::string, std::vector<std::string>>> sections;
};

struct Outcome {
    enum class Kind { ran, help, version, error };
    Kind kind;
    int status = 0; // the run function's status when `ran`
};

// Parses the words after the program name and runs the chosen command. Help pages and the
// version go to `out`; error reports to `err`.
Outcome eval(const Program& p, const std::vector<std::string>& words, std::ostream& out,
             std::ostream& err);

// The help pages, as plain text.
std::string program_help(const Program& p);
std::string command_help(const Program& p, const Command& c);

} // namespace Cli
