// velkard-test's command line: the node count and the options of the virtual-machine mode.
//
// parse() prints help and the version on `out` (status 0), and reports a command line it
// cannot use on `err`, followed by "Exiting with error" (status 2). The password has no
// built-in default and is never printed or logged.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

namespace Faketest {

inline constexpr const char* program_name = "velkard-test";
inline constexpr const char* program_version = "1.0.0";
// Simulated host N has the address 0.0.0.N, so there are at most 255 of them.
inline constexpr long max_nodes = 255;

struct Options {
    long nodes = 16; // below 1: no hosts
    std::optional<std::string> vagrant;
    std::string host = "vm-host";
    std::string user = "root";
    std::optional<std::string> password;
    std::string bridge = "mirnbr0";
};

struct Parsed {
    std::optional<Options> options; // absent: the program ends with `status`
    int status = 0;
};

Parsed parse(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

} // namespace Faketest
