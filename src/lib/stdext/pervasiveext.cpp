/*
 * Provides the "pervasiveext" log source, built once on first use, and the warning that finally
 * writes when a clean-up fails after the main code has already failed.
 */
#include "stdext/pervasiveext.hpp"

#include "rpc/errors.hpp"

namespace Pervasiveext {

const Logs::Src& logs_src() {
  static const Logs::Src src("pervasiveext", "logs from Tavo_stdext_pervasives.Pervasiveext");
  return src;
}

namespace detail {

void log_cleanup_failure(std::exception_ptr e2) noexcept {
  std::string text = Rpc::error_text(e2);
  logs_src().warn("finally: Error while running cleanup after failure of main function: %s", text);
}

}  // namespace detail
}  // namespace Pervasiveext
