// Word-at-a-time byte tests shared by the JSON reader and writer (internal to the rpc library):
// unaligned loads of 2, 4 and 8 bytes, and whether a word of 8 bytes holds a byte that a JSON
// string cannot carry as itself. Pure functions with no bounds check: the caller has the bytes.
#pragma once

#include <cstdint>
#include <cstring>

namespace Jsonrpc::detail {

// Eight bytes at a time: whether any byte of the word is a quote, a backslash or below 32 (and,
// for the writer, 127). Exact for every byte value, including those from 128 up.
inline constexpr uint64_t ones = 0x0101010101010101ULL;
inline constexpr uint64_t highs = 0x8080808080808080ULL;
inline uint64_t has_zero_byte(uint64_t x) { return (x - ones) & ~x & highs; }
inline uint64_t has_byte_below(uint64_t x, uint8_t n) { return (x - ones * n) & ~x & highs; }
inline uint64_t load8(const char* p) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    return x;
}
inline uint32_t load4(const char* p) {
    uint32_t x;
    std::memcpy(&x, p, 4);
    return x;
}
inline uint16_t load2(const char* p) {
    uint16_t x;
    std::memcpy(&x, p, 2);
    return x;
}
// The high bit of every byte of x that needs care, and maybe of bytes after the first that
// does; the lowest bit set is always the first such byte.
inline uint64_t care_mask(uint64_t x, bool del_too) {
    uint64_t m = has_byte_below(x, 0x20) | has_zero_byte(x ^ (ones * '"')) |
                 has_zero_byte(x ^ (ones * '\\'));
    if (del_too)
        m |= has_zero_byte(x ^ (ones * 0x7f));
    return m;
}
inline bool word_needs_care(uint64_t x, bool del_too) { return care_mask(x, del_too) != 0; }

} // namespace Jsonrpc::detail
