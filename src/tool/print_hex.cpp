/*
 * Prints a payload as one line of uppercase hex, encoding through a table built at compile time
 * into a fixed buffer that goes to stdout piece by piece.
 */
#include "tool/print_hex.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tool/output_error.h"

namespace {

struct Hex_table {
    char pairs[256][2];
    constexpr Hex_table() : pairs() {
        const char digits[] = "0123456789ABCDEF";
        // High digit first: byte 58 gives 58 >> 4 = 3 and 58 & 15 = 10, stored as "3A".
        for (int byte = 0; byte < 256; ++byte) {
            pairs[byte][0] = digits[byte >> 4];
            pairs[byte][1] = digits[byte & 15];
        }
    }
};

constexpr Hex_table hex_table;

// Payload bytes encoded per fwrite; larger payloads go out in pieces.
constexpr std::size_t chunk = 32 * 1024;

void put(const char* text, std::size_t size) {
    if (fwrite_unlocked(text, 1, size, stdout) != size)
        throw output_error("print_hex()", errno);
}

}  // namespace

void encode_hex(const unsigned char* data, std::size_t length, char* out) noexcept {
    for (std::size_t i = 0; i < length; ++i) std::memcpy(out + 2 * i, hex_table.pairs[data[i]], 2);
}

void print_hex(const unsigned char* data, unsigned int length) {
    // Shared by all calls, so they must not overlap; the extra character holds the newline.
    static char line[2 * chunk + 1];
    std::size_t left = length;
    // Strictly greater, so a payload of exactly one chunk leaves with its newline in a single
    // write; an empty one prints just the newline.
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
