// Base64 text of bytes and back (standard alphabet, "=" padding, no line breaks).
//
// decode() is strict: the text's length is a multiple of four, padding only at the end, and
// the unused bits of the last group are zero, so decode(encode(b)) == b and every accepted
// text is the encoding of its result.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace Base64 {

// A character outside the alphabet (and not padding in its place).
class Bad_character : public std::invalid_argument {
public:
    explicit Bad_character(char c);
};

// A text of the alphabet that is not a whole encoding: wrong length, misplaced padding or
// stray bits: std::invalid_argument.

std::string encode(std::string_view bytes);
std::string decode(std::string_view text);

} // namespace Base64
