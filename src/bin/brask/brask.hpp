// brask, the operator's command line: one sub-command per method of the test API and of the
// local API (made from their declarations), the options --switch-path, --url and --json, the
// liveness check of the daemon's systemd unit before every call, and the printing of the
// result as an indented text tree or as JSON.
//
// Exit statuses: 0 after a successful call (its result printed), help or version, or a destroy
// with clustering neither active nor enabled; 2 when the daemon answers with a failure (the
// error and the call on the error stream), or when the command line is rejected, an argument
// does not convert or the call cannot be made (the last line on the error stream is then the
// fatal error line); 3 when the unit is not active and the call would go through the quebus.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cmdline.hpp"
#include "rpc/rpc.hpp"

namespace Main {

inline constexpr std::string_view name = "brask";
inline constexpr std::string_view doc =
    "A CLI for interacting with the tavo-project cluster daemon";
// The last line on the error stream of every run that ends with status 2.
inline constexpr std::string_view fatal_line =
    "Fatal error: exception Failure(\"Exiting with error\")";

// "1.0.0": the test interface's version.
std::string version_str();

// The call's text form for error output, with the values under keys that name a token or a key
// shown as "(Value filtered)".
std::string filtered_call_text(const Rpc::call& c);

// The program: every sub-command, wired to the liveness check, the transport and the printer.
Cli::Program program(std::ostream& out, std::ostream& err);

// Runs the command line (the words after the program name); gives the exit status.
int run(const std::vector<std::string>& words, std::ostream& out, std::ostream& err);

} // namespace Main
