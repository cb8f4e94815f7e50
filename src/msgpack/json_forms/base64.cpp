#include "base64.h"

#include <cstdint>

namespace Msgpack {
namespace base64 {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct Values {
    signed char of[256];
    constexpr Values() : of() {
        for (int c = 0; c < 256; ++c) of[c] = -1;
        for (int i = 0; i < 64; ++i)
            of[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    }
};

constexpr Values values;

int value_of(char c) noexcept {
    return values.of[static_cast<unsigned char>(c)];
}

}  // namespace

char* encode(const unsigned char* data, std::size_t size, char* out) noexcept {
    std::size_t i = 0;
    for (; size - i >= 3; i += 3) {
        const std::uint32_t group =
            std::uint32_t{data[i]} << 16 | std::uint32_t{data[i + 1]} << 8 | data[i + 2];
        out[0] = alphabet[group >> 18];
        out[1] = alphabet[group >> 12 & 63];
        out[2] = alphabet[group >> 6 & 63];
        out[3] = alphabet[group & 63];
        out += 4;
    }
    if (size - i != 0) {
        const bool two = size - i == 2;
        const std::uint32_t group =
            std::uint32_t{data[i]} << 16 | (two ? std::uint32_t{data[i + 1]} << 8 : 0);
        out[0] = alphabet[group >> 18];
        out[1] = alphabet[group >> 12 & 63];
        out[2] = two ? alphabet[group >> 6 & 63] : '=';
        out[3] = '=';
        out += 4;
    }
    return out;
}

bool is_canonical(const char* text, std::size_t size) noexcept {
    if (size % 4 != 0) return false;
    std::size_t data = size;
    if (size != 0 && text[size - 1] == '=') data = text[size - 2] == '=' ? size - 2 : size - 1;
    for (std::size_t i = 0; i < data; ++i)
        if (value_of(text[i]) < 0) return false;
    // One '=' leaves 2 bits of the last character over, two leave 4.
    if (data == size - 1) return (value_of(text[data - 1]) & 3) == 0;
    if (data == size - 2) return (value_of(text[data - 1]) & 15) == 0;
    return true;
}

std::size_t decode(const char* text, std::size_t size, unsigned char* out) noexcept {
    std::size_t written = 0;
    for (std::size_t i = 0; i < size; i += 4) {
        const std::uint32_t group =
            std::uint32_t(value_of(text[i])) << 18 | std::uint32_t(value_of(text[i + 1])) << 12 |
            (text[i + 2] == '=' ? 0 : std::uint32_t(value_of(text[i + 2])) << 6) |
            (text[i + 3] == '=' ? 0 : std::uint32_t(value_of(text[i + 3])));
        out[written++] = static_cast<unsigned char>(group >> 16);
        if (text[i + 2] != '=') out[written++] = static_cast<unsigned char>(group >> 8);
        if (text[i + 3] != '=') out[written++] = static_cast<unsigned char>(group);
    }
    return written;
}

}  // namespace base64
}  // namespace Msgpack
