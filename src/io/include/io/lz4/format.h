#pragma once

#include <cstdint>

#include "io/skippable_frame.h"

// The lz4 constants the detector and the decoder read by hand.
namespace IO {
namespace lz4 {

// A frame's magic, little-endian: 04 22 4D 18 in the file.
constexpr std::uint32_t frame_magic = 0x184D2204u;
// The legacy format's, which the decoder refuses by name.
constexpr std::uint32_t legacy_magic = 0x184C2102u;

}  // namespace lz4
}  // namespace IO
