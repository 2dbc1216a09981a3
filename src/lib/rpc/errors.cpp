/*
 * Renders errors as text and turns any caught failure into text. escaped and render_error build
 * the generic form that Error's first constructor stores. error_text asks the registered printers
 * first, newest first, then falls back by exception type. The printer list is process-wide,
 * guarded by a mutex, and only ever appended to.
 */
#include "rpc/errors.hpp"

#include <fmt/format.h>

#include <mutex>
#include <new>

namespace Rpc {

std::string escaped(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Iterating as unsigned char keeps bytes above 0x7F positive, so they reach the decimal branch:
  // byte 0xE9 becomes "\233".
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\b': out += "\\b"; break;
      default:
        // Three digits always suffice because a byte is at most 255, and 0x01 pads to "\001".
        if (c < 0x20 || c > 0x7e)
          out += fmt::format("\\{:03d}", c);
        else
          out += static_cast<char>(c);
    }
  }
  return out;
}

std::string quote_error_string(const std::string& s) { return '"' + escaped(s) + '"'; }

std::string render_error_arg(const Error_arg& a) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return quote_error_string(s); }
    std::string operator()(int64_t n) const { return fmt::format("{}", n); }
    std::string operator()(double x) const { return fmt::format("{}", x); }
    std::string operator()(const Opaque&) const { return "_"; }
  };
  return std::visit(Visitor{}, a);
}

std::string render_error(const std::string& name, const std::vector<Error_arg>& args) {
  // With no values the text is the bare name; values {"x", 3} give name("x", 3).
  if (args.empty()) return name;
  std::string out = name + "(";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ", ";
    out += render_error_arg(args[i]);
  }
  out += ")";
  return out;
}

Error::Error(std::string name, std::vector<Error_arg> args)
    : name_(std::move(name)), args_(std::move(args)), text_(render_error(name_, args_)) {}

Error::Error(std::string name, std::vector<Error_arg> args, std::string text)
    : name_(std::move(name)), args_(std::move(args)), text_(std::move(text)) {}

namespace {

// The printers registered for foreign error kinds; filled at start-up, read on every failure.
struct Printers {
  std::mutex mu;
  std::vector<Error_printer> list;
};

Printers& printers() {
  // Built on first use, so registrations made from other static initialisers find it ready.
  static Printers p;
  return p;
}

std::optional<std::string> from_printers(const std::exception& e) {
  std::vector<Error_printer> list;
  {
    // The list is copied under the lock and the printers run unlocked, so a printer can itself
    // call register_error_printer without deadlocking.
    std::lock_guard lock(printers().mu);
    list = printers().list;
  }
  for (auto it = list.rbegin(); it != list.rend(); ++it)
    if (auto text = (*it)(e)) return text;
  return std::nullopt;
}

}  // namespace

void register_error_printer(Error_printer printer) {
  std::lock_guard lock(printers().mu);
  printers().list.push_back(std::move(printer));
}

std::string error_text(const std::exception& e) {
  // Printers come first, so a registered printer overrides even an Rpc::Error's own text.
  if (auto text = from_printers(e)) return *text;
  if (auto* rpc = dynamic_cast<const Error*>(&e)) return rpc->render();
  if (auto* inv = dynamic_cast<const std::invalid_argument*>(&e))
    return render_error("Invalid_argument", {std::string(inv->what())});
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "Out_of_memory";
  return render_error("Failure", {std::string(e.what())});
}

std::string error_text(const std::exception_ptr& e) {
  if (!e) return "No_exception";
  try {
    // Rethrowing is how the exception's dynamic type is recovered from the pointer.
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return error_text(ex);
  } catch (...) {
    return "Unknown_exception";
  }
}

}  // namespace Rpc
