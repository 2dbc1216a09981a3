/*
 * Turns the service's options into command-line terms, parses "--key=value" arguments against
 * them, prints plain or groff manual pages, and provides the two entry points that hand a parser
 * hook to configure_common. term_of_option gives each option a check, run while parsing, and a
 * run, applied afterwards. eval answers --help and --version first, then collects the given text
 * per term. Only once the whole line has parsed does it apply every term in order, defaults
 * included. configure2 turns every failure into a Config_result, while configure uses the older
 * single-dash plain_parser and exits 1 on a Failure.
 */
#include "service/qelp_service_cmdline.hpp"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>

#include "stdext/variantext.hpp"

namespace Qelp_service {

namespace {

// A checker for a converting kind: the conversion's own error is replaced by what the
// command line expects, so the parser's message says what to give.
template <class Conv>
std::function<void(const std::string&)> checker(Conv conv, std::string expected) {
  // The conversion's result is thrown away; only whether it throws matters, so check validates
  // text without touching the option's target.
  return [conv, expected](const std::string& s) {
    try {
      conv(s);
    } catch (const std::exception&) {
      throw std::invalid_argument(expected);
    }
  };
}

}  // namespace

Term term_of_option(const Option& option) {
  Term t;
  t.key = option.key;
  t.doc = option.doc;
  // The option's value at build time becomes the term's default. An option without a current
  // function gets empty default text.
  const std::string def = option.current ? option.current() : std::string();
  t.absent = def;
  std::visit(
      Variantext::overloaded{
          [&](const Unit& k) {
            t.takes_value = false;
            t.docv.clear();
            t.check = [](const std::string&) {};
            // A flag acts only when given; when absent nothing runs, so its target keeps whatever
            // the files or earlier code set.
            t.run = [action = k.action](const std::optional<std::string>& given) {
              if (given && action) action();
            };
          },
          [&](const auto& k) {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::is_same_v<K, Bool> || std::is_same_v<K, Set> || std::is_same_v<K, Clear>) {
              // The default text is converted once, while the command is built, so a default that
              // does not convert throws before any argument is parsed.
              const bool d = bool_of_string(def);
              t.docv = "BOOL";
              t.check = checker(bool_of_string, "expected either 'true' or 'false'");
              // eval calls run for every term, given or not, so an absent option is rewritten with
              // the default captured here. For Clear, the stored value is the negation of the
              // given or default text.
              t.run = [k, d](const std::optional<std::string>& given) {
                const bool b = given ? bool_of_string(*given) : d;
                if constexpr (std::is_same_v<K, Bool>) {
                  if (k.fn) k.fn(b);
                } else if constexpr (std::is_same_v<K, Set>) {
                  *k.var = b;
                } else {
                  *k.var = !b;
                }
              };
            } else if constexpr (std::is_same_v<K, String> || std::is_same_v<K, Set_string>) {
              t.docv = "STRING";
              t.check = [](const std::string&) {};
              // def is captured by value, so an absent string option gets the text current at
              // build time, not at run time.
              t.run = [k, def](const std::optional<std::string>& given) {
                const std::string& s = given ? *given : def;
                if constexpr (std::is_same_v<K, String>) {
                  if (k.fn) k.fn(s);
                } else {
                  *k.var = s;
                }
              };
            } else if constexpr (std::is_same_v<K, Int> || std::is_same_v<K, Set_int>) {
              const std::int64_t d = int_of_string(def);
              t.docv = "INT";
              t.check = checker(int_of_string, "expected an integer");
              t.run = [k, d](const std::optional<std::string>& given) {
                const std::int64_t v = given ? int_of_string(*given) : d;
                if constexpr (std::is_same_v<K, Int>) {
                  if (k.fn) k.fn(v);
                } else {
                  *k.var = v;
                }
              };
            } else {
              static_assert(std::is_same_v<K, Float> || std::is_same_v<K, Set_float>);
              const double d = float_of_string(def);
              t.docv = "NUM";
              t.check = checker(float_of_string, "expected a floating point number");
              t.run = [k, d](const std::optional<std::string>& given) {
                const double v = given ? float_of_string(*given) : d;
                if constexpr (std::is_same_v<K, Float>) {
                  if (k.fn) k.fn(v);
                } else {
                  *k.var = v;
                }
              };
            }
          }},
      option.kind);
  return t;
}

Command command_of(const std::string& name, const std::string& version, const std::string& doc,
                   const std::vector<Option>& options) {
  Command cmd{name, version, doc, {}};
  cmd.terms.reserve(options.size());
  for (const auto& o : options) cmd.terms.push_back(term_of_option(o));
  return cmd;
}

// ---------------------------------------------------------------------------------------------
// Evaluation

namespace {

struct Parse_error {
  std::string message;
};

// A lone "-" is too short to count and is rejected as a stray argument. Any longer text starting
// with '-', a negative number included, counts as an option, which is why such values need the "="
// form.
bool looks_like_option(const std::string& a) { return a.size() > 1 && a[0] == '-'; }

void usage_error(const Command& cmd, const std::string& message, std::ostream& err) {
  err << cmd.name << ": " << message << "\n"
      << "Usage: " << cmd.name << " [OPTION]...\n"
      << "Try '" << cmd.name << " --help' for more information.\n";
  err.flush();
}

}  // namespace

// Returns help, version, error or parsed. No option is changed unless the whole argument list
// parses and every check passes.
Eval_outcome eval(const Command& cmd, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // Help and version are answered before anything else is looked at.
  for (const auto& a : args) {
    // Scanning stops at "--", so nothing after it is taken as help. Help is looked for before
    // version, so "--version --help" prints the manual.
    if (a == "--") break;
    if (a == "--help" || a.rfind("--help=", 0) == 0) {
      // substr(7) skips "--help=", so "--help=groff" gives "groff". The values "auto" and "pager"
      // are accepted as plain.
      const std::string fmt = a == "--help" ? "plain" : a.substr(7);
      if (fmt == "plain" || fmt == "auto" || fmt == "pager") {
        out << manpage_plain(cmd);
      } else if (fmt == "groff") {
        out << manpage_groff(cmd);
      } else {
        usage_error(cmd, "option '--help': invalid value '" + fmt + "', expected either 'plain' or 'groff'", err);
        return Eval_outcome::error;
      }
      out.flush();
      return Eval_outcome::help;
    }
  }
  for (const auto& a : args) {
    if (a == "--") break;
    if (a == "--version") {
      out << cmd.version << "\n";
      out.flush();
      return Eval_outcome::version;
    }
  }

  std::map<std::size_t, std::string> given;  // term index -> text
  try {
    bool rest = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      // No positional arguments are accepted. Any non-option, or anything at all after "--", is an
      // error; for example "--" followed by "x" fails with "too many arguments".
      if (rest || !looks_like_option(a))
        throw Parse_error{"too many arguments, don't know what to do with '" + a + "'"};
      if (a == "--") {
        rest = true;
        continue;
      }
      // Single-dash forms such as "-config" reach this point and are rejected as unknown.
      if (a.rfind("--", 0) != 0) throw Parse_error{"unknown option '" + a + "'"};
      const auto eq = a.find('=');
      // The name is the text between "--" and the first '=': "--port=80" gives "port", while
      // "--=x" gives an empty name and is rejected below.
      const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      const std::string shown = "--" + name;
      const auto it = std::find_if(cmd.terms.begin(), cmd.terms.end(), [&](const Term& t) { return t.key == name; });
      if (name.empty() || it == cmd.terms.end()) throw Parse_error{"unknown option '" + shown + "'"};
      const std::size_t idx = static_cast<std::size_t>(it - cmd.terms.begin());
      // Each term may appear once; a repeat is an error rather than last-wins.
      if (given.count(idx)) throw Parse_error{"option '" + shown + "' cannot be repeated"};
      std::string value;
      if (!it->takes_value) {
        if (eq != std::string::npos) throw Parse_error{"option '" + shown + "' takes no argument"};
      } else if (eq != std::string::npos) {
        value = a.substr(eq + 1);
      } else if (i + 1 < args.size() && !looks_like_option(args[i + 1])) {
        value = args[++i];
      } else {
        throw Parse_error{"option '" + shown + "' needs an argument"};
      }
      try {
        // Values are validated during parsing, so a bad value stops eval before any term has run.
        it->check(value);
      } catch (const std::exception& e) {
        throw Parse_error{"option '" + shown + "': invalid value '" + value + "', " + e.what()};
      }
      given.emplace(idx, std::move(value));
    }
  } catch (const Parse_error& e) {
    usage_error(cmd, e.message, err);
    return Eval_outcome::error;
  }

  // Every term is applied once, in order, with the given text or its default.
  for (std::size_t i = 0; i < cmd.terms.size(); ++i) {
    const auto g = given.find(i);
    try {
      // A run that still throws, such as a String callback, is reported against that option. eval
      // stops there, and the terms before it stay applied.
      cmd.terms[i].run(g == given.end() ? std::nullopt : std::optional<std::string>(g->second));
    } catch (const std::exception& e) {
      err << cmd.name << ": option '--" << cmd.terms[i].key << "': " << e.what() << "\n";
      err.flush();
      return Eval_outcome::error;
    }
  }
  return Eval_outcome::parsed;
}

// ---------------------------------------------------------------------------------------------
// Manual page

namespace {

constexpr std::size_t page_width = 80;
constexpr const char* common_options_para = "These options are common to all services.";

// Words of text filled into lines of at most page_width columns, each line indented.
void fill(std::ostringstream& o, const std::string& text, std::size_t indent) {
  // Words are split on whitespace and packed greedily. With indent 7 and a current line of 3
  // characters, a 70-character word gives 7+3+1+70=81, which exceeds 80, so it starts a new line.
  // A word longer than the width stays alone on its line.
  std::istringstream in(text);
  std::string word;
  std::string line;
  const std::string pad(indent, ' ');
  bool any = false;
  while (in >> word) {
    any = true;
    if (!line.empty() && indent + line.size() + 1 + word.size() > page_width) {
      o << pad << line << "\n";
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
  }
  // Text with no words still prints one indented blank line, so every section has a body.
  if (!line.empty() || !any) o << pad << line << "\n";
}

std::string option_head(const Term& t) {
  std::string s = "--" + t.key;
  if (t.takes_value) {
    s += "=" + t.docv;
    // "absent=" is shown only for options that take a value and have non-empty default text.
    if (!t.absent.empty()) s += " (absent=" + t.absent + ")";
  }
  return s;
}

std::vector<const Term*> sorted_terms(const Command& cmd) {
  std::vector<const Term*> v;
  for (const auto& t : cmd.terms) v.push_back(&t);
  // Options are listed alphabetically by key; stable_sort keeps equal keys in their option order.
  std::stable_sort(v.begin(), v.end(), [](const Term* a, const Term* b) { return a->key < b->key; });
  return v;
}

struct Std_option {
  std::string head;
  std::string doc;
};

const std::vector<Std_option>& std_options() {
  static const std::vector<Std_option> v{
      {"--help[=FMT] (default=plain)",
       "Show this help in format FMT. The value FMT must be one of plain or groff."},
      {"--version", "Show version information."},
  };
  return v;
}

std::string bugs_para() { return std::string("Check bug reports at ") + bug_report_location + "."; }

// groff text: backslashes and hyphens escaped, a leading dot or apostrophe protected.
std::string roff(const std::string& s) {
  // Backslash becomes "\e" and '-' becomes "\-", so groff prints them literally instead of reading
  // escapes or hyphens.
  std::string r;
  for (char c : s) {
    if (c == '\\')
      r += "\\e";
    else if (c == '-')
      r += "\\-";
    else
      r += c;
  }
  // A line starting with '.' or an apostrophe would be read by groff as a request, so the
  // zero-width "\&" is put in front.
  if (!r.empty() && (r[0] == '.' || r[0] == '\'')) r = "\\&" + r;
  return r;
}

// Only ASCII a-z are raised; all other bytes pass through unchanged.
std::string upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace

std::string manpage_plain(const Command& cmd) {
  std::ostringstream o;
  o << "NAME\n";
  fill(o, cmd.name, 7);
  o << "\nSYNOPSIS\n";
  fill(o, cmd.name + " [OPTION]...", 7);
  o << "\nDESCRIPTION\n";
  fill(o, cmd.doc, 7);
  o << "\nOPTIONS\n";
  bool first = true;
  for (const Term* t : sorted_terms(cmd)) {
    if (!first) o << "\n";
    first = false;
    o << std::string(7, ' ') << option_head(*t) << "\n";
    fill(o, t->doc, 11);
  }
  o << "\nCOMMON OPTIONS\n";
  fill(o, common_options_para, 7);
  for (const auto& s : std_options()) {
    o << "\n" << std::string(7, ' ') << s.head << "\n";
    fill(o, s.doc, 11);
  }
  o << "\nBUGS\n";
  fill(o, bugs_para(), 7);
  return o.str();
}

std::string manpage_groff(const Command& cmd) {
  std::ostringstream o;
  // The .TH header holds the upper-cased name, section 1, an empty date field, name with version,
  // and the manual title.
  o << ".TH \"" << upper(cmd.name) << "\" 1 \"\" \"" << roff(cmd.name) << " " << roff(cmd.version) << "\" \""
    << roff(cmd.name) << " Manual\"\n";
  o << ".SH NAME\n" << roff(cmd.name) << "\n";
  o << ".SH SYNOPSIS\n\\fB" << roff(cmd.name) << "\\fR [\\fIOPTION\\fR]...\n";
  o << ".SH DESCRIPTION\n.PP\n" << roff(cmd.doc) << "\n";
  o << ".SH OPTIONS\n";
  for (const Term* t : sorted_terms(cmd)) {
    o << ".TP 4\n\\fB\\-\\-" << roff(t->key) << "\\fR";
    if (t->takes_value) {
      // docv is not escaped; it is always one of the fixed words BOOL, STRING, INT or NUM.
      o << "=\\fI" << t->docv << "\\fR";
      if (!t->absent.empty()) o << " (absent=" << roff(t->absent) << ")";
    }
    o << "\n" << roff(t->doc) << "\n";
  }
  o << ".SH COMMON OPTIONS\n.PP\n" << common_options_para << "\n";
  // The help and version entries are taken from std_options by position, so that list's order must
  // stay help first, version second.
  o << ".TP 4\n\\fB\\-\\-help\\fR[=\\fIFMT\\fR] (default=plain)\n" << roff(std_options()[0].doc) << "\n";
  o << ".TP 4\n\\fB\\-\\-version\\fR\n" << roff(std_options()[1].doc) << "\n";
  o << ".SH BUGS\n.PP\n" << roff(bugs_para()) << "\n";
  return o.str();
}

}  // namespace Qelp_service

// ---------------------------------------------------------------------------------------------
// Entries

namespace Qelp_service {

Config_result configure2(int argc, const char* const* argv, const std::string& name, const std::string& version,
                         const std::string& doc, std::vector<Option> options, std::vector<Resource> resources) {
  const std::vector<std::string> args(argv, argv + argc);
  // The given name is used only while no service name is set, so an earlier set_service_name call
  // wins.
  if (settings().service_name.empty()) set_service_name(name);
  try {
    configure_common(options, resources, args, [&](const std::vector<Option>& full) {
      const Command cmd = command_of(name, version, doc, full);
      // Argument 0 is dropped before evaluation; an empty argument list gives an empty rest.
      const std::vector<std::string> rest(args.empty() ? args.end() : args.begin() + 1, args.end());
      switch (eval(cmd, rest, std::cout, std::cerr)) {
        case Eval_outcome::parsed:
          return;
        case Eval_outcome::help:
        case Eval_outcome::version:
          std::cout.flush();
          // Exiting from inside the hook means configure_common's later steps (files, resources,
          // dump) never run for help or version.
          std::exit(0);
        case Eval_outcome::error:
          break;
      }
      // eval has already printed the specific message; the caller receives only this generic one.
      throw Failure("Failed to parse command-line arguments");
    });
    return {};
  } catch (const std::exception& e) {
    // Every failure, a value that does not convert or an unreadable file included, comes back
    // as the error result for the caller to report.
    return Config_result{e.what()};
  }
}

namespace {

// The older single-dash parser.
void plain_parser(const std::vector<Option>& options, const std::vector<std::string>& args) {
  const std::string argv0 = args.empty() ? std::string() : args[0];
  // The column width is the longest key plus its dash, but at least the 6 characters of "--help".
  std::size_t width = std::string("--help").size();
  for (const auto& o : options) width = std::max(width, o.key.size() + 1);
  std::ostringstream usage;
  usage << "Usage: " << argv0 << " [-config filename]\n";
  const auto row = [&](const std::string& opt, const std::string& doc) {
    // Each name is padded to width+2 columns; with width 6, "-port" (5 characters) is followed by
    // 3 spaces.
    usage << "  " << opt << std::string(width - opt.size() + 2, ' ') << doc << "\n";
  };
  for (const auto& o : options) row("-" + o.key, o.doc);
  row("-help", "Display this list of options");
  row("--help", "Display this list of options");

  const auto bad = [&](const std::string& message) {
    std::cerr << argv0 << ": " << message << "\n" << usage.str();
    std::cerr.flush();
    // Unknown options and bad values exit with status 2 from here. Only an argument not starting
    // with '-' throws a Failure.
    std::exit(2);
  };
  // Index 0, the program name, is skipped.
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-help" || a == "--help") {
      std::cout << usage.str();
      std::cout.flush();
      std::exit(0);
    }
    if (a.empty() || a[0] != '-') throw Failure("Invalid argument");
    const auto eq = a.find('=');
    const std::string name = a.substr(1, eq == std::string::npos ? std::string::npos : eq - 1);
    const auto it = std::find_if(options.begin(), options.end(), [&](const Option& o) { return o.key == name; });
    if (it == options.end()) bad("unknown option '" + a + "'.");
    const std::string shown = "-" + name;
    const auto value = [&]() -> std::string {
      if (eq != std::string::npos) return a.substr(eq + 1);
      // Unlike eval, the next argument is taken even when it starts with '-', so "-offset -5"
      // gives -5.
      if (i + 1 >= args.size()) bad("option '" + shown + "' needs an argument.");
      return args[++i];
    };
    const auto convert = [&](auto conv, const std::string& v, const char* what) {
      try {
        return conv(v);
      } catch (const std::exception&) {
        bad("wrong argument '" + v + "'; option '" + shown + "' expects " + what + ".");
      }
      // bad always exits, so this line is never reached. It only gives the lambda a single return
      // type for every conversion.
      return decltype(conv(v)){};
    };
    std::visit(Variantext::overloaded{
                   [&](const Unit& k) { if (k.action) k.action(); },
                   [&](const Set& k) { *k.var = true; },
                   [&](const Clear& k) { *k.var = false; },
                   [&](const Bool& k) { k.fn(convert(bool_of_string, value(), "a boolean")); },
                   [&](const String& k) { k.fn(value()); },
                   [&](const Set_string& k) { *k.var = value(); },
                   [&](const Int& k) { k.fn(convert(int_of_string, value(), "an integer")); },
                   [&](const Set_int& k) { *k.var = convert(int_of_string, value(), "an integer"); },
                   [&](const Float& k) { k.fn(convert(float_of_string, value(), "a float")); },
                   [&](const Set_float& k) { *k.var = convert(float_of_string, value(), "a float"); },
               },
               it->kind);
  }
}

}  // namespace

void configure(int argc, const char* const* argv, std::vector<Option> options, std::vector<Resource> resources) {
  const std::vector<std::string> args(argv, argv + argc);
  try {
    configure_common(options, resources, args, [&](const std::vector<Option>& full) { plain_parser(full, args); });
  } catch (const Failure&) {
    std::exit(1);
  }
}

}  // namespace Qelp_service
