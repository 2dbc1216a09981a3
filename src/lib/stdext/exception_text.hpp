// The text of a caught exception, for logs and collected errors: what() of a std::exception,
// "unknown exception" for anything else.
#pragma once

#include <exception>
#include <string>

namespace Exception_text {

inline std::string text_of(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "unknown exception";
    }
}

} // namespace Exception_text
