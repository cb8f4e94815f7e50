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

namespace Records {

constexpr std::size_t length_size = 4;
constexpr std::uint32_t max_length = 0xFFFFFFFFu;

inline std::uint32_t decode_length(const unsigned char* field) noexcept {
    return std::uint32_t{field[0]} << 24 | std::uint32_t{field[1]} << 16 |
           std::uint32_t{field[2]} << 8 | std::uint32_t{field[3]};
}

// Writes the length field of a payload of `length` bytes to `field`
// (length_size bytes): the one writer of a field, which every record writer
// calls. Returns false, writing nothing, when a record cannot hold that many
// (more than max_length).
inline bool encode_length(std::uint64_t length, unsigned char* field) noexcept {
    if (length > max_length) return false;
    field[0] = static_cast<unsigned char>(length >> 24);
    field[1] = static_cast<unsigned char>(length >> 16);
    field[2] = static_cast<unsigned char>(length >> 8);
    field[3] = static_cast<unsigned char>(length);
    return true;
}

}  // namespace Records
