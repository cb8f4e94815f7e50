#pragma once

#include <cstdint>

#include "io/skippable_frame.h"

// The zstd constants the detector and the decoder read by hand.
namespace IO {
namespace zstd {

// A frame's magic, little-endian: 28 B5 2F FD in the file.
constexpr std::uint32_t frame_magic = 0xFD2FB528u;

}  // namespace zstd
}  // namespace IO
