/*
 * Converts bytes to base64 text and back with the standard alphabet and "=" padding. A 256-entry
 * table built at compile time maps each character to its six-bit value, or -1 for anything outside
 * the alphabet, so decoding needs one lookup per character. decode checks the whole text before
 * producing any output and refuses anything encode could not have produced.
 */
#include "corosync/base64.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace Base64 {

namespace {

constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_table() {
    std::array<int8_t, 256> t{};
    for (auto& v : t)
        v = -1;
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    return t;
}
constexpr auto table = make_table();

} // namespace

Bad_character::Bad_character(char c)
    : std::invalid_argument(
          fmt::format("not a base64 character: 0x{:02x}", static_cast<unsigned char>(c))) {}

std::string encode(std::string_view bytes) {
    std::string out;
    // Exact output length: each started group of three bytes gives four characters, so 4 bytes
    // reserve 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = static_cast<unsigned char>(bytes[i]) << 16 |
                     static_cast<unsigned char>(bytes[i + 1]) << 8 |
                     static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        out += alphabet[v & 63];
    }
    // One or two leftover bytes make a final group padded to four characters; a single byte 0xFF
    // gives indexes 63 and 48, so "/w==".
    std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2)
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += rest == 2 ? alphabet[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

std::string decode(std::string_view text) {
    // Characters first, so that a foreign character is reported as such whatever the length.
    std::size_t pad = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '=') {
            ++pad;
            continue;
        }
        if (table[static_cast<unsigned char>(c)] < 0)
            throw Bad_character(c);
        // A non-padding character after any "=" means padding sat inside the text, so "AA=A" is
        // refused here.
        if (pad > 0)
            throw std::invalid_argument("base64 padding before the end of the text");
    }
    if (text.size() % 4 != 0)
        throw std::invalid_argument("base64 text length is not a multiple of 4");
    if (pad > 2)
        throw std::invalid_argument("more than two base64 padding characters");

    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        uint32_t v = 0;
        int n = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            char c = text[i + k];
            // Padding still shifts v by six, so every group fills the same 24 bits whatever its
            // count of real characters.
            v <<= 6;
            if (c != '=') {
                v |= static_cast<uint32_t>(table[static_cast<unsigned char>(c)]);
                ++n;
            }
        }
        // n sextets carry n*6 bits: 4 -> 3 bytes, 3 -> 2, 2 -> 1.
        if (n < 2)
            throw std::invalid_argument("base64 group with fewer than two characters");
        int bytes = n - 1;
        // The bits below the last whole byte must be zero: "/w==" decodes to 0xFF, but "/x=="
        // leaves 0x1000 in the low 16 bits and is refused.
        uint32_t stray = bytes == 3 ? 0 : (v & ((1u << (8 * (3 - bytes))) - 1));
        if (stray != 0)
            throw std::invalid_argument("base64 text with non-zero unused bits");
        out += static_cast<char>(v >> 16 & 0xff);
        if (bytes > 1)
            out += static_cast<char>(v >> 8 & 0xff);
        if (bytes > 2)
            out += static_cast<char>(v & 0xff);
    }
    return out;
}

} // namespace Base64
