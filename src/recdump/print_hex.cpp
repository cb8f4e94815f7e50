#include "recdump/print_hex.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "cli/output_error.h"

namespace {

struct Hex_table {
    char pairs[256][2];
    constexpr Hex_table() : pairs() {
        const char digits[] = "0123456789ABCDEF";
        for (int byte = 0; byte < 256; ++byte) {
            pairs[byte][0] = digits[byte >> 4];
            pairs[byte][1] = digits[byte & 15];
        }
    }
};

constexpr Hex_table hex_table;

// Payload bytes encoded per fwrite; larger payloads go out in pieces.
constexpr std::size_t chunk = std::size_t{32} << 10;

void put(const char* text, std::size_t size) {
    if (fwrite_unlocked(text, 1, size, stdout) != size)
        throw Cli::output_error("print_hex()", errno);
}

}  // namespace

void encode_hex(const unsigned char* data, std::size_t length, char* out) noexcept {
    std::size_t i = 0;
#ifdef __SSE2__
    // 16 bytes at a time: split into nibbles, interleave high before low,
    // then map 0-9 to '0'-'9' and 10-15 to 'A'-'F'.
    const __m128i low_nibble = _mm_set1_epi8(0x0F);
    const __m128i nine = _mm_set1_epi8(9);
    const __m128i zero_digit = _mm_set1_epi8('0');
    const __m128i letter_gap = _mm_set1_epi8('A' - '0' - 10);
    const auto ascii = [&](__m128i nibbles) {
        const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(nibbles, nine), letter_gap);
        return _mm_add_epi8(_mm_add_epi8(nibbles, zero_digit), letters);
    };
    for (; i + 16 <= length; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), low_nibble);
        const __m128i low = _mm_and_si128(bytes, low_nibble);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i),
                         ascii(_mm_unpacklo_epi8(high, low)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i + 16),
                         ascii(_mm_unpackhi_epi8(high, low)));
    }
#endif
    for (char* pair = out + 2 * i; i < length; ++i, pair += 2)
        std::memcpy(pair, hex_table.pairs[data[i]], 2);
}

void print_hex(const unsigned char* data, unsigned int length) {
    static char line[2 * chunk + 1];
    std::size_t left = length;
    while (left > chunk) {
        encode_hex(data, chunk, line);
        put(line, 2 * chunk);
        data += chunk;
        left -= chunk;
    }
    encode_hex(data, left, line);
    line[2 * left] = '\n';
    put(line, 2 * left + 1);
}
