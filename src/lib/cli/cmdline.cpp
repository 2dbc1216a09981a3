/*
 * Parses a sub-command line and renders help pages for a Cli::Program. eval takes the words after
 * the program name. A leading option word is resolved against help and version only. Otherwise the
 * first word is resolved to a command by exact name or unique prefix; any --help or --version
 * before "--" then short-circuits. Next, parse_command splits the rest into options and positional
 * arguments and checks the count, and finally the command's run function is called. Each
 * Usage_error along the way goes through usage, which writes the message, a usage line and a hint
 * to the error stream.
 */
#include "cli/cmdline.hpp"

#include <algorithm>
#include <exception>
#include <ostream>
#include <sstream>

namespace Cli {

namespace {

// Columns a wrapped help line may take, indentation included; fill compares indent + line + 1 +
// word against it.
constexpr std::size_t page_width = 80;

// ---------------------------------------------------------------------------------------------
// Names and prefixes

struct Resolved {
    std::optional<std::string> name;  // the one name meant
    std::vector<std::string> choices; // when ambiguous: every name it could be, sorted
};

// An exact match wins even when it is also a prefix of other names: with "run" and "runall", "run"
// gives "run". Otherwise every name starting with `given` is collected. One candidate becomes the
// name; several leave the name empty and the choices sorted; none leaves both empty. An empty
// `given` matches no prefix, so it counts as unknown rather than ambiguous.
Resolved resolve(const std::string& given, const std::vector<std::string>& names) {
    Resolved r;
    for (const auto& n : names)
        if (n == given) {
            r.name = n;
            return r;
        }
    for (const auto& n : names)
        if (!given.empty() && n.compare(0, given.size(), given) == 0)
            r.choices.push_back(n);
    std::sort(r.choices.begin(), r.choices.end());
    if (r.choices.size() == 1) {
        r.name = r.choices[0];
        r.choices.clear();
    }
    return r;
}

// "'a', 'b' or 'c'".
std::string alternatives(const std::vector<std::string>& names) {
    // Example: {"a","b","c"} gives "'a', 'b' or 'c'", {"a","b"} gives "'a' or 'b'", and an empty
    // vector gives empty text.
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            out += i + 1 == names.size() ? " or " : ", ";
        out += "'" + names[i] + "'";
    }
    return out;
}

// An option word needs a dash and at least one more character, and that character must be neither
// a digit nor '.'. So "-5" and "-.5" are arguments (negative numbers), and "-" alone is an
// argument, while "--" and "-x" count as option words.
bool is_option_word(const std::string& w) {
    if (w.size() < 2 || w[0] != '-')
        return false;
    return !(w[1] >= '0' && w[1] <= '9') && w[1] != '.';
}

// ---------------------------------------------------------------------------------------------
// Help pages

void fill(std::ostringstream& o, const std::string& text, std::size_t indent) {
    // Words are split on whitespace, so line breaks and runs of blanks in the text collapse to one
    // space, and empty text prints nothing. Example: indent 7, a pending line of 70 characters and
    // a next word of 5 give 7+70+1+5 = 83 > 80, so the line is written first. A single word wider
    // than the page still goes out on its own line.
    std::istringstream in(text);
    std::string word, line;
    const std::string pad(indent, ' ');
    while (in >> word) {
        if (!line.empty() && indent + line.size() + 1 + word.size() > page_width) {
            o << pad << line << "\n";
            line.clear();
        }
        if (!line.empty())
            line += ' ';
        line += word;
    }
    if (!line.empty())
        o << pad << line << "\n";
}

// Optional arguments are bracketed: a required "s" followed by an optional "maybe" gives " s
// [maybe]".
std::string synopsis_args(const Command& c) {
    std::string s;
    for (const auto& a : c.args)
        s += a.optional ? " [" + a.docv + "]" : " " + a.docv;
    return s;
}

// A flag shows as "--name"; an option taking a value shows as "--name=DOCV", and only such an
// option shows its absent default.
std::string option_head(const Option& o) {
    std::string s = "--" + o.name;
    if (o.docv) {
        s += "=" + *o.docv;
        if (o.absent)
            s += " (absent=" + *o.absent + ")";
    }
    return s;
}

// Function-local static, so the returned reference stays valid; these two names are appended after
// each command's own options by option_names.
const std::vector<Option>& common_options() {
    static const std::vector<Option> v{
        {"help", std::nullopt, "Show this help.", std::nullopt},
        {"version", std::nullopt, "Show version information.", std::nullopt},
    };
    return v;
}

// Each section puts its title at column 0, then its paragraphs indented by 7 with a blank line
// between paragraphs.
void extra_sections(std::ostringstream& o,
                    const std::vector<std::pair<std::string, std::vector<std::string>>>& sections) {
    for (const auto& [title, paras] : sections) {
        o << "\n" << title << "\n";
        bool first = true;
        for (const auto& para : paras) {
            if (!first)
                o << "\n";
            first = false;
            fill(o, para, 7);
        }
    }
}

// Entries are separated by a blank line: the head sits at column 7 and its description wraps at
// indent 11.
void option_list(std::ostringstream& o, const std::vector<Option>& opts) {
    bool first = true;
    for (const auto& opt : opts) {
        if (!first)
            o << "\n";
        first = false;
        o << std::string(7, ' ') << option_head(opt) << "\n";
        fill(o, opt.doc, 11);
    }
}

// ---------------------------------------------------------------------------------------------
// Evaluation

void usage(std::ostream& err, const Program& p, const Command* c, const std::string& message) {
    // Without a command, only the program-level usage line and hint are given.
    err << p.name << ": " << message << "\n";
    if (c) {
        err << "Usage: " << p.name << " " << c->name << " [OPTION]..." << synopsis_args(*c) << "\n"
            << "Try '" << p.name << " " << c->name << " --help' or '" << p.name
            << " --help' for more information.\n";
    } else {
        err << "Usage: " << p.name << " COMMAND ...\n"
            << "Try '" << p.name << " --help' for more information.\n";
    }
    err.flush();
}

// The command's own names come first, then help and version, so a prefix such as "--h" is
// ambiguous if a command option also starts with "h".
std::vector<std::string> option_names(const std::vector<Option>& opts) {
    std::vector<std::string> names;
    for (const auto& o : opts)
        names.push_back(o.name);
    for (const auto& o : common_options())
        names.push_back(o.name);
    return names;
}

// The option a word names ("--name" or "--name=value"), resolved against the names.
std::string option_of_word(const std::string& w, const std::vector<std::string>& names) {
    // The name is the text between "--" and the first '=' (or the end). A word such as "-x" yields
    // an empty or misplaced name and is reported as unknown, quoting the word up to any '='.
    const auto eq = w.find('=');
    const std::string given = w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    if (w.compare(0, 2, "--") != 0 || given.empty())
        throw Usage_error("unknown option '" + w.substr(0, eq) + "'");
    Resolved r = resolve(given, names);
    if (!r.choices.empty())
        throw Usage_error("option '--" + given + "' is ambiguous and could be " + alternatives([&] {
                              std::vector<std::string> dashed;
                              for (const auto& c : r.choices)
                                  dashed.push_back("--" + c);
                              return dashed;
                          }()));
    if (!r.name)
        throw Usage_error("unknown option '--" + given + "'");
    return *r.name;
}

// Help or version asked for anywhere before "--": the first one named wins.
std::optional<std::string> wants_common(const std::vector<std::string>& words, std::size_t from,
                                        const std::vector<std::string>& names) {
    // Scanning stops at "--", so a literal "--help" after it stays an argument. Words that fail to
    // resolve are skipped here, so help or version still wins over an unknown or ambiguous option
    // elsewhere. Example: "--version --help" gives version.
    for (std::size_t i = from; i < words.size(); ++i) {
        if (words[i] == "--")
            break;
        if (!is_option_word(words[i]))
            continue;
        try {
            std::string n = option_of_word(words[i], names);
            if (n == "help" || n == "version")
                return n;
        } catch (const Usage_error&) {
        }
    }
    return std::nullopt;
}

// Index 0 is the command name, so scanning starts at 1. After the first "--", every word,
// including another "--", is positional.
Parsed parse_command(const Command& c, const std::vector<std::string>& words) {
    const auto names = option_names(c.options);
    Parsed parsed;
    bool rest = false;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (rest || !is_option_word(w)) {
            parsed.args.push_back(w);
            continue;
        }
        if (w == "--") {
            rest = true;
            continue;
        }
        // A name not found among the command's options is treated as a flag here, as is an option
        // without a placeholder. For a flag, "=value" is refused and the stored value is empty.
        const std::string name = option_of_word(w, names);
        const auto it = std::find_if(c.options.begin(), c.options.end(),
                                     [&](const Option& o) { return o.name == name; });
        const auto eq = w.find('=');
        if (it == c.options.end() || !it->docv) {
            if (eq != std::string::npos)
                throw Usage_error("option '--" + name + "' takes no argument");
            parsed.options[name] = "";
            continue;
        }
        if (eq != std::string::npos) {
            parsed.options[name] = w.substr(eq + 1);
        } else if (i + 1 < words.size() && !is_option_word(words[i + 1])) {
            parsed.options[name] = words[++i];
        } else {
            throw Usage_error("option '--" + name + "' needs an argument");
        }
    }
    // `required` is one past the last non-optional positional, so an optional one placed before a
    // required one must still be given. Example: args {a, [b], c} give required = 3.
    std::size_t required = 0;
    for (std::size_t k = 0; k < c.args.size(); ++k)
        if (!c.args[k].optional)
            required = k + 1;
    if (parsed.args.size() < required)
        throw Usage_error("required argument " + c.args[parsed.args.size()].docv + " is missing");
    if (parsed.args.size() > c.args.size())
        throw Usage_error("too many arguments, don't know what to do with '" +
                          parsed.args[c.args.size()] + "'");
    return parsed;
}

} // namespace

// Sections in order: NAME, SYNOPSIS, COMMANDS in the Program's order, COMMON OPTIONS, then the
// program's extra sections.
std::string program_help(const Program& p) {
    std::ostringstream o;
    o << "NAME\n";
    fill(o, p.name + " - " + p.doc, 7);
    o << "\nSYNOPSIS\n";
    fill(o, p.name + " COMMAND ...", 7);
    o << "\nCOMMANDS\n";
    bool first = true;
    for (const auto& c : p.commands) {
        if (!first)
            o << "\n";
        first = false;
        o << std::string(7, ' ') << c.name << " [OPTION]..." << synopsis_args(c) << "\n";
        fill(o, c.doc, 11);
    }
    o << "\nCOMMON OPTIONS\n";
    option_list(o, common_options());
    extra_sections(o, p.sections);
    return o.str();
}

std::string command_help(const Program& p, const Command& c) {
    std::ostringstream o;
    o << "NAME\n";
    // The command page's name joins program and command with a hyphen, e.g. "prog-join - <doc>".
    fill(o, p.name + "-" + c.name + " - " + c.doc, 7);
    o << "\nSYNOPSIS\n";
    fill(o, p.name + " " + c.name + " [OPTION]..." + synopsis_args(c), 7);
    if (!c.args.empty()) {
        o << "\nARGUMENTS\n";
        bool first = true;
        for (const auto& a : c.args) {
            if (!first)
                o << "\n";
            first = false;
            std::string head = a.docv;
            // The form and the "may be left out" note appear only for a non-empty form. An
            // optional argument without a form is marked optional only by the brackets in the
            // synopsis.
            if (!a.form.empty())
                head += " (" + a.form + (a.optional ? ", may be left out)" : ")");
            o << std::string(7, ' ') << head << "\n";
            fill(o, a.doc, 11);
        }
    }
    if (!c.options.empty()) {
        o << "\nOPTIONS\n";
        // The sort works on a copy, so the command keeps its declared order for parsing;
        // stable_sort keeps options with equal names in declared order.
        std::vector<Option> sorted = c.options;
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const Option& a, const Option& b) { return a.name < b.name; });
        option_list(o, sorted);
    }
    o << "\nCOMMON OPTIONS\n";
    option_list(o, common_options());
    // The command's own sections come before the program's.
    extra_sections(o, c.sections);
    extra_sections(o, p.sections);
    return o.str();
}

Outcome eval(const Program& p, const std::vector<std::string>& words, std::ostream& out,
             std::ostream& err) {
    // At top level the only names are help and version.
    const std::vector<std::string> top_names = option_names({});
    if (words.empty()) {
        out << program_help(p);
        out.flush();
        return {Outcome::Kind::help};
    }
    // Because only two names can resolve, any leading option that is not help is version. Unknown
    // or ambiguous ones are reported with the program-level usage.
    if (is_option_word(words[0])) {
        try {
            const std::string n = option_of_word(words[0], top_names);
            if (n == "help") {
                out << program_help(p);
                out.flush();
                return {Outcome::Kind::help};
            }
            out << p.version << "\n";
            out.flush();
            return {Outcome::Kind::version};
        } catch (const Usage_error& e) {
            usage(err, p, nullptr, e.what());
            return {Outcome::Kind::error};
        }
    }

    std::vector<std::string> names;
    for (const auto& c : p.commands)
        names.push_back(c.name);
    // A unique prefix selects a command, e.g. "dest" for "destroy" when no other command starts
    // with it.
    const Resolved r = resolve(words[0], names);
    if (!r.choices.empty()) {
        usage(err, p, nullptr,
              "command '" + words[0] + "' is ambiguous and could be " + alternatives(r.choices));
        return {Outcome::Kind::error};
    }
    if (!r.name) {
        // The error lists every command name, sorted, whatever order the Program keeps.
        std::vector<std::string> sorted = names;
        std::sort(sorted.begin(), sorted.end());
        usage(err, p, nullptr,
              "unknown command '" + words[0] + "', must be one of " + alternatives(sorted));
        return {Outcome::Kind::error};
    }
    // r.name was taken from `names`, so the search finds the command; with duplicate names the
    // first is used.
    const Command& c = *std::find_if(p.commands.begin(), p.commands.end(),
                                     [&](const Command& x) { return x.name == *r.name; });

    // Help and version are checked before parsing, so "cmd --bogus --help" shows the help page
    // instead of an error.
    if (auto common = wants_common(words, 1, option_names(c.options))) {
        if (*common == "help")
            out << command_help(p, c);
        else
            out << p.version << "\n";
        out.flush();
        // status stays 0 for help and version.
        return {*common == "help" ? Outcome::Kind::help : Outcome::Kind::version};
    }
    Parsed parsed;
    try {
        parsed = parse_command(c, words);
    } catch (const Usage_error& e) {
        usage(err, p, &c, e.what());
        return {Outcome::Kind::error};
    }
    // Only exceptions derived from std::exception are caught. A Usage_error from run gets the
    // usage line and hint; any other gets only "PROGRAM: <what>".
    try {
        return {Outcome::Kind::ran, c.run(parsed)};
    } catch (const Usage_error& e) {
        usage(err, p, &c, e.what());
    } catch (const std::exception& e) {
        err << p.name << ": " << e.what() << "\n";
        err.flush();
    }
    return {Outcome::Kind::error};
}

} // namespace Cli
