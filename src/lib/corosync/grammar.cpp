/*
 * Implements Cursor's failure message, which locates the position by line and column, and the
 * literal matcher, which fails without advancing.
 */
#include "corosync/grammar.hpp"

#include <fmt/format.h>

namespace Grammar {

void Cursor::fail(std::string_view reason) const {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
        if (text_[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    std::string where =
        at_end() ? "at end of input" : fmt::format("at line {}, column {}", line, column);
    throw Fail(fmt::format("{}: {} {}", fmt::join(labels_, " > "), reason, where));
}

void Cursor::literal(std::string_view s) {
    if (text_.substr(pos_, s.size()) != s)
        fail(fmt::format("expected \"{}\"", s));
    pos_ += s.size();
}

} // namespace Grammar
