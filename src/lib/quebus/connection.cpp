/*
 * Turns quebus errors and captured exceptions into text. pp_error gives the user-facing sentence
 * for each error case, failure_text defers to Rpc::error_text, and log_text gives a shorter line
 * for logs.
 */
#include "quebus/connection.hpp"

#include <boost/system/system_error.hpp>
#include <stdexcept>

#include "rpc/errors.hpp"

namespace Quebus_core {

std::string pp_error(const error& e) {
  return std::visit(
      [](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        // The final else catches the one remaining alternative, Communication, whose text comes
        // from failure_text.
        if constexpr (std::is_same_v<X, Failed_to_read_response>) return "Failed to read response from the quebus";
        else if constexpr (std::is_same_v<X, Unsuccessful_response>) return "Received an unexpected failure from the quebus";
        else if constexpr (std::is_same_v<X, Timeout>) return "Timeout";
        else if constexpr (std::is_same_v<X, Queue_deleted>) return "The queue " + x.queue + " has been deleted";
        else if constexpr (std::is_same_v<X, Msg>) return x.text;
        else return "There was a communication failure with quebus: " + failure_text(x.failure);
      },
      e);
}

std::string failure_text(std::exception_ptr e) { return Rpc::error_text(e); }

std::string log_text(std::exception_ptr e) {
  // A null pointer has no exception to rethrow, so it gets fixed text.
  if (!e) return "no failure";
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& x) {
    // what() carries the source location of the failed call; keep the line readable.
    std::string text = x.what();
    // Cuts the text at " [<category name>:", so "Connection refused [system:..." becomes
    // "Connection refused"; text without that marker is kept whole.
    if (auto at = text.find(" [" + std::string(x.code().category().name()) + ":"); at != std::string::npos)
      text.erase(at);
    return text;
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    // Exceptions not derived from std::exception fall back to the RPC layer's printer.
    return Rpc::error_text(std::current_exception());
  }
}

}  // namespace Quebus_core
