// Command-line sub-commands made from an interface declaration: one sub-command per method,
// named by the method's wire name, with the method's description lines as its help and one
// positional argument per parameter, converted by the parameter's type description.
//
// Works on the untyped side of a declaration (Idl::Interface and Idl::method_info), so a method
// added to a declaration appears as a sub-command with no change to the program:
//
//   const auto& api = Cluster_interface::local_api();
//   Cligen::Gen gen = Cligen::of_declaration(api.interface, api.methods());
//   for (const auto& cmd : gen.commands()) ...   // newest declared first
//   Rpc::call c = cmd.make_call({"dbg text", R"(["IPv4","10.0.0.1"])"});
//
// Conversion of one argument, by the parameter's type:
//   integer kinds          a 64-bit decimal integer         -> Int (also for 32-bit parameters)
//   boolean                "true" or "false"                -> Bool
//   float                  a floating-point number          -> Float
//   string                 any text                         -> String
//   character              any non-empty text               -> Int, the first byte's code
//   date-time              any text                         -> DateTime, unchanged
//   array, list            JSON array (a list of (string, x) pairs: JSON object, its wire form)
//   dictionary, record     JSON object
//   variant                JSON string or JSON array
//   pair, triple, quadruple  JSON array of as many items as the tuple travels as
//   abstract               JSON text the type's own reader accepts
//   option                 optional argument: JSON text of the inner value, checked as the
//                          inner type; when left out the parameter is left out of the call
//   unit                   no argument; null
// JSON text is read strictly by the JSON-RPC layer's reader. Every failure is a Bad_argument
// naming the argument, the text given and what was expected.
//
// The call: named arguments in one Dict (the last declared first; absent optional ones left
// out), followed by the values of unnamed parameters in declaration order.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/cmdline.hpp"
#include "rpc/idl.hpp"
#include "rpc/rpc.hpp"
#include "rpc/types.hpp"

namespace Cligen {

// A command-line argument that does not convert (or is missing, or one too many).
class Bad_argument : public Cli::Usage_error {
public:
    using Cli::Usage_error::Usage_error;
};

// One positional argument of a sub-command.
struct Argument {
    std::string docv;      // the parameter's name, or its type's name for an unnamed parameter
    std::string doc;       // the parameter's description lines joined with one blank
    std::string form;      // what the text must be, e.g. "JSON object" (for help pages)
    bool optional = false; // may be left out
};

// What a command-line argument of this type must be ("integer", "JSON array of 2 items", ...);
// none for a type that takes no argument.
std::optional<std::string> form_of(const Rpc::Types::typ& t);

// The number of items a pair, triple or quadruple travels as (a pair whose second component is a
// pair travels flat: (1, ("x", true)) is [1, "x", true]).
std::size_t tuple_length(const Rpc::Types::typ& t);

// Converts one argument's text by the type. `docv` names the argument in error texts.
Rpc::Value convert(const Rpc::Types::typ& t, const std::string& docv, const std::string& text);

struct Subcommand {
    std::string name;                    // the method's wire name
    std::string doc;                     // the method's description lines joined with one blank
    std::vector<Idl::param_info> params; // declaration order

    // The positional arguments, in order (parameters that take none are skipped).
    std::vector<Argument> arguments() const;
    // How many arguments must be given, and how many may be.
    std::size_t required_count() const;
    std::size_t argument_count() const;

    // Converts the given argument texts (in order; trailing optional ones may be missing) and
    // builds the call. Throws Bad_argument for a text that does not convert and for a count
    // outside [required_count, argument_count].
    Rpc::call make_call(const std::vector<std::string>& given) const;
};

// The generator: records the interface description, then one sub-command per declared method.
class Gen {
public:
    void implement(const Idl::Interface& iface);
    void declare(const Idl::method_info& m);
    template <class R, class E, class... A>
    void declare(const Idl::Method<R, E, A...>& m) {
        declare(m.info());
    }
    // The sub-commands, the last declared first.
    const std::vector<Subcommand>& commands() const { return commands_; }

private:
    std::optional<Idl::Interface> iface_;
    std::vector<Subcommand> commands_;
};

// A generator with the description implemented and every method declared in the order given.
Gen of_declaration(const Idl::Interface& iface, const std::vector<Idl::method_info>& methods);

} // namespace Cligen
