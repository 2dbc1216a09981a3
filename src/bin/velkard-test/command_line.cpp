/*
 * Builds the command-line parser for velkard-test and turns every way the parse can end into a
 * Parsed value. Options are written straight into an Options value, so anything left unset keeps
 * its default from the header. Help and --version reach the catch as CLI11 parse errors whose exit
 * code is Success; they yield no options and status 0. Every other parse error yields no options
 * and status 2.
 */
#include "command_line.hpp"

#include <ostream>

#include <CLI/CLI.hpp>

namespace Faketest {

namespace {

// Only the upper bound is checked. For example, "-n 300" is refused with "at most 255 nodes …",
// while "-n 0" or "-n -3" passes and gives no hosts.
CLI::Validator at_most_max_nodes() {
    return CLI::Validator(
        [](std::string& value) -> std::string {
            long n = 0;
            try {
                n = std::stol(value);
            } catch (const std::exception&) {
                // Returning no message here lets the option's own long conversion report
                // non-numeric text, so the error is not reported twice.
                return {}; // the type check reports it
            }
            if (n > max_nodes)
                return "at most " + std::to_string(max_nodes) +
                       " nodes (simulated host N has the address 0.0.0.N)";
            return {};
        },
        "");
}

} // namespace

Parsed parse(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    Options o;
    CLI::App app("Simulated cluster of velkard hosts, driven through the test API on "
                 "127.0.0.1:8900",
                 program_name);
    app.set_version_flag("--version", program_version);
    app.add_option("-n", o.nodes, "Nodes in the cluster")
        ->type_name("NODES")
        ->capture_default_str()
        ->check(at_most_max_nodes());
    app.add_option("--vagrant", o.vagrant, "Enable vagrant mode")->type_name("DIR");
    app.add_option("--host", o.host, "Host to use in vagrant mode")
        ->type_name("HOST")
        ->capture_default_str();
    app.add_option("--user", o.user, "Username to use for host in vagrant mode")
        ->type_name("USER")
        ->capture_default_str();
    app.add_option("--password", o.password, "Password to use for host in vagrant mode")
        ->type_name("PASS");
    app.add_option("--bridge", o.bridge, "Bridge to use for host in vagrant mode")
        ->type_name("BRIDGE")
        ->capture_default_str();
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // app.exit writes help or version text to out and error messages to err, and returns the
        // exit code that belongs to the error.
        const int code = app.exit(e, out, err);
        if (code == static_cast<int>(CLI::ExitCodes::Success))
            return {std::nullopt, 0};
        err << "Exiting with error\n";
        err.flush();
        return {std::nullopt, 2};
    }
    return {o, 0};
}

} // namespace Faketest
