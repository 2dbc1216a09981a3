#include "brask.hpp"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>

#include "cli/cligen.hpp"
#include "cli/text_tree.hpp"
#include "cluster_client.hpp"
#include "interfaces/local_api.hpp"
#include "interfaces/test_api.hpp"
#include "rpc/jsonrpc.hpp"
#include "stdext/settings.hpp"

namespace Main {

namespace {

// What the options set for one run.
struct Options {
    std::optional<std::string> url;
    bool json = false;
};

// Runs a fixed command line through the system shell; true when it exits with status 0.
bool shell_check(const char* command) {
    std::fflush(nullptr);
    const int status = std::system(command);
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool is_secret_key(const std::string& key) {
    if (key == "cluster_token_timeout_ms" || key == "cluster_token_coefficient_ms")
        return false;
    return key.find("token") != std::string::npos || key.find("key") != std::string::npos;
}

Rpc::Value filtered(const Rpc::Value& v) {
    if (v.is(Rpc::Value::Kind::Enum)) {
        Rpc::List items;
        for (const auto& x : v.as_enum())
            items.push_back(filtered(x));
        return Rpc::Value::Enum(std::move(items));
    }
    if (v.is(Rpc::Value::Kind::Dict)) {
        Rpc::Pairs pairs;
        for (const auto& [k, x] : v.as_dict())
            pairs.emplace_back(k, is_secret_key(k) ? Rpc::Value::String("(Value filtered)")
                                                   : filtered(x));
        return Rpc::Value::Dict(std::move(pairs));
    }
    return v;
}

// The call function: liveness check, the call, the printed outcome; gives the exit status.
int call_daemon(const Rpc::call& call, const Options& opts, std::ostream& out, std::ostream& err) {
    // Both checks always run, whatever the transport.
    const bool active = shell_check("systemctl is-active --quiet velkard");
    const bool enabled = shell_check("systemctl is-enabled --quiet velkard");
    if (!active && Settings::use_switch()) {
        if (call.name == "destroy" && !enabled) {
            out << "Clustering is not enabled: nothing to destroy\n";
            out.flush();
            return 0;
        }
        err << "Clustering is not active: brask commands will not work\n";
        err.flush();
        return 3;
    }
    const auto get_url = [&opts] { return opts.url ? *opts.url : Cluster_client::json_url(); };
    const Rpc::response r = Cluster_client::rpc_internal(get_url, call);
    if (r.success) {
        if (opts.json)
            out << Jsonrpc::to_string(r.contents) << "\n";
        else
            out << Text_tree::to_string(r.contents) << "\n";
        out.flush();
        return 0;
    }
    err << Text_tree::to_string(r.contents) << "\n";
    err << "RPC call failed on: " << filtered_call_text(call) << "\n";
    err.flush();
    return 2;
}

const std::vector<Cli::Option>& global_options() {
    static const std::vector<Cli::Option> opts{
        {"switch-path", "VAL",
         "Set the path to the unix-domain socket on which the quebus is listening",
         Settings::switch_path()},
        {"url", "VAL", "Use the specified url to talk rather than the quebus", std::nullopt},
        {"json", std::nullopt, "Get response as raw json rather than formatted", std::nullopt},
    };
    return opts;
}

// Examples of the run command's one argument. A pair whose second part is a pair travels as
// one flat array, which the fault-injection form shows best.
std::pair<std::string, std::vector<std::string>> run_examples() {
    return {
        "EXAMPLES",
        {"Power on hosts 1 and 2 one after the other:",
         R"(brask run --url=http://127.0.0.1:8900/ \ '["Sequence",[[1,"Poweron"],[2,"Poweron"]]]')",
         "Arm the fault-injection point Before_stop on host 2: when host 2 reaches it, "
         "disable host 1 and power off host 3, then let host 2 go on. The host index, the "
         "point's name and the list of operations stand side by side in one array:",
         R"(brask run --url=http://127.0.0.1:8900/ \ '["FistPoint",[2,"Before_stop",[[1,"Disable"],[3,"Poweroff"]]]]')",
         "Disarm that point again (no operations):",
         R"(brask run --url=http://127.0.0.1:8900/ \ '["FistPoint",[2,"Before_stop",[]]]')"}};
}

// A generated sub-command with the global options, wired to the call function.
Cli::Command wrap(const Cligen::Subcommand& sub, std::ostream& out, std::ostream& err) {
    Cli::Command c;
    c.name = sub.name;
    c.doc = sub.doc;
    for (const auto& a : sub.arguments())
        c.args.push_back(Cli::Positional{a.docv, a.doc, a.form, a.optional});
    c.options = global_options();
    if (c.name == "run")
        c.sections.push_back(run_examples());
    c.run = [sub, &out, &err](const Cli::Parsed& p) {
        // Every argument converts before anything else happens.
        const Rpc::call call = sub.make_call(p.args);
        Options opts;
        if (p.has("switch-path"))
            Settings::set_switch_path(p.options.at("switch-path"));
        if (p.has("url")) {
            opts.url = p.options.at("url");
            Settings::set_use_switch(false);
        }
        opts.json = p.has("json");
        return call_daemon(call, opts, out, err);
    };
    return c;
}

} // namespace

std::string version_str() {
    const auto& v = Test_interface::test_api().interface.version;
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.micro);
}

std::string filtered_call_text(const Rpc::call& c) {
    Rpc::call shown{c.name, {}};
    for (const auto& v : c.params)
        shown.params.push_back(filtered(v));
    return Rpc::string_of_call(shown);
}

Cli::Program program(std::ostream& out, std::ostream& err) {
    const auto& test = Test_interface::test_api();
    const auto& local = Cluster_interface::local_api();
    const Cligen::Gen test_gen = Cligen::of_declaration(test.interface, test.methods());
    const Cligen::Gen local_gen = Cligen::of_declaration(local.interface, local.methods());

    Cli::Program p;
    p.name = std::string(name);
    p.version = version_str();
    p.doc = std::string(doc);
    for (const auto* gen : {&test_gen, &local_gen})
        for (const auto& sub : gen->commands())
            p.commands.push_back(wrap(sub, out, err));
    p.sections.push_back(
        {"EXIT STATUS",
         {"brask exits with:",
          "0 when the call succeeded and its result was printed, when help or version "
          "information was shown, and when clustering is not enabled and so there is nothing "
          "to destroy.",
          "2 when the daemon answered the call with a failure, when the command line was "
          "rejected or an argument did not convert, and when the call could not be made.",
          "3 when the daemon's unit is not active and the call would go through the quebus."}});
    return p;
}

int run(const std::vector<std::string>& words, std::ostream& out, std::ostream& err) {
    const Cli::Program p = program(out, err);
    const Cli::Outcome o = Cli::eval(p, words, out, err);
    switch (o.kind) {
    case Cli::Outcome::Kind::ran:
        // A failure answer ends with status 2 after its own two lines, without the fatal line.
        return o.status;
    case Cli::Outcome::Kind::help:
    case Cli::Outcome::Kind::version:
        return 0;
    case Cli::Outcome::Kind::error:
        break;
    }
    err << fatal_line << "\n";
    err.flush();
    return 2;
}

} // namespace Main
