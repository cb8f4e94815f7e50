#pragma once

// The record file format, after decompression:
//
//   offset  size  field
//   0       4     payload length N, unsigned, big-endian
//   4       N     payload (N may be 0)
//
// and again from offset 4 + N. No file header, no padding, no checksum and no
// trailer: a file ends cleanly exactly where a length field would begin.

#include <cstddef>
#include <cstdint>

namespace IO {
namespace record {

constexpr std::size_t length_size = 4;
constexpr std::uint32_t max_length = 0xFFFFFFFFu;

inline std::uint32_t decode_length(const unsigned char* field) noexcept {
    return std::uint32_t{field[0]} << 24 | std::uint32_t{field[1]} << 16 |
           std::uint32_t{field[2]} << 8 | std::uint32_t{field[3]};
}

inline void encode_length(std::uint32_t length, unsigned char* field) noexcept {
    field[0] = static_cast<unsigned char>(length >> 24);
    field[1] = static_cast<unsigned char>(length >> 16);
    field[2] = static_cast<unsigned char>(length >> 8);
    field[3] = static_cast<unsigned char>(length);
}

}  // namespace record
}  // namespace IO
