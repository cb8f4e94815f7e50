#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Msgpack {
namespace utf8 {

// Length of the well-formed UTF-8 sequence that a byte of 0x80 or above
// begins at `s` (2 to 4 bytes, `left` of them readable), or 0 when there is
// none; `bad` then holds the length of the maximal subpart of a sequence
// there (at least 1): what one U+FFFD replaces, as Unicode recommends and
// Python's bytes.decode('utf-8', 'replace') does.
inline std::size_t sequence(const unsigned char* s, std::size_t left, std::size_t& bad) noexcept {
    const unsigned char lead = s[0];
    std::size_t need = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 4;
        if (lead == 0xF0) low = 0x90;   // no overlong forms
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        bad = 1;
        return 0;
    }
    std::size_t have = 1;
    if (have < left && s[have] >= low && s[have] <= high) {
        ++have;
        while (have < need && have < left && (s[have] & 0xC0) == 0x80) ++have;
    }
    if (have == need) return need;
    bad = have;
    return 0;
}

// Offset of the first byte of `s` that is not part of well-formed UTF-8, or
// `size` when all of it is.
inline std::size_t first_invalid(const unsigned char* s, std::size_t size) noexcept {
    std::size_t i = 0;
    while (i < size) {
        // ASCII eight bytes at a time.
        if (size - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, s + i, 8);
            if ((word & 0x8080808080808080u) == 0) {
                i += 8;
                continue;
            }
        }
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        std::size_t bad = 0;
        const std::size_t length = sequence(s + i, size - i, bad);
        if (length == 0) return i;
        i += length;
    }
    return size;
}

}  // namespace utf8
}  // namespace Msgpack
