#pragma once

#include <cstddef>
#include <cstdint>

// The skippable frame that zstd and lz4 share: a magic from 0x184D2A50 to
// 0x184D2A5F, a 4-byte little-endian length, then that many bytes that
// every reader passes over.
namespace IO {

// The little-endian 32-bit word at `bytes`, which must hold 4 bytes: how zstd
// and lz4 store magics and lengths.
inline std::uint32_t little_endian_32(const unsigned char* bytes) noexcept {
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

namespace skippable_frame {

constexpr std::uint32_t magic = 0x184D2A50u;
constexpr std::uint32_t magic_mask = 0xFFFFFFF0u;
// The magic and the length.
constexpr std::size_t header_size = 8;

constexpr bool is_magic(std::uint32_t word) noexcept {
    return (word & magic_mask) == magic;
}

}  // namespace skippable_frame
}  // namespace IO
