// Errors of the RPC layer and the one conversion from any failure to its text.
//
// Every error kind of our own derives from Rpc::Error: a qualified name ("Idl.UnknownMethod")
// and the values it carries. Its text is fixed when it is built: by default the name followed,
// when there are values, by the values in parentheses separated by ", " (a text in double
// quotes with backslash escapes, an integer or a double in decimal, anything else as _); a kind
// with a printer of its own passes its text to the constructor instead.
//
// error_text() is the one place that turns a failure into text; every RPC boundary uses it.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace Rpc {

// A value carried by an error that renders as "_" (sequences, records, constants).
struct Opaque {
  bool operator==(const Opaque&) const = default;
};

using Error_arg = std::variant<std::string, int64_t, double, Opaque>;

// The escaped-string form: \" \\ \n \t \r \b, and any other byte outside 0x20..0x7E as a
// backslash and three decimal digits. Error texts, log lines and s-expression atoms share it.
std::string escaped(std::string_view s);
// escaped(s) between double quotes.
std::string quote_error_string(const std::string& s);
std::string render_error_arg(const Error_arg& a);
// The generic text: name, then "(a, b, ...)" when there are values.
std::string render_error(const std::string& name, const std::vector<Error_arg>& args);

class Error : public std::exception {
 public:
  Error(std::string name, std::vector<Error_arg> args);
  // A kind with a printer of its own gives its text here.
  Error(std::string name, std::vector<Error_arg> args, std::string text);

  const std::string& name() const { return name_; }
  const std::vector<Error_arg>& args() const { return args_; }
  // The error's text (the generic rendering unless the kind prints itself).
  const std::string& render() const { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string name_;
  std::vector<Error_arg> args_;
  std::string text_;
};

// A printer for error kinds that do not derive from Rpc::Error (another library's exceptions):
// it gives the text for errors it knows and nothing for the rest. Register at start-up; the
// newest registration is asked first.
using Error_printer = std::function<std::optional<std::string>(const std::exception&)>;
void register_error_printer(Error_printer printer);

// The text of any failure:
//  1. a registered printer that knows it;
//  2. an Rpc::Error: its render();
//  3. std::invalid_argument: Invalid_argument("what");
//  4. std::bad_alloc: Out_of_memory;
//  5. any other std::exception (Rpc::Failure, std::runtime_error, system errors...): Failure("what");
//  6. anything else: Unknown_exception.
// A null pointer gives "No_exception".
std::string error_text(const std::exception_ptr& e);
std::string error_text(const std::exception& e);

}  // namespace Rpc
