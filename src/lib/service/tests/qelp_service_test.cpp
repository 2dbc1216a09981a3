/*
 * Table-driven unit tests for the service library: the config-line parser, the string-to-number
 * and string-to-bool converters, how an option's kind applies a text value, command-line
 * evaluation into parse, help, version or error outcomes, manual-page rendering, and reading a
 * main configuration file plus a fragment directory. The command-line tests build a command from a
 * fixture whose options write into the fixture's own fields, then check both the outcome and those
 * fields. The file tests share the process-wide settings(), so their fixture saves the settings
 * before each test, points them into a fresh temporary directory, and restores them afterwards.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "service/qelp_service.hpp"
#include "service/qelp_service_cmdline.hpp"

namespace fs = std::filesystem;
using namespace Qelp_service;

namespace {

struct Line_case {
  // Raw text handed to parse_line, exactly as it would appear in a file.
  std::string line;
  // Expected key and value, or nullopt when the line must yield no pair.
  std::optional<std::pair<std::string, std::string>> want;
};

TEST(QelpServiceParseLine, Table) {
  using P = std::pair<std::string, std::string>;
  // The key is the last blank-separated word before the first '=', and the value is everything
  // after it. Both are trimmed, and a '#' ends the line. Surrounding double quotes are stripped
  // only when they match; single quotes stay, and an unmatched quote stays too. With no key, or no
  // '=', there is no pair.
  const std::vector<Line_case> cases{
      {"key = value  # note", P{"key", "value"}},
      {"a=b=c", P{"a", "b=c"}},
      {"x = 'it''s'", P{"x", "it''s"}},
      {"key=", P{"key", ""}},
      {"ab cd=x", P{"cd", "x"}},
      {"=x", std::nullopt},
      {"", std::nullopt},
      {"   # only a comment", std::nullopt},
      {"no equals here", std::nullopt},
      {"k = \"quoted value\"", P{"k", "quoted value"}},
      {"k = \"mixed'", P{"k", "\"mixed'"}},
      {"k = '", P{"k", "'"}},
      {"k\\ = \\v", P{"k", "v"}},                       // backslash separates like a blank
      {"k = a # b # c", P{"k", "a"}},
      {"use-switch=true\r", P{"use-switch", "true\r"}},  // a carriage return stays
      {"\tkey\t=\tv w \t", P{"key", "v w"}},
      {"a b = = c", P{"b", "= c"}},
  };
  // The streamed line names the failing case, because all cases share one assertion.
  for (const auto& c : cases) EXPECT_EQ(parse_line(c.line), c.want) << "line: " << c.line;
}

TEST(QelpServiceConversions, Int) {
  // Accepts a sign, '_' separators and 0x/0o/0b prefixes. The 64-bit limits parse exactly, and a
  // hex value that fills all 64 bits comes back as -1.
  const std::vector<std::pair<std::string, std::int64_t>> good{
      {"0", 0}, {"42", 42}, {"-42", -42}, {"+7", 7}, {"1_000", 1000}, {"0x1F", 31}, {"0o17", 15},
      {"0b101", 5}, {"-0x10", -16}, {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {"0xFFFFFFFFFFFFFFFF", -1},
  };
  for (const auto& [s, v] : good) EXPECT_EQ(int_of_string(s), v) << s;
  // Rejected: empty or sign-only text, fractions, any surrounding blank or carriage return, a
  // leading '_', a bare or bad-digit prefix, one past INT64_MAX, and hex wider than 64 bits.
  for (const std::string s : {"", "-", "x", "1.5", " 1", "1 ", "1\r", "_1", "0x", "0b2", "9223372036854775808",
                              "0x1_0000_0000_0000_0000"}) {
    try {
      int_of_string(s);
      // Reached only if the call did not throw.
      ADD_FAILURE() << "accepted '" << s << "'";
    } catch (const Failure& e) {
      // Every rejection throws Failure whose message is just the converter's name, and the process
      // tests match on that name.
      EXPECT_STREQ(e.what(), "int_of_string");
    }
  }
}

TEST(QelpServiceConversions, FloatAndBool) {
  EXPECT_EQ(float_of_string("1.5"), 1.5);
  EXPECT_EQ(float_of_string("-2"), -2.0);
  EXPECT_EQ(float_of_string("1_000.5"), 1000.5);
  EXPECT_EQ(float_of_string("1e3"), 1000.0);
  // Trailing CR, leading blank, a dangling exponent and a lone '.' all throw Failure.
  for (const std::string s : {"", "x", "1.5\r", " 1", "1e", "."}) EXPECT_THROW(float_of_string(s), Failure) << s;
  // string_of_float must keep enough digits for 0.1 to convert back to the same double.
  EXPECT_EQ(float_of_string(string_of_float(0.1)), 0.1);

  EXPECT_TRUE(bool_of_string("true"));
  EXPECT_FALSE(bool_of_string("false"));
  // Only the exact lowercase words are accepted, and a rejection throws std::invalid_argument
  // rather than Failure.
  for (const std::string s : {"yes", "True", "1", "true\r", ""}) EXPECT_THROW(bool_of_string(s), std::invalid_argument);
}

TEST(QelpServiceApply, ByKind) {
  bool flag = false;
  bool b = false;
  std::int64_t i = 0;
  double d = 0;
  std::string s;
  // A Unit action runs only when it is applied with "true". "false" is a silent no-op, and any
  // other word throws before the action runs.
  const Kind unit = Unit{[&] { flag = true; }};
  Qelp_service::apply("false", unit);
  EXPECT_FALSE(flag) << "flag=false must not switch a flag on";
  EXPECT_THROW(Qelp_service::apply("yes", unit), std::invalid_argument);
  EXPECT_FALSE(flag);
  Qelp_service::apply("true", unit);
  EXPECT_TRUE(flag);

  // Set stores true and Clear stores false when given "true".
  Qelp_service::apply("true", Set{&b});
  EXPECT_TRUE(b);
  Qelp_service::apply("true", Clear{&b});
  EXPECT_FALSE(b);
  Qelp_service::apply("0x10", Set_int{&i});
  EXPECT_EQ(i, 16);
  EXPECT_THROW(Qelp_service::apply("ten", Set_int{&i}), Failure);
  Qelp_service::apply("2.5", Set_float{&d});
  EXPECT_EQ(d, 2.5);
  // A Float action is never reached when the text fails to convert.
  EXPECT_THROW(Qelp_service::apply("2.5x", Float{[](double) {}}), Failure);
  // String values are passed through untrimmed.
  Qelp_service::apply(" spaced ", Set_string{&s});
  EXPECT_EQ(s, " spaced ");
}

// ---------------------------------------------------------------------------------------------
// Command line

struct Cmd_fixture {
  // Each field's initial value is what the tests expect to survive a failed parse.
  bool flag = false;
  bool on = true;
  std::string name = "n0";
  std::int64_t count = 3;
  double ratio = 0.25;
  // Each field's initial value is what the tests expect to survive a failed parse.
  std::vector<std::string> seen;  // values given to a String-kind option, in order
  int unit_runs = 0;

  // The options capture this fixture's fields by reference, so the fixture must outlive any
  // command built from them. The last two options supply their defaults as lambdas: "d" for acc
  // and "false" for tick.
  std::vector<Option> options() {
    return {
        flag_option("flag", flag, "A flag"),
        bool_option("on", on, "A boolean"),
        string_option("name", name, "A name"),
        int_option("count", count, "A count"),
        float_option("ratio", ratio, "A ratio"),
        {"acc", String{[this](const std::string& s) { seen.push_back(s); }}, [] { return std::string("d"); },
         "Accumulates"},
        {"tick", Unit{[this] { ++unit_runs; }}, [] { return std::string("false"); }, "Ticks"},
    };
  }
};

struct Eval_case {
  std::vector<std::string> args;
  Eval_outcome outcome;
  // Matched as a substring of the error stream.
  std::string err_part;  // for errors: a piece of the message
};

TEST(QelpServiceCmdline, ParseErrors) {
  // A value-taking option never takes the next option as its argument. After "--", every word is
  // positional and rejected. A value option given twice is an error, and --help rejects a format
  // it does not know.
  const std::vector<Eval_case> cases{
      {{"--on"}, Eval_outcome::error, "option '--on' needs an argument"},
      {{"--on", "--flag"}, Eval_outcome::error, "option '--on' needs an argument"},
      {{"--on=yes"}, Eval_outcome::error, "invalid value 'yes'"},
      {{"--count=ten"}, Eval_outcome::error, "option '--count': invalid value 'ten', expected an integer"},
      {{"--ratio", "x"}, Eval_outcome::error, "invalid value 'x'"},
      {{"--nope=1"}, Eval_outcome::error, "unknown option '--nope'"},
      {{"-n"}, Eval_outcome::error, "unknown option '-n'"},
      {{"stray"}, Eval_outcome::error, "don't know what to do with 'stray'"},
      {{"--", "--name=x"}, Eval_outcome::error, "don't know what to do with '--name=x'"},
      {{"--flag=true"}, Eval_outcome::error, "option '--flag' takes no argument"},
      {{"--name=a", "--name=b"}, Eval_outcome::error, "cannot be repeated"},
      {{"--help=man"}, Eval_outcome::error, "option '--help'"},
  };
  for (const auto& c : cases) {
    // A fresh fixture per case proves that a failed parse leaves every bound value untouched.
    Cmd_fixture f;
    const auto cmd = command_of("prog", "1.2.3", "Does things.", f.options());
    std::ostringstream out, err;
    EXPECT_EQ(eval(cmd, c.args, out, err), c.outcome) << c.args[0];
    EXPECT_NE(err.str().find(c.err_part), std::string::npos) << err.str();
    // Each error also prints the usage line to the error stream.
    EXPECT_NE(err.str().find("Usage: prog [OPTION]..."), std::string::npos);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(f.name, "n0") << "nothing is applied after a parse error";
    EXPECT_TRUE(f.seen.empty());
  }
}

TEST(QelpServiceCmdline, AppliesGivenValuesAndDefaults) {
  Cmd_fixture f;
  // The default for "on" is taken from this value, false, before the command is built.
  f.on = false;
  const auto cmd = command_of("prog", "1", "d", f.options());
  // Changing the field after command_of shows that an absent option re-applies the captured "3",
  // not 99.
  f.count = 99;  // defaults were taken when the command was built
  std::ostringstream out, err;
  // Both "--name x y" as two words and "--ratio=-1.5" with a leading '-' are accepted as values.
  ASSERT_EQ(eval(cmd, {"--flag", "--name", "x y", "--ratio=-1.5", "--tick", "--on=true"}, out, err),
            Eval_outcome::parsed)
      << err.str();
  EXPECT_TRUE(f.flag);
  EXPECT_TRUE(f.on);
  EXPECT_EQ(f.name, "x y");
  EXPECT_EQ(f.count, 3);
  EXPECT_EQ(f.ratio, -1.5);
  EXPECT_EQ(f.seen, std::vector<std::string>{"d"});  // an absent String option re-applies its current text
  EXPECT_EQ(f.unit_runs, 1);

  Cmd_fixture g;
  const auto cmd2 = command_of("prog", "1", "d", g.options());
  // With tick absent, its default "false" keeps the Unit action from running, so unit_runs stays
  // 0. "--count 0x20" takes its value from the next word and gives 32.
  ASSERT_EQ(eval(cmd2, {"--acc=v", "--count", "0x20"}, out, err), Eval_outcome::parsed);
  EXPECT_FALSE(g.flag);
  EXPECT_EQ(g.unit_runs, 0);
  EXPECT_EQ(g.seen, std::vector<std::string>{"v"});
  EXPECT_EQ(g.count, 32);
}

TEST(QelpServiceCmdline, ActionFailureIsAParseError) {
  // No option is given, so eval applies the default to the String action. The Failure it throws
  // becomes an error outcome, and its message is printed.
  std::vector<Option> opts{{"boom", String{[](const std::string&) { throw Failure("exploded"); }},
                            [] { return std::string(); }, "Fails"}};
  const auto cmd = command_of("prog", "1", "d", opts);
  std::ostringstream out, err;
  EXPECT_EQ(eval(cmd, {}, out, err), Eval_outcome::error);
  EXPECT_NE(err.str().find("exploded"), std::string::npos);
}

TEST(QelpServiceCmdline, DefaultThatDoesNotConvertFailsWhileBuilding) {
  // Bool and Int defaults are converted when the command is built, so a bad default throws from
  // command_of with the converter's own exception type.
  std::vector<Option> b{{"b", Bool{[](bool) {}}, [] { return std::string("maybe"); }, ""}};
  EXPECT_THROW(command_of("p", "1", "d", b), std::invalid_argument);
  std::vector<Option> i{{"i", Int{[](std::int64_t) {}}, [] { return std::string("x"); }, ""}};
  EXPECT_THROW(command_of("p", "1", "d", i), Failure);
}

TEST(QelpServiceCmdline, HelpAndVersionWinOverErrors) {
  Cmd_fixture f;
  const auto cmd = command_of("prog", "1.2.3", "Does things.", f.options());
  std::ostringstream out, err;
  // --version is honoured even after an unknown option and prints the bare version to the output
  // stream.
  EXPECT_EQ(eval(cmd, {"--bogus", "--version"}, out, err), Eval_outcome::version);
  EXPECT_EQ(out.str(), "1.2.3\n");
  std::ostringstream out2;
  // --help is honoured even after an option missing its argument, and it leaves the error stream
  // empty.
  EXPECT_EQ(eval(cmd, {"--on", "--help"}, out2, err), Eval_outcome::help);
  EXPECT_EQ(err.str(), "");
  EXPECT_TRUE(f.seen.empty()) << "help applies nothing";
}

TEST(QelpServiceCmdline, ManualPage) {
  Cmd_fixture f;
  const auto cmd = command_of("prog", "1.2.3", "Does things.", f.options());
  const std::string page = manpage_plain(cmd);
  // Sections in order.
  std::size_t pos = 0;
  // The first header may start the page; each later one must follow a newline. The search starts
  // at the previous header's position, so a missing or out-of-order header fails.
  for (const char* s : {"NAME\n", "SYNOPSIS\n", "DESCRIPTION\n", "OPTIONS\n", "COMMON OPTIONS\n", "BUGS\n"}) {
    const auto p = page.find(std::string("\n") + s, pos ? pos : 0);
    // When the page starts with the header its position is 0. Otherwise it is p, the index of the
    // newline before the header.
    const auto at = page.rfind(s, 0) == 0 ? 0 : p;
    ASSERT_NE(at, std::string::npos) << s << "\n" << page;
    EXPECT_GE(at, pos) << s;
    pos = at;
  }
  EXPECT_NE(page.find("       Does things.\n"), std::string::npos);
  // Value options show a placeholder type and the default, followed by the help text on a more
  // deeply indented line.
  EXPECT_NE(page.find("       --count=INT (absent=3)\n           A count\n"), std::string::npos) << page;
  EXPECT_NE(page.find("       --flag\n           A flag\n"), std::string::npos);
  EXPECT_NE(page.find("       --on=BOOL (absent=true)\n"), std::string::npos);
  EXPECT_NE(page.find("These options are common to all services."), std::string::npos);
  EXPECT_NE(page.find("--help[=FMT]"), std::string::npos);
  EXPECT_NE(page.find("--version"), std::string::npos);
  EXPECT_NE(page.find("Check bug reports at "), std::string::npos);
  // The options section lists options by name.
  EXPECT_LT(page.find("--acc="), page.find("--count="));

  const std::string groff = manpage_groff(cmd);
  // The groff page opens with a .TH line that upper-cases the command name.
  EXPECT_EQ(groff.rfind(".TH \"PROG\" 1", 0), 0u);
  // In groff each hyphen of an option name is escaped as \-.
  for (const char* s : {".SH DESCRIPTION", ".SH OPTIONS", ".SH COMMON OPTIONS", ".SH BUGS", "\\-\\-count"})
    EXPECT_NE(groff.find(s), std::string::npos) << s;
}

// ---------------------------------------------------------------------------------------------
// Configuration files (in process, with the paths pointed at a temporary directory)

class QelpServiceFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name holds the pid and the test name, so concurrent runs and tests do not
    // collide.
    dir_ = fs::temp_directory_path() / ("qelp_files_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "conf.d");
    // settings() is shared by all the tests, so it is saved here and restored in TearDown.
    saved_ = settings();
    settings().config = (dir_ / "main.conf").string();
    settings().config_dir = (dir_ / "conf.d").string();
  }
  void TearDown() override {
    settings() = saved_;
    fs::remove_all(dir_);
  }
  // Binary mode writes "\r\n" byte for byte, which the CR tests depend on.
  void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

  fs::path dir_;
  // Copy of the settings as they stood before SetUp changed them.
  Service_settings saved_;
};

TEST_F(QelpServiceFiles, FileThenFragmentsInByteOrder) {
  std::string name = "cmdline";
  std::vector<std::string> seen;
  const std::vector<Option> opts{
      string_option("name", name, ""),
      {"acc", String{[&](const std::string& s) { seen.push_back(s); }}, [] { return std::string(); }, ""},
      {"acc", String{[&](const std::string& s) { seen.push_back("second:" + s); }}, [] { return std::string(); }, ""},
  };
  // A key no option knows is ignored rather than rejected.
  write(dir_ / "main.conf", "name = from-file\nacc=main\nunknown_key = whatever\n");
  // Fragments are read in byte order of their names, so "10-a" ('1') comes before "9-b" ('9').
  // That makes "nine" the last value for name.
  write(dir_ / "conf.d" / "9-b", "name=nine\nacc=9\n");
  write(dir_ / "conf.d" / "10-a", "name=ten\nacc=10\n");
  read_config_file(opts);
  EXPECT_EQ(name, "nine");
  EXPECT_EQ(seen, (std::vector<std::string>{"main", "10", "9"}));  // the first option with a key only
}

// A config-dir line in the main file takes effect before fragments are read. It needs
// common_options so that config-dir is a known key.
TEST_F(QelpServiceFiles, ConfigDirLineChangesTheFragmentDirectory) {
  std::string name;
  fs::create_directories(dir_ / "other");
  write(dir_ / "main.conf", "config-dir=" + (dir_ / "other").string() + "\n");
  write(dir_ / "conf.d" / "a", "name=default-dir\n");
  write(dir_ / "other" / "a", "name=other-dir\n");
  auto opts = common_options();
  opts.push_back(string_option("name", name, ""));
  read_config_file(opts);
  EXPECT_EQ(name, "other-dir");
}

TEST_F(QelpServiceFiles, MissingFilesAreNoFragmentsButASubdirectoryFails) {
  std::string name = "kept";
  const std::vector<Option> opts{string_option("name", name, "")};
  // A missing main file and a missing fragment directory are both treated as empty.
  settings().config = (dir_ / "absent.conf").string();
  settings().config_dir = (dir_ / "absent.d").string();
  EXPECT_NO_THROW(read_config_file(opts));
  EXPECT_EQ(name, "kept");
  settings().config_dir = (dir_ / "conf.d").string();
  // A subdirectory inside the fragment directory makes reading throw.
  fs::create_directories(dir_ / "conf.d" / "sub");
  EXPECT_THROW(read_config_file(opts), std::exception);
}

TEST_F(QelpServiceFiles, ValuesThatDoNotConvertFail) {
  bool flag = false;
  std::int64_t n = 0;
  const std::vector<Option> opts{flag_option("flag", flag, ""), int_option("n", n, "")};
  // flag=false leaves a flag off; it does not toggle it.
  write(dir_ / "main.conf", "flag=false\n");
  read_config_file(opts);
  EXPECT_FALSE(flag);
  write(dir_ / "main.conf", "flag = true # set\n");
  read_config_file(opts);
  EXPECT_TRUE(flag);
  // The carriage return stays in the value, so the int conversion fails.
  write(dir_ / "main.conf", "n=12\r\n");
  EXPECT_THROW(read_config_file(opts), Failure);
  write(dir_ / "main.conf", "flag=on\n");
  EXPECT_THROW(read_config_file(opts), std::invalid_argument);
}

TEST_F(QelpServiceFiles, Canonicalise) {
  // PATH is saved and restored, because canonicalise depends on it.
  const auto old_path = std::getenv("PATH") ? std::string(std::getenv("PATH")) : std::string();
  fs::create_directories(dir_ / "bin");
  write(dir_ / "bin" / "tool", "");
  ::setenv("PATH", "/nonexistent", 1);
  // The tool is found through settings().search_path, since PATH points nowhere.
  settings().search_path = {(dir_ / "bin").string()};
  EXPECT_EQ(canonicalise("tool"), (dir_ / "bin" / "tool").string());
  // A name that is not found, and an absolute path, are both returned unchanged.
  EXPECT_EQ(canonicalise("missing-tool"), "missing-tool");
  EXPECT_EQ(canonicalise("/abs/x"), "/abs/x");
  ::unsetenv("PATH");
  // With PATH unset, canonicalise throws even though the search path would find the tool.
  EXPECT_THROW(canonicalise("tool"), std::exception);
  ::setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
