#pragma once

#include <cstddef>

namespace Msgpack {
namespace base64 {

// Standard base64 (RFC 4648 alphabet, '=' padding).

constexpr std::size_t encoded_size(std::size_t size) {
    return (size + 2) / 3 * 4;
}

// Writes encoded_size(size) characters at `out`; returns their end.
char* encode(const unsigned char* data, std::size_t size, char* out) noexcept;

// True when `text` is exactly what encode() writes for some bytes: a multiple
// of 4 characters of the alphabet, '=' only as the last one or two, and the
// bits the padding leaves over all 0.
bool is_canonical(const char* text, std::size_t size) noexcept;

// Decodes canonical `text` into `out` (size / 4 * 3 bytes at most; `out` may
// be `text` itself); returns the byte count.
std::size_t decode(const char* text, std::size_t size, unsigned char* out) noexcept;

}  // namespace base64
}  // namespace Msgpack
