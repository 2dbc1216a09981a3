#include "stdext/pervasiveext.hpp"

namespace Pervasiveext {

const Logs::Src& logs_src() {
  static const Logs::Src src("pervasiveext", "logs from Tavo_stdext_pervasives.Pervasiveext");
  return src;
}

std::string exn_text(std::exception_ptr e) noexcept {
  if (!e) return "no exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
  }
  return "unknown exception";
}

namespace detail {

void log_cleanup_failure(std::exception_ptr e2) noexcept {
  std::string text = exn_text(e2);
  logs_src().warn("finally: Error while running cleanup after failure of main function: %s", text);
}

}  // namespace detail
}  // namespace Pervasiveext
