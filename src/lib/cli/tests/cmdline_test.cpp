// The sub-command parser: prefixes of commands and options, where options and arguments may
// stand, the errors it reports, and what reaches the run function.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/cmdline.hpp"

namespace {

// Outcome of one evaluation: its kind and the text that the test compares.
struct Result {
    Cli::Outcome::Kind kind;
    std::string seen; // what the run function got, or the first line on the error stream
};

// Builds a fixed program whose three commands all begin with "d", and "de" also begins "destroy",
// so prefix resolution has something to resolve. The options url and user share the prefix "u".
// The evaluation is synchronous, so run functions that hold seen by reference never outlive it.
Result eval(const std::vector<std::string>& words) {
    std::string seen;
    // Each run function writes into seen the command's name, then every option as " --key=value"
    // and every argument in angle brackets, and returns 0. The expected texts show a flag without
    // a value as "--json=".
    const auto run = [&seen](const std::string& name) {
        return [&seen, name](const Cli::Parsed& p) {
            seen = name;
            for (const auto& [k, v] : p.options)
                seen += " --" + k + "=" + v;
            for (const auto& a : p.args)
                seen += " <" + a + ">";
            return 0;
        };
    };
    // url and user take a value; json takes none, so it is a flag, and "--json=1" is refused.
    const std::vector<Cli::Option> opts{{"url", "VAL", "u", std::nullopt},
                                        {"user", "VAL", "u", std::nullopt},
                                        {"json", std::nullopt, "j", std::nullopt}};
    Cli::Program p{"prog", "1.2.3", "a test", {}, {}};
    // diagnostics and destroy take one required argument dbg; with no argument or with two, eval
    // reports an error.
    p.commands.push_back({"diagnostics", "d", {{"dbg", "", "", false}}, opts, run("diagnostics")});
    p.commands.push_back({"destroy", "d", {{"dbg", "", "", false}}, opts, run("destroy")});
    // de's argument n is marked true and may be left out: "de" alone runs.
    p.commands.push_back({"de", "d", {{"n", "", "", true}}, opts, run("de")});
    std::ostringstream out, err;
    const auto o = Cli::eval(p, words, out, err);
    // Help and version texts go to the output stream and errors to the error stream, so only the
    // first line of the right stream is kept.
    if (o.kind != Cli::Outcome::Kind::ran) {
        std::string first = o.kind == Cli::Outcome::Kind::error ? err.str() : out.str();
        seen = first.substr(0, first.find('\n'));
    }
    return {o.kind, seen};
}

TEST(Cmdline, Table) {
    using K = Cli::Outcome::Kind;
    struct Case {
        std::vector<std::string> words;
        K kind;
        std::string seen;
    };
    // Rules the cases pin down: no words prints help; a unique prefix selects a command or option
    // and an exact name beats longer names it begins; options may follow arguments; "--" makes the
    // rest arguments; "-5" is an argument; help and version win wherever they stand.
    const std::vector<Case> cases{
        {{}, K::help, "NAME"},
        {{"--help"}, K::help, "NAME"},
        {{"--vers"}, K::version, "1.2.3"},
        {{"--bogus"}, K::error, "prog: unknown option '--bogus'"},
        {{"dia", "x"}, K::ran, "diagnostics <x>"},
        {{"d", "x"},
         K::error,
         "prog: command 'd' is ambiguous and could be 'de', 'destroy' or 'diagnostics'"},
        {{"de"}, K::ran, "de"}, // an exact name wins over the longer names it begins
        {{"des", "x"}, K::ran, "destroy <x>"},
        {{"zap"},
         K::error,
         "prog: unknown command 'zap', must be one of 'de', 'destroy' or 'diagnostics'"},
        {{"dia", "--js", "x", "--url=http://a/", "--use", "u1"},
         K::ran,
         "diagnostics --json= --url=http://a/ --user=u1 <x>"},
        {{"dia", "--u", "v", "x"},
         K::error,
         "prog: option '--u' is ambiguous and could be '--url' or '--user'"},
        {{"dia", "--json=1", "x"}, K::error, "prog: option '--json' takes no argument"},
        {{"dia", "x", "--url"}, K::error, "prog: option '--url' needs an argument"},
        {{"dia"}, K::error, "prog: required argument dbg is missing"},
        {{"dia", "x", "y"}, K::error, "prog: too many arguments, don't know what to do with 'y'"},
        {{"dia", "--", "--json"}, K::ran, "diagnostics <--json>"},
        {{"dia", "-5"}, K::ran, "diagnostics <-5>"},
        {{"dia", "x", "--he"}, K::help, "NAME"},
        {{"dia", "--version"}, K::version, "1.2.3"},
    };
    for (const auto& c : cases) {
        const Result r = eval(c.words);
        std::string line;
        // The words are joined into one line only to say which case failed.
        for (const auto& w : c.words)
            line += w + " ";
        EXPECT_EQ(r.kind, c.kind) << line;
        EXPECT_EQ(r.seen, c.seen) << line;
    }
}

// A Usage_error from a run function prints its message, a usage line and a hint; any other
// exception prints only "prog: " and its message. Both end as an error outcome.
TEST(Cmdline, RunFailuresAreErrors) {
    Cli::Program p{"prog", "1", "t", {}, {}};
    p.commands.push_back({"usage", "", {}, {}, [](const Cli::Parsed&) -> int {
                              throw Cli::Usage_error("bad argument");
                          }});
    p.commands.push_back({"other", "", {}, {}, [](const Cli::Parsed&) -> int {
                              throw std::runtime_error("Unexpected HTTP response code: 500");
                          }});
    std::ostringstream out, err;
    EXPECT_EQ(Cli::eval(p, {"usage"}, out, err).kind, Cli::Outcome::Kind::error);
    EXPECT_EQ(err.str(), "prog: bad argument\nUsage: prog usage [OPTION]...\n"
                         "Try 'prog usage --help' or 'prog --help' for more information.\n");
    // err is emptied between the two evaluations so that the second compare sees only its own
    // text.
    err.str("");
    EXPECT_EQ(Cli::eval(p, {"other"}, out, err).kind, Cli::Outcome::Kind::error);
    EXPECT_EQ(err.str(), "prog: Unexpected HTTP response code: 500\n");
}

} // namespace
