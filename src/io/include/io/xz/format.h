#pragma once

// The xz constants the detector and the decoder read by hand.
namespace IO {
namespace xz {

// What a stream header begins with.
constexpr unsigned char header_magic[] = {0xFD, '7', 'z', 'X', 'Z', 0x00};

}  // namespace xz
}  // namespace IO
